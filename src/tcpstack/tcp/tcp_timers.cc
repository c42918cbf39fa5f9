/*
 * Runs the per-core TCP timers: streams are linked into a retransmission wheel, a time-wait list
 * or an idle list, and three checks driven by the pass clock act on the expired ones. A
 * retransmission expiry goes from CheckRtmTimeout to HandleRTO, which unlinks the stream, backs
 * its time-out off and hands it to a sender list, or gives it up. The wheel and the time-wait list
 * share one link, so a stream must leave one before it joins the other. Membership is read from
 * the stream's `on_...` fields, which therefore have to change together with the links.
 */
#include "tcpstack/tcp/tcp_timers.h"

#include <rte_malloc.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "tcpstack/config/config.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/log/log.h"
#include "tcpstack/log/log_flags.h"
#include "tcpstack/tcp/tcp_sender.h"
#include "tcpstack/tcp/tcp_stream.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "timer";
// Slot indexes run from 0 to 3000, so a negative value cannot be one; the membership tests below
// compare with 0.
constexpr int16_t kNotOnWheel = -1;

// Relaxed order is enough for its load and store, as the number stands alone and publishes no
// other data. A change also applies to streams already connecting, from their next SYN expiry.
std::atomic<int> g_max_syn_retry{TCP_DEFAULT_MAX_SYN_RETRY};

// The slot for a due time: the current one when it is not ahead of the wheel, the overflow when
// it is RTO_HASH ms or more ahead.
int16_t SlotFor(const rto_hashstore* store, uint32_t ts_rto) {
    // The unsigned difference read as signed stays right when the millisecond clock wraps:
    // rto_now_ts 4294967290 and ts_rto 10 give 16.
    const int32_t diff = static_cast<int32_t>(ts_rto - store->rto_now_ts);
    if (diff <= 0) {
        return static_cast<int16_t>(store->rto_now_idx);
    }
    if (diff >= RTO_HASH) {
        return TCP_RTO_OVERFLOW_SLOT;
    }
    // With rto_now_idx 2990, a stream due in 200 ms lands in (2990 + 200) % 3000 = 190. The result
    // stays below 3000, so it cannot be mistaken for the overflow slot.
    return static_cast<int16_t>((store->rto_now_idx + static_cast<uint32_t>(diff)) % RTO_HASH);
}

// The slot is stored in the stream because RemoveFromRTOList has to know which list to unlink it
// from. rto_list_cnt is left alone: ResortOverflow moves streams that are already counted, and
// AddtoRTOList counts the new ones.
void PutInSlot(zare_manager* mgr, tcp_stream* stream, int16_t slot) {
    stream_list_append<TimerLinkOf>(&mgr->rto_store->rto_list[slot], stream);
    stream->on_rto_idx = slot;
}

// Moves every overflow stream now less than RTO_HASH ms ahead into the wheel.
void ResortOverflow(zare_manager* mgr) {
    rto_hashstore* store = mgr->rto_store;
    stream_list* overflow = &store->rto_list[TCP_RTO_OVERFLOW_SLOT];
    tcp_stream* next = nullptr;
    for (tcp_stream* stream = overflow->first; stream != nullptr; stream = next) {
        // Read before the move, which reuses the same link for another slot.
        next = stream_list_next<TimerLinkOf>(stream);
        // A stream enters the overflow at least 3000 ms ahead and re-sorts are 1000 slots apart,
        // so the first one that finds it nearer still finds it 2000 ms or more ahead. Waiting here
        // cannot make it late.
        const int16_t slot = SlotFor(store, stream->sndvar->ts_rto);
        if (slot != TCP_RTO_OVERFLOW_SLOT) {
            stream_list_remove<TimerLinkOf>(overflow, stream);
            PutInSlot(mgr, stream, slot);
        }
    }
}

void CloseStream(tcp_stream* stream, uint8_t reason) {
    stream->state = TCP_ST_CLOSED;
    stream->close_reason = reason;
}

// A given-up connection: an error event for its socket, or closed with `reason` and destroyed.
void ReportOrDestroy(zare_manager* mgr, tcp_stream* stream, uint8_t reason) {
    // With a socket the stream stays allocated and its state is not touched here; a caller that
    // wants it CLOSED in that case sets that first, as CheckConnectionTimeout does.
    if (stream->socket != nullptr) {
        RaiseErrorEvent(mgr, stream);
    } else {
        CloseStream(stream, reason);
        DestroyTCPStream(mgr, stream);
    }
}

