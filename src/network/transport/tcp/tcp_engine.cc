// The TCP channel engine; see tcp_engine.h.
#include "network/transport/tcp/tcp_engine.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "network/transport/buf.h"
#include "network/transport/clock_source.h"
#include "network/transport/connection.h"
#include "network/transport/endpoint.h"
#include "network/transport/load_balancer.h"
#include "network/transport/net_log.h"
#include "network/transport/perf_clock.h"
#include "network/transport/rcu.h"
#include "network/transport/tcp/tcp_channel_set.h"
#include "network/transport/tcp/tcp_registry.h"

namespace zumet::vorn::network {

namespace {

// The flag is read again at each measuring point, so timing can be switched while messages are
// under way. That is why a send record taken while it was off carries queued_ns 0, which
// qx_tcp_process_done tests before it counts a latency.
bool Timing(const qx_ctx_t* ctx) {
    return (ctx->runtime_flags.load(std::memory_order_relaxed) & QX_RUNTIME_POLLER_TIMING) != 0;
}

void Count(TcpWrkPriv_t* wrk, qx_tcp_hist_t hist, uint64_t ns) {
    wrk->hist[hist][qx_tcp_hist_bucket(ns)].add(1);
}

// EINTR counts as "try again later" here. The callers do not repeat the call at once: a read
// returns to its caller with its progress kept in the channel, and a write marks the channel
// blocked until the next flush.
bool WouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// A missing endpoint is reported as not closing, so callers that need a live endpoint test for
// null as well.
bool EpClosing(const qx_ep_t* ep) {
    return ep != nullptr && (ep->flags.load(std::memory_order_acquire) & QX_EP_CLOSING) != 0;
}

// Whether `channel` is one of the ovat transport's: its log lines have the ovat wording.
bool Ovat(const qx_tcp_channel_t* channel) {
    return channel->ops->transport_type == QX_TRANSPORT_TYPE_OVAT_TCP;
}

TcpWrkPriv_t* WrkOf(const qx_tcp_channel_t* channel) {
    return qx_tcp_wrk(channel->worker, channel->ops->transport_type);
}

// The place is worked out anew for the add and for the remove. Both must give the same answer, so
// main, the two worker ids and dev have to stay unchanged while the channel is in a set. A channel
// without a device is filed under device index 0.
qx_tcp_ch_place_t PlaceOf(const qx_tcp_channel_t* channel) {
    return qx_tcp_ch_place_t{channel->main, channel->local_worker, channel->remote_worker,
                             channel->dev != nullptr ? channel->dev->index : uint8_t{0}};
}

// ---- Send records ----

size_t SendReqBytes(int vectors) {
    return sizeof(qx_tcp_send_req_t) + sizeof(iovec) * static_cast<size_t>(vectors);
}

// Small records are allocated with room for QX_TCP_INLINE_IOV vectors even when fewer are asked
// for, so that a recycled one fits any later small message. A larger request skips the free list
// and gets a record of its exact size. The caller gets uninitialised or stale contents apart from
// iov_capacity and must fill in every field it relies on.
qx_tcp_send_req_t* TakeSendReq(TcpWrkPriv_t* wrk, int vectors) {
    if (vectors <= QX_TCP_INLINE_IOV) {
        if (qx_tcp_send_req_t* req = wrk->free_sends.pop_front(); req != nullptr) {
            return req;
        }
    }
    const int capacity = std::max(vectors, QX_TCP_INLINE_IOV);
    auto* req = static_cast<qx_tcp_send_req_t*>(std::malloc(SendReqBytes(capacity)));
    if (req != nullptr) {
        req->iov_capacity = capacity;
    }
    return req;
}

// The capacity tells the two kinds apart: records of the common size are kept for TakeSendReq,
// larger ones go back to the heap. The record must be off the send queue and the done list by now.
void ReleaseSendReq(TcpWrkPriv_t* wrk, qx_tcp_send_req_t* req) {
    if (req->iov_capacity == QX_TCP_INLINE_IOV) {
        wrk->free_sends.push_back(req);
    } else {
        std::free(req);
    }
}

// Moves the working vectors of `req` past `n` more written bytes.
void AdvanceSendReq(qx_tcp_send_req_t* req, size_t n) {
    // With working vectors of 20, 64 and 4096 bytes and n = 100, the first two are used up (84
    // bytes), iov_first moves on by two, and the third starts 16 bytes later with 4080 left. A
    // vector that is filled exactly is passed over too, so the next write starts at unsent bytes.
    while (n > 0 && req->iov_first < req->iov_count) {
        iovec& iov = req->iov[req->iov_first];
        if (n < iov.iov_len) {
            iov.iov_base = static_cast<char*>(iov.iov_base) + n;
            iov.iov_len -= n;
            return;
        }
        n -= iov.iov_len;
        iov.iov_len = 0;
        ++req->iov_first;
    }
}

// The vectors of one channel's queued messages for one write: the first message's remaining
// vectors, then those of the channel's later messages in queue order, while they fit.
constexpr int QX_TCP_GATHER_IOV = 256;
constexpr uint32_t QX_TCP_GATHER_MSGS = 64;

// The vectors pointer starts out aimed at the object's own array, so a Gather must not be copied
// or moved: the copy would still point into the source.
struct Gather {
    iovec iov[QX_TCP_GATHER_IOV];
    const iovec* vectors = iov;  // what to write: iov, or a lone message's own vectors
    int iov_count = 0;
    qx_tcp_send_req_t* reqs[QX_TCP_GATHER_MSGS];
    uint32_t req_count = 0;
};

// Gathers `first` and the later messages of its channel among the next `window` queued ones, up
// to QX_TCP_GATHER_MSGS messages and QX_TCP_GATHER_IOV vectors (what is left is written when the
// walk reaches it). A first message of more vectors is written alone from its own array.
void GatherChannel(qx_tcp_send_req_t* first, uint32_t window, Gather* out) {
    const qx_tcp_channel_t* channel = first->channel;
    // The window counts every queued message passed, those of other channels included, which
    // bounds the walk even when the channel has few messages in a long queue.
    for (qx_tcp_send_req_t* req = first; req != nullptr && window > 0; req = req->next, --window) {
        if (req->channel != channel) {
            continue;
        }
        const int count = req->iov_count - req->iov_first;
        // A message that no longer fits ends the gathering instead of being skipped, because a
        // smaller later one would then overtake it on the stream. With 250 vectors gathered, a
        // message of 10 stops the loop (260 > 256) and waits for the next write.
        if (out->req_count == QX_TCP_GATHER_MSGS || out->iov_count + count > QX_TCP_GATHER_IOV) {
            if (out->req_count == 0) {  // one message of many vectors: its own array
                out->reqs[out->req_count++] = req;
                out->vectors = req->iov + req->iov_first;
                out->iov_count = count;
            }
            return;  // the rest goes in a later write
        }
        std::memcpy(out->iov + out->iov_count, req->iov + req->iov_first,
                    sizeof(iovec) * static_cast<size_t>(count));
        out->iov_count += count;
        out->reqs[out->req_count++] = req;
    }
}

// Moves `req` from the send queue to the done list with `status`.
void Finish(TcpWrkPriv_t* wrk, qx_tcp_send_req_t* req, int32_t status) {
    wrk->send_queue.unlink(req);
    --req->channel->queued_sends;
    wrk->tx_io_queued_cnt.sub(1);
    req->status = status;
    wrk->done_list.push_back(req);
}

// ---- Receive WRs ----

bool HasBuffer(const qx_ctx_t* ctx, const qx_rx_wr_t* wr) {
    return wr->data_len > ctx->raw_len;
}

// Where the receive time stamps of `wr` live: its spare word, or for a message in a taken buffer
// the first bytes of its idle raw buffer.
uint64_t* StampOf(const qx_ctx_t* ctx, qx_rx_wr_t* wr) {
    if (HasBuffer(ctx, wr)) {
        return static_cast<uint64_t*>(
            reinterpret_cast<void*>(reinterpret_cast<qx_buf_t*>(wr->tcp_aux)->user_data));
    }
    return &wr->tcp_aux;
}

// Gives a WR back to a pool (steps shared by ReturnMem and a closing channel's held WR): its
// taken buffer goes back, its lengths are reset, and it goes to the worker's local pool when the
// worker runs TCP channels and the pool is not full, else to the domain's shared pool.
void RecycleWr(qx_ctx_t* ctx, qx_worker_t* worker, TcpWrkPriv_t* wrk, qx_rx_wr_t* wr) {
    // The original raw pointer is stored in the buffer's user_data, so it has to be read back
    // before the buffer is put. data_len is reset only after this test, as HasBuffer depends on
    // it.
    if (HasBuffer(ctx, wr)) {
        auto* buf = reinterpret_cast<qx_buf_t*>(wr->tcp_aux);
        wr->raw = reinterpret_cast<void*>(buf->user_data);
        qx_buf_put(buf);
    }
    wr->tcp_aux = 0;
    wr->data_len = ctx->raw_len;
    wr->meta_len = static_cast<uint16_t>(ctx->meta_transport_off);
    const uint8_t domain = qx_rx_wr_domain(wr);
    // A WR kept in the local pool still counts as borrowed; the borrow count falls only when one
    // goes to the shared ring. A worker that is not started or has no TCP channel keeps none back,
    // so that other workers can use them.
    const bool started = (worker->flags.load(std::memory_order_acquire) & QX_WORKER_STARTED) != 0;
    if (started && wrk->tcp_flow.load(std::memory_order_relaxed) != 0 &&
        wrk->local_pool[domain].count <= QX_TCP_LOCAL_POOL_MAX) {
        wrk->local_pool[domain].push_back(wr);
        return;
    }
    wr->next = nullptr;
    wr->prev = nullptr;
    qx_ring_enqueue(ctx->wr_pools[domain]->ring, wr);
    // The test for zero keeps the count from wrapping: it would otherwise turn into a huge value
    // and make SetUpBody refuse to borrow.
    if (wrk->borrow_wr_cnt > 0) {
        --wrk->borrow_wr_cnt;
    }
}

// ---- Delivery ----

// One receive-callback call for `count` messages of one endpoint.
void DeliverRun(qx_ctx_t* ctx, qx_worker_t* worker, TcpWrkPriv_t* wrk, uint8_t domain,
                qx_rx_wr_t* const* wrs, uint32_t count) {
    // The vectors live on this stack frame, so the callback may use the msgs array only during the
    // call; the message memory itself stays valid until the WR is returned. At most
    // QX_TCP_DELIVER_BATCH messages fit, and all must belong to the endpoint of wrs[0].
    BufVectorT msgs[QX_TCP_DELIVER_BATCH];
    iovec iovs[2 * QX_TCP_DELIVER_BATCH];
    const bool timing = Timing(ctx);
    const uint64_t now = timing ? perf_now() : 0;
    for (uint32_t i = 0; i < count; ++i) {
        qx_rx_wr_t* wr = wrs[i];
        iovs[2 * i] = iovec{wr->meta, wr->meta_len};
        iovs[2 * i + 1] = iovec{wr->raw, wr->data_len};
        // A message without data is passed with its meta vector alone, so the callback sees a
        // count of 1 and no empty second vector.
        msgs[i] = BufVectorT{&iovs[2 * i], wr->data_len != 0 ? 2 : 1};
        if (timing) {
            // The stamp read here is the completion time that Complete wrote over the start time.
            // A stamp later than now counts as 0 instead of wrapping.
            const uint64_t end = *StampOf(ctx, wr);
            Count(wrk, QX_TCP_HIST_RX_DONE, now > end ? now - end : 0);
        }
    }
    qx_ep_t* ep = wrs[0]->channel->ep;
    worker->stat_rx.add(count);
    qx_count_received(&worker->domains[domain], qx_ep_stat(ep, domain, worker->id), count);
    const qx_ep_rx_t& rx = ep->rx[worker->id];
    if (rx.cb != nullptr) {
        rx.cb(ep->conn, worker->id, ctx->domains[domain].channel_priority, msgs,
              static_cast<int>(count), rx.ctx);
    }
}

// Hands `wr` (off the received list) to the application: in flight, owned by this worker.
void HandOut(TcpWrkPriv_t* wrk, qx_worker_t* worker, qx_rx_wr_t* wr) {
    // This has to happen before the receive callback, because the callback may return the WR at
    // once and qx_tcp_return_rx_wr then unlinks it from in_flight. Setting the owner to the worker
    // is what tells that function to do so.
    wrk->rx_io_queued_cnt.sub(1);
    wr->worker = static_cast<uint8_t>(worker->id);
    wrk->in_flight.push_back(wr);
}

// ---- Receive set-up ----

// Takes the WR (and for a large message the buffer) for the body of channel's current header:
// 0, or -1760 / -1746 / -1756 when the resources are short for now.
int SetUpBody(qx_ctx_t* ctx, qx_tcp_channel_t* channel, TcpWrkPriv_t* wrk) {
    channel->body_before = 0;
    channel->body_received = 0;
    const uint8_t domain = channel->domain;
    qx_tcp_list_t<qx_rx_wr_t>& pool = wrk->local_pool[domain];
    // The local pool is refilled in a burst from the domain's shared ring. The limit is tested
    // before the burst: with io_depth 128, a worker at 256 borrowed WRs may still take more, one
    // at 257 may not until some have gone back. So the count can pass the limit by up to one
    // burst.
    if (pool.count == 0) {
        if (wrk->borrow_wr_cnt > 2ull * ctx->domains[domain].io_depth) {
            return QX_E_WR_BORROW;
        }
        void* taken[QX_TCP_WR_BORROW];
        const unsigned n =
            qx_ring_dequeue_burst(ctx->wr_pools[domain]->ring, taken, QX_TCP_WR_BORROW);
        if (n == 0) {
            return QX_E_NO_WR;
        }
        for (unsigned i = 0; i < n; ++i) {
            pool.push_back(static_cast<qx_rx_wr_t*>(taken[i]));
        }
        wrk->borrow_wr_cnt += n;
    }
    qx_rx_wr_t* wr = pool.pop_front();
    const qx_tcp_msg_hdr_t& hdr = channel->rx_hdr;
    wr->tcp_aux = 0;
    // The buffer is taken with the WR's own raw pointer, which RecycleWr later finds in user_data
    // and restores. If none is to be had, the WR returns to the pool, and the channel's state is
    // as before, so a later readable event can try again with the header already decoded.
    if (hdr.data_len > ctx->raw_len) {
        qx_buf_t* buf = qx_buf_get(channel->worker->buf_domain, hdr.data_len,
                                   reinterpret_cast<uint64_t>(wr->raw));
        if (buf == nullptr) {
            pool.push_back(wr);
            return QX_E_NO_RX_BUF;
        }
        wr->tcp_aux = reinterpret_cast<uint64_t>(buf);
        wr->raw = buf->addr;
    }
    wr->meta_len = hdr.meta_len;
    wr->data_len = hdr.data_len;
    wr->channel = channel;
    // Until HandOut, the WR belongs to the channel and is not in in_flight.
    wr->worker = QX_TCP_RX_OWNER_CHANNEL;
    // The domain sits in the upper four bits and the transport kind in the lower four: domain 2
    // with kind 1 gives 0x21. qx_tcp_return_rx_wr reads the kind back with & 0xF to find the right
    // worker record.
    wr->flags = static_cast<uint8_t>((domain << 4) | channel->ops->rx_kind);
    channel->rx_iov[0] = iovec{wr->meta, hdr.meta_len};
    channel->rx_iov[1] = iovec{wr->raw, hdr.data_len};
    channel->rx_wr = wr;
    // The held flag is set only once everything is in place. It stops a second set-up for the same
    // body and tells a close that there is a WR to give back. Clearing the logged flag lets the
    // next shortage produce a line again.
    channel->tcp_flags |= QX_TCP_RX_WR_HELD;
    channel->tcp_flags &= static_cast<uint16_t>(~QX_TCP_ALLOC_LOGGED);
    if (Timing(ctx)) {
        *StampOf(ctx, wr) = perf_now();
    }
    return 0;
}

// ---- Binding an accepted channel ----

struct EpSearch {
    const qx_tcp_channel_t* channel;
    uint16_t control_port;
    qx_ep_t* found;
};

// The peer of an endpoint's control connection is the peer of the channel: the same IPv4
// address, or both addresses of this host (a peer on this host reaches us from any of them).
bool SamePeer(const qx_tcp_channel_t* channel, uint32_t ep_ip) {
    return ep_ip == channel->peer_ip ||
           (channel->ops->is_local_addr(channel->peer_ip) && channel->ops->is_local_addr(ep_ip));
}

void MatchEp(void* p, void* arg) {
    auto* search = static_cast<EpSearch*>(arg);
    auto* ep = static_cast<qx_ep_t*>(p);
    // The walk over the endpoints is not cut short, so the found test makes the first match win.
    // Only the accepting side's live endpoints qualify. The endpoint's port is in network order
    // and the header's in host order, hence the ntohs.
    if (search->found == nullptr && qx_ep_is_server(ep) && !EpClosing(ep) &&
        ntohs(ep->peer_addr.sin_port) == search->control_port &&
        SamePeer(search->channel, ep->peer_addr.sin_addr.s_addr)) {
        search->found = ep;
    }
}

// Binds an accepted channel by its first valid header: 0, -1 (no live endpoint whose control
// connection comes from the channel's peer and the frame's control port) or the channel set's
// code.
int Bind(qx_ctx_t* ctx, qx_tcp_channel_t* channel) {
    const qx_tcp_msg_hdr_t& hdr = channel->rx_hdr;
    EpSearch search{channel, hdr.control_port, nullptr};
    qx_ep_array_for_each(ctx->ep_array, &MatchEp, &search);
    if (search.found == nullptr) {
        return -1;
    }
    // These fields must be set before the channel joins a set, because PlaceOf reads the class and
    // the remote worker, and the add reads ep. Should the add fail, ep stays set and the caller
    // closes the channel; removing it from a set it is not in does nothing.
    channel->remote_worker = hdr.sender_worker;
    channel->main = hdr.main != 0 ? 1 : 0;
    channel->control_port = hdr.control_port;
    channel->ep = search.found;
    const int rc = qx_tcp_channel_set_add(channel);
    if (rc != 0) {
        return rc;
    }
    // The connection thread adds the channel to the endpoint's list and tells the load balancer
    // when it handles this event. Sends may already pick the channel from the set before that.
    qx_tcp_post_channel_event(ctx, channel, true);
    if (Ovat(channel)) {
        QX_LOG(QX_LOG_INFO, "ovat sock ch %p belong to ep %p dev %p.\n",
               static_cast<void*>(channel), static_cast<void*>(search.found),
               static_cast<void*>(channel->dev));
    } else {
        QX_LOG(QX_LOG_INFO, "posix sock ch %p belong to ep %p dev %p.\n",
               static_cast<void*>(channel), static_cast<void*>(search.found),
               static_cast<void*>(channel->dev));
    }
    return 0;
}

// Whether the header just read may be used; closes the channel (one line) when not.
bool CheckHeader(qx_ctx_t* ctx, qx_tcp_channel_t* channel, TcpWrkPriv_t* wrk) {
    qx_tcp_msg_hdr_t& hdr = channel->rx_hdr;
    const bool magic_ok = qx_tcp_hdr_decode(channel->hdr, &hdr);
    // The body is later read straight into the WR's memory or a taken buffer, so the header's
    // lengths are held to what those can take before anything is set up. The meta limit is the
    // same value to which RecycleWr resets meta_len.
    const uint32_t largest = std::max(ctx->raw_len, qx_buf_max_size());
    if (magic_ok && hdr.meta_len <= ctx->meta_transport_off && hdr.data_len <= largest) {
        channel->tcp_flags &= static_cast<uint16_t>(~QX_TCP_BAD_HDR_LOGGED);
        return true;
    }
    if ((channel->tcp_flags & QX_TCP_BAD_HDR_LOGGED) == 0) {
        channel->tcp_flags |= QX_TCP_BAD_HDR_LOGGED;
        if (Ovat(channel)) {
            QX_LOG(QX_LOG_ERROR,
                   "sock %p falied to analyze io hdr data, close it.<hdr total len:%d,uiMagic:0x%x,"
                   "meta len:%u,max meta:%u,data len:%u,max data:%u>\n",
                   static_cast<void*>(channel->stack_sock), static_cast<int>(channel->hdr_len),
                   hdr.magic, hdr.meta_len, ctx->meta_transport_off, hdr.data_len, largest);
        } else {
            QX_LOG(QX_LOG_ERROR,
                   "posix sock %p<fd:%d> falied to analyze io hdr data, close it.<hdr total "
                   "len:%d,uiMagic:0x%x,meta len:%u,max meta:%u,data len:%u,max data:%u>\n",
                   static_cast<void*>(channel), channel->fd, static_cast<int>(channel->hdr_len),
                   hdr.magic, hdr.meta_len, ctx->meta_transport_off, hdr.data_len, largest);
        }
    }
    wrk->rx_drop_io_cnt.add(1);
    qx_tcp_close_channel(ctx, channel);
    return false;
}

// A read that ended the stream or failed: logs once and closes.
void ReadFailed(qx_ctx_t* ctx, qx_tcp_channel_t* channel, TcpWrkPriv_t* wrk, ssize_t n, int err) {
    if ((channel->tcp_flags & QX_TCP_RD_ERR_LOGGED) == 0) {
        // An end of stream (n is 0) leaves errno without meaning, so the lines report error 0 for
        // it. Only a real read failure counts as a dropped message below.
        channel->tcp_flags |= QX_TCP_RD_ERR_LOGGED;
        if (!Ovat(channel)) {
            QX_LOG(QX_LOG_ERROR,
                   "posix io sock %p:%d local wrk %u remote wrk %u read data error, close "
                   "it.<errno:%s,errno:%u, rd_cnt:%d>\n",
                   static_cast<void*>(channel), channel->fd, channel->local_worker,
                   channel->remote_worker, n == 0 ? "end of stream" : std::strerror(err),
                   n == 0 ? 0u : static_cast<unsigned>(err), static_cast<int>(n));
        } else if (n == 0) {
            QX_LOG(QX_LOG_ERROR,
                   "ovat io sock %p:%p ch for local wrk %u remote wrk %u is passive closed, now "
                   "close it.<rd_cnt:%d,errno:%d>\n",
                   static_cast<void*>(channel->stack_sock), static_cast<void*>(channel),
                   channel->local_worker, channel->remote_worker, static_cast<int>(n), 0);
        } else {
            QX_LOG(QX_LOG_ERROR,
                   "ovat io sock %p:%p detect read data error, close it.<errno:%u, rd_cnt:%d>\n",
                   static_cast<void*>(channel->stack_sock), static_cast<void*>(channel),
                   static_cast<unsigned>(err), static_cast<int>(n));
        }
    }
    if (n < 0) {
        wrk->rx_drop_io_cnt.add(1);
    }
    qx_tcp_close_channel(ctx, channel);
}

// The message of `channel` is complete: onto its domain's received list.
void Complete(qx_ctx_t* ctx, qx_tcp_channel_t* channel, TcpWrkPriv_t* wrk) {
    qx_rx_wr_t* wr = channel->rx_wr;
    // One word serves two intervals: it held the time at which the body was set up, from which the
    // receive latency is counted here, and from now on holds the completion time, from which
    // DeliverRun counts the wait until delivery.
    if (Timing(ctx)) {
        uint64_t* stamp = StampOf(ctx, wr);
        const uint64_t now = perf_now();
        Count(wrk, QX_TCP_HIST_RX_RECV, now > *stamp ? now - *stamp : 0);
        *stamp = now;
    }
    wrk->received[channel->domain].push_back(wr);
    wrk->rx_io_queued_cnt.add(1);
    channel->received.add(1);
    // The WR now belongs to the received list. Dropping the channel's pointer and flag keeps a
    // later close from recycling it as a half-read message as well. With hdr_len 0 and the body
    // flag clear, the channel waits for a new header.
    channel->rx_wr = nullptr;
    channel->tcp_flags &= static_cast<uint16_t>(~(QX_TCP_RX_WR_HELD | QX_TCP_RX_BODY));
    channel->hdr_len = 0;
}

// Room left of the body: the part of the meta and data vectors not yet filled.
int BodyVectors(const qx_tcp_channel_t* channel, iovec out[2]) {
    // With 32 bytes of meta, 100 of data and 50 received, the meta is full and one vector comes
    // out: 82 bytes from data offset 18. With 10 received there are two: 22 bytes of meta from
    // offset 10 and all the data. Parts of length zero give no vector, and a complete body gives
    // 0.
    const uint32_t meta = channel->rx_hdr.meta_len;
    const uint32_t got = channel->body_received;
    int count = 0;
    if (got < meta) {
        out[count++] = iovec{static_cast<char*>(channel->rx_iov[0].iov_base) + got, meta - got};
    }
    const uint32_t data_got = got > meta ? got - meta : 0;
    if (data_got < channel->rx_hdr.data_len) {
        out[count++] = iovec{static_cast<char*>(channel->rx_iov[1].iov_base) + data_got,
                             channel->rx_hdr.data_len - data_got};
    }
    return count;
}

bool Closing(const qx_tcp_channel_t* channel) {
    return (channel->tcp_flags & QX_TCP_CLOSING) != 0;
}

// ---- Connection-thread side of channel events ----

void CloseOnWorker(void* arg) {
    auto* channel = static_cast<qx_tcp_channel_t*>(arg);
    if (qx_ctx_t* ctx = get_qx_ctx(); ctx != nullptr) {
        qx_tcp_close_channel(ctx, channel);
    }
    // The count drops as the very last step, because DelayFree may free the channel once it is
    // zero. Nothing may touch the channel after this line.
    channel->pending_msgs.fetch_sub(1, std::memory_order_acq_rel);
}

// Hands the close of `channel` to its worker: qx_tcp_post_thread_msg's result.
int PostClose(qx_tcp_channel_t* channel) {
    // The count goes up before the message is posted, since the worker may run it before the post
    // returns. If the post fails, nobody will run it and the count is taken back here; otherwise
    // the channel could not settle for its free.
    channel->pending_msgs.fetch_add(1, std::memory_order_acq_rel);
    const int rc = qx_tcp_post_thread_msg(WrkOf(channel), &CloseOnWorker, channel);
    if (rc != 0) {
        channel->pending_msgs.fetch_sub(1, std::memory_order_acq_rel);
    }
    return rc;
}

void TellBalancer(qx_ctx_t* ctx, qx_ep_t* ep, int delta) {
    if (ctx->lb != nullptr && ctx->lb->channel_count_change != nullptr) {
        ctx->lb->channel_count_change(ctx, ep, delta);
    }
}

void DelayFree(void* arg);

void ChannelEvent(void* arg, uint8_t up) {
    auto* channel = static_cast<qx_tcp_channel_t*>(arg);
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        return;
    }
    qx_ep_t* ep = channel->ep;
    if (up != 0) {
        // The endpoint may have begun to close while this event was waiting. The channel then
        // stays off its list and is closed by its worker, which owns the socket and the queues.
        // on_ep_list records which way it went, so that the down path and DelayFree undo only what
        // was done.
        if (ep != nullptr && !EpClosing(ep)) {
            qx_ep_add_channel(ep, channel);
            channel->on_ep_list = true;
            TellBalancer(ctx, ep, 1);
        } else if (channel->worker != nullptr) {
            PostClose(channel);
        }
        return;
    }
    // The worker has already moved the state to disconnected in qx_tcp_close_channel; closed is
    // the step made on this side. The channel stays on the endpoint's list until DelayFree, as
    // delivered messages may still refer to it.
    channel->state.store(QX_CHANNEL_STATE_CLOSED, std::memory_order_release);
    qx_read_monotonic(&channel->state_time);
    if (channel->on_ep_list) {
        // Its data path is gone: the endpoint hears down when no other channel is connected.
        channel_notify_state_change(channel, QX_CHANNEL_STATE_CONNECTED,
                                    QX_CHANNEL_STATE_DISCONNECTED);
    }
    if (rcu_postpone(ctx, channel->domain, &DelayFree, channel) != 0) {
        QX_LOG(QX_LOG_ERROR, "%s channel %p free postpone failed, it is kept.\n",
               channel->ops->name, static_cast<void*>(channel));
    }
}

// The deferred free: once every message it delivered came back and no thread message names it,
// and one more grace period after that (ReturnMem still reads the channel right after the
// return), the channel leaves its endpoint and is freed. A teardown frees it whatever it holds.
void DelayFree(void* arg) {
    auto* channel = static_cast<qx_tcp_channel_t*>(arg);
    qx_ctx_t* ctx = get_qx_ctx();
    // Without a context there is nowhere to postpone to, so that case counts as forced too, and
    // the calls below that need ctx are passed by.
    const bool force =
        ctx == nullptr || (ctx->conn_flags.load(std::memory_order_acquire) & QX_CONN_TEARDOWN) != 0;
    const uint64_t received = channel->received.get();
    const uint64_t returned = channel->returned.get();
    const bool settled =
        received == returned && channel->pending_msgs.load(std::memory_order_acquire) == 0;
    // Two runs in a row must find the channel settled. If run 1 sees a message outstanding, it
    // postpones; run 2 sees all returned but free_settled still false, sets it and postpones; run
    // 3 finds both true and frees. The log flag limits the waiting line to one per channel.
    if (!force && (!settled || !channel->free_settled)) {
        if (received != returned && (channel->tcp_flags & QX_TCP_FREE_LOGGED) == 0) {
            channel->tcp_flags |= QX_TCP_FREE_LOGGED;
            QX_LOG(QX_LOG_INFO,
                   "ep 0x%lx %s channel %p recycle wr is not completed, received %llu "
                   "returned %llu.\n",
                   channel->ep != nullptr ? channel->ep->conn : 0ul, channel->ops->name,
                   static_cast<void*>(channel), static_cast<unsigned long long>(received),
                   static_cast<unsigned long long>(returned));
        }
        channel->free_settled = settled;
        if (rcu_postpone(ctx, channel->domain, &DelayFree, channel) == 0) {
            return;
        }
    }
    if (channel->on_ep_list) {
        qx_ep_t* ep = channel->ep;
        qx_ep_del_channel(ep, channel);
        channel->on_ep_list = false;
        if (ctx != nullptr) {
            TellBalancer(ctx, ep, -1);
        }
        QX_LOG(QX_LOG_INFO,
               "ep 0x%lx %s channel %p totally free.<recv:%u,return:%u,force_exit:%u>\n", ep->conn,
               channel->ops->name, static_cast<void*>(channel), static_cast<unsigned>(received),
               static_cast<unsigned>(returned), force ? 1u : 0u);
    }
    // The registry entry goes before the memory does, so that it is not left with a dangling
    // pointer.
    qx_tcp_registry_remove(channel);
    delete channel;
}

// The argument is the endpoint's connection handle carried in a pointer, not an address. It is
// looked up again because the endpoint can be gone by the time the event runs, in which case
// nothing happens.
void RetryExhausted(void* arg, uint8_t) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        return;
    }
    if (qx_ep_t* ep = qx_ep_lookup(ctx, reinterpret_cast<unsigned long>(arg)); ep != nullptr) {
        ep->flags.fetch_or(QX_EP_KEEPALIVE_DUE, std::memory_order_acq_rel);
    }
}

