// Segments move send list -> (xmit_pkt) -> retransmission queue -> (acknowledgement) -> release.
// A zero-copy segment's memory is released through its external-buffer reference count: the
// queue holds one, every payload buffer in flight one more (tcp_snd_seg_to_mbuf), and whoever
// drops the last finishes the segment (FinishSegment).
#include "tcpstack/tcp/tcp_snd_queue.h"

#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/io/dpdk_ports.h"
#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/log/log.h"
#include "tcpstack/mem/mem_map.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "zcbuf";

// TakeRecord constructs a segment in place in a pool element, so the struct must fit the record
// size.
static_assert(sizeof(zsock_snd_seg) <= ZARE_SND_SEG_RECORD_BYTES);

// The memory is the application's again: drop the kwbuf reference (kind 1) or hand it back
// (kind 2), then the record. Runs once per zero-copy segment.
void FinishSegment(zsock_snd_seg* seg) {
    zsock_snd_seg* next_piece = nullptr;
    // Each kwbuf segment holds its own reference on the block, so of several pieces of one block
    // only the one whose decrement returns 0 runs the callback. It passes the aligned block
    // address, not the address of the piece.
    if (seg->kind == ZSOCK_MEM_KWBUF) {
        if (kwbuf_dec_refcnt(seg->buf) == 0 && seg->complete != nullptr) {
            seg->complete(kwbuf_addr_aligned(seg->buf), 0, seg->complete_arg);
        }
    } else if (seg->complete != nullptr) {
        seg->complete(seg->buf, 1, seg->complete_arg);
    } else {
        // Read before the record goes back to the pool, where it may be reused at once.
        next_piece = seg->release_to;
    }
    if (seg->pool != nullptr) {  // not the embedded backlog entry
        rte_mempool_put(seg->pool, seg);
    }
    // Drops the hold that a split gave the head on its tail. If the tail is still queued or in
    // flight its count stays above 0 and it finishes later; otherwise the release runs on down the
    // chain of pieces.
    if (next_piece != nullptr && rte_mbuf_ext_refcnt_update(&next_piece->shinfo, -1) == 0) {
        FinishSegment(next_piece);
    }
}

// The last payload buffer over the segment's memory was freed after the queue let go.
void PayloadReleased(void*, void* opaque) {
    FinishSegment(static_cast<zsock_snd_seg*>(opaque));
}

// Must run before a payload buffer is attached to the segment. `holders` is 1 for the queue alone,
// 2 when a preceding piece of the same memory holds the segment too.
void HoldMemory(zsock_snd_seg* seg, uint16_t holders) {
    seg->shinfo.free_cb = PayloadReleased;
    seg->shinfo.fcb_opaque = seg;
    rte_mbuf_ext_refcnt_set(&seg->shinfo, holders);
}

// The queue lets go of a segment.
void ReleaseSegment(zsock_snd_seg* seg) {
    // A copy segment owns its data-pool buffer outright, so buffer and record go back together. A
    // zero-copy one finishes here only if no other holder is left; otherwise PayloadReleased or
    // the preceding piece finishes it.
    if (seg->wrap == 0) {
        rte_pktmbuf_free(static_cast<rte_mbuf*>(seg->buf));
        rte_mempool_put(seg->pool, seg);
    } else if (rte_mbuf_ext_refcnt_update(&seg->shinfo, -1) == 0) {
        FinishSegment(seg);
    }
}

void ReleaseList(zsock_snd_seg_list* list) {
    while (zsock_snd_seg* seg = list->head) {
        // Unlinked first, because the release may return the record, and its links, to the pool.
        seg_list_unlink(list, seg);
        ReleaseSegment(seg);
    }
}

zsock_snd_seg* TakeRecord(zsock_snd_queue* sbuf) {
    void* record = nullptr;
    if (rte_mempool_get(sbuf->seg_pool, &record) != 0) {
        ++sbuf->stats.seg_pool_failures;
        return nullptr;
    }
    // Value-initialised, so links, length and release_to from the record's previous use are gone.
    auto* seg = new (record) zsock_snd_seg{};
    seg->pool = sbuf->seg_pool;
    // The callback is copied into the segment because a payload buffer in flight can keep the
    // segment alive after zsock_snd_queue_fini has cleared the stream pointer.
    if (sbuf->stream != nullptr) {
        seg->complete = sbuf->stream->send_complete;
        seg->complete_arg = sbuf->stream->send_complete_arg;
    }
    return seg;
}