// Whether its application's close since the last pass put the stream on the close or reset
// queue, which the pass drains after its timers: the FIN or RST sent then re-arms the
// retransmission timer and takes the stream off the time-out list.
bool QueuedForItsClose(const tcp_stream* stream) {
    const tcp_send_vars* sndvar = stream->sndvar;
    return sndvar->on_closeq != 0 || sndvar->on_resetq != 0;
}

// Whether a stream queue still holds the stream: its listener's accept queue (not accepted yet;
// once accepted, its socket gets the time-out's error), or the close or reset queue.
bool HeldByAStreamQueue(const tcp_stream* stream) {
    return stream->in_acceptq != 0 || QueuedForItsClose(stream);
}

void GiveUp(zare_manager* mgr, tcp_stream* stream) {
    tcp_send_vars* sndvar = stream->sndvar;
    // Logged first, because the calls below may overwrite the state or destroy the stream.
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "stream<state:%u,sock:%p>:%u:%u retransmission retries %u exceed TCP_MAX_RTX<16>, "
             "stream will be set closed or send error event.rto:%ums. no ack len:%u\n",
             stream->state, static_cast<void*>(stream->socket), StreamCore(stream),
             StreamSeq(stream), sndvar->nrtx, sndvar->rto, stream->snd_nxt - sndvar->snd_una);
    // Relies on the numeric order of the states: those up to SYN_RCVD count as never established.
    if (stream->state <= TCP_ST_SYN_RCVD) {
        CloseStream(stream, TCP_CONN_FAIL);
        DestroyTCPStream(mgr, stream);
    } else {
        ReportOrDestroy(mgr, stream, TCP_CONN_LOST);
    }
}

// Expects nrtx to include the current expiry already, so the first one shifts the time-out by 1.
void BackOff(tcp_stream* stream) {
    tcp_send_vars* sndvar = stream->sndvar;
    const tcp_recv_vars* rcvvar = stream->rcvvar;
    if (stream->state >= TCP_ST_ESTABLISHED) {
        const uint32_t shift = std::min<uint32_t>(sndvar->nrtx, TCP_MAX_BACKOFF);
        // Computed anew from the round-trip estimate, so the shifts do not compound: srtt 800 and
        // rttvar 50 give 150, hence 300 at nrtx 1, 1200 at nrtx 3, and 150 << 7 = 19200 from nrtx
        // 7 on.
        const uint32_t rto = (rcvvar->srtt / 8 + rcvvar->rttvar) << shift;
        // Without an estimate the result is 0; keeping the old rto avoids a timer that is due at
        // once.
        if (rto != 0) {
            sndvar->rto = rto;
        }
    } else if (stream->state >= TCP_ST_SYN_SENT && sndvar->nrtx <= 6) {
        // During the handshake the value doubles in place, for the first six expiries: 1000 ms
        // grows to 64000 ms and then stays there.
        sndvar->rto <<= 1;
    }
    // Must be read before cwnd is overwritten. With cwnd 20000, peer_wnd 12000 and mss 1460,
    // ssthresh becomes max(6000, 2920) = 6000 and cwnd drops to one segment, 1460.
    const uint32_t window = std::min(sndvar->cwnd, sndvar->peer_wnd);
    sndvar->ssthresh = std::max<uint32_t>(window / 2, 2u * sndvar->mss);
    sndvar->cwnd = sndvar->mss;
}

