// The normal flow-control policy; see flow_control.h.
#include "network/transport/flow_control.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/transport/buf.h"
#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/data_path.h"
#include "network/transport/endpoint.h"
#include "network/transport/ep_array.h"
#include "network/transport/health.h"
#include "network/transport/net_log.h"
#include "network/transport/ring.h"
#include "network/transport/wr_pool.h"

namespace zumet::vorn::network {

namespace {

constexpr int kQueryFreeRxBufs = 2;  // transport query: free receive buffers (0: none)
// Size of the text buffers handed to SlotList, the terminating zero included.
constexpr size_t kSlotListLen = 512;

bool IsRdma(uint8_t type) {
    return type == QX_TRANSPORT_TYPE_RC || type == QX_TRANSPORT_TYPE_XRC;
}

// A null result has already been logged; the registration hooks turn it into QX_E_NOT_INIT.
qx_fc_ctx_t* FcContext(qx_ctx_t* ctx) {
    if (ctx->fc_ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "flow control private data not initialized.\n");
    }
    return ctx->fc_ctx;
}

uint64_t Now(const qx_ctx_t* ctx) {
    return get_current_time(ctx->clock);
}

// Workers a sync message carries: its slots stay out of the transport's part of the meta block
// and within what an RDMA meta part can carry.
uint32_t SyncWorkers(const qx_ctx_t* ctx) {
    // The result is the smallest of three numbers: slots before the transport's offset, slots
    // within the byte cap, and the worker count. With room for 8 slots before the offset, 12 under
    // the cap and 10 workers, 8 workers are announced. AnnounceDomain sizes its loops and its
    // message by this, so they agree.
    uint32_t room = ctx->meta_transport_off / QX_FC_SLOT_LEN;
    room =
        room < QX_FC_MAX_SYNC_BYTES / QX_FC_SLOT_LEN ? room : QX_FC_MAX_SYNC_BYTES / QX_FC_SLOT_LEN;
    return ctx->worker_num < room ? ctx->worker_num : room;
}

// The limit written next to a colour in a sync slot. Green and Red have fixed limits whatever the
// credit is; only the remaining colour passes the credit on.
uint32_t LimitOf(uint8_t color, uint32_t credit) {
    switch (color) {
        case QX_FC_GREEN:
            return QX_FC_UNLIMITED;
        case QX_FC_RED:
            return 0;
        default:
            return credit;
    }
}

// "[i]=(colour, limit) " per slot, cut at 511 characters.
void SlotList(const uint8_t* slots, uint32_t count, char* out) {
    // snprintf returns the length it wanted to write, so used can pass the end of the buffer. With
    // used at 500 and a 20-character piece, 11 characters and the zero are written, used becomes
    // 520 and the loop condition stops before the next write. A count of zero leaves an empty
    // string.
    size_t used = 0;
    out[0] = '\0';
    for (uint32_t i = 0; i < count && used + 1 < kSlotListLen; ++i) {
        uint32_t limit;
        // A slot holds the colour in byte 0 and the limit in bytes 4 to 7. The limit is copied out
        // because slots are raw bytes with no promised alignment.
        std::memcpy(&limit, slots + i * QX_FC_SLOT_LEN + 4, sizeof(limit));
        const int n = std::snprintf(out + used, kSlotListLen - used, "[%u]=(%s, %u) ", i,
                                    qx_fc_color_name(slots[i * QX_FC_SLOT_LEN]), limit);
        if (n < 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
}

// ---- Worker colour policies ----

uint8_t ByAccumulatedMsg(qx_ctx_t* ctx, qx_worker_t* worker, qx_fc_worker_t* record, uint8_t d,
                         void*) {
    const qx_domain_t& domain = ctx->domains[d];
    // This return leaves the snapshots below untouched, which is why ReceivedSnapshot checks
    // fc_enable before it compares against them.
    if (domain.fc_enable == 0) {
        return QX_FC_GREEN;
    }
    qx_fc_worker_domain_t& state = record->domains[d];
    // Only messages counted on their endpoints too (qx_count_received): the endpoint pass must
    // find each message of this colour there.
    const uint64_t received =
        worker->domains[d].received_counted.value.load(std::memory_order_acquire);
    const uint64_t returned = worker->domains[d].returned.get();
    const auto accumulated = static_cast<uint32_t>(received - returned);
    const auto processed = static_cast<uint32_t>(returned - state.returned_snap);
    // This is the worker's combined colour from the last tick, so a Red caused by the other policy
    // is also held here until the backlog test below releases it.
    const uint8_t previous = state.color;
    uint8_t color = previous;
    // Turning Red and turning Green use different tests, which keeps the colour from flapping
    // around io_depth. With a depth of 128, received 1000 and returned 872 leave 128 waiting: Red.
    // At 1010 and 940, 70 wait and 68 were returned since the last tick: still Red. At 1010 and
    // 980, 30 wait and 40 were returned: Green. An idle worker has 0 and 0 and turns Green as
    // well.
    if (previous == QX_FC_GREEN) {
        color = accumulated >= domain.io_depth ? QX_FC_RED : QX_FC_GREEN;
    } else if (previous == QX_FC_RED) {
        color = processed >= accumulated ? QX_FC_GREEN : QX_FC_RED;
    }
    if (color != previous) {
        QX_LOG(QX_LOG_INFO,
               "worker %d domain %d color changed, %s->%s: accumulated = %u, processed = %u, "
               "io_depth = %u.\n",
               worker->id, d, qx_fc_color_name(previous), qx_fc_color_name(color), accumulated,
               processed, domain.io_depth);
    }
    // The returned snapshot is the base for the next tick's processed count. The received one is
    // read later in this same tick by ReceivedSnapshot, to tell whether messages arrived after the
    // colour was taken.
    state.received_snap = received;
    state.returned_snap = returned;
    return color;
}

// Red as soon as one device reports no free receive buffers for this worker and domain. A failed
// query counts as no evidence, and without an XRC transport that can be queried the answer is
// Green.
uint8_t ByXrcRxWr(qx_ctx_t* ctx, qx_worker_t* worker, qx_fc_worker_t*, uint8_t d, void*) {
    const qx_transport_t* xrc = ctx->transports[QX_TRANSPORT_TYPE_XRC];
    if (xrc == nullptr || xrc->query == nullptr) {
        return QX_FC_GREEN;
    }
    for (uint32_t dev = 0; dev < ctx->dev_num; ++dev) {
        // The query overwrites its argument, so the input is built anew per device. Domain 1 on
        // device 2 is passed as 1 + 512 = 513.
        uint32_t value = d | (dev << 8);  // in: domain and device; out: free receive buffers
        if (xrc->query(ctx, kQueryFreeRxBufs, worker, &value) == 0 && value == 0) {
            return QX_FC_RED;
        }
    }
    return QX_FC_GREEN;
}

// ---- Endpoint credit policies ----

uint32_t ByWorkerColor(qx_ctx_t*, qx_worker_t*, qx_fc_worker_t* worker_record, qx_ep_t*,
                       qx_fc_ep_t*, void*, uint8_t d) {
    // Reads the colour UpdateWorkerColors stored earlier in the same tick; a worker that is not
    // Green gets no credit at all.
    return worker_record->domains[d].color == QX_FC_GREEN ? QX_FC_UNLIMITED : 0;
}

// The worker argument is ignored: one connected RC channel of this domain without free receive
// buffers takes the credit for the whole endpoint, so every worker announced for it in this domain
// turns Red together.
uint32_t ByRcRxWr(qx_ctx_t* ctx, qx_worker_t*, qx_fc_worker_t*, qx_ep_t* ep, qx_fc_ep_t*, void*,
                  uint8_t d) {
    const qx_transport_t* rc = ctx->transports[QX_TRANSPORT_TYPE_RC];
    if (rc == nullptr || rc->query == nullptr) {
        return QX_FC_UNLIMITED;
    }
    uint32_t credit = QX_FC_UNLIMITED;
    // The lock keeps the channel list in place during the walk. It is a spin lock held across the
    // transport's query, so a query must be short and must not take this lock itself.
    pthread_spin_lock(&ep->channel_lock);
    for (qx_channel_t* channel = ep->channel_head; channel != nullptr && credit != 0;
         channel = channel->next) {
        if (channel->transport == rc && channel->domain == d &&
            qx_channel_state(channel) == QX_CHANNEL_STATE_CONNECTED) {
            // Starts nonzero so that a query which succeeds without writing a value does not count
            // as exhausted.
            uint32_t free_bufs = 1;
            if (rc->query(ctx, kQueryFreeRxBufs, channel, &free_bufs) == 0 && free_bufs == 0) {
                credit = 0;
            }
        }
    }
    pthread_spin_unlock(&ep->channel_lock);
    return credit;
}

// ---- Timer ----

void UpdateWorkerColors(qx_ctx_t* ctx) {
    // One reading serves the whole pass, so workers that turn Red in the same tick share the same
    // start time.
    const uint64_t now = Now(ctx);
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        for (uint32_t w = 0; w < ctx->worker_num; ++w) {
            qx_worker_t* worker = &ctx->workers[w];
            qx_fc_worker_t* record = worker->fc;
            if (record == nullptr) {
                QX_LOG(QX_LOG_WARNING, "worker flow control private data not initialized.\n");
                continue;
            }
            uint8_t color = QX_FC_GREEN;
            for (uint64_t p = 0; p < record->policy_count; ++p) {
                const uint8_t c = record->policies[p].fn(
                    ctx, worker, record, static_cast<uint8_t>(d), record->policies[p].user);
                // The worst colour wins. This depends on the colour values rising from Green
                // through Yellow to Red, so the order of the policies does not matter for the
                // result.
                color = c > color ? c : color;
            }
            qx_fc_worker_domain_t& state = record->domains[d];
            // The start time is written on a change only; a worker that stays Red keeps its first
            // timestamp and its Red time keeps growing. Zero is the mark for not Red that
            // WorkerRedTime relies on.
            if (color != state.color) {
                if (color == QX_FC_RED) {
                    state.red_since.store(now, std::memory_order_relaxed);
                } else if (color == QX_FC_GREEN) {
                    state.red_since.store(0, std::memory_order_relaxed);
                }
            }
            state.color = color;
        }
    }
}

// Carries the timer's arguments through the single pointer that qx_ep_array_for_each hands to
// AnnounceEndpoint. It lives on the timer function's stack for one walk.
struct TimerPass {
    qx_ctx_t* ctx;
    qx_worker_t* worker;  // the timer's worker: it sends the syncs
};

// The received snapshot an endpoint's entry keeps for `worker` in domain `d`, given the
// endpoint's counter read now (`received`) and the snapshot of the previous pass. A receive
// counts a message for the worker, then for its endpoint, then as counted on both
// (qx_count_received), and may do so on another worker while this pass runs or stop between the
// adds for a whole pass. The colour took only messages counted on both, so each of them is in
// `received`. A message that the colour lacks may be in `received` too: the worker's first
// counter has then moved past what the colour took. The snapshot then leaves one message of this
// pass to the next one, whose colour holds it and which sees it arrive: else the Red that message
// may cause would find the endpoint idle, would never be announced, and the peer would go on
// sending into the backlog.
uint64_t ReceivedSnapshot(const qx_ctx_t* ctx, const qx_worker_t* worker, uint8_t d,
                          uint64_t previous, uint64_t received) {
    // With flow control off the worker snapshot is not refreshed and the comparison would mean
    // nothing. Otherwise, take a previous value of 40, an endpoint counter of 43, and a worker
    // counter of 101 against a snapshot of 100: 42 is stored, so the next pass sees 43 differ from
    // it and treats the endpoint as active. The test against previous keeps the snapshot from
    // dropping below its last value.
    const bool counted_after_colour =
        ctx->domains[d].fc_enable != 0 &&
        worker->domains[d].received.get() != worker->fc->domains[d].received_snap;
    return counted_after_colour && received > previous ? received - 1 : received;
}

// The announcements of `ep` in domain `d`.
void AnnounceDomain(const TimerPass& pass, qx_ep_t* ep, qx_fc_ep_t* record, uint8_t d) {
    qx_ctx_t* ctx = pass.ctx;
    qx_fc_ep_domain_t& domain = record->domains[d];
    // No buffer was assigned to this domain, as when NewEp ran before the pool existed. The
    // endpoint then announces nothing here but still obeys limits received from its peer.
    if (domain.sync_buf == nullptr) {
        return;
    }
    // The previous sync still owns the buffer until PreSendDone clears the flag. Leaving before
    // any local entry is changed means the colour change is still there to be found at a later
    // tick.
    if (domain.sync_in_use.load(std::memory_order_acquire) != 0) {
        QX_LOG(QX_LOG_WARNING, "ep 0x%lx domain id %d sync buf is in used.\n", ep->conn, d);
        return;
    }
    const uint32_t workers = SyncWorkers(ctx);
    // What each worker's entry held before this tick: a refused sync puts it back, so that the
    // change is seen (and sent) again at the next tick.
    uint8_t old_colors[QX_MAX_WORKER_NUM];
    uint64_t old_received[QX_MAX_WORKER_NUM];
    uint32_t changes = 0;
    for (uint32_t w = 0; w < workers; ++w) {
        qx_worker_t* worker = &ctx->workers[w];
        if (worker->fc == nullptr) {
            QX_LOG(QX_LOG_WARNING, "worker flow control private data not initialized.\n");
            continue;
        }
        uint32_t credit = QX_FC_UNLIMITED;
        for (uint64_t p = 0; p < record->policy_count; ++p) {
            const uint32_t c = record->policies[p].fn(ctx, worker, worker->fc, ep, record,
                                                      record->policies[p].user, d);
            // The strictest policy wins: credits of unlimited and 0 give 0, and so Red. A value
            // strictly between the two becomes Yellow and travels as the limit.
            credit = c < credit ? c : credit;
        }
        const uint8_t color = credit == QX_FC_UNLIMITED ? QX_FC_GREEN
                              : credit == 0             ? QX_FC_RED
                                                        : QX_FC_YELLOW;
        qx_fc_local_t& local = domain.local[w];
        old_colors[w] = local.color;
        old_received[w] = local.received_snap;
        local.color = color;
        local.credit = credit;
        const qx_ep_stat_t* stat = qx_ep_stat(ep, d, static_cast<uint16_t>(w));
        // Acquire: a message seen here is seen in the worker's first counter as well.
        const uint64_t received =
            stat != nullptr ? stat->received.value.load(std::memory_order_acquire) : 0;
        const uint64_t returned = stat != nullptr ? stat->returned.get() : 0;
        // A change is sent if the peer was last told something other than Green, or if this
        // endpoint received messages since the last pass. An idle endpoint whose worker goes from
        // Green to Red and back therefore causes no traffic, while a Red that was announced is
        // lifted even when the endpoint has since gone quiet.
        if ((local.announced != QX_FC_GREEN || received != local.received_snap) &&
            color != old_colors[w]) {
            ++changes;
            uint8_t* slot = domain.sync_buf + w * QX_FC_SLOT_LEN;
            const uint32_t limit = LimitOf(color, credit);
            // Slots of unchanged workers keep what was last written to them, because the message
            // carries the whole array and the peer overwrites its entry for every slot it gets.
            std::memset(slot, 0, QX_FC_SLOT_LEN);
            slot[0] = color;
            std::memcpy(slot + 4, &limit, sizeof(limit));
        } else {
            old_colors[w] = color;  // nothing to announce for this worker
        }
        local.received_snap = ReceivedSnapshot(ctx, worker, d, local.received_snap, received);
        local.returned_snap = returned;
    }
    if (changes == 0) {
        return;
    }
    char slots[kSlotListLen];
    SlotList(domain.sync_buf, workers, slots);
    print_ep_ip(ep, "domain %d %s: %s.\n", d, "send color sync message", slots);
    iovec iov{domain.sync_buf, workers * QX_FC_SLOT_LEN};
    BufVectorT message{&iov, 1};
    Mode mode{1, ctx->domains[d].channel_priority, 0};
    const uint8_t kind = QX_MSG_KIND_FC_SYNC;
    // If this were stored after the send, a fast completion could write its 0 first, and the late
    // 1 would then make later ticks skip this domain.
    domain.sync_in_use.store(1, std::memory_order_release);  // before a completion can clear it
    const bool accepted =
        send_message_internal(ctx, ep, pass.worker, &message, &mode, &kind, nullptr) == 0;
    // Settles the entries that changed. Suppose a worker went from Green with snapshot 40 to Red
    // at 43 received. Accepted, Red becomes the announced colour. Refused, Green and 40 are
    // restored, so the next tick again finds both a new colour and new messages and tries once
    // more. Restoring the colour alone would let the endpoint look idle.
    for (uint32_t w = 0; w < workers; ++w) {
        qx_fc_local_t& local = domain.local[w];
        if (old_colors[w] == local.color) {
            continue;
        }
        if (accepted) {
            local.announced = local.color;
        } else {
            local.color = old_colors[w];
            local.received_snap = old_received[w];
        }
    }
    // PreSendDone is not relied on for a refused send, so the buffer is released here.
    if (!accepted) {
        domain.sync_in_use.store(0, std::memory_order_release);
    }
}

void AnnounceEndpoint(void* p, void* arg) {
    const auto& pass = *static_cast<const TimerPass*>(arg);
    auto* ep = static_cast<qx_ep_t*>(p);
    if (!IsRdma(qx_ep_lb_field(ep->transport_type))) {
        return;  // TCP endpoints never announce
    }
    auto* record = static_cast<qx_fc_ep_t*>(ep->fc_priv);
    if (record == nullptr) {
        QX_LOG(QX_LOG_WARNING, "ep flow control private data not initialized.\n");
        return;
    }
    // ResetEp only raises this counter; the local entries are plain fields that the timer pass
    // writes, so the clearing is done here. The exchange folds several pending resets into one and
    // pairs with the release in ResetEp.
    if (record->local_reset.exchange(0, std::memory_order_acquire) != 0) {
        for (qx_fc_ep_domain_t& domain : record->domains) {
            for (qx_fc_local_t& local : domain.local) {
                local = qx_fc_local_t{};
            }
        }
    }
    for (uint32_t d = 0; d < pass.ctx->domain_num; ++d) {
        if ((ep->domain_mask & (1u << d)) != 0) {
            AnnounceDomain(pass, ep, record, static_cast<uint8_t>(d));
        }
    }
}

// ---- Hooks ----

int32_t GetSyncBuf(void* a1, void* a2, void*, void*, void*) {
    auto* ctx = static_cast<qx_ctx_t*>(a1);
    const auto* mr = static_cast<const qx_mr_t*>(a2);
    qx_fc_ctx_t* fc = FcContext(ctx);
    if (fc == nullptr) {
        return QX_E_NOT_INIT;
    }
    // The first registration flagged as a buffer pool triggers the allocation; later ones find the
    // pool set and pass through.
    if ((mr->flags & QX_MR_BUF_POOL) == 0 || fc->pool != nullptr) {
        return QX_HOOK_CONTINUE;
    }
    const int id = qx_domain_id_alloc();
    // One allocation holds all the sync buffers, each a full meta block long. The buffer is
    // requested under the new id, so when it fails the id has to be given back as well.
    qx_buf_t* pool = id >= 0 ? qx_buf_get(id, ctx->meta_block * QX_FC_SYNC_BUFS, 0) : nullptr;
    if (pool == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to alloc sync buf pool.\n");
        if (id >= 0) {
            qx_domain_id_free(id);
        }
        return QX_E_NO_MEM;
    }
    fc->buf_domain = id;
    fc->pool = pool;
    auto* base = static_cast<uint8_t*>(pool->addr);
    std::memset(base, 0, static_cast<size_t>(ctx->meta_block) * QX_FC_SYNC_BUFS);  // Green slots
    // The ring hands out block addresses. With a meta block of 64 bytes, block 3 would start at
    // byte 192.
    for (uint32_t i = 0; i < QX_FC_SYNC_BUFS; ++i) {
        qx_ring_enqueue(fc->sync_ring, base + static_cast<size_t>(i) * ctx->meta_block);
    }
    return QX_HOOK_CONTINUE;
}

int32_t PutSyncBuf(void* a1, void* a2, void*, void*, void*) {
    auto* ctx = static_cast<qx_ctx_t*>(a1);
    const auto* mr = static_cast<const qx_mr_t*>(a2);
    qx_fc_ctx_t* fc = FcContext(ctx);
    if (fc == nullptr) {
        return QX_E_NOT_INIT;
    }
    // The buffer is returned before the id it was taken under. With the pool cleared, a repeated
    // call does nothing and NewEp creates endpoints without sync buffers.
    if ((mr->flags & QX_MR_BUF_POOL) != 0 && fc->pool != nullptr) {
        qx_buf_put(fc->pool);
        qx_domain_id_free(fc->buf_domain);
        fc->pool = nullptr;
        fc->buf_domain = -1;
    }
    return QX_HOOK_CONTINUE;
}

// Send completion (ctx, worker, send record, domain index by reference).
int32_t PreSendDone(void*, void* a2, void* a3, void* a4, void*) {
    auto* worker = static_cast<qx_worker_t*>(a2);
    auto* wr = static_cast<qx_tx_wr_t*>(a3);
    // The low four bits hold the message kind. Other sends, and records without a channel, pass on
    // to the remaining handling untouched.
    if ((wr->kind & 0xF) != QX_MSG_KIND_FC_SYNC || wr->channel == nullptr) {
        return QX_HOOK_CONTINUE;
    }
    const uint8_t d = a4 != nullptr ? *static_cast<uint8_t*>(a4) : wr->channel->domain;
    qx_ep_t* ep = wr->channel->ep;
    auto* record = static_cast<qx_fc_ep_t*>(ep->fc_priv);
    // The record may already have been removed from the endpoint. The release pairs with the
    // acquire in AnnounceDomain, which may rewrite the buffer once it sees 0.
    if (record != nullptr && d < QX_MAX_DOMAIN_NUM) {
        record->domains[d].sync_in_use.store(0, std::memory_order_release);
    }
    // The completion is counted here for the endpoint, the worker's domain and the worker, since
    // this path returns 0 and not QX_HOOK_CONTINUE.
    if (qx_ep_stat_t* stat = qx_ep_stat(ep, d, worker->id); stat != nullptr) {
        stat->tx_done.add(1);
    }
    if (d < QX_MAX_DOMAIN_NUM) {
        worker->domains[d].tx_done.add(1);
    }
    worker->stat_tx_done.add(1);
    return 0;
}

// Receipt (ctx, worker, receive record): stores the peer's colours and limits.
int32_t PreRecvDone(void* a1, void* a2, void* a3, void*, void*) {
    auto* ctx = static_cast<qx_ctx_t*>(a1);
    auto* wr = static_cast<qx_rx_wr_t*>(a3);
    if ((wr->flags & 0xF) != QX_MSG_KIND_FC_SYNC || wr->channel == nullptr) {
        return QX_HOOK_CONTINUE;
    }
    qx_ep_t* ep = wr->channel->ep;
    auto* record = ep != nullptr ? static_cast<qx_fc_ep_t*>(ep->fc_priv) : nullptr;
    if (record == nullptr) {
        QX_LOG(QX_LOG_ERROR, "ep received FC_SYNC message but flow control is not enabled on ep");
        return QX_HOOK_CONTINUE;
    }
    // The post-receive hooks are run from here because this path takes the message over, and they
    // run while its memory is still held.
    qx_hook_run(QX_HOOK_POST_RX, ctx, a2, wr);
    const auto* slots = static_cast<const uint8_t*>(wr->meta);
    // The division drops trailing bytes that do not fill a slot. Slot i describes worker i of the
    // peer, and the domain comes from the receiving channel, not from the message.
    const uint32_t count = wr->meta_len / QX_FC_SLOT_LEN;
    const uint8_t d = wr->channel->domain;
    if (count > QX_FC_PEER_WORKERS || d >= QX_MAX_DOMAIN_NUM) {
        // More slots than a peer can have workers: not a sync this side can trust.
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                       "ep 0x%lx received FC_SYNC of %u slots, at most %u: dropped.\n", ep->conn,
                       count, QX_FC_PEER_WORKERS);
    } else {
        char list[kSlotListLen];
        SlotList(slots, count, list);
        print_ep_ip(ep, "domain %d %s: %s.\n", d, "received color sync message", list);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t limit;
            std::memcpy(&limit, slots + i * QX_FC_SLOT_LEN + 4, sizeof(limit));
            qx_fc_remote_t& remote = record->domains[d].remote[i];
            // The colour is stored last with release, so a sender that reads it with acquire also
            // sees the limit that came with it. Sends counted so far are forgotten: a new limit
            // starts from zero.
            remote.limit.store(limit, std::memory_order_relaxed);
            remote.in_flight.store(0, std::memory_order_relaxed);
            remote.color.store(slots[i * QX_FC_SLOT_LEN], std::memory_order_release);
        }
    }
    // The receive memory is handed back on both branches, so a dropped sync does not cost a
    // buffer.
    iovec iov{wr->meta, wr->meta_len};
    BufVectorT message{&iov, 1};
    ReturnMem(&message);
    return 0;
}

