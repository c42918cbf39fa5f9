// The POSIX TCP transport (type 3, mask bit 8): transport messages over kernel TCP sockets watched
// with epoll, one data channel per (local worker, serving remote worker, local device) pair of an
// endpoint, apart from the endpoint's control connection. Frames, channel sets and the
// load-balance record are tcp/tcp_frame.h, tcp/tcp_channel_set.h and tcp/tcp_lb_record.h; the
// send and receive engine is tcp/tcp_engine.h and the connect, poll-event and stop steps both TCP
// transports share are tcp/tcp_socket_transport.h. This file adds the context and worker set-up,
// its kernel sockets (listening, accepting, connecting) and the two pollers.
//
// Listening. Every server worker listens at the first port from 65408 to 65535 at which every
// local device address of the context can be bound (one socket per device, all on that port), so
// only peers that reach a device address connect, and advertises that port in the load-balance
// record; when no port is free it logs the exceeded-range line with 65536, advertises 0 and starts
// anyway. An accepted socket whose local address is no device of the context is closed at once.
// Its first frame binds it to the live endpoint whose control connection has the same peer IPv4
// address and source port as the frame's control port (tcp_engine.h).
//
// Connecting (client side, after the load-balance exchange). For every started worker that serves
// the endpoint's domain and every peer worker with the server bit, a socket is bound to a local
// device whose interface is up (devices tried round robin from a context-wide cursor) and
// connected to the first peer address that an up route through that interface covers
// (tcp/posix_net_lookup.h); it becomes connected when the poller finds it writable. Workers not
// yet started get their channels once they start. A failed first connect is not retried; a
// connected channel that closes is replaced (tcp_engine.h).
//
// Pollers (per worker, handed out by the scheduling policy): the socket poller of a domain
// (PosixPollSockGroup: flush, done list, at most 128 socket events, delivery within the budget)
// and the thread-message poller (PosixThreadMsgRunBatch: the worker's thread messages, then its
// reconnect list).
//
// Threads. Init and exit run under the API lock; worker start and stop on the worker's thread
// (QxWorkerInit, QxWorkerExit); first connects on the connection thread, which registers the
// socket with the worker's epoll descriptor last, after the channel is complete; accepts, reads,
// writes, closes and reconnects on the owning worker.
#pragma once

#include <cstdint>

#include "network/transport/tcp/tcp_channel.h"
#include "network/transport/tcp/tcp_engine.h"
#include "network/transport/transport.h"

namespace zumet::vorn::network {

inline constexpr uint16_t QX_POSIX_FIRST_PORT = 65408;
inline constexpr uint32_t QX_POSIX_PORT_END = 65536;  // one past the last port tried
inline constexpr int QX_POSIX_LISTEN_BACKLOG = 32;
inline constexpr int QX_POSIX_MAX_EVENTS = 128;
inline constexpr int QX_POSIX_SOCK_TIMEOUT_S = 10;

// The transport's pollers: the socket poller and the thread-message poller.
const qx_transport_pollers_t* get_posix_tcp_pollers();
// Its socket slots for the engine (kernel sockets: sendmsg, recv, readv, epoll and close).
const qx_tcp_sock_ops_t* get_posix_tcp_sock_ops();

// Connects one data channel (connection thread for first connects, the worker for reconnects):
// `dev` NULL chooses a device. The new channel, or NULL (no peer record, endpoint closing, no
// device, no reachable peer address, no memory, or a socket failure; logged).
qx_tcp_channel_t* PosixConnectChannel(qx_ctx_t* ctx, qx_dev_t* dev, qx_ep_t* ep,
                                      uint16_t remote_index, uint16_t local_worker, uint16_t retry,
                                      uint8_t domain, uint8_t main);

// The socket poller of `worker` and `domain`: messages delivered.
int PosixPollSockGroup(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg,
                       uint32_t budget);
// The thread-message poller: 0.
int PosixThreadMsgRunBatch(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void* arg,
                           uint32_t budget);

}  // namespace zumet::vorn::network