// What the sender does again for the stream in its state.
void Resend(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts) {
    tcp_send_vars* sndvar = stream->sndvar;
    switch (stream->state) {
        case TCP_ST_SYN_SENT:
            // nrtx counts this expiry, so with the default limit of 7 the SYN goes out again seven
            // times and the eighth expiry gives up. A limit of 16 or more is never exceeded here,
            // because HandleRTO stops at TCP_MAX_RTX first.
            if (sndvar->nrtx > zare_get_tcp_max_syn_retry()) {
                CloseStream(stream, TCP_CONN_FAIL);
                ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
                         "stream: %u:%u: SYN retries<%u> exceed maximum retries<%u>,stream will be "
                         "set closed.\n",
                         StreamCore(stream), StreamSeq(stream), sndvar->nrtx,
                         zare_get_tcp_max_syn_retry());
                if (stream->socket != nullptr) {
                    RaiseErrorEvent(mgr, stream);
                } else {
                    DestroyTCPStream(mgr, stream);
                }
                return;
            }
            // Moving snd_nxt back to snd_una makes everything unacknowledged count as unsent. The
            // stream is only queued here; the sending comes later.
            stream->snd_nxt = sndvar->snd_una;
            AddtoControlList(mgr, stream, cur_ts);
            return;
        case TCP_ST_SYN_RCVD:
            if (stream->have_reset != 0) {
                DestroyTCPStream(mgr, stream);
                return;
            }
            stream->snd_nxt = sndvar->snd_una;
            AddtoControlList(mgr, stream, cur_ts);
            return;
        case TCP_ST_ESTABLISHED:
        case TCP_ST_CLOSE_WAIT:
            stream->snd_nxt = sndvar->snd_una;
            AddtoSendList(mgr, stream);
            return;
        case TCP_ST_FIN_WAIT_1:
        case TCP_ST_CLOSING:
        case TCP_ST_LAST_ACK:
            stream->snd_nxt = sndvar->snd_una;
            if (sndvar->fss == 0) {
                ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Stream %u:%u: fss not set.\n",
                         StreamCore(stream), StreamSeq(stream));
            }
            // With snd_una 1000 and fss 1500, 500 bytes of data are still unacknowledged and go
            // first; with snd_una 1500 just the FIN is left, which the control list handles.
            if (TCP_SEQ_LT(stream->snd_nxt, sndvar->fss)) {
                // Data from snd_una goes again first; the FIN follows once it is out.
                RemoveFromControlList(mgr, stream);
                stream->control_list_waiting = 1;
                AddtoSendList(mgr, stream);
            } else {
                AddtoControlList(mgr, stream, cur_ts);
            }
            return;
        default:
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "stream: %u:%u: not implemented state! state: %s, rto: %u\n",
                     StreamCore(stream), StreamSeq(stream), TCPStateToString(stream), sndvar->rto);
            return;
    }
}

void HandleRTO(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts) {
    // Unlinked before anything else, since each outcome needs it: AddtoRTOList ignores a stream
    // still on the wheel, and a destroyed one must not stay linked in a slot.
    RemoveFromRTOList(mgr, stream);
    // A stream that already has a close reason, such as one kept for its socket after the SYN
    // retries ran out, is not sent again.
    if (stream->close_reason != TCP_NOT_CLOSED) {
        return;
    }
    if (QueuedForItsClose(stream)) {
        return;  // giving up now would destroy it under the queue
    }
    tcp_send_vars* sndvar = stream->sndvar;
    // Tested before the increment, so nrtx can reach 16 and the next expiry gives up.
    // UpdateRetransmissionTimer sets nrtx back to 0 on progress, while max_nrtx keeps the highest
    // value seen.
    if (sndvar->nrtx >= TCP_MAX_RTX) {
        GiveUp(mgr, stream);
        return;
    }
    ++sndvar->nrtx;
    sndvar->max_nrtx = std::max(sndvar->max_nrtx, sndvar->nrtx);
    BackOff(stream);
    Resend(mgr, stream, cur_ts);
}

}  // namespace

void zare_set_tcp_max_syn_retry(int retries) {
    g_max_syn_retry.store(retries, std::memory_order_relaxed);
}

int zare_get_tcp_max_syn_retry() {
    return g_max_syn_retry.load(std::memory_order_relaxed);
}

rto_hashstore* InitRTOHashstore() {
    void* memory = rte_zmalloc("rto", sizeof(rto_hashstore), RTE_CACHE_LINE_SIZE);
    if (memory == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "calloc: InitHashStore");
        return nullptr;
    }
    auto* store = new (memory) rto_hashstore{};
    // The array has RTO_HASH + 1 entries, so this loop prepares the overflow slot as well.
    for (stream_list& slot : store->rto_list) {
        stream_list_init(&slot);
    }
    return store;
}

void DestroyRTOHashstore(rto_hashstore* store) {
    // Releases the slots alone; streams still linked are neither unlinked nor destroyed. rte_free
    // ignores null.
    rte_free(store);
}

void AddtoRTOList(zare_manager* mgr, tcp_stream* stream) {
    rto_hashstore* store = mgr->rto_store;
    // The wheel may be re-based only while it holds no stream, because stored slots have a meaning
    // only relative to rto_now_idx and rto_now_ts.
    if (mgr->rto_list_cnt == 0) {
        // Restarted at the pass clock, not at this stream's due time: a later stream with a
        // shorter time-out must still land ahead of the current slot, never before it.
        store->rto_now_idx = 0;
        store->rto_now_ts = mgr->cur_ts;
    }
    // A stream on the wheel keeps its slot even if ts_rto has changed since. To move it, remove it
    // first.
    if (stream->on_rto_idx >= 0) {
        return;
    }
    if (stream->on_timewait_list != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "Stream %u:%u: cannot be in both rto and timewait list.\n", StreamCore(stream),
                 StreamSeq(stream));
        return;
    }
    PutInSlot(mgr, stream, SlotFor(store, stream->sndvar->ts_rto));
    ++mgr->rto_list_cnt;
}