// ---- Operations ----

int CheckSend(qx_ctx_t*, qx_ep_t* ep, uint16_t remote, uint32_t count, uint8_t d) {
    auto* record = static_cast<qx_fc_ep_t*>(ep->fc_priv);
    // Without a record or with an index outside the tables there is nothing to limit, and the send
    // is allowed.
    if (record == nullptr || remote >= QX_FC_PEER_WORKERS || d >= QX_MAX_DOMAIN_NUM) {
        return 0;
    }
    qx_fc_remote_t& entry = record->domains[d].remote[remote];
    if (entry.color.load(std::memory_order_acquire) == QX_FC_GREEN) {
        return 0;
    }
    const uint32_t in_flight = entry.in_flight.load(std::memory_order_relaxed);
    // The count is compared before the new messages are added, so a batch is admitted whole while
    // any room is left. With a limit of 10 and 8 in flight, a batch of 4 passes and leaves 12; the
    // next one is refused. Red carries limit 0, which refuses even the first message.
    if (in_flight >= entry.limit.load(std::memory_order_relaxed)) {
        return QX_E_NO_FC_CREDIT;
    }
    entry.in_flight.store(in_flight + count, std::memory_order_relaxed);
    return 0;
}

// Takes back what CheckSend added for messages that were not sent after all. Under Green nothing
// was added, so nothing is subtracted.
void UndoSend(qx_ctx_t*, qx_ep_t* ep, uint16_t remote, uint32_t count, uint8_t d) {
    auto* record = static_cast<qx_fc_ep_t*>(ep->fc_priv);
    if (record == nullptr || remote >= QX_FC_PEER_WORKERS || d >= QX_MAX_DOMAIN_NUM) {
        return;
    }
    qx_fc_remote_t& entry = record->domains[d].remote[remote];
    if (entry.color.load(std::memory_order_acquire) == QX_FC_GREEN) {
        return;
    }
    const uint32_t in_flight = entry.in_flight.load(std::memory_order_relaxed);
    // A sync received since CheckSend may have set the counter back to 0. Taking 4 from 0 would
    // wrap to 4294967292 and block the sender, so the result stops at 0.
    entry.in_flight.store(in_flight > count ? in_flight - count : 0, std::memory_order_relaxed);
}