// Connects the replacement of a closed channel's place, or queues it for later.
void Reconnect(qx_ctx_t* ctx, qx_tcp_channel_t* channel, TcpWrkPriv_t* wrk) {
    qx_ep_t* ep = channel->ep;
    const uint16_t n = channel->reconnect_count;
    channel->reconnect_count = static_cast<uint16_t>(n + 1);
    // The counter is tested before this attempt is added: at QX_TCP_MAX_RECONNECT one more connect
    // is made, one above it the endpoint is flagged through RetryExhausted instead. The new count
    // is passed on with the connect, so the attempts of successive replacements add up.
    if (n > QX_TCP_MAX_RECONNECT) {
        qx_internal_channel_msg_notify(ctx, channel, QX_CHANNEL_MSG_CALL, &RetryExhausted,
                                       reinterpret_cast<void*>(ep->conn), 0);
        return;
    }
    // A channel whose connect lies at least the reconnect interval back is replaced at once. One
    // that failed sooner waits in the worker's list, so that a peer which refuses or drops
    // connections is not called in a tight loop.
    if (is_state_timeout(channel->connect_time, QX_TCP_RECONNECT_MS)) {
        channel->ops->connect(ctx, channel->dev, ep, channel->remote_worker, channel->local_worker,
                              static_cast<uint16_t>(n + 1), channel->domain, channel->main);
        return;
    }
    auto* req = new (std::nothrow) qx_tcp_conn_req_t{};
    if (req == nullptr) {
        QX_LOG(QX_LOG_ERROR, "failed to alloc msg memory.\n");
        return;
    }
    req->ops = channel->ops;
    // The record names the endpoint by its handle, not by pointer, because it can outlive the
    // endpoint; qx_tcp_run_reconnects looks it up when the time comes. The stamp stays that of the
    // old connect, so the wait is counted from there.
    req->conn = ep->conn;
    req->dev = channel->dev;
    req->stamp = channel->connect_time;
    req->retry = static_cast<uint16_t>(n + 1);
    req->local_worker = channel->local_worker;
    req->remote_index = channel->remote_worker;
    req->domain = channel->domain;
    req->main = channel->main;
    wrk->reconnects.push_back(req);
}

}  // namespace

