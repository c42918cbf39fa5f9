// Rendezvous transfers: the hooks that turn a large message into an RTS, pull its data with READs,
// acknowledge it with an ATS and deliver it. See rndv.h.
#include "network/transport/rdma/rndv.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "network/transport/buf.h"
#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/hooks.h"
#include "network/transport/memory_region.h"
#include "network/transport/net_log.h"
#include "network/transport/perf_clock.h"
#include "network/transport/rdma/rc_transport.h"
#include "network/transport/rdma/rdma_channel.h"
#include "network/transport/rdma/rdma_data_path.h"
#include "network/transport/rdma/rdma_device.h"
#include "network/transport/rdma/rdma_mr.h"
#include "network/transport/rdma/rdma_pollers.h"
#include "network/transport/rdma/verbs/verbs_ops.h"
#include "network/transport/transport.h"
#include "network/transport/wr_pool.h"

namespace zumet::vorn::network {

namespace {

// The operations of each RDMA transport type (0 RC, 1 XRC), copied by rndv_init.
qx_rndv_ops_t g_ops[2];
std::atomic<bool> g_ops_set[2];
int g_users = 0;  // API lock

// Counters by worker id (a worker id is 8 bits).
qx_rndv_stat_t g_stats[256];

// Marks in the receive record's send view (the send record slot of its meta block, which the
// peer's SEND cannot reach): an RTS checked on an earlier pass (`debug[0]`), and a record whose
// data were pulled (`reserved`, which holds the READ chain's start time before).
constexpr uint64_t kCheckedRts = 0x5244'4E56'5254'5300ull;
constexpr uint64_t kPulled = 0x5244'4E56'5055'4C4Cull;

constexpr uint32_t kStateLen = sizeof(qx_rndv_state_t);

// An RTS names its message by the send record's address with the channel's connection count in
// the top byte, which user-space addresses leave 0 (they have at most 56 bits); the ATS echoes
// it. An ATS that a receiver sends late, for a message of an earlier connection of the channel,
// so names another count than the channel's and completes nothing, even when a later message
// of the same send record waits on the channel.
constexpr int kConnectionShift = 56;
constexpr uint64_t kRecordMask = (uint64_t{1} << kConnectionShift) - 1;

uint64_t ConnectionTag(qx_channel_t* channel) {
    return uint64_t{qx_rdma_channel(channel)->connections.load(std::memory_order_relaxed)}
           << kConnectionShift;
}

unsigned long Hex(const void* pointer) {
    return reinterpret_cast<unsigned long>(pointer);
}

unsigned long ConnOf(const qx_channel_t* channel) {
    return channel->ep != nullptr ? channel->ep->conn : 0ul;
}

const qx_rndv_ops_t* OpsOf(const qx_channel_t* channel) {
    if (channel == nullptr || channel->transport == nullptr ||
        (channel->kind != QX_CHANNEL_RC && channel->kind != QX_CHANNEL_XRC)) {
        return nullptr;
    }
    const int type = channel->transport->type;
    if (type != QX_TRANSPORT_TYPE_RC && type != QX_TRANSPORT_TYPE_XRC) {
        return nullptr;
    }
    return g_ops_set[type].load(std::memory_order_acquire) ? &g_ops[type] : nullptr;
}

qx_rndv_stat_t& Stat(const qx_worker_t* worker) {
    return g_stats[worker->id & 0xFF];
}

bool Connected(const qx_channel_t* channel) {
    return qx_channel_state(channel) == QX_CHANNEL_STATE_CONNECTED;
}

uint8_t KindOf(const qx_rx_wr_t* wr) {
    return static_cast<uint8_t>(wr->flags & 0xF);
}

void SetKind(qx_rx_wr_t* wr, uint8_t kind) {
    wr->flags = static_cast<uint8_t>((wr->flags & 0xF0) | (kind & 0xF));
}

qx_tx_wr_t* SendView(const qx_ctx_t* ctx, const qx_rx_wr_t* wr) {
    return reinterpret_cast<qx_tx_wr_t*>(static_cast<char*>(wr->meta) + ctx->tx_wr_off);
}

qx_rx_wr_t* RecordOf(const qx_ctx_t* ctx, qx_tx_wr_t* view) {
    return reinterpret_cast<qx_rx_wr_t*>(reinterpret_cast<char*>(view) - ctx->tx_wr_off +
                                         ctx->rx_wr_off);
}

// The state of the RTS that arrived in the raw buffer `own`.
qx_rndv_state_t* StateAt(const qx_ctx_t* ctx, void* own) {
    return reinterpret_cast<qx_rndv_state_t*>(static_cast<char*>(own) + ctx->raw_len - kStateLen);
}

uint8_t FetchAndFlags(qx_rndv_state_t* state, uint8_t clear) {
    return std::atomic_ref<uint8_t>(state->flags)
        .fetch_and(static_cast<uint8_t>(~clear), std::memory_order_acq_rel);
}

void SetFlags(qx_rndv_state_t* state, uint8_t set) {
    std::atomic_ref<uint8_t>(state->flags).fetch_or(set, std::memory_order_acq_rel);
}

// A record of the local pool of `pool` (the XRC form when the pool is an SRQ's, which has one
// owner thread): 1, or 0 when the pool is empty.
uint32_t TakeRecord(const qx_rndv_ops_t* ops, qx_rx_info_t* pool, qx_rx_wr_t** wr) {
    return ops->type == QX_TRANSPORT_TYPE_XRC ? get_xrc_free_wr(pool, 1, wr)
                                              : get_free_wr(pool, 1, wr);
}

void PutRecord(const qx_rndv_ops_t* ops, qx_rx_info_t* pool, qx_rx_wr_t* wr) {
    if (ops->type == QX_TRANSPORT_TYPE_XRC) {
        put_xrc_free_wr(pool, 1, &wr);
    } else {
        return_wr(pool, 1, &wr);
    }
}

// Gives a received record back to its transport as ReturnMem would, counting it returned for the
// worker and the endpoint.
void GiveBack(qx_ctx_t* ctx, qx_worker_t* worker, qx_rx_wr_t* wr) {
    SetKind(wr, 0);
    qx_channel_t* channel = wr->channel;
    channel->transport->return_rx_wr(ctx, worker, wr, nullptr);
    if (qx_ep_stat_t* stat = qx_ep_stat(channel->ep, channel->domain, worker->id);
        stat != nullptr) {
        stat->returned.add(1);
    }
}

// Undoes what this module left in a record whose RTS it took: its own raw buffer is back, the
// marks in its send view are gone.
void Forget(const qx_ctx_t* ctx, qx_rx_wr_t* wr) {
    qx_tx_wr_t* view = SendView(ctx, wr);
    wr->raw = view->user_ctx;
    view->user_ctx = nullptr;
    view->reserved = 0;
    view->debug[0] = 0;
    SetKind(wr, 0);
}

// Puts a record on the worker's receive event ring of `domain` (its overflow list when the ring
// is full), counted as queued in `pool`.
void Requeue(qx_worker_t* worker, uint8_t domain, qx_rx_info_t* pool, qx_rx_wr_t* wr) {
    pool->queued.fetch_add(1, std::memory_order_acq_rel);
    qx_worker_domain_t* wd = &worker->domains[domain];
    if (qx_ring_enqueue(wd->rx_evq, wr) != 0) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                       "[0x%lx:0x%lx] worker (id=%d) rx_evq is full.\n", ConnOf(wr->channel),
                       Hex(wr->channel), worker->id);
        qx_rdma_rx_overflow_push(wd, wr);
    }
}

