// The control thread, "zare_ctl_thread": management requests that take too long, or touch too
// much, to be answered inside a core's pass.
//
// A method handler (on the master core, inside its pass) packs the request into a task, queues
// it with send_ctl_cmd and returns; the control thread takes tasks one by one off the message
// ring "ctl-thread-msg" (128 slots, 127 usable, any producer and consumer), does the work and
// answers the request itself:
//
//   type  method               work and answer
//   0     "rpc_echo"           {"head": "hello zare"}
//   1     "rpc_get_cpu_usage"  [{"cpu[<id>]": whole percent}] for every CPU of CONFIG.cpu_mask,
//                              sampled on each ready core through the per-core commands (dpcmd.h)
//   2     "rpc_dump_neigh"     the neighbour chains, then the route chains (arp/neighbour.h)
//   3     "rpc_sync_arp"       re-reads the kernel's ARP table; no answer (the method answered)
//   4     "rpc_pcap_create"    creates the capture session of the payload; its id (or -1)
//   5     "rpc_dump_session"   the streams of every core, copied on each core through the
//                              per-core commands (session_dump.h)
//   6     "rpc_debug" "close"  closes a socket on its own core (debug_close.h); the close result
//   7     "rpc_log_stream"     sets or clears the log mark of a stream on its own core
//                              (log_stream.h); true
//
// Ownership: a task lives from alloc_and_init_ctl_task to the end of its handling. The caller
// keeps it only when send_ctl_cmd fails (and then frees it and answers -32603 "operation
// failed"); once queued the control thread frees it.
//
// Threads: create and kill on the thread that starts and stops the stack; send_ctl_cmd from any
// thread (the management server's handlers).
#pragma once

#include <cstdint>

#include "tcpstack/capture/pcap_capture.h"
#include "tcpstack/mgmt/jsonrpc.h"

namespace zumet::vorn::tcpstack {

enum zare_ctl_task_type : int {
    ZARE_CTL_ECHO = 0,
    ZARE_CTL_CPU_USAGE = 1,
    ZARE_CTL_DUMP_NEIGH = 2,
    ZARE_CTL_SYNC_ARP = 3,
    ZARE_CTL_PCAP_CREATE = 4,
    ZARE_CTL_DUMP_SESSION = 5,
    ZARE_CTL_DEBUG_CLOSE = 6,
    ZARE_CTL_LOG_STREAM = 7,
};

struct zare_ctl_task {
    int type;
    pcap_request payload;  // type 4 only
    int32_t session_id;    // type 5 only: the stream asked for, negative for all
    uint32_t close_cpu;    // type 6 only: the core whose socket is closed
    int32_t close_sockid;  // type 6 only: that socket
    uint32_t stream_id;    // type 7 only: the stream whose log mark changes
    bool log_enable;       // type 7 only: set (true) or clear it
    zare_jsonrpc_request* request;
};

// Creates (or finds) the ring and starts the thread. 0; -1 ("ctl msg ring creation failed\n");
// or the thread-creation error ("thread creation failed, err: 0x%x\n").
int create_ctl_thread();
// Stops the thread and waits for it: the task in hand is finished, tasks still queued are freed
// unanswered ("cleanup ctl rpc thread\n"). The ring stays. Nothing without a thread.
void kill_ctl_thread();

// A zeroed task of `type` for `request`, or null.
zare_ctl_task* alloc_and_init_ctl_task(int type, zare_jsonrpc_request* request);
pcap_request* ctl_task_payload(zare_ctl_task* task);
void free_ctl_task(zare_ctl_task* task);
// 0 when queued and the thread was woken; -1 without a ring ("ctl msg ring not initalized\n"), for
// a null task, or with the ring full ("ctl msg ring dequeue error\n").
int send_ctl_cmd(zare_ctl_task* task);

// The handling of one task, as the thread does it (answers and frees nothing else). Exposed for
// the thread and its tests.
void handle_ctl_request(zare_ctl_task* task);

}  // namespace zumet::vorn::tcpstack