// ---- Worker records ----

int qx_tcp_wrk_create_all(qx_ctx_t* ctx, uint8_t type) {
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        auto* wrk = new (std::nothrow) TcpWrkPriv_t{};
        if (wrk == nullptr) {
            QX_LOG(QX_LOG_ERROR, "Failed to calloc TcpWrkPriv_t array.\n");
            qx_tcp_wrk_destroy_all(ctx, type);
            return QX_E_NO_MEM;
        }
        // The record is entered before its ring is made, so that the clean-up after a failed ring
        // creation finds and frees it. That clean-up walks all workers and passes over null
        // entries, which means that entries not yet made must be null on entry.
        ctx->workers[i].transport_priv[type] = wrk;
        wrk->msg_ring = qx_ring_create(QX_TCP_MSG_RING_SIZE);
        if (wrk->msg_ring == nullptr) {
            QX_LOG(QX_LOG_ERROR, "failed to create msg queue for each work%u.\n", i);
            qx_tcp_wrk_destroy_all(ctx, type);
            return QX_E_CREATE_RING;
        }
    }
    return 0;
}

void qx_tcp_wrk_destroy_all(qx_ctx_t* ctx, uint8_t type) {
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        TcpWrkPriv_t* wrk = qx_tcp_wrk(&ctx->workers[i], type);
        if (wrk == nullptr) {
            continue;
        }
        // Waiting messages are run, not dropped, and this comes first: a queued close works on
        // this worker's lists and may add records to them. The loops below then free what is left.
        // Send records come from malloc and reconnect records from new, hence the different frees.
        // No receive WR is given back here; that is the work of qx_tcp_wrk_release_wrs.
        if (wrk->msg_ring != nullptr) {
            qx_tcp_thread_msg_drain(wrk);
            qx_ring_free(wrk->msg_ring);
        }
        for (qx_tcp_send_req_t* req; (req = wrk->free_sends.pop_front()) != nullptr;) {
            std::free(req);
        }
        for (auto* list : {&wrk->send_queue, &wrk->done_list}) {
            for (qx_tcp_send_req_t* req; (req = list->pop_front()) != nullptr;) {
                std::free(req);
            }
        }
        for (qx_tcp_conn_req_t* req; (req = wrk->reconnects.pop_front()) != nullptr;) {
            delete req;
        }
        delete wrk;
        ctx->workers[i].transport_priv[type] = nullptr;
    }
}