// Asks the clock to let the timer expire; the colour pass is not run on the caller's stack.
void ForceTimer(qx_ctx_t* ctx) {
    if (ctx->fc_ctx != nullptr && ctx->clock != nullptr) {
        lpt_timer_request_expiry(ctx->clock, &ctx->fc_ctx->timer);
    }
}

// Clearing the pointer after the enqueue keeps a buffer from entering the ring twice.
void GiveBackSyncBufs(qx_fc_ctx_t* fc, qx_fc_ep_t* record) {
    for (qx_fc_ep_domain_t& domain : record->domains) {
        if (domain.sync_buf != nullptr) {
            qx_ring_enqueue(fc->sync_ring, domain.sync_buf);
            domain.sync_buf = nullptr;
        }
    }
}

int NewEp(qx_ctx_t* ctx, qx_ep_t* ep) {
    if (ep->fc_priv != nullptr) {
        QX_LOG(QX_LOG_ERROR, "ep flow control information already initialized.\n");
        return QX_E_INIT_TWICE;
    }
    qx_fc_ctx_t* fc = ctx->fc_ctx;
    if (fc == nullptr) {
        QX_LOG(QX_LOG_ERROR, "flow control context not initialized.\n");
        return QX_E_NOT_INIT;
    }
    auto* record = static_cast<qx_fc_ep_t*>(std::calloc(1, sizeof(qx_fc_ep_t)));
    if (record == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to allocate ep flow control information, errno %d.\n", errno);
        return QX_E_NO_MEM;
    }
    // The object is constructed in the allocated bytes so that its members have their declared
    // initial values. Memory from calloc is matched by an explicit destructor call and free, here
    // and in DelEp, not by delete.
    new (record) qx_fc_ep_t{};
    if (fc->pool != nullptr) {
        for (uint32_t d = 0; d < QX_MAX_DOMAIN_NUM; ++d) {
            if ((ep->domain_mask & (1u << d)) == 0) {
                continue;
            }
            void* buf = nullptr;
            // One buffer is needed per domain in the mask. With domains 0 and 2 set and the ring
            // empty at domain 2, the buffer already taken for domain 0 goes back before the record
            // is freed.
            if (qx_ring_dequeue_burst(fc->sync_ring, &buf, 1) != 1) {
                QX_LOG(QX_LOG_ERROR, "Failed to allocate flow control sync buffer.\n");
                GiveBackSyncBufs(fc, record);
                record->~qx_fc_ep_t();
                std::free(record);
                return QX_E_FC_SYNC_BUF;
            }
            record->domains[d].sync_buf = static_cast<uint8_t*>(buf);
        }
    }
    record->policy_count = QX_FC_POLICIES;
    record->policies[0] = {&ByWorkerColor, nullptr};
    record->policies[1] = {&ByRcRxWr, nullptr};
    // Attached last, so a failed call leaves the endpoint without a record and NewEp can be called
    // for it again.
    ep->fc_priv = record;
    return 0;
}