// Links a record that the send-done poller has just taken off the in-flight list back where it
// was, so that the poller hands it to the hook again on its next pass (not this one).
void Relink(qx_worker_t* worker, uint8_t domain, qx_tx_wr_t* view) {
    qx_worker_domain_t& wd = worker->domains[domain];
    qx_tx_wr_t* prev = view->prev;
    qx_tx_wr_t* next = prev != nullptr ? prev->next : wd.pending_head;
    view->next = next;
    (prev != nullptr ? prev->next : wd.pending_head) = view;
    (next != nullptr ? next->prev : wd.pending_tail) = view;
    wd.tx_evq.add(1);
}

void MarkCompleted(qx_tx_wr_t* wr) {
    std::atomic_ref<uint8_t>(wr->completions).store(1, std::memory_order_release);
}

// ---- The sender ----

// Hook type 2: a message of more than QX_RNDV_THRESHOLD data bytes goes as an RTS.
int32_t SendRts(void* a1, void* a2, void* a3, void* a4, void* a5) {
    auto* ctx = static_cast<qx_ctx_t*>(a1);
    auto* worker = static_cast<qx_worker_t*>(a2);
    auto* msg_wr = static_cast<qx_tx_wr_t*>(a3);
    auto* msg = static_cast<BufVectorT*>(a4);
    auto* mode = static_cast<Mode*>(a5);
    qx_channel_t* channel = msg_wr->channel;
    const qx_rndv_ops_t* ops = OpsOf(channel);
    if (ops == nullptr || msg->count < 2) {
        return QX_HOOK_CONTINUE;
    }
    uint64_t length = 0;
    for (int i = 1; i < msg->count; ++i) {
        length += msg->iov[i].iov_len;
    }
    if (length <= QX_RNDV_THRESHOLD) {
        return QX_HOOK_CONTINUE;
    }
    const size_t meta_len = msg->iov[0].iov_len;
    const uint32_t meta_part = ctx->meta_transport_off;
    const uint32_t meta_max = meta_part < QX_RC_META_MAX ? meta_part : QX_RC_META_MAX;
    // The descriptor's length is 32 bits: a longer message would arrive cut short.
    if (length > UINT32_MAX || meta_len < QX_RC_META_MIN || meta_len > meta_max ||
        meta_len % 4 != 0) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                       "[0x%lx:0x%lx] rndv msg refused: header len %zu, data len %llu.\n",
                       ConnOf(channel), Hex(channel), meta_len,
                       static_cast<unsigned long long>(length));
        return QX_E_INVALID_PARAM;
    }
    // The entries are built in the record's raw buffer, two per iovec at most.
    if (2 * sizeof(ibv_sge) * static_cast<uint64_t>(msg->count - 1) > ctx->raw_len) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "[0x%lx:0x%lx] rndv iov num %d too many.\n",
                       ConnOf(channel), Hex(channel), msg->count);
        return QX_E_TOO_MANY_IOV;
    }
    qx_rx_info_t* pool = ops->get_pool(channel, worker);
    qx_rx_wr_t* rts = nullptr;
    if (pool == nullptr || pool->pool == nullptr || TakeRecord(ops, pool, &rts) == 0) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "[0x%lx:0x%lx] Failed to get rts wr.\n",
                       ConnOf(channel), Hex(channel));
        return QX_E_NO_MEM;
    }
    const uint8_t dev = channel->dev->index;
    auto* entries = static_cast<ibv_sge*>(rts->raw);
    const int n = get_sgl_from_iovs(ctx, entries, msg->iov + 1, msg->count - 1, dev, ops->type, 1);
    if (n < 0 || static_cast<uint32_t>(n) > qx_rndv_max_sge(ctx->raw_len)) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "[0x%lx:0x%lx] rndv sge num %d exceed %u.\n",
                       ConnOf(channel), Hex(channel), n, qx_rndv_max_sge(ctx->raw_len));
        PutRecord(ops, pool, rts);
        return n < 0 ? n : QX_E_TOO_MANY_IOV;
    }
    const qx_rndv_desc_t desc{ConnectionTag(channel) | reinterpret_cast<uint64_t>(msg_wr),
                              0,
                              worker->id,
                              mode->remote_sub_queue,
                              static_cast<uint32_t>(length),
                              static_cast<uint32_t>(n)};
    rndv_write_desc(rts->meta, desc);
    const auto meta = reinterpret_cast<uint64_t>(msg->iov[0].iov_base);
    const auto rts_meta = reinterpret_cast<uint64_t>(rts->meta);
    const auto rts_raw = reinterpret_cast<uint64_t>(rts->raw);
    const uint32_t entry_bytes = static_cast<uint32_t>(sizeof(qx_rndv_sge_t)) * desc.num_sge;
    ibv_sge sge[3] = {
        {meta, meta_part, get_mr_key_by_range(ctx, meta, meta_part, dev, ops->type, 0)},
        {rts_meta, sizeof(qx_rndv_desc_t),
         get_mr_key_by_range(ctx, rts_meta, sizeof(qx_rndv_desc_t), dev, ops->type, 0)},
        {rts_raw, entry_bytes, get_mr_key_by_range(ctx, rts_raw, entry_bytes, dev, ops->type, 0)},
    };
    if (sge[0].lkey == 0 || sge[1].lkey == 0 || sge[2].lkey == 0) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                       "[0x%lx:0x%lx] rndv meta block 0x%lx is not registered.\n", ConnOf(channel),
                       Hex(channel), static_cast<unsigned long>(meta));
        PutRecord(ops, pool, rts);
        return QX_E_NO_MR;
    }
    qx_tx_wr_t* view = SendView(ctx, rts);
    *view = qx_tx_wr_t{};
    view->channel = channel;
    view->worker = static_cast<uint8_t>(worker->id);
    view->kind = QX_RNDV_KIND_RTS;
    ibv_send_wr swr{};
    swr.wr_id = reinterpret_cast<uintptr_t>(view);
    swr.sg_list = sge;
    swr.num_sge = 3;
    swr.opcode = IBV_WR_SEND_WITH_IMM;
    swr.send_flags = IBV_SEND_SIGNALED;
    swr.imm_data = htonl(qx_rc_make_imm(QX_RNDV_KIND_RTS, static_cast<uint32_t>(meta_len), 0));
    ops->prepare(&swr, channel, mode->remote_sub_queue);
    ibv_qp* qp = ops->get_qp(channel);
    ibv_send_wr* bad = nullptr;
    const int error = qp != nullptr ? qx_verbs()->post_send(qp, &swr, &bad) : EINVAL;
    if (error != 0) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                       "[0x%lx:0x%lx] FAIL(%d) -> rts (orig_wr 0x%lx, rts_wr 0x%lx, "
                       "local_sub_queue 0x%x, remote_sub_queue 0x%x, length %u, num_sge %u), qp "
                       "state %d.\n",
                       ConnOf(channel), Hex(channel), error,
                       static_cast<unsigned long>(desc.orig_wr), 0ul, desc.local_sub_queue,
                       desc.remote_sub_queue, desc.length, desc.num_sge,
                       qp != nullptr ? query_qp_state(qp) : -1);
        PutRecord(ops, pool, rts);
        return qx_rdma_map_post_error(error);
    }
    QX_LOG(QX_LOG_DEBUG,
           "[0x%lx:0x%lx] OK -> rts (orig_wr 0x%lx, rts_wr 0x%lx, local_sub_queue 0x%x, "
           "remote_sub_queue 0x%x, length %u, num_sge %u).\n",
           ConnOf(channel), Hex(channel), static_cast<unsigned long>(desc.orig_wr), 0ul,
           desc.local_sub_queue, desc.remote_sub_queue, desc.length, desc.num_sge);
    qx_rdma_track_send(worker, channel->domain, view);
    ++Stat(worker).send_rts;
    // The message waits for the ATS on the in-flight list; the stamp also marks it as waiting.
    const uint64_t now = perf_now();
    msg_wr->reserved = now != 0 ? now : 1;
    qx_rdma_track_send(worker, channel->domain, msg_wr);
    return 0;
}