void qx_tcp_wrk_release_wrs(qx_ctx_t* ctx, const qx_tcp_sock_ops_t* ops, qx_worker_t* worker,
                            TcpWrkPriv_t* wrk) {
    // Each local pool belongs to one domain, while in_flight mixes them, so the second loop takes
    // the domain from the WR's flags. Completed messages still in a received list are not touched:
    // they reach in_flight when their channel is closed.
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        for (qx_rx_wr_t* wr; (wr = wrk->local_pool[d].pop_front()) != nullptr;) {
            qx_ring_enqueue(ctx->wr_pools[d]->ring, wr);
        }
    }
    QX_LOG(QX_LOG_INFO, "%s wrk %u inflight %d wrs,drop them.\n", ops->name, worker->id,
           static_cast<int>(wrk->in_flight.count));
    for (qx_rx_wr_t* wr; (wr = wrk->in_flight.pop_front()) != nullptr;) {
        qx_ring_enqueue(ctx->wr_pools[qx_rx_wr_domain(wr)]->ring, wr);
        if (wrk->borrow_wr_cnt > 0) {
            --wrk->borrow_wr_cnt;
        }
    }
    for (qx_tcp_conn_req_t* req; (req = wrk->reconnects.pop_front()) != nullptr;) {
        delete req;
    }
}

