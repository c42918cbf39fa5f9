// The TCP channel engine: what both TCP transports (POSIX over kernel sockets, ovat over the
// user-space stack) do on their data channels. A transport supplies its socket slots
// (qx_tcp_sock_ops_t) and its pollers; the engine queues and writes frames, assembles received
// frames into messages, delivers them, takes them back, and closes, destroys, reconnects and frees
// channels.
//
// Sending. post_send only queues: a frame (tcp_frame.h) goes out in a flush pass, which the socket
// poller runs first in every call, and post_send runs when the channel holds more than 32 queued
// messages (then the send is refused with -1747) or the worker more than 255. A pass walks the
// worker's queue in order (at most 257 messages); at a channel's first message it writes that
// message and the channel's later ones of the walk (up to 64 messages, 256 vectors) in one
// vectored write, whole frames back to back in queue order, so a message is never split except
// where the socket stops taking bytes. A channel that blocked or wrote part of a frame is tried
// once per pass, so its later messages wait behind the unfinished one while other channels go on.
// Written and
// failed messages move to the done list; done-list processing calls the endpoint's send callback
// with 0, 1729 (channel closed first) or 1761 (write failed; the channel is then closed).
//
// Receiving (tcp_on_readable, on a readable data channel). Header phase: read the missing header
// bytes; a partial header waits for the next event. A header is checked before anything of it is
// used: the magic, a meta length within the meta block's application part (meta block - 128) and a
// data length within the largest buffer the worker's buffer domain can give (or raw_len): any
// failure is a bad frame, which closes the channel with one log line (its later bytes could never
// be trusted to start a frame). An accepted channel is bound by its first frame to the live
// endpoint whose control connection comes from the same peer IPv4 address and source port (the
// frame's control port). Body set-up takes a receive WR from the worker's local pool (borrowing up
// to 256 from the domain's shared pool, but never more than twice the domain's I/O depth in all),
// and for data above raw_len a buffer of the worker's buffer domain: a shortage leaves the bytes
// in the socket and retries at the next event, never dropping data. Body phase: vectored reads
// straight into the WR's meta block and data buffer, each also taking up to 16 bytes beyond the
// body into the header buffer (the next frame's header, so that back-to-back frames cost one read
// each); a complete message waits on its domain's received list. At most 64 body reads per event.
//
// Delivery (tcp_deliver, end of every socket-poller call): up to min(budget, 64) messages, one
// receive-callback call per run of messages of one endpoint. Each message goes back through
// ReturnMem on the receiving worker (tcp_return_rx_wr).
//
// Closing (tcp_close_channel, on the owning worker): the channel leaves its channel set, its
// complete messages are delivered at once, its queued sends complete with 1729, and a client-side
// channel of a connected endpoint is connected again (at once when its last connect was 1000 ms
// ago or more, else from the worker's reconnect list; the 21st attempt of one place is not made and
// flags the endpoint for a keepalive). Its socket goes and the connection thread hears
// channel-down, sets it closed and defers its free until every worker polled its domain and every
// message it delivered was returned (or the transport is torn down).
//
// Threads. Everything here runs on the channel's worker, except: tcp_destroy_channel (connection
// thread or API; hands the close to the worker through its thread-message ring unless the worker
// is not running), the channel events and the deferred free (connection thread), and
// tcp_post_thread_msg (any thread). The data path allocates only for a message of more than
// QX_TCP_INLINE_IOV - 1 vectors; receive WRs, buffers and send records are reused.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

#include "network/transport/tcp/tcp_channel.h"