// Whether `orig`, the send record an ATS names (its address), is a message of this worker waiting
// for an ATS on `channel`: the peer's value is used as a pointer only then.
bool WaitingMessage(qx_ctx_t* ctx, const qx_worker_t* worker, const qx_channel_t* channel,
                    uint64_t orig) {
    const auto* wr = reinterpret_cast<const qx_tx_wr_t*>(orig);
    const qx_mr_t* mr = orig != 0 && orig % alignof(qx_tx_wr_t) == 0
                            ? qx_mr_lookup(ctx, reinterpret_cast<const void*>(orig))
                            : nullptr;
    if (mr == nullptr || (mr->flags & QX_MR_META_TX) == 0 ||
        orig + sizeof(qx_tx_wr_t) > reinterpret_cast<uint64_t>(mr->addr) + mr->len) {
        return false;
    }
    return wr->channel == channel && wr->worker == worker->id && (wr->kind & 0xF) == 0 &&
           wr->reserved != 0 &&
           std::atomic_ref<const uint8_t>(wr->completions).load(std::memory_order_acquire) == 0;
}

// An ATS arrived (originator): the message it names completes.
void OnAts(qx_ctx_t* ctx, qx_worker_t* worker, qx_rx_wr_t* wr) {
    qx_channel_t* channel = wr->channel;
    qx_rndv_ats_t ats{};
    if (wr->meta_len >= sizeof(ats)) {
        std::memcpy(&ats, wr->meta, sizeof(ats));
    }
    QX_LOG(QX_LOG_DEBUG, "[0x%lx:0x%lx] OK <- ats {orig_wr 0x%lx, status %u, length %u}.\n",
           ConnOf(channel), Hex(channel), static_cast<unsigned long>(ats.orig_wr), ats.status,
           ats.length);
    if (qx_channel_state(channel) != QX_CHANNEL_STATE_CLOSED) {
        const uint64_t record = ats.orig_wr & kRecordMask;
        if ((ats.orig_wr & ~kRecordMask) == ConnectionTag(channel) &&
            WaitingMessage(ctx, worker, channel, record)) {
            auto* msg_wr = reinterpret_cast<qx_tx_wr_t*>(record);
            const uint64_t now = perf_now();
            Stat(worker).send_latency_ns += now > msg_wr->reserved ? now - msg_wr->reserved : 0;
            msg_wr->reserved = 0;
            MarkCompleted(msg_wr);
        } else {
            QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                           "[0x%lx:0x%lx] ats names no waiting message (orig_wr 0x%lx).\n",
                           ConnOf(channel), Hex(channel), static_cast<unsigned long>(ats.orig_wr));
        }
    }
    GiveBack(ctx, worker, wr);
    ++Stat(worker).recv_ats;
}