unsigned StreamCoreOf(const zsock_snd_queue* sbuf) {
    return sbuf->stream != nullptr ? StreamCore(sbuf->stream) : 0;
}
unsigned StreamSeqOf(const zsock_snd_queue* sbuf) {
    return sbuf->stream != nullptr ? StreamSeq(sbuf->stream) : 0;
}

rte_mbuf* TakeDataBuffer(zsock_snd_queue* sbuf) {
    rte_mbuf* m = rte_pktmbuf_alloc(sbuf->data_pool);
    if (m == nullptr) {
        ++sbuf->stats.data_pool_failures;
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
                 "stream: %u:%u snd_data_pool<%p> %lu times can't alloc mbuf.<sock:%p>\n",
                 StreamCoreOf(sbuf), StreamSeqOf(sbuf), static_cast<void*>(sbuf->data_pool),
                 static_cast<unsigned long>(sbuf->stats.data_pool_failures),
                 sbuf->stream != nullptr ? static_cast<void*>(sbuf->stream->socket) : nullptr);
    }
    return m;
}

void UpdateWindow(zsock_snd_queue* sbuf) {
    if (sbuf->stream != nullptr) {
        sbuf->stream->sndvar->snd_wnd = zsock_snd_free_space(sbuf);
    }
}

// The copy segment being filled goes on the send list.
void FlushPending(zsock_snd_queue* sbuf) {
    // The pending bytes are already counted in sndq_len, so only the list changes here. Until this
    // runs xmit_pkt cannot see the segment, since it takes new data from send_list alone.
    if (sbuf->pending_seg != nullptr) {
        seg_list_append(&sbuf->send_list, sbuf->pending_seg);
        sbuf->pending_seg = nullptr;
        sbuf->pending_mbuf = nullptr;
    }
}

bool BufferFull(const rte_mbuf* m, uint32_t seg_max) {
    // Data length plus tailroom is the space from the start of the data, without the headroom.
    // With 2048 bytes of it, a seg_max of 1460 makes the buffer full at 1460, and a seg_max of
    // 9000 at 2048.
    const uint32_t capacity = m->data_len + rte_pktmbuf_tailroom(m);
    return m->data_len >= std::min(seg_max, capacity);
}

// A new copy segment at the end of the queued data; false after counting and logging.
bool StartCopySegment(zsock_snd_queue* sbuf) {
    rte_mbuf* m = TakeDataBuffer(sbuf);
    if (m == nullptr) {
        return false;
    }
    zsock_snd_seg* seg = TakeRecord(sbuf);
    if (seg == nullptr) {
        rte_pktmbuf_free(m);
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
                 "stream: %u:%u snd_seg_pool<%p> %lu times can't alloc seg.<sock:%p>\n",
                 StreamCoreOf(sbuf), StreamSeqOf(sbuf), static_cast<void*>(sbuf->seg_pool),
                 static_cast<unsigned long>(sbuf->stats.seg_pool_failures),
                 sbuf->stream != nullptr ? static_cast<void*>(sbuf->stream->socket) : nullptr);
        return false;
    }
    // The sequence right behind everything queued: with unsent_seq 1000 and 300 bytes queued,
    // 1300. The segment starts with length 0; the copy loop raises its length and sndq_len
    // together.
    seg->seq = sbuf->unsent_seq + sbuf->sndq_len;
    seg->buf = m;
    seg->data = rte_pktmbuf_mtod(m, uint8_t*);
    seg->kind = is_kwbuf_mem(seg->data, 1) != 0 ? ZSOCK_MEM_KWBUF : ZSOCK_MEM_OTHER;
    // 0 marks bytes copied into a data-pool buffer, 1 a segment that points at the memory it was
    // given. Release and split take different paths on it.
    seg->wrap = 0;
    sbuf->pending_mbuf = m;
    sbuf->pending_seg = seg;
    return true;
}