namespace zumet::vorn::network {

// The socket slots of a TCP transport, which the engine and the shared steps of
// tcp_socket_transport.h drive. Reads and writes return a byte count, 0 for the end of the stream
// (reads), or -1 with errno.
struct qx_tcp_sock_ops_t {
    uint8_t transport_type;  // QX_TRANSPORT_TYPE_POSIX_TCP or _OVAT_TCP
    uint8_t rx_kind;         // QX_TCP_RX_KIND_*
    uint8_t channel_kind;    // QX_CHANNEL_POSIX_TCP or QX_CHANNEL_OVAT_TCP
    const char* name;        // "posix" or "ovat": log lines and statistics
    ssize_t (*writev)(qx_tcp_channel_t* channel, const iovec* iov, int count);
    ssize_t (*recv)(qx_tcp_channel_t* channel, void* buf, size_t len);
    ssize_t (*readv)(qx_tcp_channel_t* channel, const iovec* iov, int count);
    // Whether an IPv4 address (network order) is one of this host's: a channel from this host
    // may come from another local address than its endpoint's control connection.
    bool (*is_local_addr)(uint32_t addr);
    // Takes the socket out of its poll set and closes it (the worker).
    void (*release_socket)(qx_tcp_channel_t* channel);
    // Connects the replacement of a closed channel (the worker): the new channel or NULL.
    qx_tcp_channel_t* (*connect)(qx_ctx_t* ctx, qx_dev_t* dev, qx_ep_t* ep, uint16_t remote_index,
                                 uint16_t local_worker, uint16_t retry, uint8_t domain,
                                 uint8_t main);
    // Connecting (the thread of the connect): whether the port of a local device has link, and
    // whether a peer address (network order) is reached from it.
    bool (*link_up)(const qx_dev_t* dev);
    bool (*reaches)(const qx_dev_t* dev, uint32_t peer_ip);
    // Makes the socket of a new client channel (its dev, worker, domain and peer_ip set), bound to
    // the device's address, starts its connect to `port` and puts it into the worker's poll set of
    // the domain without handing it to the poller yet: 0, or -1 (logged; nothing left behind).
    int (*open_connection)(qx_ctx_t* ctx, qx_tcp_channel_t* channel, uint16_t port);
    // Hands a connecting channel to its worker's polling, the last step of a connect: 0, or -1
    // (the channel is then closed).
    int (*arm)(qx_tcp_channel_t* channel);
};

inline constexpr uint32_t QX_TCP_MAX_QUEUED_PER_CHANNEL = 32;
inline constexpr uint64_t QX_TCP_FLUSH_QUEUED = 255;    // a worker queue above this flushes
inline constexpr uint32_t QX_TCP_FLUSH_WALK = 257;      // messages per flush walk
inline constexpr uint32_t QX_TCP_MAX_BODY_READS = 64;   // per readable event
inline constexpr uint32_t QX_TCP_DELIVER_BATCH = 64;    // messages per delivery
inline constexpr uint32_t QX_TCP_WR_BORROW = 256;       // WRs per borrow from the shared pool
inline constexpr uint64_t QX_TCP_LOCAL_POOL_MAX = 255;  // a return keeps at most this many + 1
inline constexpr uint16_t QX_TCP_MAX_RECONNECT = 19;    // attempts above this are not made
inline constexpr uint32_t QX_TCP_RECONNECT_MS = 1000;
inline constexpr uint16_t QX_TCP_RECONNECT_POLLS = 1000;  // reconnect-list passes between checks
inline constexpr uint32_t QX_TCP_MSG_BURST = 64;

// Send statuses beyond wr_pool.h's (positive magnitudes).
inline constexpr uint32_t QX_TX_STATUS_WRITE_FAILED = 1761;

// ---- The worker's record ----

// The worker's record of the transport of `type`, or NULL.
inline TcpWrkPriv_t* qx_tcp_wrk(const qx_worker_t* worker, uint8_t type) {
    return static_cast<TcpWrkPriv_t*>(worker->transport_priv[type]);
}
// Makes the records of every worker of `ctx` for the transport of `type` (empty lists, a ring of
// 4096 thread messages each): 0, -1701 or -1721 (a ring; what was made is released).
int qx_tcp_wrk_create_all(qx_ctx_t* ctx, uint8_t type);
// Drains and frees every worker's ring, frees the send records and the records.
void qx_tcp_wrk_destroy_all(qx_ctx_t* ctx, uint8_t type);
// The end of a worker's stop: gives its local pools back to the shared pools, drops its
// in-flight list (the WRs go back to their shared pools) and its reconnect list.
void qx_tcp_wrk_release_wrs(qx_ctx_t* ctx, const qx_tcp_sock_ops_t* ops, qx_worker_t* worker,
                            TcpWrkPriv_t* wrk);

// ---- Data path (the owning worker) ----

// post_send: 0, -1741 (no channel, message or context), -1740 (closing), -1747 (more than 32
// queued on the channel: one flush pass runs, the message is not queued), -1701 (no memory).
int qx_tcp_post_send(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* channel, qx_tx_wr_t* wr,
                     BufVectorT* msg, Mode* mode);
// One flush pass over the worker's send queue.
void qx_tcp_flush(qx_ctx_t* ctx, qx_worker_t* worker, TcpWrkPriv_t* wrk);
// Completes every record of the done list, in order.
void qx_tcp_process_done(qx_ctx_t* ctx, qx_worker_t* worker, TcpWrkPriv_t* wrk);
// The receive state machine on a readable data channel.
void qx_tcp_on_readable(qx_ctx_t* ctx, qx_tcp_channel_t* channel);
// Delivers up to min(budget, 64) complete messages of `domain`; returns how many.
int qx_tcp_deliver(qx_ctx_t* ctx, qx_worker_t* worker, TcpWrkPriv_t* wrk, uint8_t domain,
                   uint32_t budget);
// return_rx_wr of the TCP transports (ReturnMem, on the receiving worker).
void qx_tcp_return_rx_wr(qx_ctx_t* ctx, qx_worker_t* worker, qx_rx_wr_t* wr, BufVectorT* msg);

// ---- Channels ----

// Closes `channel` (its worker's thread, or any thread while that worker is not started).
void qx_tcp_close_channel(qx_ctx_t* ctx, qx_tcp_channel_t* channel);
// destroy_channel: 0 (closed now, already closing, or the request was dropped by a full ring), 1
// (handed to the worker), -1 (no message could be posted), -1741 (a channel without a worker).
int qx_tcp_destroy_channel(qx_ctx_t* ctx, qx_channel_t* channel);
// Tells the connection thread that `channel` is up (its endpoint's list and the load balancer,
// or a close when it has no live endpoint) or down (closed state, deferred free). 0 or -1
// (dropped: no memory or a full ring).
int qx_tcp_post_channel_event(qx_ctx_t* ctx, qx_tcp_channel_t* channel, bool up);
// Adds a channel to / takes it out of its channel set by its place.
int qx_tcp_channel_set_add(qx_tcp_channel_t* channel);
void qx_tcp_channel_set_remove(qx_tcp_channel_t* channel);

// ---- Thread messages and reconnects (the worker, except posting) ----

// Posts fn(arg) to the worker's ring: 0, -1 (no memory or no ring), 1 (ring full: dropped).
int qx_tcp_post_thread_msg(TcpWrkPriv_t* wrk, void (*fn)(void*), void* arg);
// Runs the messages the ring holds now.
void qx_tcp_thread_msg_drain(TcpWrkPriv_t* wrk);
// One pass over the reconnect list.
void qx_tcp_run_reconnects(qx_ctx_t* ctx, qx_worker_t* worker, TcpWrkPriv_t* wrk);

// ---- Statistics ----

// The bucket of a latency of `ns` nanoseconds.
int qx_tcp_hist_bucket(uint64_t ns);
// Writes the worker's statistics text of `ops`'s transport ("\nwork[%u] posix tcp_flow:..." or
// "work[%u] ovat tcp_flow:...", the histogram rows) at `buf + *pos`, advancing *pos by at most
// `size - *pos`; nothing without the worker's record or when *pos >= size.
void qx_tcp_dump_worker(const qx_worker_t* worker, const qx_tcp_sock_ops_t* ops, char* buf,
                        int size, int* pos);

}  // namespace zumet::vorn::network