// ---- Sending ----

int qx_tcp_post_send(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* base, qx_tx_wr_t* wr,
                     BufVectorT* msg, Mode* mode) {
    if (base == nullptr || msg == nullptr || ctx == nullptr || worker == nullptr ||
        msg->iov == nullptr || msg->count < 1) {
        QX_LOG(QX_LOG_ERROR, "Invalid entry parameter.<%p,%p,%p,%p>\n", static_cast<void*>(ctx),
               static_cast<void*>(worker), static_cast<void*>(base), static_cast<void*>(msg));
        return QX_E_INVALID_PARAM;
    }
    qx_tcp_channel_t* channel = qx_tcp_channel(base);
    // A callback run during the close may try to send on the same channel; it is turned away here,
    // so nothing joins the queue behind the records that the close finishes.
    if (Closing(channel)) {
        return QX_E_CONN_ERROR;
    }
    TcpWrkPriv_t* wrk = qx_tcp_wrk(worker, channel->ops->transport_type);
    // A channel with too long a queue gets a flush but not this message, even if the flush made
    // room. Nothing has been taken over, so the caller keeps wr and may send again later.
    if (channel->queued_sends > QX_TCP_MAX_QUEUED_PER_CHANNEL) {
        qx_tcp_flush(ctx, worker, wrk);
        return QX_E_SEND_BY_DEVICE;
    }
    // The frame carries the meta length in 16 bits and the data length in 32: a message that
    // does not fit would be cut on the wire and break every frame after it.
    uint64_t data_len = 0;
    for (int i = 1; i < msg->count; ++i) {
        data_len += msg->iov[i].iov_len;
    }
    if (msg->iov[0].iov_len > UINT16_MAX || data_len > UINT32_MAX) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                       "%s sock message too long for a frame.<meta:%zu,data:%llu>\n",
                       channel->ops->name, msg->iov[0].iov_len,
                       static_cast<unsigned long long>(data_len));
        return QX_E_INVALID_PARAM;
    }
    // One vector more than the message has is needed for the frame header: a message of one meta
    // and one data vector takes three.
    qx_tcp_send_req_t* req = TakeSendReq(wrk, msg->count + 1);
    if (req == nullptr) {
        return QX_E_NO_MEM;
    }
    const qx_tcp_msg_hdr_t hdr{static_cast<uint8_t>(worker->id),
                               static_cast<uint8_t>(mode != nullptr ? mode->remote_sub_queue : 0),
                               channel->main,
                               0,
                               channel->control_port,
                               static_cast<uint16_t>(msg->iov[0].iov_len),
                               static_cast<uint32_t>(data_len),
                               QX_TCP_MAGIC};
    qx_tcp_hdr_encode(hdr, req->hdr);
    req->channel = channel;
    req->wr = wr;
    req->domain = channel->domain;
    req->status = 0;
    req->written = 0;
    req->total = qx_tcp_frame_len(hdr);
    req->iov_first = 0;
    req->iov_count = msg->count + 1;
    // The first vector points at the header inside the record itself, so the record must stay
    // where it is until it is done. The message's vectors are copied but not the bytes they point
    // to: those must stay valid until the send callback, while the caller's vector array is free
    // again on return.
    req->iov[0] = iovec{req->hdr, QX_TCP_HDR_LEN};
    std::memcpy(&req->iov[1], msg->iov, sizeof(iovec) * static_cast<size_t>(msg->count));
    req->queued_ns = Timing(ctx) ? perf_now() : 0;
    wrk->send_queue.push_back(req);
    wrk->tx_io_queued_cnt.add(1);
    ++channel->queued_sends;
    // Below this threshold the message just waits for the next flush. A write that fails in here
    // is not returned: the call still gives 0 and the failure reaches the application through the
    // send callback.
    if (wrk->tx_io_queued_cnt.get() > QX_TCP_FLUSH_QUEUED) {
        qx_tcp_flush(ctx, worker, wrk);
    }
    return 0;
}

void qx_tcp_flush(qx_ctx_t* ctx, qx_worker_t*, TcpWrkPriv_t* wrk) {
    uint32_t walked = 0;
    // The tried mark is per pass and per channel. It is cleared first so that a channel left
    // blocked by an earlier pass gets one new attempt in this one.
    for (qx_tcp_send_req_t* req = wrk->send_queue.head;
         req != nullptr && walked < QX_TCP_FLUSH_WALK; req = req->next, ++walked) {
        req->channel->tcp_flags &= static_cast<uint16_t>(~QX_TCP_TX_TRIED);
    }
    walked = 0;
    for (qx_tcp_send_req_t* req = wrk->send_queue.head;
         req != nullptr && walked < QX_TCP_FLUSH_WALK; ++walked) {
        qx_tcp_channel_t* channel = req->channel;
        const uint16_t flags = channel->tcp_flags;
        constexpr uint16_t kBlockedThisPass = QX_TCP_TX_BLOCKED | QX_TCP_TX_TRIED;
        // A channel that is blocked and was tried in this pass is skipped for all its later
        // messages. This saves useless system calls and keeps order, since a later message must
        // not be written after the front one stopped halfway. A channel that was tried but took
        // everything may be gathered again.
        if ((flags & QX_TCP_CONNECTED) == 0 || (flags & kBlockedThisPass) == kBlockedThisPass) {
            req = req->next;
            continue;
        }
        channel->tcp_flags |= QX_TCP_TX_TRIED;
        // The channel's messages of the rest of this walk go out in one vectored write, in queue
        // order: one system call per channel and pass instead of one per message.
        Gather gather;
        GatherChannel(req, QX_TCP_FLUSH_WALK - walked, &gather);
        const ssize_t n = channel->ops->writev(channel, gather.vectors, gather.iov_count);
        if (n < 0) {
            if (WouldBlock(errno)) {
                channel->tcp_flags |= QX_TCP_TX_BLOCKED;
                req = req->next;
                continue;
            }
            // The record is reported through the done list, and the channel is closed by
            // qx_tcp_process_done, not here, so the queue is not rearranged under the walk. The
            // pass ends at once; messages of other channels stay queued for the next flush.
            ++channel->send_errors;
            wrk->tx_drop_io_cnt.add(1);
            Finish(wrk, req, -static_cast<int32_t>(QX_TX_STATUS_WRITE_FAILED));
            return;
        }
        // The written bytes complete a prefix of the gathered messages and may end inside the
        // next one, which keeps the channel blocked with its vectors advanced.
        uint64_t left = static_cast<uint64_t>(n);
        uint32_t complete = 0;
        // With gathered messages of 100, 200 and 300 bytes and 250 written, the first completes
        // and leaves 150; the second has 200 to go, so it is advanced by 150 and the loop stops
        // with complete = 1. The next write of this channel starts at the second message's last 50
        // bytes.
        for (; complete < gather.req_count; ++complete) {
            qx_tcp_send_req_t* r = gather.reqs[complete];
            const uint64_t rest = r->total - r->written;
            if (left < rest) {
                r->written += left;
                AdvanceSendReq(r, static_cast<size_t>(left));
                break;
            }
            left -= rest;
            r->written = r->total;
        }
        if (complete == gather.req_count) {
            channel->tcp_flags &= static_cast<uint16_t>(~QX_TCP_TX_BLOCKED);
        } else {
            channel->tcp_flags |= QX_TCP_TX_BLOCKED;
        }
        // The walk goes on after `req` past the messages that completed (still queued now).
        qx_tcp_send_req_t* next = req->next;
        // The next record must be chosen before Finish unlinks the completed ones, which changes
        // their links. A frame has at least its header, so written equals total only for a
        // finished message; the record chosen here is unfinished and stays in the queue.
        while (next != nullptr && next->written == next->total) {
            next = next->next;
        }
        const uint64_t written_ns = Timing(ctx) && complete != 0 ? perf_now() : 0;
        for (uint32_t i = 0; i < complete; ++i) {
            qx_tcp_send_req_t* r = gather.reqs[i];
            channel->completed_sends.add(1);
            wrk->tx_io_done_cnt.add(1);
            r->written_ns = written_ns;
            Finish(wrk, r, 0);
        }
        req = next;
    }
}