// The first segment of `list` whose range holds `seq`, or null.
zsock_snd_seg* SegmentHolding(const zsock_snd_seg_list* list, uint32_t seq) {
    for (zsock_snd_seg* seg = list->head; seg != nullptr; seg = seg->next) {
        // The range is half open: a segment at 1000 with 500 bytes holds 1000 to 1499, and 1500
        // belongs to the next one.
        if (TCP_SEQ_LEQ(seg->seq, seq) && TCP_SEQ_LT(seq, seg->seq + seg->len)) {
            return seg;
        }
    }
    return nullptr;
}

// Cuts `seg` of `list` after `offset` bytes with a new record; the tail, or null.
zsock_snd_seg* Split(zsock_snd_queue* sbuf, zsock_snd_seg* seg, uint32_t offset,
                     zsock_snd_seg_list* list) {
    zsock_snd_seg* tail = TakeRecord(sbuf);
    // When split_snd_seg fails it has already returned the tail's record, so nothing is left to
    // undo and `seg` is unchanged.
    if (tail == nullptr || split_snd_seg(sbuf, seg, tail, offset, list) != 0) {
        return nullptr;
    }
    return tail;
}

}  // namespace

zsock_snd_queue* zsock_snd_queue_init(zare_manager* mgr, uint32_t first_seq, uint32_t size,
                                      tcp_stream* stream) {
    const int cpu = mgr->ctx->cpu;
    // The range check comes first because cpu indexes the pool arrays. A missing pool gives null
    // without a log line.
    if (cpu < 0 || cpu >= ZARE_MAX_CPUS || pktmbuf_tx_payload_pool[cpu] == nullptr ||
        pktmbuf_tx_snd_seg_pool[cpu] == nullptr || pktmbuf_tx_data_pool[cpu] == nullptr) {
        return nullptr;
    }
    void* memory = rte_zmalloc("zsock_snd_queue", sizeof(zsock_snd_queue), RTE_CACHE_LINE_SIZE);
    if (memory == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Faild to allocate tcp send sock\n");
        return nullptr;
    }
    auto* sbuf = new (memory) zsock_snd_queue{};
    sbuf->unsent_seq = first_seq;
    sbuf->init_seq = first_seq;
    sbuf->head_seq = first_seq;
    sbuf->size = size;
    sbuf->payload_pool = pktmbuf_tx_payload_pool[cpu];
    sbuf->seg_pool = pktmbuf_tx_snd_seg_pool[cpu];
    sbuf->data_pool = pktmbuf_tx_data_pool[cpu];
    sbuf->stream = stream;
    return sbuf;
}

void zsock_snd_queue_fini(zare_manager* mgr, zsock_snd_queue* sbuf) {
    // Only detaches the queue and pushes it on the core's release list; tcp_free_session_resource
    // frees it later. With the pointer cleared, that later work cannot reach a stream that may be
    // gone.
    sbuf->stream = nullptr;
    sbuf->release_next = mgr->snd_release_list;
    mgr->snd_release_list = sbuf;
    ++mgr->snd_release_cnt;
}

void tcp_free_session_resource(zare_manager* mgr) {
    while (zsock_snd_queue* sbuf = mgr->snd_release_list) {
        mgr->snd_release_list = sbuf->release_next;
        --mgr->snd_release_cnt;
        // Moves a half-filled copy segment to send_list so that the next line releases it too.
        FlushPending(sbuf);
        // Zero-copy segments with payload buffers in flight survive this: their records live in
        // the pool, not in the queue, and finish when the last buffer is freed.
        ReleaseList(&sbuf->send_list);
        ReleaseList(&sbuf->rtxq);
        if (sbuf->backlog.head != nullptr) {
            seg_list_unlink(&sbuf->backlog, &sbuf->backlog_entry);
            // The backlog entry never went through HoldMemory, so it is finished directly. Its
            // null pool keeps FinishSegment from returning the embedded record to a mempool.
            FinishSegment(&sbuf->backlog_entry);
        }
        sbuf->~zsock_snd_queue();
        rte_free(sbuf);
    }
}

uint32_t zsock_snd_free_space(const zsock_snd_queue* sbuf) {
    // Unsent and unacknowledged bytes both take space: with size 65536, 40000 queued and 20000
    // unacknowledged, 5536 are free. The 64-bit sum cannot wrap, and a queue over its size reports
    // 0.
    const uint64_t used = uint64_t{sbuf->sndq_len} + sbuf->rtxq_len;
    return used < sbuf->size ? static_cast<uint32_t>(sbuf->size - used) : 0;
}