// ---- The target ----

// An RTS that cannot go on now waits on the worker's receive event ring.
void RetryLater(qx_worker_t* worker, qx_rx_info_t* pool, qx_rx_wr_t* wr, qx_rndv_state_t* state,
                ibv_qp* qp) {
    if (state->retry++ % 10000 == 0) {
        QX_LOG(QX_LOG_WARNING, "[0x%lx:0x%lx] RTS retry %u, qp state %d.\n", ConnOf(wr->channel),
               Hex(wr->channel), state->retry, qp != nullptr ? query_qp_state(qp) : -1);
    }
    Requeue(worker, wr->channel->domain, pool, wr);
}

// Ends an RTS without an ATS: its pulled buffer and its record go back.
void Release(qx_ctx_t* ctx, qx_worker_t* worker, qx_rx_wr_t* wr, qx_rndv_state_t* state) {
    if (state->buf != nullptr) {
        qx_buf_put(state->buf);
        state->buf = nullptr;
    }
    Forget(ctx, wr);
    GiveBack(ctx, worker, wr);
}

void DropRts(qx_ctx_t* ctx, qx_worker_t* worker, qx_rx_wr_t* wr, qx_rndv_state_t* state) {
    Release(ctx, worker, wr, state);
    ++Stat(worker).recv_rts;
}

// Whether the RTS of `wr` was checked on an earlier pass (it waited on the event ring).
bool Checked(const qx_ctx_t* ctx, const qx_rx_wr_t* wr) {
    const qx_tx_wr_t* view = SendView(ctx, wr);
    return view->debug[0] == kCheckedRts && view->user_ctx == wr->raw &&
           view->channel == wr->channel;
}

// Checks a first-arriving descriptor: the peer's values decide what is read and written. The
// failure's line, or NULL.
const char* CheckRts(const qx_ctx_t* ctx, const qx_rx_wr_t* wr, const qx_rndv_desc_t* desc) {
    const uint64_t n = desc->num_sge;
    if (qx_rndv_target_bytes(n) > ctx->raw_len - kStateLen) {
        return "Sge list too long";
    }
    if (wr->data_len < sizeof(qx_rndv_desc_t) + sizeof(qx_rndv_sge_t) * n) {
        return "rts shorter than its sge list";
    }
    const auto* entries = reinterpret_cast<const qx_rndv_sge_t*>(desc + 1);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) {
        sum += entries[i].length;
    }
    if (desc->length == 0 || sum != desc->length) {
        return "rts length does not match its sge list";
    }
    if (desc->length > qx_buf_max_size()) {
        return "rts length exceeds the buffer domain";
    }
    return nullptr;
}