void qx_tcp_process_done(qx_ctx_t* ctx, qx_worker_t* worker, TcpWrkPriv_t* wrk) {
    // One record at a time off the front: a callback may send (and flush) and a failure closes
    // a channel, both of which add to the list.
    for (qx_tcp_send_req_t* req; (req = wrk->done_list.pop_front()) != nullptr;) {
        qx_tcp_channel_t* channel = req->channel;
        qx_ep_t* ep = channel->ep;
        // Only successes count as done in the statistics.
        if (req->status == 0) {
            worker->stat_tx_done.add(1);
            worker->domains[req->domain].tx_done.add(1);
            if (qx_ep_stat_t* stat = qx_ep_stat(ep, req->domain, worker->id); stat != nullptr) {
                stat->tx_done.add(1);
            }
        }
        if (Timing(ctx) && req->queued_ns != 0) {
            const uint64_t now = perf_now();
            if (req->written_ns > req->queued_ns) {
                Count(wrk, QX_TCP_HIST_TX_SEND, req->written_ns - req->queued_ns);
            }
            Count(wrk, QX_TCP_HIST_TX_DONE, now > req->queued_ns ? now - req->queued_ns : 0);
        }
        // The callback gets the status as a positive number, 0 for success, and a null context for
        // a send without a WR.
        if (ep != nullptr && ep->send_cb != nullptr) {
            ep->send_cb(ep->conn, req->wr != nullptr ? req->wr->user_ctx : nullptr,
                        static_cast<unsigned>(req->status < 0 ? -req->status : req->status));
        }
        // The close comes after the callback and may itself call this function to report the
        // channel's other queued sends. That nested run works on the same list, which is why the
        // current record was taken off first. For a channel already closing the test prevents a
        // second close.
        if (req->status != 0 && !Closing(channel)) {
            qx_tcp_close_channel(ctx, channel);
        }
        // The record goes back only now: the callback above may send, and TakeSendReq could
        // otherwise hand out this very record while it is still being read.
        ReleaseSendReq(wrk, req);
    }
}

// ---- Receiving ----

void qx_tcp_on_readable(qx_ctx_t* ctx, qx_tcp_channel_t* channel) {
    TcpWrkPriv_t* wrk = WrkOf(channel);
    uint32_t body_reads = 0;
    // Progress lives in the channel, so every return can happen in mid-frame and the next event
    // resumes there: hdr_len counts header bytes, the body flag says that the header was accepted,
    // and the held flag that a WR is ready. A close on the way ends the loop.
    while (!Closing(channel)) {
        if ((channel->tcp_flags & QX_TCP_RX_BODY) == 0) {
            // The header may be complete already, because the read of the preceding body also
            // takes the bytes that follow it. In that case it goes straight to the check without a
            // system call.
            if (channel->hdr_len < QX_TCP_HDR_LEN) {
                const ssize_t n = channel->ops->recv(channel, channel->hdr + channel->hdr_len,
                                                     QX_TCP_HDR_LEN - channel->hdr_len);
                if (n < 0 && WouldBlock(errno)) {
                    return;
                }
                if (n <= 0) {
                    ReadFailed(ctx, channel, wrk, n, errno);
                    return;
                }
                channel->hdr_len = static_cast<uint16_t>(channel->hdr_len + n);
                if (channel->hdr_len < QX_TCP_HDR_LEN) {
                    return;
                }
            }
            if (!CheckHeader(ctx, channel, wrk)) {
                return;
            }
            // Only an accepted channel's first frame gets here without an endpoint; its header
            // names the one it belongs to. The frame itself is an ordinary message and is received
            // as such after the binding.
            if (channel->ep == nullptr) {
                if (const int rc = Bind(ctx, channel); rc != 0) {
                    if (Ovat(channel)) {
                        QX_LOG(QX_LOG_ERROR,
                               "ovat io sock %p:%p refill ch info error, close it.<ret:%d>\n",
                               static_cast<void*>(channel->stack_sock), static_cast<void*>(channel),
                               rc);
                    } else {
                        QX_LOG(QX_LOG_ERROR,
                               "posix io sock %p:fd%d fill info error, close it.<ret:%d>\n",
                               static_cast<void*>(channel), channel->fd, rc);
                    }
                    wrk->rx_drop_io_cnt.add(1);
                    qx_tcp_close_channel(ctx, channel);
                    return;
                }
            }
            // From here on the header step is skipped. If SetUpBody fails below, the next event
            // comes back to it with the same decoded header.
            channel->tcp_flags |= QX_TCP_RX_BODY;
        }
        if ((channel->tcp_flags & QX_TCP_RX_WR_HELD) == 0) {
            if (const int rc = SetUpBody(ctx, channel, wrk); rc != 0) {
                if ((channel->tcp_flags & QX_TCP_ALLOC_LOGGED) == 0) {
                    channel->tcp_flags |= QX_TCP_ALLOC_LOGGED;
                    QX_LOG(QX_LOG_INFO,
                           Ovat(channel)
                               ? "ovat sock ch %p about local work %u remote work %u failed to "
                                 "alloc data buf.<ret:%d,local pool:%u, global pool:%u,"
                                 "borrow_wr_cnt:%u, inflight rx wr:%u>\n"
                               : "posix sock ch %p about local work %u remote work %u failed to "
                                 "alloc data buf.<ret:%d, local pool:%u, global pool:%u,"
                                 "borrow_wr_cnt:%u, inflight rx wr:%u>\n",
                           static_cast<void*>(channel), channel->local_worker,
                           channel->remote_worker, rc,
                           static_cast<unsigned>(wrk->local_pool[channel->domain].count),
                           qx_wr_pool_count(ctx->wr_pools[channel->domain]),
                           static_cast<unsigned>(wrk->borrow_wr_cnt),
                           static_cast<unsigned>(wrk->in_flight.count));
                }
                return;
            }
        }
        const uint32_t total = uint32_t{channel->rx_hdr.meta_len} + channel->rx_hdr.data_len;
        if (channel->body_received < total) {
            // The limit gives the worker's other channels their turn when one peer sends without
            // pause. The body's progress is kept, so the next event goes on at the same byte.
            if (body_reads == QX_TCP_MAX_BODY_READS) {
                return;
            }
            ++body_reads;
            // The header of the next frame follows the body on the stream: the same read takes
            // it into the header buffer (free again, the body's header is decoded), which saves
            // a system call per message when frames come back to back.
            iovec room[3];
            const int count = BodyVectors(channel, room);
            // Vectors are filled in order, so header bytes arrive only once the body is full.
            // Placing the header buffer last is what makes the split below valid.
            room[count] = iovec{channel->hdr, QX_TCP_HDR_LEN};
            const ssize_t n = channel->ops->readv(channel, room, count + 1);
            if (n < 0 && WouldBlock(errno)) {
                return;
            }
            if (n <= 0) {
                ReadFailed(ctx, channel, wrk, n, errno);
                return;
            }
            // With 100 bytes of body left and 116 read, body_read is 100, the message completes,
            // and the other 16 are the start of the next header. With 60 read, all belong to the
            // body and the loop reads on for the remaining 40.
            const uint32_t body_left = total - channel->body_received;
            const uint32_t body_read = std::min(static_cast<uint32_t>(n), body_left);
            channel->body_before = channel->body_received;
            channel->body_received += body_read;
            if (channel->body_received < total) {
                continue;
            }
            // Complete resets hdr_len to 0, so the count of header bytes already read has to be
            // stored after it.
            Complete(ctx, channel, wrk);
            channel->hdr_len = static_cast<uint16_t>(static_cast<uint32_t>(n) - body_read);
            continue;
        }
        // An empty body needs no read. A run of them counts too: the event ends after its 64th,
        // with the next header still in the socket, so that the next event takes it up.
        Complete(ctx, channel, wrk);
        if (++body_reads > QX_TCP_MAX_BODY_READS) {
            return;
        }
    }
}