// Returns 0 when everything is on the send list, -2 when the rest waits in the backlog, and -1
// when nothing was accepted and no reference taken. With 3000 bytes of room, len 5000 and seg_max
// 1460, the pieces are 1460, 1460 and 80, and 2000 bytes go to the backlog.
int queue_snd_buf(zsock_snd_queue* sbuf, void* addr, uint64_t len, uint32_t seg_max, uint8_t kind) {
    if (len == 0) {
        ++sbuf->stats.zero_writes;
        return -1;
    }
    // Bytes waiting in the backlog go first: a write behind them would overtake them.
    const uint32_t room = sbuf->backlog.head == nullptr ? zsock_snd_free_space(sbuf) : 0;
    if (room == 0 || seg_max == 0) {
        ++sbuf->stats.full_writes;
        return -1;
    }
    auto* base = static_cast<uint8_t*>(addr);
    const auto fits = static_cast<uint32_t>(std::min<uint64_t>(room, len));
    uint32_t queued = 0;
    while (queued < fits) {
        zsock_snd_seg* seg = TakeRecord(sbuf);
        // Running out of records is not a refusal: whatever is not queued yet, possibly all of it,
        // goes to the backlog below.
        if (seg == nullptr) {
            break;
        }
        const uint32_t piece = std::min(seg_max, fits - queued);
        seg->seq = sbuf->unsent_seq + sbuf->sndq_len;
        seg->len = piece;
        seg->data = base + queued;
        seg->buf = seg->data;
        seg->kind = kind;
        seg->wrap = 1;
        if (kind == ZSOCK_MEM_KWBUF) {
            // One reference per piece, since each piece drops one when it finishes.
            kwbuf_add_refcnt(seg->data);
        }
        HoldMemory(seg, 1);
        seg_list_append(&sbuf->send_list, seg);
        sbuf->sndq_len += piece;
        queued += piece;
    }
    if (queued == len) {
        return 0;
    }
    // The rest waits in the one backlog entry.
    zsock_snd_seg* rest = &sbuf->backlog_entry;
    *rest = zsock_snd_seg{};
    // Backlog bytes are not counted in sndq_len. The sequence is assigned afresh when
    // check_backlog_queue queues them.
    rest->seq = sbuf->unsent_seq + sbuf->sndq_len;
    rest->len = static_cast<uint32_t>(std::min<uint64_t>(len - queued, UINT32_MAX));
    rest->data = base + queued;
    rest->buf = rest->data;
    rest->kind = kind;
    rest->wrap = 1;
    // Set by hand because the embedded entry does not come from TakeRecord.
    if (sbuf->stream != nullptr) {
        rest->complete = sbuf->stream->send_complete;
        rest->complete_arg = sbuf->stream->send_complete_arg;
    }
    if (kind == ZSOCK_MEM_KWBUF) {
        kwbuf_add_refcnt(rest->data);
    }
    seg_list_append(&sbuf->backlog, rest);
    return -2;
}

int check_backlog_queue(zsock_snd_queue* sbuf, uint32_t seg_max) {
    zsock_snd_seg* entry = sbuf->backlog.head;
    if (entry == nullptr) {
        return 0;
    }
    // The entry must be off the list before queue_snd_buf runs: a non-empty backlog makes it
    // refuse, and it overwrites this same entry with any new remainder. That is also why the
    // fields are copied to locals.
    seg_list_unlink(&sbuf->backlog, entry);
    void* const addr = entry->data;
    const uint32_t len = entry->len;
    const uint8_t kind = entry->kind;
    if (kind == ZSOCK_MEM_KWBUF) {
        kwbuf_dec_refcnt(addr);
    }
    const uint32_t before = sbuf->sndq_len;
    const int result = queue_snd_buf(sbuf, addr, len, seg_max, kind);
    // A -2 without growth of sndq_len means no record was available and the whole entry is in the
    // backlog again. It counts as a refusal, but only -1 needs the entry put back here.
    if (result == -1 || (result == -2 && sbuf->sndq_len == before)) {
        if (result == -1) {  // nothing queued and nothing kept: the entry goes back as it was
            if (kind == ZSOCK_MEM_KWBUF) {
                kwbuf_add_refcnt(addr);
            }
            seg_list_append(&sbuf->backlog, entry);
        }
        ++sbuf->stats.backlog_refusals;
        return -1;
    }
    // Partial progress still reports -1; 0 means that the backlog is empty.
    return sbuf->backlog.head == nullptr ? 0 : -1;
}