// Builds the READ chain of an RTS into its receive buffer (after the descriptor and the peer's
// entries): one READ per entry into the next bytes of the pulled buffer, every eighth and the
// last signalled; only the last carries the plain id of the record's send view. False when the
// pulled buffer has no local key.
bool BuildReads(qx_ctx_t* ctx, const qx_rndv_ops_t* ops, qx_rx_wr_t* wr, qx_rndv_desc_t* desc,
                qx_rndv_state_t* state) {
    qx_channel_t* channel = wr->channel;
    const uint32_t n = desc->num_sge;
    auto* own = static_cast<char*>(wr->raw);
    const auto* peer = reinterpret_cast<const qx_rndv_sge_t*>(own + sizeof(qx_rndv_desc_t));
    auto* local = reinterpret_cast<ibv_sge*>(own + sizeof(qx_rndv_desc_t) + sizeof(ibv_sge) * n);
    auto* reads =
        reinterpret_cast<ibv_send_wr*>(own + sizeof(qx_rndv_desc_t) + 2 * sizeof(ibv_sge) * n);
    const auto base = reinterpret_cast<uint64_t>(state->buf->addr);
    const uint32_t lkey =
        get_mr_key_by_range(ctx, base, state->buf->len, channel->dev->index, ops->type, 0);
    if (lkey == 0) {
        return false;
    }
    const auto id = reinterpret_cast<uintptr_t>(SendView(ctx, wr));
    uint64_t offset = 0;
    for (uint32_t i = 0; i < n; ++i) {
        local[i] = ibv_sge{base + offset, peer[i].length, lkey};
        offset += peer[i].length;
        ibv_send_wr& read = reads[i];
        read = ibv_send_wr{};
        const bool last = i + 1 == n;
        read.wr_id = last ? id : id | 1;
        read.next = last ? nullptr : &reads[i + 1];
        read.sg_list = &local[i];
        read.num_sge = 1;
        read.opcode = IBV_WR_RDMA_READ;
        read.send_flags = last || (i + 1) % QX_RNDV_READ_SIGNAL_EVERY == 0 ? IBV_SEND_SIGNALED : 0;
        read.wr.rdma.remote_addr = peer[i].addr;
        read.wr.rdma.rkey = peer[i].rkey;
        ops->prepare(&read, channel, static_cast<uint16_t>(desc->local_sub_queue));
    }
    state->remainder = &reads[0];
    desc->num_sge = 0;
    return true;
}

// An RTS arrived (target), or comes back from the event ring after waiting.
void OnRts(qx_ctx_t* ctx, qx_worker_t* worker, const qx_rndv_ops_t* ops, qx_rx_wr_t* wr) {
    qx_channel_t* channel = wr->channel;
    auto* desc = static_cast<qx_rndv_desc_t*>(wr->raw);
    qx_rndv_state_t* state = StateAt(ctx, wr->raw);
    qx_tx_wr_t* view = SendView(ctx, wr);
    if (!Checked(ctx, wr)) {
        std::memset(state, 0, sizeof(*state));
        *view = qx_tx_wr_t{};
        view->channel = channel;
        view->worker = static_cast<uint8_t>(worker->id);
        view->user_ctx = wr->raw;  // the record's own buffer, while it delivers another
        QX_LOG(QX_LOG_DEBUG,
               "[0x%lx:0x%lx] OK <- rts (orig_wr 0x%lx, rts_wr 0x%lx, local_sub_queue 0x%x, "
               "remote_sub_queue 0x%x, length %u, num_sge %u).\n",
               ConnOf(channel), Hex(channel), static_cast<unsigned long>(desc->orig_wr),
               static_cast<unsigned long>(desc->rts_wr), desc->local_sub_queue,
               desc->remote_sub_queue, desc->length, desc->num_sge);
        if (!Connected(channel) || desc->rts_wr != 0) {
            DropRts(ctx, worker, wr, state);
            return;
        }
        if (const char* refused = CheckRts(ctx, wr, desc); refused != nullptr) {
            QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "[0x%lx:0x%lx] %s.\n", ConnOf(channel),
                           Hex(channel), refused);
            DropRts(ctx, worker, wr, state);
            return;
        }
        view->debug[0] = kCheckedRts;
        rndv_write_ats(&state->ats, qx_rndv_ats_t{desc->orig_wr, 0, desc->length});
    } else if (!Connected(channel)) {
        DropRts(ctx, worker, wr, state);
        return;
    }
    qx_rx_info_t* pool = ops->get_pool(channel, worker);
    ibv_qp* qp = ops->get_qp(channel);
    if (state->remainder == nullptr) {
        state->buf = qx_buf_get(worker->buf_domain, desc->length, 0);
        if (state->buf == nullptr) {
            QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                           "[0x%lx:0x%lx] Failed to get rndv buf.\n", ConnOf(channel),
                           Hex(channel));
            RetryLater(worker, pool, wr, state, qp);
            return;
        }
        if (!BuildReads(ctx, ops, wr, desc, state)) {
            QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                           "[0x%lx:0x%lx] rndv buf 0x%lx is not registered.\n", ConnOf(channel),
                           Hex(channel), Hex(state->buf->addr));
            DropRts(ctx, worker, wr, state);
            return;
        }
        view->reserved = perf_now();
    }
    // The record is ready for its completion before the chain goes: the worker that polls the
    // channel's send CQ may mark it as soon as the last READ is posted.
    view->kind = QX_RNDV_KIND_READ;
    view->status = QX_TX_STATUS_OK;
    view->completions = 0;
    ibv_send_wr* bad = nullptr;
    const int error = qp != nullptr ? qx_verbs()->post_send(qp, state->remainder, &bad) : EINVAL;
    if (error != 0) {
        if (bad != nullptr) {
            state->remainder = bad;
        }
        RetryLater(worker, pool, wr, state, qp);
        return;
    }
    state->remainder = nullptr;
    QX_LOG(QX_LOG_DEBUG, "[0x%lx:0x%lx] OK -> RDMA READ request(s).\n", ConnOf(channel),
           Hex(channel));
    qx_rdma_track_send(worker, channel->domain, view);
    ++Stat(worker).send_rdma_read;
    ++Stat(worker).recv_rts;
}