void RemoveFromRTOList(zare_manager* mgr, tcp_stream* stream) {
    if (stream->on_rto_idx < 0) {
        return;
    }
    // The stored index may also be the overflow slot, so far-off streams are unlinked the same
    // way.
    stream_list_remove<TimerLinkOf>(&mgr->rto_store->rto_list[stream->on_rto_idx], stream);
    stream->on_rto_idx = kNotOnWheel;
    --mgr->rto_list_cnt;
}

void UpdateRetransmissionTimer(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts) {
    tcp_send_vars* sndvar = stream->sndvar;
    sndvar->nrtx = 0;
    // Has to precede AddtoRTOList, which would otherwise leave the stream in its old slot. When
    // nothing is in flight, this removal is all that happens.
    RemoveFromRTOList(mgr, stream);
    if (TCP_SEQ_GT(stream->snd_nxt, sndvar->snd_una)) {
        sndvar->ts_rto = cur_ts + sndvar->rto;
        AddtoRTOList(mgr, stream);
    }
}

void AddtoTimewaitList(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts) {
    // The same period is added for each stream and entries go to the tail, so the list stays
    // sorted by expiry. CheckTimewaitExpire depends on that order.
    stream->rcvvar->ts_tw_expire = cur_ts + static_cast<uint32_t>(CONFIG.tcp_timewait);
    if (stream->on_timewait_list != 0) {
        stream_list_remove<TimerLinkOf>(&mgr->timewait_list, stream);
        stream_list_append<TimerLinkOf>(&mgr->timewait_list, stream);
        return;
    }
    if (stream->on_rto_idx >= 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "Stream %u:%u: cannot be in both timewait and rto list.\n", StreamCore(stream),
                 StreamSeq(stream));
        // Both lists use TimerLinkOf; appending while the stream is still in a slot would corrupt
        // that slot's list.
        RemoveFromRTOList(mgr, stream);
    }
    stream->on_timewait_list = 1;
    stream_list_append<TimerLinkOf>(&mgr->timewait_list, stream);
}

void RemoveFromTimewaitList(zare_manager* mgr, tcp_stream* stream) {
    if (stream->on_timewait_list == 0) {
        return;
    }
    stream_list_remove<TimerLinkOf>(&mgr->timewait_list, stream);
    stream->on_timewait_list = 0;
}

void AddtoTimeoutList(zare_manager* mgr, tcp_stream* stream) {
    if (stream->on_timeout_list != 0) {
        return;
    }
    stream->on_timeout_list = 1;
    // TimeoutLinkOf is a separate link, so a stream can be on this list and on the wheel at the
    // same time.
    stream_list_append<TimeoutLinkOf>(&mgr->timeout_list, stream);
}

void RemoveFromTimeoutList(zare_manager* mgr, tcp_stream* stream) {
    if (stream->on_timeout_list == 0) {
        return;
    }
    stream_list_remove<TimeoutLinkOf>(&mgr->timeout_list, stream);
    stream->on_timeout_list = 0;
}

void UpdateTimeoutList(zare_manager* mgr, tcp_stream* stream) {
    if (stream->on_timeout_list != 0) {
        // Moving to the tail keeps the oldest activity at the head, where CheckConnectionTimeout
        // starts. A stream that is not on the list is not added.
        stream_list_remove<TimeoutLinkOf>(&mgr->timeout_list, stream);
        stream_list_append<TimeoutLinkOf>(&mgr->timeout_list, stream);
    }
}