int check_outstanding_iovs(zsock_snd_queue* sbuf, uint32_t seg_max) {
    if (sbuf->iov_next == sbuf->iov_cnt) {
        return 0;
    }
    if (sbuf->iov_next > sbuf->iov_cnt) {
        return -1;
    }
    while (sbuf->iov_next < sbuf->iov_cnt) {
        const iovec& entry = sbuf->iovs[sbuf->iov_next];
        if (entry.iov_base == nullptr || entry.iov_len == 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid iov, skipped\n");
            ++sbuf->iov_next;
            continue;
        }
        // Segment and backlog lengths are 32-bit.
        if (entry.iov_len > UINT32_MAX) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid iov, length error, skipped\n");
            ++sbuf->iov_next;
            continue;
        }
        // Decided per entry, so one vector may mix kwbuf and other memory.
        const uint8_t kind =
            is_kwbuf_mem(entry.iov_base, entry.iov_len) != 0 ? ZSOCK_MEM_KWBUF : ZSOCK_MEM_OTHER;
        const int result = queue_snd_buf(sbuf, entry.iov_base, entry.iov_len, seg_max, kind);
        // iov_next stays, so the next call tries the same entry again.
        if (result == -1) {
            ++sbuf->stats.iov_refusals;
            break;
        }
        ++sbuf->iov_next;  // queued, or the rest is in the backlog
        // The queue now owns the whole entry, hence the advance above, but a filled backlog would
        // refuse the next one.
        if (result == -2) {
            break;
        }
    }
    // Also returned when the loop has just used up the last entry; the next call then finds
    // iov_next equal to iov_cnt and returns 0.
    return -1;
}

// Merges the parts of one write into shared buffers by leaving the last segment pending between
// calls. With seg_max 1460 and enough buffer space, two parts of 1000 bytes become segments of
// 1460 and 540: the second part first adds 460 to the open segment. The result is below `len` when
// space or a pool runs out.
uint32_t queue_snd_buf_merge_copy(zsock_snd_queue* sbuf, const void* data, uint32_t len, int part,
                                  int parts, uint32_t seg_max) {
    if (len == 0) {
        ++sbuf->stats.zero_writes;
        // An empty last part must still close the segment that earlier parts left open.
        if (part + 1 >= parts) {
            FlushPending(sbuf);
        }
        return 0;
    }
    const uint32_t room = zsock_snd_free_space(sbuf);
    if (room == 0 || seg_max == 0) {
        ++sbuf->stats.full_writes;
        FlushPending(sbuf);  // the write stops here: what was filled goes out
        return 0;
    }
    const uint32_t total = std::min(room, len);
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t copied = 0;
    while (copied < total) {
        // The first byte of part 0 always opens a new segment, so separate writes do not share
        // one.
        const bool start = sbuf->pending_mbuf == nullptr || (part == 0 && copied == 0) ||
                           BufferFull(sbuf->pending_mbuf, seg_max);
        if (start) {
            FlushPending(sbuf);
            if (!StartCopySegment(sbuf)) {
                break;
            }
        }
        rte_mbuf* m = sbuf->pending_mbuf;
        // The inner min keeps the subtraction from wrapping if seg_max is now below what the
        // buffer holds. The tailroom bound keeps n within the 16 bits that the append takes.
        const uint32_t n =
            std::min({total - copied, seg_max - std::min<uint32_t>(seg_max, m->data_len),
                      static_cast<uint32_t>(rte_pktmbuf_tailroom(m))});
        char* to = rte_pktmbuf_append(m, static_cast<uint16_t>(n));
        memcpy(to, bytes + copied, n);
        sbuf->pending_seg->len += n;
        sbuf->sndq_len += n;
        copied += n;
        if (BufferFull(m, seg_max)) {
            FlushPending(sbuf);
        }
    }
    // The last part of the call, or a call cut short: what is filled goes out.
    if (part + 1 >= parts || copied < len) {
        FlushPending(sbuf);
    }
    UpdateWindow(sbuf);
    return copied;
}