// Posts the ATS of a pulled record: whether it went.
bool PostAts(qx_ctx_t* ctx, qx_worker_t* worker, const qx_rndv_ops_t* ops, qx_tx_wr_t* view,
             qx_rndv_state_t* state) {
    qx_channel_t* channel = view->channel;
    const auto* desc = static_cast<const qx_rndv_desc_t*>(view->user_ctx);
    const auto payload = reinterpret_cast<uint64_t>(&state->ats);
    ibv_sge sge{payload, sizeof(qx_rndv_ats_t),
                get_mr_key_by_range(ctx, payload, sizeof(qx_rndv_ats_t), channel->dev->index,
                                    ops->type, 0)};
    ibv_send_wr swr{};
    swr.wr_id = reinterpret_cast<uintptr_t>(view);
    swr.sg_list = &sge;
    swr.num_sge = 1;
    swr.opcode = IBV_WR_SEND_WITH_IMM;
    swr.send_flags = IBV_SEND_SIGNALED;
    swr.imm_data = htonl(QX_RNDV_ATS_IMM);
    ops->prepare(&swr, channel, static_cast<uint16_t>(desc->local_sub_queue));
    view->kind = QX_RNDV_KIND_ATS;
    view->status = QX_TX_STATUS_OK;
    view->completions = 0;
    ibv_qp* qp = ops->get_qp(channel);
    ibv_send_wr* bad = nullptr;
    const int error =
        qp != nullptr && sge.lkey != 0 ? qx_verbs()->post_send(qp, &swr, &bad) : EINVAL;
    if (error != 0) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                       "[0x%lx:0x%lx] FAIL(%d) -> ats (orig_wr 0x%lx, status %u, length %u), qp "
                       "state %d.\n",
                       ConnOf(channel), Hex(channel), error,
                       static_cast<unsigned long>(state->ats.orig_wr), state->ats.status,
                       state->ats.length, qp != nullptr ? query_qp_state(qp) : -1);
        return false;
    }
    QX_LOG(QX_LOG_DEBUG, "[0x%lx:0x%lx] OK -> ats (orig_wr 0x%lx, status %u, length %u).\n",
           ConnOf(channel), Hex(channel), static_cast<unsigned long>(state->ats.orig_wr),
           state->ats.status, state->ats.length);
    qx_rdma_track_send(worker, channel->domain, view);
    ++Stat(worker).send_ats;
    return true;
}

// The READ chain of a record completed (or the record comes back to retry its ATS).
void OnReadDone(qx_ctx_t* ctx, qx_worker_t* worker, const qx_rndv_ops_t* ops, qx_tx_wr_t* view) {
    qx_rx_wr_t* wr = RecordOf(ctx, view);
    qx_channel_t* channel = view->channel;
    qx_rndv_state_t* state = StateAt(ctx, view->user_ctx);
    const bool first = (state->flags & QX_RNDV_ATS_BUSY) == 0;
    if (first && view->status != QX_TX_STATUS_OK) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                       "[0x%lx:0x%lx] FAIL(%u) <- RDMA READ response(s).\n", ConnOf(channel),
                       Hex(channel), view->status);
        Release(ctx, worker, wr, state);
        return;
    }
    if (!Connected(channel)) {
        // No ATS can reach the sender any more, whose message ends with the channel: the data
        // are not delivered either (unless they already were).
        const uint8_t before = FetchAndFlags(state, QX_RNDV_ATS_BUSY);
        if ((before & QX_RNDV_DELIVERED) == 0) {
            Release(ctx, worker, wr, state);
        }
        return;
    }
    if (first) {
        const uint64_t now = perf_now();
        Stat(worker).read_latency_ns += now > view->reserved ? now - view->reserved : 0;
        ++Stat(worker).comp_rdma_read;
        QX_LOG(QX_LOG_DEBUG, "[0x%lx:0x%lx] OK <- RDMA READ response(s).\n", ConnOf(channel),
               Hex(channel));
        // Queued before the ATS goes: once the sender sees its message delivered, it must be.
        view->reserved = kPulled;
        SetFlags(state, QX_RNDV_ATS_BUSY | QX_RNDV_DELIVERED);
        SetKind(wr, QX_RNDV_KIND_DELIVER);
        Requeue(worker, channel->domain, ops->get_pool(channel, worker), wr);
    }
    if (!PostAts(ctx, worker, ops, view, state)) {
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "[0x%lx:0x%lx] Insert back to sendq.\n",
                       ConnOf(channel), Hex(channel));
        view->kind = QX_RNDV_KIND_READ;
        view->status = QX_TX_STATUS_OK;
        view->completions = 1;
        Relink(worker, channel->domain, view);
    }
}