// An endpoint without a record is accepted, which makes a second call harmless. The record is
// freed at once, so no worker may still be using the endpoint; FreeAfterGrace calls this after the
// deferral for that reason.
int DelEp(qx_ctx_t* ctx, qx_ep_t* ep) {
    auto* record = static_cast<qx_fc_ep_t*>(ep->fc_priv);
    if (record == nullptr) {
        return 0;
    }
    if (ctx->fc_ctx != nullptr) {
        GiveBackSyncBufs(ctx->fc_ctx, record);
    }
    ep->fc_priv = nullptr;
    record->~qx_fc_ep_t();
    std::free(record);
    return 0;
}

int ResetEp(qx_ctx_t*, qx_ep_t* ep) {
    auto* record = static_cast<qx_fc_ep_t*>(ep->fc_priv);
    if (record == nullptr) {
        return 0;
    }
    // The peer's half of the record is atomic and is reset right here, back to Green and so
    // without a limit. The local half is left to the next timer pass through this counter.
    record->local_reset.fetch_add(1, std::memory_order_release);
    for (qx_fc_ep_domain_t& domain : record->domains) {
        for (qx_fc_remote_t& remote : domain.remote) {
            remote.color.store(QX_FC_GREEN, std::memory_order_relaxed);
            remote.limit.store(0, std::memory_order_relaxed);
            remote.in_flight.store(0, std::memory_order_relaxed);
        }
    }
    return 0;
}