// A first transmission ignores `seq`, takes the head of the send list and hands it to the caller,
// off every list. A retransmission returns a segment that stays on rtxq, and may be shorter than
// `len` since neighbours are not merged.
zsock_snd_seg* xmit_pkt(zsock_snd_queue* sbuf, uint32_t seq, uint32_t len, int retransmit,
                        uint32_t) {
    if (len == 0) {
        return nullptr;
    }
    if (retransmit == 0) {
        zsock_snd_seg* seg = sbuf->send_list.head;
        if (seg == nullptr) {
            return nullptr;
        }
        // With a head of 1460 bytes and len 1000, 1000 go out and 460 stay at the head. If the
        // split fails, the queue is as before.
        if (seg->len > len) {
            if (Split(sbuf, seg, len, &sbuf->send_list) == nullptr) {
                return nullptr;
            }
            ++sbuf->stats.xmit_splits;
        }
        seg_list_unlink(&sbuf->send_list, seg);
        // unsent_seq rises by what sndq_len loses, so their sum, the sequence of the next write,
        // stays the same. The bytes are in neither length until enqueue_to_retrans_queue or
        // push_seg_back counts them.
        sbuf->unsent_seq += seg->len;
        sbuf->sndq_len -= seg->len;
        return seg;
    }
    zsock_snd_seg* seg = SegmentHolding(&sbuf->rtxq, seq);
    if (seg == nullptr) {
        return nullptr;
    }
    if (seg->seq != seq) {  // from the middle: the part from `seq` on goes again
        // For seq 1500 in a segment at 1000 with 1460 bytes, the head keeps 500 and the returned
        // tail holds 960.
        seg = Split(sbuf, seg, seq - seg->seq, &sbuf->rtxq);
        if (seg == nullptr) {
            return nullptr;
        }
        ++sbuf->stats.rtx_splits;
    }
    if (seg->len > len) {
        if (Split(sbuf, seg, len, &sbuf->rtxq) == nullptr) {
            return nullptr;
        }
        ++sbuf->stats.rtx_splits;
    }
    return seg;
}

rte_mbuf* tcp_snd_seg_to_mbuf(zsock_snd_queue* sbuf, zsock_snd_seg* seg) {
    // The packet buffer's data_len has only 16 bits.
    if (seg->len > UINT16_MAX) {
        return nullptr;
    }
    rte_mbuf* m = rte_pktmbuf_alloc(sbuf->payload_pool);
    if (m == nullptr) {
        return nullptr;
    }
    const rte_iova_t iova =
        seg->kind == ZSOCK_MEM_KWBUF ? kwbuf_get_phy(seg->data) : zazur_vtophys(seg->data);
    // Attaching takes no reference itself, so the one that freeing `m` will drop is added first.
    rte_mbuf_ext_refcnt_update(&seg->shinfo, 1);
    rte_pktmbuf_attach_extbuf(m, seg->data, iova, static_cast<uint16_t>(seg->len), &seg->shinfo);
    // Attaching leaves the data length at 0, so both lengths are set afterwards.
    m->data_len = static_cast<uint16_t>(seg->len);
    m->pkt_len = seg->len;
    return m;
}

// Undoes the first-transmission path of xmit_pkt. unsent_seq is set back to this segment's
// sequence, so several segments must be returned newest first.
void push_seg_back(zsock_snd_queue* sbuf, zsock_snd_seg* seg) {
    seg_list_insert_before(&sbuf->send_list, sbuf->send_list.head, seg);
    sbuf->unsent_seq = seg->seq;
    sbuf->sndq_len += seg->len;
}