// Hook type 5: completions of RTS, READ chains and ATS.
int32_t PreSendDone(void* a1, void* a2, void* a3, void*, void*) {
    auto* ctx = static_cast<qx_ctx_t*>(a1);
    auto* worker = static_cast<qx_worker_t*>(a2);
    auto* view = static_cast<qx_tx_wr_t*>(a3);
    const uint8_t kind = view->kind & 0xF;
    if (kind != QX_RNDV_KIND_RTS && kind != QX_RNDV_KIND_ATS && kind != QX_RNDV_KIND_READ) {
        return QX_HOOK_CONTINUE;
    }
    qx_channel_t* channel = view->channel;
    const qx_rndv_ops_t* ops = OpsOf(channel);
    if (ops == nullptr) {
        return 0;
    }
    const bool ok = view->status == QX_TX_STATUS_OK;
    switch (kind) {
        case QX_RNDV_KIND_RTS:
            if (ok) {
                QX_LOG(QX_LOG_DEBUG, "[0x%lx:0x%lx] OK <- ACK rts.\n", ConnOf(channel),
                       Hex(channel));
                ++Stat(worker).comp_rts;
            } else {
                QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                               "[0x%lx:0x%lx] FAIL(%u) <- ACK rts.\n", ConnOf(channel),
                               Hex(channel), view->status);
            }
            PutRecord(ops, ops->get_pool(channel, worker), RecordOf(ctx, view));
            return 0;
        case QX_RNDV_KIND_READ:
            OnReadDone(ctx, worker, ops, view);
            return 0;
        default: {
            if (ok) {
                QX_LOG(QX_LOG_DEBUG, "[0x%lx:0x%lx] OK <- ACK ats.\n", ConnOf(channel),
                       Hex(channel));
                ++Stat(worker).comp_ats;
            } else {
                QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                               "[0x%lx:0x%lx] FAIL(%u) <- ACK ats.\n", ConnOf(channel),
                               Hex(channel), view->status);
            }
            qx_rndv_state_t* state = StateAt(ctx, view->user_ctx);
            if ((FetchAndFlags(state, QX_RNDV_ATS_BUSY) & QX_RNDV_DELIVERED) == 0) {
                qx_rx_wr_t* wr = RecordOf(ctx, view);
                Forget(ctx, wr);
                GiveBack(ctx, worker, wr);
            }
            return 0;
        }
    }
}

// Whether `wr` is a record whose data this module pulled (not a kind-1 message from the wire).
bool Pulled(const qx_ctx_t* ctx, const qx_rx_wr_t* wr) {
    const qx_tx_wr_t* view = SendView(ctx, wr);
    return view->reserved == kPulled && view->user_ctx != nullptr && view->channel == wr->channel;
}

// Hook type 6: RTS, ATS and delivery of pulled messages.
int32_t PreRecvDone(void* a1, void* a2, void* a3, void*, void*) {
    auto* ctx = static_cast<qx_ctx_t*>(a1);
    auto* worker = static_cast<qx_worker_t*>(a2);
    auto* wr = static_cast<qx_rx_wr_t*>(a3);
    const uint8_t kind = KindOf(wr);
    if (kind == 0 || kind >= 8) {
        return QX_HOOK_CONTINUE;
    }
    const qx_rndv_ops_t* ops = OpsOf(wr->channel);
    if (ops == nullptr) {
        if (wr->channel == nullptr || wr->channel->dev == nullptr) {
            return QX_HOOK_CONTINUE;  // not an RDMA channel's
        }
        GiveBack(ctx, worker, wr);  // consumed: not a kind this channel carries
        return 1;
    }
    switch (kind) {
        case QX_RNDV_KIND_RTS:
            OnRts(ctx, worker, ops, wr);
            return 0;
        case QX_RNDV_KIND_ATS:
            OnAts(ctx, worker, wr);
            return 0;
        case QX_RNDV_KIND_DELIVER: {
            qx_tx_wr_t* view = SendView(ctx, wr);
            qx_rndv_state_t* state = Pulled(ctx, wr) ? StateAt(ctx, view->user_ctx) : nullptr;
            if (state == nullptr || state->buf == nullptr) {
                GiveBack(ctx, worker, wr);
                return 0;
            }
            wr->raw = state->buf->addr;
            wr->data_len = state->buf->len;
            return QX_HOOK_CONTINUE;
        }
        default:
            return QX_HOOK_CONTINUE;
    }
}