int qx_tcp_deliver(qx_ctx_t* ctx, qx_worker_t* worker, TcpWrkPriv_t* wrk, uint8_t domain,
                   uint32_t budget) {
    qx_tcp_list_t<qx_rx_wr_t>& received = wrk->received[domain];
    const uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>({budget, QX_TCP_DELIVER_BATCH, received.count}));
    if (n == 0) {
        return 0;
    }
    qx_rx_wr_t* wrs[QX_TCP_DELIVER_BATCH];
    // All messages are taken off the received list before the first callback, because a callback
    // may lead to a close, which walks that list and would deliver them a second time.
    for (uint32_t i = 0; i < n; ++i) {
        wrs[i] = received.pop_front();
        HandOut(wrk, worker, wrs[i]);
    }
    uint32_t start = 0;
    // Neighbouring messages of one endpoint go up in one call, in arrival order. For endpoints A,
    // A, B the change at i = 2 delivers the first two, and i = n delivers the last. The comparison
    // looks only at WRs not yet delivered; those of a finished run may already have been returned
    // and reused.
    for (uint32_t i = 1; i <= n; ++i) {
        if (i == n || wrs[i]->channel->ep != wrs[start]->channel->ep) {
            DeliverRun(ctx, worker, wrk, domain, wrs + start, i - start);
            start = i;
        }
    }
    return static_cast<int>(n);
}

void qx_tcp_return_rx_wr(qx_ctx_t* ctx, qx_worker_t* worker, qx_rx_wr_t* wr, BufVectorT*) {
    // The kind was stored in the WR at set-up and selects which transport's worker record to use.
    // A WR of another kind is logged and left as it is.
    const uint8_t kind = wr->flags & 0xF;
    if (kind != QX_TCP_RX_KIND_POSIX && kind != QX_TCP_RX_KIND_OVAT) {
        QX_LOG(QX_LOG_ERROR, "rx wr %p of kind %u is no tcp wr.\n", static_cast<void*>(wr), kind);
        return;
    }
    const uint8_t type =
        kind == QX_TCP_RX_KIND_POSIX ? QX_TRANSPORT_TYPE_POSIX_TCP : QX_TRANSPORT_TYPE_OVAT_TCP;
    TcpWrkPriv_t* wrk = qx_tcp_wrk(worker, type);
    if (wrk == nullptr) {
        return;
    }
    // The WR is unlinked from the list of the worker passed in, so it has to be the worker that
    // delivered the WR. With an empty in_flight list there is nothing to unlink.
    if (wr->worker != QX_TCP_RX_OWNER_CHANNEL && wrk->in_flight.count != 0) {
        wrk->in_flight.unlink(wr);
    } else {
        wr->worker = static_cast<uint8_t>(worker->id);
    }
    // The channel and the domain are read before the WR is recycled, since once it is on the
    // shared ring another worker may take it and overwrite both.
    auto* channel = qx_tcp_channel(wr->channel);
    const uint8_t domain = qx_rx_wr_domain(wr);
    RecycleWr(ctx, worker, wrk, wr);
    wrk->rx_io_done_cnt.add(1);
    worker->domains[domain].returned.add(1);
    // DelayFree compares this counter with the received one, so it is raised last, after the other
    // work on the message is done.
    channel->returned.add(1);
}

// ---- Channels ----

int qx_tcp_channel_set_add(qx_tcp_channel_t* channel) {
    return qx_tcp_ch_set_add(channel->ep, channel, PlaceOf(channel));
}

void qx_tcp_channel_set_remove(qx_tcp_channel_t* channel) {
    qx_tcp_ch_set_remove(channel->ep, channel, PlaceOf(channel));
}

void qx_tcp_close_channel(qx_ctx_t* ctx, qx_tcp_channel_t* channel) {
    // A second close does nothing, whether it comes from a failed write, a read error or a message
    // queued earlier.
    if (qx_channel_state(channel) > QX_CHANNEL_STATE_CONNECTED) {
        return;
    }
    // The mark is set before any callback runs below: sends on this channel are refused from here
    // on, and the read loop stops.
    channel->tcp_flags |= QX_TCP_CLOSING;
    channel->state.store(QX_CHANNEL_STATE_DISCONNECTED, std::memory_order_release);
    qx_read_monotonic(&channel->state_time);
    qx_worker_t* worker = channel->worker;
    TcpWrkPriv_t* wrk = WrkOf(channel);
    qx_ep_t* ep = channel->ep;
    const bool ep_live = ep != nullptr && !EpClosing(ep);
    // A channel that was destroyed on purpose is not replaced; qx_tcp_destroy_channel sets its
    // flag before it gets here.
    const bool reconnect =
        ep_live && (channel->flags.load(std::memory_order_acquire) & QX_CHANNEL_DESTROYING) == 0;
    // Taking the channel out of its set first keeps new sends from picking it while the rest is
    // wound up.
    if (channel->fd >= 0 && (channel->tcp_flags & QX_TCP_DATA) != 0 && ep_live) {
        qx_tcp_channel_set_remove(channel);
    }
    // Its complete messages go up at once, one per call.
    qx_tcp_list_t<qx_rx_wr_t>& received = wrk->received[channel->domain];
    for (qx_rx_wr_t* wr = received.head; wr != nullptr;) {
        // The next pointer is read before the delivery, because the callback may return this WR
        // and thereby put it on another list.
        qx_rx_wr_t* next = wr->next;
        if (wr->channel == channel) {
            received.unlink(wr);
            HandOut(wrk, worker, wr);
            DeliverRun(ctx, worker, wrk, channel->domain, &wr, 1);
        }
        wr = next;
    }
    // Queued sends are finished with the closed status and reported right away, partly written
    // ones included. Since the channel is already marked as closing, qx_tcp_process_done does not
    // try to close it again.
    if (channel->queued_sends != 0) {
        for (qx_tcp_send_req_t* req = wrk->send_queue.head; req != nullptr;) {
            qx_tcp_send_req_t* next = req->next;
            if (req->channel == channel) {
                Finish(wrk, req, -static_cast<int32_t>(QX_TX_STATUS_CLOSED));
            }
            req = next;
        }
        qx_tcp_process_done(ctx, worker, wrk);
    }
    // Only the connecting side makes a replacement, and only while its endpoint is up; the
    // accepting side waits for the peer to connect again.
    if (reconnect && channel->dev != nullptr && !qx_ep_is_server(ep) &&
        qx_ep_state(ep) == QX_EP_STATE_CONNECTED) {
        Reconnect(ctx, channel, wrk);
    }
    if (channel->fd >= 0) {
        // A half-read message was not counted as received, so its WR is recycled directly and not
        // through qx_tcp_return_rx_wr, which would raise the returned counter and leave the two
        // unequal for DelayFree. This runs before tcp_flow drops, so the WR may still stay in the
        // local pool.
        if ((channel->tcp_flags & QX_TCP_RX_WR_HELD) != 0) {
            qx_rx_wr_t* wr = channel->rx_wr;
            wr->worker = static_cast<uint8_t>(worker->id);
            RecycleWr(ctx, worker, wrk, wr);
            channel->rx_wr = nullptr;
            channel->tcp_flags &= static_cast<uint16_t>(~QX_TCP_RX_WR_HELD);
        }
        wrk->tcp_flow.fetch_sub(1, std::memory_order_relaxed);
        channel->ops->release_socket(channel);
        // The down event starts the way to the free and is posted only after the socket is
        // released. The log line below still reads the channel, which works because the free is
        // deferred past this worker's next poll.
        qx_tcp_post_channel_event(ctx, channel, false);
    }
    QX_LOG(QX_LOG_INFO,
           Ovat(channel) ? "ovat ch %p in lwrk %u rwork %u is closed.<ep:%p,snd_error_cnt:%u;"
                           "recvIO:%u,returnIO %u,sndIO:%u,tcp_flow_cnt:%u,borrow wr:%u,inflight "
                           "wr:%u>\n"
                         : "posix ch %p in lwrk %u rwrk %u is closed.<ep:%p,snd_error_cnt:%u;"
                           "recvIO:%u,returnIO %u,sndIO:%u,tcp_flow_cnt:%u, borrow wr:%u,inflight "
                           "wr:%u>\n",
           static_cast<void*>(channel), channel->local_worker, channel->remote_worker,
           static_cast<void*>(ep), channel->send_errors,
           static_cast<unsigned>(channel->received.get()),
           static_cast<unsigned>(channel->returned.get()),
           static_cast<unsigned>(channel->completed_sends.get()),
           static_cast<unsigned>(wrk->tcp_flow.load(std::memory_order_relaxed)),
           static_cast<unsigned>(wrk->borrow_wr_cnt), static_cast<unsigned>(wrk->in_flight.count));
}