int split_snd_seg(zsock_snd_queue* sbuf, zsock_snd_seg* seg, zsock_snd_seg* tail, uint32_t offset,
                  zsock_snd_seg_list* list) {
    const uint32_t tail_len = seg->len - offset;
    tail->seq = seg->seq + offset;
    tail->len = tail_len;
    tail->kind = seg->kind;
    tail->wrap = seg->wrap;
    tail->complete = seg->complete;
    tail->complete_arg = seg->complete_arg;
    if (seg->wrap == 1 && seg->kind == ZSOCK_MEM_KWBUF) {
        // The same kwbuf block, one more reference for the tail.
        tail->data = seg->data + offset;
        tail->buf = tail->data;
        kwbuf_add_refcnt(tail->data);
        HoldMemory(tail, 1);
    } else if (seg->wrap == 1) {
        // The same other memory: the completion moves to the tail, which the head holds until
        // it is finished itself, so that it runs once, when every piece is done.
        tail->data = seg->data + offset;
        tail->buf = seg->buf;
        // The tail goes between the head and what the head already held. Splitting A into A and B,
        // then A into A and C, gives the chain A, C, B with the callback on B.
        tail->release_to = seg->release_to;
        seg->release_to = tail;
        seg->complete = nullptr;
        // One holder is the queue, the other the head. A payload buffer sent before the split may
        // still cover the tail's bytes but counts only on the head, so the tail must not finish
        // before it.
        HoldMemory(tail, 2);
    } else {
        // A copy of the tail: a data-pool buffer is never shared by two segments (the copy fits:
        // a copy segment never outgrows its buffer).
        rte_mbuf* m = TakeDataBuffer(sbuf);
        if (m == nullptr || rte_pktmbuf_tailroom(m) < tail_len) {
            // Freeing a null buffer does nothing, so both failures share this path. The head has
            // not been changed yet.
            rte_pktmbuf_free(m);
            rte_mempool_put(tail->pool, tail);
            return -1;
        }
        memcpy(rte_pktmbuf_append(m, static_cast<uint16_t>(tail_len)), seg->data + offset,
               tail_len);
        tail->buf = m;
        tail->data = rte_pktmbuf_mtod(m, uint8_t*);
        // Trimmed only after the copy, so that the head's buffer ends where its shortened segment
        // ends.
        rte_pktmbuf_trim(static_cast<rte_mbuf*>(seg->buf), static_cast<uint16_t>(tail_len));
    }
    seg->len = offset;
    // Directly behind `seg`, which keeps the list in sequence order. The queue's byte counts stay
    // as they are, since the two lengths add up to the old one.
    seg_list_insert_before(list, seg->next, tail);
    return 0;
}

void enqueue_to_retrans_queue(zsock_snd_queue* sbuf, zsock_snd_seg* seg) {
    zsock_snd_seg_list* list = &sbuf->rtxq;
    // The usual case: a segment that continues the last one, or an empty queue, needs no search.
    if (list->tail == nullptr || seg->seq == list->tail->seq + list->tail->len) {
        seg_list_append(list, seg);
    } else {
        zsock_snd_seg* at = list->head;
        // Stops at the first segment with a higher sequence, so the list stays sorted and an equal
        // one stays in front.
        while (at != nullptr && !TCP_SEQ_GT(at->seq, seg->seq)) {
            at = at->next;
        }
        seg_list_insert_before(list, at, seg);
        sbuf->head_seq = list->head->seq;
    }
    sbuf->rtxq_len += seg->len;
}

uint32_t dequeue_retrans_queue(zsock_snd_queue* sbuf, uint32_t bytes) {
    // Bytes beyond what is queued are ignored, so the result can be less than asked. For segments
    // at 1000 and 2460 of 1460 bytes each, 2000 bytes release the first and leave the second at
    // 3000 with 920.
    uint32_t rest = std::min(bytes, sbuf->rtxq_len);
    uint32_t released = 0;
    while (rest > 0 && sbuf->rtxq.head != nullptr) {
        zsock_snd_seg* seg = sbuf->rtxq.head;
        const uint32_t n = std::min(rest, seg->len);
        // Data and sequence advance together, so a retransmission starts at the first
        // unacknowledged byte. `buf` is left alone because the release needs it.
        seg->data += n;
        seg->seq += n;
        seg->len -= n;
        sbuf->rtxq_len -= n;
        sbuf->head_seq += n;
        released += n;
        rest -= n;
        if (seg->len == 0) {
            seg_list_unlink(&sbuf->rtxq, seg);
            ReleaseSegment(seg);
        } else if (seg->wrap == 0) {
            // The segment's own buffer must drop the same bytes from its front to keep matching
            // `data` and `len`.
            rte_pktmbuf_adj(static_cast<rte_mbuf*>(seg->buf), static_cast<uint16_t>(n));
        }
    }
    UpdateWindow(sbuf);
    return released;
}

}  // namespace zumet::vorn::tcpstack
