// What the two TCP transports do alike around their sockets, each step driven by the transport's
// socket slots (qx_tcp_sock_ops_t, tcp_engine.h): the channel record, the client-side connect of
// one data channel, a data channel's poll event, the stop of a worker's channels, and the
// descriptor steps that do not depend on the kind of socket. The transports keep only what does:
// making, listening, accepting and polling their sockets, and their start-up.
//
// Connecting one data channel (qx_tcp_connect_channel): the peer's worker entry at
// `remote_index` (none, or no such local worker: nothing); the local device: the given one when
// the transport's `link_up` says its port has link, else the context's devices round robin from
// the transport's cursor, the first with link, else the last tried (no devices: "<name>, no link
// eth port to find.\n"); the peer address: the first of the peer's that `reaches` from that device
// (none: "<name>, no vaild server ip to find.\n"); the record (this transport's kind, the worker,
// its place, the control connection's source port); the transport's `open_connection` makes the
// socket and starts the connect; the channel joins its channel set (else its socket is released:
// "<name> io channel can't update lb cache..."), is counted and registered, the connection thread
// hears that it is up, and last the transport's `arm` hands it to the worker's polling. Lines are
// logged at error level.
//
// Threads: qx_tcp_connect_channel runs on the connection thread (POSIX first connects) or on the
// local worker (the rest); the poll-event and stop steps on the worker; the descriptor steps as
// their descriptor slots say (transport.h).
#pragma once

#include <cstdint>

#include "network/transport/tcp/tcp_engine.h"
#include "network/transport/transport.h"

namespace zumet::vorn::network {

// A new record of `ops`'s transport for `worker` and `domain`: no socket (fd -1), no endpoint,
// remote worker unknown; NULL without memory.
qx_tcp_channel_t* qx_tcp_new_channel(qx_ctx_t* ctx, const qx_tcp_sock_ops_t* ops,
                                     qx_worker_t* worker, uint8_t domain);

// Starts the transport's device cursor at device 0 (its context's start).
void qx_tcp_reset_device_cursor(const qx_tcp_sock_ops_t* ops);

// Connects one data channel (see above): the new channel, or NULL (logged where the steps above
// say; the socket slots log their own failures).
qx_tcp_channel_t* qx_tcp_connect_channel(const qx_tcp_sock_ops_t* ops, qx_ctx_t* ctx, qx_dev_t* dev,
                                         qx_ep_t* ep, uint16_t remote_index, uint16_t local_worker,
                                         uint16_t retry, uint8_t domain, uint8_t main);

// An accepted data channel of `listener`'s device whose socket the transport attached: marked a
// data channel of `peer_ip` (network order), stamped, counted and registered.
void qx_tcp_adopt_accepted(qx_tcp_channel_t* channel, const qx_tcp_channel_t* listener,
                           uint32_t peer_ip);

// The connection of `channel` is established: its flag and state (init to connected) follow.
void qx_tcp_mark_connected(qx_tcp_channel_t* channel);

// One poll event on a data channel (its worker; event `index` of the batch, `events` as the
// poller got them): readable data is taken first (what the peer wrote before it went), then an
// error or hang-up closes the channel, its line written once. False when the channel is closing
// after it, or was before (nothing done).
bool qx_tcp_handle_event(qx_ctx_t* ctx, qx_tcp_channel_t* channel, bool readable, bool failed,
                         uint32_t events, int index);

// Closes every data channel of a stopping `worker` without replacement (the worker's thread, or
// the stopping thread while the worker does not poll).
void qx_tcp_close_worker_channels(qx_ctx_t* ctx, const qx_tcp_sock_ops_t* ops, qx_worker_t* worker);
// Gives the complete, undelivered messages of `domain` back to the domain's pool (worker stop).
void qx_tcp_drop_received(qx_ctx_t* ctx, TcpWrkPriv_t* wrk, uint8_t domain);

// Descriptor slots both TCP transports fill alike (transport.h): the channel-state check (a
// channel whose destruction was requested no longer reports up: its worker closes it and the
// channel-down event reports it), the channel choice of a set, and the peer's load-balance record.
int qx_tcp_transfer_state_op(qx_channel_t* channel, int event, void* arg);
qx_channel_t* qx_tcp_select_channel_op(void* set, qx_worker_t* worker);
void qx_tcp_process_msg_op(qx_ctx_t* ctx, int type, const void* payload, uint32_t len, void* ep,
                           int, int);

}  // namespace zumet::vorn::network