// Health checkpoint 3: per domain, the microseconds the worker has been Red (0 when not).
void WorkerRedTime(qx_ctx_t* ctx, uint8_t* state, void* target) {
    const auto* worker = static_cast<const qx_worker_t*>(target);
    if (worker->fc == nullptr) {
        return;
    }
    // Writes one 8-byte value per domain, so domain 2 lands at byte 16 and state must have room
    // for domain_num of them. A start time at or after now gives 0 instead of a wrapped
    // difference.
    const uint64_t now = Now(ctx);
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        const uint64_t since = worker->fc->domains[d].red_since.load(std::memory_order_relaxed);
        const uint64_t red = since != 0 && now > since ? now - since : 0;
        std::memcpy(state + d * sizeof(red), &red, sizeof(red));
    }
}

// Declared ahead because the policy table needs the addresses of both functions, while their
// bodies use the hook list in that table.
void Destroy(qx_ctx_t* ctx);

int Init(qx_ctx_t* ctx);

constexpr qx_fc_policy_t kNormal = [] {
    qx_fc_policy_t policy{};
    policy.type = 0;
    policy.check_send = &CheckSend;
    policy.undo_send = &UndoSend;
    policy.force_timer = &ForceTimer;
    policy.new_ep = &NewEp;
    policy.del_ep = &DelEp;
    policy.reset_ep = &ResetEp;
    policy.init = &Init;
    policy.destroy = &Destroy;
    policy.hooks[0] = {&GetSyncBuf, QX_HOOK_REG_MR, QX_FC_HOOK_PRIORITY};
    policy.hooks[1] = {&PutSyncBuf, QX_HOOK_DEREG_MR, QX_FC_HOOK_PRIORITY};
    policy.hooks[2] = {&PreSendDone, QX_HOOK_TX_DONE, QX_FC_HOOK_PRIORITY};
    policy.hooks[3] = {&PreRecvDone, QX_HOOK_PRE_RX, QX_FC_HOOK_PRIORITY};
    return policy;
}();