// Hook type 8: the application gave a pulled message back.
int32_t ReturnPulled(void* a1, void*, void* a3, void*, void*) {
    auto* ctx = static_cast<qx_ctx_t*>(a1);
    auto* wr = static_cast<qx_rx_wr_t*>(a3);
    if (KindOf(wr) != QX_RNDV_KIND_DELIVER || OpsOf(wr->channel) == nullptr || !Pulled(ctx, wr)) {
        return QX_HOOK_CONTINUE;
    }
    qx_tx_wr_t* view = SendView(ctx, wr);
    qx_rndv_state_t* state = StateAt(ctx, view->user_ctx);
    wr->raw = view->user_ctx;
    qx_buf_put(state->buf);
    state->buf = nullptr;
    SetKind(wr, 0);
    if ((FetchAndFlags(state, QX_RNDV_DELIVERED) & QX_RNDV_ATS_BUSY) != 0) {
        return 0;  // the ATS completion recycles the record
    }
    Forget(ctx, wr);
    return QX_HOOK_CONTINUE;
}

// Hook type 12: the worker's counters, appended at `*pos` of the `*size` bytes of `buf`.
int32_t DumpStat(void* a1, void* a2, void* a3, void* a4, void*) {
    const auto* worker = static_cast<const qx_worker_t*>(a1);
    char* buf = static_cast<char*>(a2);
    const int* size = static_cast<const int*>(a3);
    int* pos = static_cast<int*>(a4);
    if (worker == nullptr || buf == nullptr || size == nullptr || pos == nullptr ||
        *pos >= *size - 1) {
        return QX_HOOK_CONTINUE;
    }
    const qx_rndv_stat_t& s = g_stats[worker->id & 0xFF];
    const int room = *size - *pos;
    const int n = std::snprintf(
        buf + *pos, static_cast<size_t>(room),
        "send_rts %u send_ats %u send_rdma_read %u\nrecv_rts %u recv_ats %u recv_rdma_read "
        "%u\ncomp_rts %u comp_ats %u comp_rdma_read %u\nrdma_read_rtt %u send_rtt %u.\n",
        s.send_rts, s.send_ats, s.send_rdma_read, s.recv_rts, s.recv_ats, s.recv_rdma_read,
        s.comp_rts, s.comp_ats, s.comp_rdma_read,
        static_cast<unsigned>(s.comp_rdma_read != 0 ? s.read_latency_ns / s.comp_rdma_read : 0),
        static_cast<unsigned>(s.recv_ats != 0 ? s.send_latency_ns / s.recv_ats : 0));
    *pos += n > 0 ? (n < room ? n : room - 1) : 0;
    return QX_HOOK_CONTINUE;
}

constexpr qx_hook_t kHooks[] = {
    {&SendRts, QX_HOOK_PRE_SEND, 0},     {&PreSendDone, QX_HOOK_TX_DONE, 0},
    {&PreRecvDone, QX_HOOK_PRE_RX, 0},   {&ReturnPulled, QX_HOOK_RETURN_MEM, 0},
    {&DumpStat, QX_HOOK_DUMP_WORKER, 1},
};
constexpr int kHookCount = static_cast<int>(sizeof(kHooks) / sizeof(kHooks[0]));

}  // namespace

int rndv_init(const qx_rndv_ops_t* ops) {
    if (ops == nullptr ||
        (ops->type != QX_TRANSPORT_TYPE_RC && ops->type != QX_TRANSPORT_TYPE_XRC) ||
        ops->prepare == nullptr || ops->get_pool == nullptr || ops->get_qp == nullptr) {
        return -22;
    }
    if (g_users == 0) {
        std::memset(g_stats, 0, sizeof(g_stats));
        if (const int rc = qx_hooks_register(kHooks, kHookCount); rc != 0) {
            qx_hooks_deregister(kHooks, kHookCount);
            return rc;
        }
    }
    if (!g_ops_set[ops->type].load(std::memory_order_relaxed)) {
        ++g_users;
    }
    g_ops[ops->type] = *ops;
    g_ops_set[ops->type].store(true, std::memory_order_release);
    return 0;
}

void rndv_uninit(int type) {
    if ((type != QX_TRANSPORT_TYPE_RC && type != QX_TRANSPORT_TYPE_XRC) ||
        !g_ops_set[type].load(std::memory_order_relaxed)) {
        return;
    }
    g_ops_set[type].store(false, std::memory_order_release);
    if (--g_users == 0) {
        qx_hooks_deregister(kHooks, kHookCount);
    }
}

qx_rndv_stat_t rndv_worker_stat(uint16_t worker) {
    return g_stats[worker & 0xFF];
}

uint32_t rndv_write_desc(void* out, const qx_rndv_desc_t& desc) {
    std::memcpy(out, &desc, sizeof(desc));
    return sizeof(desc);
}

uint32_t rndv_write_ats(void* out, const qx_rndv_ats_t& ats) {
    std::memcpy(out, &ats, sizeof(ats));
    return sizeof(ats);
}

}  // namespace zumet::vorn::network