int qx_tcp_destroy_channel(qx_ctx_t* ctx, qx_channel_t* base) {
    qx_tcp_channel_t* channel = qx_tcp_channel(base);
    if (channel->worker == nullptr) {
        QX_LOG(QX_LOG_ERROR, "failed to close posix ch(%p), cur wrk:%u, sock wrk:%p.\n",
               static_cast<void*>(channel), static_cast<unsigned>(get_wrk_idx()),
               static_cast<void*>(channel->worker));
        return QX_E_INVALID_PARAM;
    }
    if (qx_channel_state(channel) >= QX_CHANNEL_STATE_DISCONNECTED) {
        return 0;
    }
    // The flag is set before either path, so the close will not connect a replacement.
    channel->flags.fetch_or(QX_CHANNEL_DESTROYING, std::memory_order_acq_rel);
    qx_worker_t* worker = channel->worker;
    const bool running = (worker->flags.load(std::memory_order_acquire) & QX_WORKER_STARTED) != 0;
    const bool stopping =
        (ctx->conn_flags.load(std::memory_order_acquire) & QX_CONN_STOP_REQUESTED) != 0;
    // The queues and the socket belong to the worker, so the close runs here only on that worker's
    // own thread or when the worker is not running or is being stopped and may no longer take
    // messages. Otherwise it is posted, and a result of 1 says that the worker will do it later.
    if (!running || stopping || worker->tid.load(std::memory_order_relaxed) == gettid()) {
        qx_tcp_close_channel(ctx, channel);
        return 0;
    }
    const int rc = PostClose(channel);
    return rc == 0 ? 1 : (rc < 0 ? -1 : 0);
}

int qx_tcp_post_channel_event(qx_ctx_t* ctx, qx_tcp_channel_t* channel, bool up) {
    return qx_internal_channel_msg_notify(ctx, channel, QX_CHANNEL_MSG_CALL, &ChannelEvent, channel,
                                          up ? 1 : 0);
}

// ---- Thread messages and reconnects ----

int qx_tcp_post_thread_msg(TcpWrkPriv_t* wrk, void (*fn)(void*), void* arg) {
    // On success the message belongs to the ring, and qx_tcp_thread_msg_drain deletes it after the
    // call. On any other result fn will not run, so the caller has to undo what it prepared, as
    // PostClose does: -1 stands for no ring or no memory, 1 for a message the ring did not take.
    if (wrk == nullptr || wrk->msg_ring == nullptr) {
        return -1;
    }
    auto* msg = new (std::nothrow) qx_thread_msg_t{fn, arg};
    if (msg == nullptr) {
        return -1;
    }
    if (qx_ring_enqueue(wrk->msg_ring, msg) != 0) {
        delete msg;
        return 1;
    }
    return 0;
}

void qx_tcp_thread_msg_drain(TcpWrkPriv_t* wrk) {
    // The number is fixed at the start, so messages posted by the handlers themselves wait for the
    // next drain and cannot keep this loop going. With 3 waiting and one more posted meanwhile, 3
    // are run. The ring must exist.
    uint32_t left = qx_ring_count(wrk->msg_ring);
    void* msgs[QX_TCP_MSG_BURST];
    while (left > 0) {
        const unsigned n =
            qx_ring_dequeue_burst(wrk->msg_ring, msgs, std::min<uint32_t>(left, QX_TCP_MSG_BURST));
        if (n == 0) {
            break;
        }
        left -= n;
        for (unsigned i = 0; i < n; ++i) {
            auto* msg = static_cast<qx_thread_msg_t*>(msgs[i]);
            msg->fn(msg->arg);
            delete msg;
        }
    }
}

void qx_tcp_run_reconnects(qx_ctx_t* ctx, qx_worker_t*, TcpWrkPriv_t* wrk) {
    for (qx_tcp_conn_req_t* req = wrk->reconnects.head; req != nullptr;) {
        qx_tcp_conn_req_t* next = req->next;
        // The clock is read only after more than QX_TCP_RECONNECT_POLLS calls, which keeps the
        // usual poll cheap. If the interval is not over by then, the count starts again from 0, so
        // a reconnect can come somewhat later than its time.
        if (++req->polls > QX_TCP_RECONNECT_POLLS) {
            if (is_state_timeout(req->stamp, QX_TCP_RECONNECT_MS)) {
                // The record leaves the list before the connect is made and is deleted whatever
                // the outcome; a connect that fails is not tried again from this record.
                wrk->reconnects.unlink(req);
                // The endpoint may have gone since the record was made: only a live one is used.
                if (qx_ep_t* ep = qx_ep_lookup(ctx, req->conn); ep != nullptr && !EpClosing(ep)) {
                    req->ops->connect(ctx, req->dev, ep, req->remote_index, req->local_worker,
                                      req->retry, req->domain, req->main);
                }
                delete req;
            } else {
                req->polls = 0;
            }
        }
        req = next;
    }
}

// ---- Statistics ----

int qx_tcp_hist_bucket(uint64_t ns) {
    // Upper bounds are inclusive, matching the column heads of the dump: 5000 ns falls into bucket
    // 0 and 5001 into bucket 1, 25000 passes three bounds and lands in 3, and anything above
    // 2000000 goes to the last bucket, 13.
    static constexpr uint64_t kUpper[QX_TCP_HIST_BUCKETS - 1] = {
        5000,   10000,  20000,  50000,   100000,  200000, 300000,
        400000, 500000, 700000, 1000000, 1500000, 2000000};
    int bucket = 0;
    while (bucket < QX_TCP_HIST_BUCKETS - 1 && ns > kUpper[bucket]) {
        ++bucket;
    }
    return bucket;
}

void qx_tcp_dump_worker(const qx_worker_t* worker, const qx_tcp_sock_ops_t* ops, char* buf,
                        int size, int* pos) {
    const TcpWrkPriv_t* wrk = qx_tcp_wrk(worker, ops->transport_type);
    if (wrk == nullptr) {
        return;
    }
    auto append = [&](const char* format, auto... args) {
        // snprintf returns the length it wanted, which can exceed the room, so the position is
        // advanced by no more than what is left. With size 100, position 90 and 30 characters to
        // write, it ends at 100, and this test makes all later appends do nothing.
        if (*pos >= size) {
            return;
        }
        const int n = std::snprintf(buf + *pos, static_cast<size_t>(size - *pos), format, args...);
        if (n > 0) {
            *pos += std::min(n, size - *pos);
        }
    };
    auto u = [](const qx_stat_t& stat) { return static_cast<unsigned>(stat.get()); };
    // The POSIX line starts on a line of its own, the ovat line where the dump stands.
    append(
        "%swork[%u] %s tcp_flow:%u,borrow_wr_cnt:%u,tx_io_queued_cnt:%u,tx_io_done_cnt:%u,"
        "tx_drop_io_cnt:%u;rx_io_queued_cnt:%u,rx_io_done_cnt:%u,rx_drop_io_cnt:%u,"
        "inflight_rx_wr:%u.\n",
        ops->transport_type == QX_TRANSPORT_TYPE_OVAT_TCP ? "" : "\n",
        static_cast<unsigned>(worker->id), ops->name,
        static_cast<unsigned>(wrk->tcp_flow.load(std::memory_order_relaxed)),
        static_cast<unsigned>(wrk->borrow_wr_cnt), u(wrk->tx_io_queued_cnt), u(wrk->tx_io_done_cnt),
        u(wrk->tx_drop_io_cnt), u(wrk->rx_io_queued_cnt), u(wrk->rx_io_done_cnt),
        u(wrk->rx_drop_io_cnt), static_cast<unsigned>(wrk->in_flight.count));
    append("%s",
           "latency: <=5us  |  6-10us  |  11-20us  |  21-50us  |  51-100us  |  101-200us  |  "
           "201-300us  |  301-400us  |  401-500us  |  501-700us  |  701-1000us  |  "
           "1001-1500us  |  1501-2000us  |  >2ms\n");
    // The labels are indexed by the same row number as hist, so their order has to follow
    // qx_tcp_hist_t. The row format below likewise names 14 buckets one by one and has to change
    // along with the bounds in qx_tcp_hist_bucket.
    static constexpr const char* kRows[QX_TCP_HIST_NUM] = {
        "tx_send:", "tx_done:", "rx_recv:", "rx_done:"};
    for (int row = 0; row < QX_TCP_HIST_NUM; ++row) {
        const auto& h = wrk->hist[row];
        auto v = [&](int i) { return static_cast<unsigned long long>(h[i].get()); };
        append(
            "%s%8llu,%10llu,%11llu,%11llu,%12llu,%13llu,%13llu,%13llu,%13llu,%13llu,%14llu,"
            "%15llu,%15llu,%10llu\n",
            kRows[row], v(0), v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8), v(9), v(10), v(11),
            v(12), v(13));
    }
}

}  // namespace zumet::vorn::network
