// The senders of a core and their three lists of streams with something to send: the control
// list (SYN, SYN|ACK, FIN, RST, a lone ACK of a state change), the send list (queued data) and the
// ACK list (pending ACKs and window probes). Input, the timers and the socket calls only put
// streams on these lists; the core's pass drains them (control, ACK, then send list; the global
// sender first, then one per port).
//
// A stream's sender is the global sender while its `nif_out` is negative, else the sender of port
// `nif_out`. Each list membership is a flag of the stream's send variables (on_control_list,
// on_send_list, on_ack_list); adding a stream already on a list and removing one that is not are
// no-ops, so the calls may be repeated freely.
//
// Threads: the core that owns the manager.
#pragma once

#include <cstdint>

#include "tcpstack/tcp/stream_list.h"

namespace zumet::vorn::tcpstack {

struct zare_manager;

struct zare_sender {
    int32_t ifidx;  // port id, -1 for the global sender
    stream_list control_list;
    stream_list send_list;
    stream_list ack_list;
};

// Empty lists, interface index `ifidx`.
void InitSender(zare_sender* sender, int32_t ifidx);
// The sender of the stream's output port.
zare_sender* GetSender(zare_manager* mgr, const tcp_stream* stream);

void AddtoControlList(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts);
void AddtoSendList(zare_manager* mgr, tcp_stream* stream);
void RemoveFromControlList(zare_manager* mgr, tcp_stream* stream);
void RemoveFromSendList(zare_manager* mgr, tcp_stream* stream);
void RemoveFromACKList(zare_manager* mgr, tcp_stream* stream);

}  // namespace zumet::vorn::tcpstack