void CheckRtmTimeout(zare_manager* mgr, uint32_t cur_ts, int limit) {
    if (mgr->rto_list_cnt == 0) {
        return;
    }
    ++mgr->rto_check_calls;
    rto_hashstore* store = mgr->rto_store;
    int count = 0;
    // Catches up one millisecond slot at a time, the current one included: with rto_now_ts 100 and
    // cur_ts 103, the slots for 100 to 103 are drained and rto_now_ts ends at 104.
    while (TCP_SEQ_GEQ(cur_ts, store->rto_now_ts)) {
        stream_list* slot = &store->rto_list[store->rto_now_idx];
        tcp_stream* next = nullptr;
        for (tcp_stream* stream = slot->first; stream != nullptr; stream = next) {
            next = stream_list_next<TimerLinkOf>(stream);
            if (++count > limit) {
                // Neither rto_now_idx nor rto_now_ts has advanced yet, so the next pass resumes in
                // this slot. The streams handled so far have already left it.
                return;  // the rest of the slot waits for the next pass
            }
            ZARE_DEBUG(ZARE_LOG_ROUND, kModule,
                       "Inside rto list. cnt: %u, stream: %u:%u,time: %d; rto_now_ts:%u; "
                       "snd_nxt:%u,snd_una:%u;rcv_nxt:%u\n",
                       count, StreamCore(stream), StreamSeq(stream), cur_ts, store->rto_now_ts,
                       stream->snd_nxt, stream->sndvar->snd_una, stream->rcv_nxt);
            if (stream->on_rto_idx < 0) {
                ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "stream: %u:%u: not on rto list.\n",
                         StreamCore(stream), StreamSeq(stream));
                continue;
            }
            HandleRTO(mgr, stream, cur_ts);
        }
        // Index and time must advance together, as SlotFor measures from both. The slot just
        // drained now stands for the time 3000 ms later.
        store->rto_now_idx = (store->rto_now_idx + 1) % RTO_HASH;
        ++store->rto_now_ts;
        if (store->rto_now_idx % RTO_RESORT_EVERY == 0) {
            ResortOverflow(mgr);
        }
    }
}

void CheckTimewaitExpire(zare_manager* mgr, uint32_t cur_ts, int limit) {
    ++mgr->timewait_check_calls;
    tcp_stream* next = nullptr;
    int count = 0;
    for (tcp_stream* stream = mgr->timewait_list.first; stream != nullptr && count < limit;
         stream = next, ++count) {
        // Saved first, because the stream may be destroyed below.
        next = stream_list_next<TimerLinkOf>(stream);
        if (stream->on_timewait_list == 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "stream: %u:%u: not on timewait list.\n",
                     StreamCore(stream), StreamSeq(stream));
            continue;
        }
        if (TCP_SEQ_GT(stream->rcvvar->ts_tw_expire, cur_ts)) {
            // The list is sorted by expiry, so no later entry can be due either. A stream whose
            // expiry equals cur_ts is already due.
            return;
        }
        if (stream->sndvar->on_control_list != 0) {
            // It keeps its place for a later pass but still counts toward the limit.
            continue;  // its last ACK is not out yet
        }
        RemoveFromTimewaitList(mgr, stream);
        CloseStream(stream, TCP_CLOSE);
        ZARE_DEBUG(ZARE_LOG_STATE, kModule, "stream: %u:%u: TCP_ST_CLOSED\n", StreamCore(stream),
                   StreamSeq(stream));
        DestroyTCPStream(mgr, stream);
    }
}

void CheckConnectionTimeout(zare_manager* mgr, uint32_t cur_ts, int limit) {
    ++mgr->timeout_check_calls;
    tcp_stream* next = nullptr;
    int count = 0;
    for (tcp_stream* stream = mgr->timeout_list.first; stream != nullptr && count < limit;
         stream = next, ++count) {
        next = stream_list_next<TimeoutLinkOf>(stream);
        // Idle time equal to tcp_timeout is enough: at 30000, activity at 70000 expires at 100000.
        // tcp_timeout has to be positive, as at 0 a stream active in this very millisecond would
        // expire. The signed difference also keeps a stream whose activity is newer than cur_ts.
        if (static_cast<int32_t>(cur_ts - stream->last_active_ts) < CONFIG.tcp_timeout) {
            return;
        }
        if (HeldByAStreamQueue(stream)) {
            // Destroying it would leave the queue pointing at a freed stream. Its idle time
            // starts over.
            stream->last_active_ts = cur_ts;
            // The fresh time goes with the move to the tail, which keeps the list ordered. If this
            // same pass reaches the stream again, the idle test above ends the loop.
            UpdateTimeoutList(mgr, stream);
            continue;
        }
        RemoveFromTimeoutList(mgr, stream);
        // Closed before reporting, so a stream that stays alive for its socket is CLOSED too.
        CloseStream(stream, TCP_TIMEDOUT);
        ReportOrDestroy(mgr, stream, TCP_TIMEDOUT);
    }
}

}  // namespace zumet::vorn::tcpstack
