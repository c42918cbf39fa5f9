// The ovat TCP transport (type 2, mask bit 4): transport messages over TCP connections of the
// user-space TCP stack, which drives the network ports through DPDK inside the worker threads.
// Frames, channel sets, the load-balance record, the send and receive engine and the shared
// connect, poll-event and stop steps are those of the POSIX twin (tcp_frame.h, tcp_channel_set.h,
// tcp_lb_record.h, tcp_engine.h, tcp_socket_transport.h); this file adds the
// start-up of DPDK and the stack, the stack contexts of the workers, listening and connecting
// through the stack's socket layer (tcpstack/net/net_impl.h, implementation "zazur") and the
// three pollers.
//
// Start-up (QxInit, before the POSIX transport): the core list is read into the core mask
// (ovat_eal_args.h; a refused list fails with -1741 before anything starts); the PCI allow list
// is collected (ovat_allow_list.h); with the DPDK-start flag the EAL starts with the transport's
// argument list ("DPDK already initialized" is accepted); kwbuf takes ports x 2048 MiB of
// hugepages (ports: the allow list's entries, or the devices when it is empty); then
// "<conf dir>/zazur.conf" must exist (else -1741: QxInit goes on with POSIX TCP alone, -1759) and
// the socket library starts with the configuration directory, the core mask and the allow list.
// What DPDK and kwbuf took stays for the life of the process.
//
// Workers. A worker started with QxWorkerInit takes the lowest CPU of its thread's affinity as
// its core: when that core is in the mask its thread becomes the core's DPDK lcore and gets the
// core's stack context (else it runs without one: its pollers do nothing and its channels never
// connect). A server worker then takes a listen port of its core's range from the stack (none:
// -1755) and listens on every device address. Every stack call for a context runs on its
// worker's thread; work from other threads goes through the worker's thread-message ring.
//
// Connecting (client side, after the load-balance exchange): one connect request per peer
// worker with the server bit is handed to each local worker that serves the domain; the worker
// binds a stack socket to a device whose port has link (the request's, else round robin from a
// context-wide cursor) and connects it to the first peer address the stack routes from there. A
// request its ring cannot take is not lost: it waits on the worker's overflow list, which the
// worker moves to its reconnect list at its next stack poll. A connection is up once the stack
// reports it established (the stack poller, or a send that finds it so). An endpoint whose local
// and peer addresses are equal is served by POSIX TCP instead (its load-balance step says so).
//
// Pollers (per worker, from the scheduling policy): OvatRunStack (overflowed connect requests,
// the reconnect list, one stack pass, connections that came up), OvatPollSockGroup (flush, send
// completions, at most 128 socket events of the domain's group, delivery within the budget) and
// OvatThreadMsgRunBatch (the thread-message ring).
//
// Exit (QxExit): every worker's ring is drained and its stack run; the channels left are closed;
// each stack context is run until it holds no socket resources and destroyed (after 1000 visits
// a context that still holds some is destroyed with a warning); then the socket library stops.
// The exiting thread borrows each worker's lcore in turn and gets its own back at the end.
#pragma once

#include <sched.h>

#include <cstdint>

#include "network/transport/tcp/tcp_engine.h"
#include "network/transport/transport.h"

namespace zumet::vorn::network {

struct qx_ovat_platform_t;

inline constexpr uint16_t QX_OVAT_NO_CORE = 0xFFFF;
inline constexpr uint64_t QX_OVAT_KWBUF_PER_PORT = 2048ull << 20;  // bytes
inline constexpr uint32_t QX_OVAT_LOCAL_WRS = 256;                 // WRs pooled at worker start
inline constexpr int QX_OVAT_MAX_EVENTS = 128;                     // socket events per group poll
inline constexpr int QX_OVAT_EXIT_VISITS = 1000;                   // stack-context visits at exit
inline constexpr char QX_OVAT_CONF_DIR[] = "/etc/vorn/ovat";

// The transport's pollers and its socket slots for the engine.
const qx_transport_pollers_t* get_ovat_tcp_pollers();
const qx_tcp_sock_ops_t* get_ovat_tcp_sock_ops();

// The pollers (see above): 0, or for OvatPollSockGroup the messages delivered.
int OvatRunStack(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg, uint32_t budget);
int OvatPollSockGroup(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg,
                      uint32_t budget);
int OvatThreadMsgRunBatch(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg,
                          uint32_t budget);

// Connects one data channel on the local worker's thread (connect requests and reconnects): the
// new channel, or NULL (no peer record, worker without a stack, no device or peer address, no
// memory, or the stack refused; logged).
qx_tcp_channel_t* OvatConnectIoChannel(qx_ctx_t* ctx, qx_dev_t* dev, qx_ep_t* ep,
                                       uint16_t remote_index, uint16_t local_worker, uint16_t retry,
                                       uint8_t domain, uint8_t main);

// Tests, while no context exists: the stack's configuration directory (NULL: QX_OVAT_CONF_DIR)
// and the platform of the allow-list search (NULL: the system's). The pointed-to memory must
// outlive the context.
void qx_ovat_set_conf_dir(const char* dir);
void qx_ovat_set_platform(const qx_ovat_platform_t* platform);
// The core mask of the running context (empty without one), the worker's core (QX_OVAT_NO_CORE
// until started) and whether it has a stack context.
cpu_set_t qx_ovat_core_mask();
uint16_t qx_ovat_worker_core(const qx_worker_t* worker);
bool qx_ovat_worker_has_stack(const qx_worker_t* worker);
// The PCI allow list of the running context ("" for none) and the kwbuf bytes it asked for.
const char* qx_ovat_allow_list();
uint64_t qx_ovat_kwbuf_bytes();

}  // namespace zumet::vorn::network
