// Receiving: a segment is first placed against the in-order end (duplicate, overlapping head,
// in order, or beyond a gap), then checked for room and a record, then linked.
#include "tcpstack/tcp/tcp_rcv_queue.h"

#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/io/dpdk_ports.h"
#include "tcpstack/log/log.h"
#include "tcpstack/mem/kwbuf_mempool.h"
#include "tcpstack/tcp/tcp_stream.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "zcbuf";

static_assert(sizeof(zsock_rcv_seg) <= ZARE_SEG_RECORD_BYTES);

void ReleaseRecord(zsock_rcv_queue* rbuf, zsock_rcv_seg* seg) {
    rte_mempool_put(rbuf->seg_pool, seg);
}

// The buffer reference and the record.
void Release(zsock_rcv_queue* rbuf, zsock_rcv_seg* seg) {
    rte_pktmbuf_free_seg(seg->mbuf);
    ReleaseRecord(rbuf, seg);
}

// The end stays put, so seq + len == end still holds. `bytes` must not exceed len, and the queue's
// totals are left to the caller.
void CutFront(zsock_rcv_seg* seg, uint32_t bytes) {
    seg->data += bytes;
    seg->seq += bytes;
    seg->len -= bytes;
}

void CutBack(zsock_rcv_seg* seg, uint32_t new_end) {
    seg->len = new_end - seg->seq;
    seg->end = new_end;
}

// The sum wraps as sequence numbers do: head_seq 4294967000 with 500 merged bytes gives 204.
uint32_t InorderEnd(const zsock_rcv_queue* rbuf) {
    return rbuf->head_seq + static_cast<uint32_t>(rbuf->merged_len);
}

// Drops out-of-order segments from the highest sequence down until `bytes` are freed or none is
// left.
void Prune(zsock_rcv_queue* rbuf, uint64_t bytes) {
    if (rbuf->ooo.tail == nullptr) {
        return;
    }
    ++rbuf->stats.prunes;
    uint64_t freed = 0;
    // The highest segments go first because they lie furthest behind the gap. Whole segments are
    // dropped, so a request for 1000 bytes may free 1448. In-order data is not touched.
    while (freed < bytes && rbuf->ooo.tail != nullptr) {
        zsock_rcv_seg* seg = rbuf->ooo.tail;
        seg_list_unlink(&rbuf->ooo, seg);
        freed += seg->len;
        rbuf->total_len -= seg->len;
        Release(rbuf, seg);
    }
}

zsock_rcv_seg* TakeRecord(zsock_rcv_queue* rbuf) {
    void* record = nullptr;
    // A record comes back with whatever its last use left in it, so the caller has to set every
    // field.
    return rte_mempool_get(rbuf->seg_pool, &record) == 0 ? static_cast<zsock_rcv_seg*>(record)
                                                         : nullptr;
}

// Places an out-of-order segment: trims it against the segments it overlaps, removes those it
// covers, links it in sequence order. False when it lay wholly inside one (and was released).
bool InsertOutOfOrder(zsock_rcv_queue* rbuf, zsock_rcv_seg* seg) {
    zsock_rcv_seg_list* list = &rbuf->ooo;
    // The common cases skip the search: the list is empty, or the segment continues exactly where
    // the last one ends.
    if (list->tail == nullptr || seg->seq == list->tail->end) {
        seg_list_insert_before(list, nullptr, seg);
        rbuf->total_len += seg->len;
        return true;
    }
    zsock_rcv_seg* next = nullptr;
    // The list is sorted and free of overlaps, and the loop keeps it so. With [100,200) and
    // [300,400) held, a segment [150,350) is first cut to [200,350) and then to [200,300), and is
    // linked between them. `next` is read early because `held` may be released.
    for (zsock_rcv_seg* held = list->head; held != nullptr; held = next) {
        next = held->next;
        if (TCP_SEQ_GEQ(held->seq, seg->end)) {
            seg_list_insert_before(list, held, seg);
            rbuf->total_len += seg->len;
            return true;
        }
        if (TCP_SEQ_GEQ(seg->seq, held->end)) {
            continue;  // wholly after this one
        }
        if (TCP_SEQ_GEQ(seg->seq, held->seq) && TCP_SEQ_LEQ(seg->end, held->end)) {
            Release(rbuf, seg);
            return false;
        }
        if (TCP_SEQ_LT(seg->seq, held->seq) && TCP_SEQ_LEQ(seg->end, held->end)) {
            CutBack(seg, held->seq);  // overlaps the start of `held`
            seg_list_insert_before(list, held, seg);
            rbuf->total_len += seg->len;
            return true;
        }
        // The earlier tests leave only the case where the segment also ends after `held`:
        // [300,500) replaces [300,400). The loop continues, as it may cover more.
        if (TCP_SEQ_LEQ(seg->seq, held->seq)) {
            seg_list_unlink(list, held);  // covers `held` wholly
            rbuf->total_len -= held->len;
            Release(rbuf, held);
            continue;
        }
        CutFront(seg, held->end - seg->seq);  // overlaps the end of `held`
    }
    seg_list_insert_before(list, nullptr, seg);
    rbuf->total_len += seg->len;
    return true;
}