int Init(qx_ctx_t* ctx) {
    auto* fc = static_cast<qx_fc_ctx_t*>(std::calloc(1, sizeof(qx_fc_ctx_t)));
    if (fc == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to alloc flow control private data.\n");
        return QX_E_NO_MEM;
    }
    fc->buf_domain = -1;
    // Set before anything else can fail, because Destroy, called on the error paths below, reaches
    // all it must release through this pointer.
    ctx->fc_ctx = fc;
    fc->sync_ring = qx_ring_create(QX_FC_SYNC_BUFS);
    if (fc->sync_ring == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to create sync buf ring.\n");
        Destroy(ctx);
        return QX_E_NO_MEM;
    }
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        auto* record = static_cast<qx_fc_worker_t*>(std::calloc(1, sizeof(qx_fc_worker_t)));
        if (record == nullptr) {
            QX_LOG(QX_LOG_ERROR, "Failed to create flow control private data for worker.\n");
            Destroy(ctx);
            return QX_E_NO_MEM;
        }
        new (record) qx_fc_worker_t{};
        record->policy_count = QX_FC_POLICIES;
        record->policies[0] = {&ByAccumulatedMsg, nullptr};
        record->policies[1] = {&ByXrcRxWr, nullptr};
        ctx->workers[w].fc = record;
    }
    if (SyncWorkers(ctx) < ctx->worker_num) {
        QX_LOG(QX_LOG_WARNING,
               "flow control announces %u of %u workers: a sync message holds no more.\n",
               SyncWorkers(ctx), static_cast<uint32_t>(ctx->worker_num));
    }
    fc->timer.type = QX_LPT_PERIODIC;
    fc->timer.timeout_ms = QX_FC_TIMER_MS;
    fc->timer.fn = &qx_normal_fc_timer;
    if (ctx->clock != nullptr) {
        register_lpt_timer(ctx->clock, &fc->timer);
    }
    // The hooks go in after the ring is created, since GetSyncBuf fills it as soon as a pool is
    // registered. Destroy must pass the same list to take them out.
    qx_hooks_register(kNormal.hooks, QX_FC_HOOK_NUM);
    if (ctx->health != nullptr) {
        ctx->health->register_check(ctx, QX_HEALTH_WORKER_FC_STATE, &WorkerRedTime);
    }
    return 0;
}