// Appends an in-order segment and pulls in the out-of-order segments it reaches.
void AppendInOrder(zsock_rcv_queue* rbuf, zsock_rcv_seg* seg) {
    seg_list_insert_before(&rbuf->inorder, nullptr, seg);
    rbuf->merged_len += seg->len;
    rbuf->total_len += seg->len;
    while (rbuf->ooo.head != nullptr && TCP_SEQ_LEQ(rbuf->ooo.head->seq, InorderEnd(rbuf))) {
        zsock_rcv_seg* next = rbuf->ooo.head;
        seg_list_unlink(&rbuf->ooo, next);
        const uint32_t end = InorderEnd(rbuf);
        // Bytes of an out-of-order segment are already in total_len, so only the overlap is
        // subtracted. With the in-order end at 1500, a segment [1400,2000) loses 100 bytes and
        // adds 500 to merged_len.
        if (TCP_SEQ_GT(next->end, end)) {
            const uint32_t cut = end - next->seq;
            CutFront(next, cut);
            rbuf->total_len -= cut;
            seg_list_insert_before(&rbuf->inorder, nullptr, next);
            rbuf->merged_len += next->len;
        } else {
            rbuf->total_len -= next->len;
            Release(rbuf, next);
        }
    }
}

}  // namespace

zsock_rcv_queue* zsock_rcv_queue_init(zare_manager* mgr, uint32_t first_seq, uint64_t size) {
    const int cpu = mgr->ctx->cpu;
    rte_mempool* pool = cpu >= 0 && cpu < ZARE_MAX_CPUS ? pktmbuf_rx_rcv_seg_pool[cpu] : nullptr;
    if (pool == nullptr) {
        return nullptr;
    }
    void* memory = rte_zmalloc("zsock_rcv_queue", sizeof(zsock_rcv_queue), RTE_CACHE_LINE_SIZE);
    if (memory == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to allocate tcp rcv sock\n");
        return nullptr;
    }
    auto* rbuf = new (memory) zsock_rcv_queue{};
    rbuf->size = size;
    rbuf->init_seq = first_seq;
    rbuf->head_seq = first_seq;
    rbuf->seg_pool = pool;
    return rbuf;
}

void zsock_rcv_queue_fini(zsock_rcv_queue* rbuf) {
    for (zsock_rcv_seg_list* list : {&rbuf->inorder, &rbuf->ooo}) {
        while (list->head != nullptr) {
            zsock_rcv_seg* seg = list->head;
            seg_list_unlink(list, seg);
            Release(rbuf, seg);
        }
    }
    rbuf->merged_len = 0;
    rbuf->total_len = 0;
    // Cleared last, since each Release above returns a record to this pool.
    rbuf->seg_pool = nullptr;
}

void zsock_rcv_queue_free(zsock_rcv_queue* rbuf) {
    if (rbuf != nullptr) {
        zsock_rcv_queue_fini(rbuf);
        rte_free(rbuf);
    }
}