void Destroy(qx_ctx_t* ctx) {
    qx_fc_ctx_t* fc = ctx->fc_ctx;
    if (fc == nullptr) {
        return;
    }
    // The health check, the hooks and the timer are detached first, because they read the records
    // and the ring freed below. The context pointer is cleared at the end, which turns a second
    // call into a no-op.
    if (ctx->health != nullptr && ctx->health_ctx != nullptr) {
        ctx->health->unregister_check(ctx, QX_HEALTH_WORKER_FC_STATE, &WorkerRedTime);
    }
    qx_hooks_deregister(kNormal.hooks, QX_FC_HOOK_NUM);
    if (ctx->clock != nullptr) {
        unregister_lpt_timer(ctx->clock, &fc->timer);
    }
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        if (ctx->workers[w].fc != nullptr) {
            ctx->workers[w].fc->~qx_fc_worker_t();
            std::free(ctx->workers[w].fc);
            ctx->workers[w].fc = nullptr;
        }
    }
    qx_ring_free(fc->sync_ring);
    std::free(fc);
    ctx->fc_ctx = nullptr;
}

}  // namespace

const char* qx_fc_color_name(uint8_t color) {
    static const char* const kNames[] = {"Green", "Yellow", "Red"};
    // A colour can come straight from a peer's message, so the remainder keeps the index inside
    // the table: 5 prints as Red.
    return kNames[color % 3];
}

int qx_normal_fc_timer(qx_ctx_t* ctx, qx_worker_t* worker, void*, qx_lpt_timer_t*, uint64_t) {
    // The colours must be settled before the endpoint walk: ByWorkerColor and ReceivedSnapshot
    // both read what this call stores. It covers all workers of the context, not just the one
    // running the timer.
    UpdateWorkerColors(ctx);
    if (ctx->ep_array != nullptr) {
        TimerPass pass{ctx, worker};
        qx_ep_array_for_each(ctx->ep_array, &AnnounceEndpoint, &pass);
    }
    return 0;
}

// Type 0 is the one policy known here; other types give null. The table is static and must not be
// freed.
const qx_fc_policy_t* get_flow_control(int type) {
    return type == 0 ? &kNormal : nullptr;
}

}  // namespace zumet::vorn::network