int queue_tcp_seg(zsock_rcv_queue* rbuf, uint8_t* payload, uint32_t len, uint32_t seq,
                  const tcp_stream* stream) {
    if (TCP_SEQ_LT(seq, rbuf->head_seq)) {
        ++rbuf->stats.before_head;
        return ZSOCK_RCV_BEFORE_HEAD;
    }
    // Where the segment lies against the in-order end: bytes already held are cut off first, so
    // that a duplicate never needs room or a record.
    const uint32_t inorder_end = InorderEnd(rbuf);
    uint32_t skip = 0;
    if (TCP_SEQ_LT(seq, inorder_end)) {
        if (TCP_SEQ_LEQ(seq + len, inorder_end)) {
            ++rbuf->stats.duplicates;
            return static_cast<int>(len);
        }
        // With an in-order end of 1500, a segment of 300 bytes at 1400 gets skip 100 and bytes 200
        // and counts as in order. One at 1600 keeps skip 0 and lies beyond a gap.
        skip = inorder_end - seq;
    }
    const uint32_t bytes = len - skip;
    const bool in_order = seq + skip == inorder_end;
    if (rbuf->size < rbuf->total_len + bytes) {
        // A segment beyond a gap may not push out others. One in order may, because it lets the
        // reader advance; the room is tested again, as the pruned segments may not have sufficed.
        if (!in_order) {
            ++rbuf->stats.no_room;
            return ZSOCK_RCV_NO_ROOM_OOO;
        }
        Prune(rbuf, bytes);
        if (rbuf->size < rbuf->total_len + bytes) {
            ++rbuf->stats.no_room;
            return ZSOCK_RCV_NO_ROOM;
        }
    }
    zsock_rcv_seg* seg = TakeRecord(rbuf);
    // Pruning also returns records to the pool, so a second attempt can succeed where the first
    // failed.
    if (seg == nullptr && in_order) {
        Prune(rbuf, bytes);
        seg = TakeRecord(rbuf);
    }
    if (seg == nullptr) {
        ++rbuf->stats.no_record;
        return ZSOCK_RCV_NO_RECORD;
    }
    rte_mbuf* owner = kwbuf_get_mbuf(payload);
    if (owner == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "stream: %u:%u: payload %p lies in no packet buffer, not queued\n",
                 StreamCore(stream), StreamSeq(stream), static_cast<void*>(payload));
        ReleaseRecord(rbuf, seg);
        ++rbuf->stats.no_record;
        return ZSOCK_RCV_NO_RECORD;
    }
    // The queue holds its own reference, so the data outlives the caller's. Release drops it, or
    // dequeue_tcp_seg_iov hands it to the reader.
    rte_mbuf_refcnt_update(owner, 1);
    *seg = zsock_rcv_seg{nullptr, nullptr, seq + skip, seq + len, owner, payload + skip, bytes};
    if (in_order) {
        AppendInOrder(rbuf, seg);
    } else {
        ++rbuf->stats.out_of_order;
        InsertOutOfOrder(rbuf, seg);
    }
    // The full length is reported even if part of the segment, or all of it, was already held.
    return static_cast<int>(len);
}

int dequeue_tcp_seg_iov(zsock_rcv_queue* rbuf, iovec* iov, int max_entries) {
    if (rbuf->inorder.head == nullptr) {
        return -1;
    }
    int filled = 0;
    while (filled < max_entries && rbuf->inorder.head != nullptr) {
        zsock_rcv_seg* seg = rbuf->inorder.head;
        seg_list_unlink(&rbuf->inorder, seg);
        iov[filled++] = {seg->data, seg->len};
        // head_seq rises by what merged_len loses, so the in-order end does not move when the
        // reader takes data.
        rbuf->head_seq += seg->len;
        rbuf->merged_len -= seg->len;
        rbuf->total_len -= seg->len;
        ReleaseRecord(rbuf, seg);  // the buffer reference is the reader's now
    }
    return filled;
}

int dequeue_tcp_seg_copy(zsock_rcv_queue* rbuf, uint8_t* buf, uint32_t len) {
    // Capped at INT_MAX because the count is returned as an int. Zero covers both an empty queue
    // and a `len` of 0.
    const uint64_t want = std::min<uint64_t>({rbuf->merged_len, len, INT_MAX});
    if (want == 0) {
        return -2;
    }
    const auto total = static_cast<uint32_t>(want);
    uint32_t copied = 0;
    // `total` is at most merged_len, the sum of the in-order segments, so the head cannot be null
    // here.
    while (copied < total) {
        zsock_rcv_seg* seg = rbuf->inorder.head;
        const uint32_t n = std::min(seg->len, total - copied);
        memcpy(buf + copied, seg->data, n);
        copied += n;
        // With two segments of 1000 bytes and a `len` of 1500, the first is released and the
        // second keeps its last 500 bytes for the next read.
        if (n == seg->len) {
            seg_list_unlink(&rbuf->inorder, seg);
            Release(rbuf, seg);
        } else {
            CutFront(seg, n);
        }
    }
    rbuf->head_seq += copied;
    rbuf->total_len -= copied;
    rbuf->merged_len -= copied;
    return static_cast<int>(copied);
}

}  // namespace zumet::vorn::tcpstack
