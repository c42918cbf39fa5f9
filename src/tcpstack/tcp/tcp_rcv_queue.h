// The zero-copy receive queue of a stream: received payload is never copied into it. A receive
// segment points into the received packet buffer and holds one reference on it until the data is
// read; a vector read hands that reference to the reader, a copying read drops it.
//
// The queue keeps the in-order data not yet read (from `head_seq`, `merged_len` bytes) and, past
// a gap, an out-of-order list sorted by sequence whose segments never overlap; overlaps are
// trimmed on arrival, a segment that fills the gap pulls the following out-of-order segments in,
// and when the queue is full in-order data makes room by pruning out-of-order data from the
// highest sequence down. `total_len` counts the bytes of both lists and never exceeds `size`.
//
// Ownership. Segment records come from the core's pool pktmbuf_rx_rcv_seg_pool[cpu]; the queue
// memory is a 64-byte aligned DPDK allocation freed by zsock_rcv_queue_free. A segment that cannot
// be held is not queued (and so not acknowledged): the peer sends it again.
//
// Threads: the stream's core, inside its pass or its socket calls; packet-buffer reference counts
// are the only state shared with the I/O module's receive path.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "tcpstack/tcp/seg_list.h"

struct rte_mbuf;
struct rte_mempool;

namespace zumet::vorn::tcpstack {

struct zare_manager;
struct tcp_stream;

struct zsock_rcv_seg {
    zsock_rcv_seg* next;
    zsock_rcv_seg* prev;
    uint32_t seq;
    uint32_t end;    // seq + len
    rte_mbuf* mbuf;  // owns the data; one reference held
    uint8_t* data;
    uint32_t len;
};

using zsock_rcv_seg_list = seg_list<zsock_rcv_seg>;

struct zsock_rcv_stats {
    uint64_t before_head;  // segments starting before head_seq
    uint64_t out_of_order;
    uint64_t no_room;
    uint64_t no_record;
    uint64_t prunes;
    uint64_t duplicates;  // segments wholly received already
};

struct zsock_rcv_queue {
    uint64_t merged_len;  // in-order bytes not yet read
    uint64_t size;        // bytes the queue may hold
    uint64_t total_len;   // bytes held in both lists
    uint32_t init_seq;
    uint32_t head_seq;  // the first unread byte
    rte_mempool* seg_pool;
    zsock_rcv_seg_list inorder;
    zsock_rcv_seg_list ooo;
    zsock_rcv_stats stats;
};

// Results of queue_tcp_seg.
enum : int {
    ZSOCK_RCV_BEFORE_HEAD = -1,
    ZSOCK_RCV_NO_ROOM = -2,
    ZSOCK_RCV_NO_ROOM_OOO = -3,
    ZSOCK_RCV_NO_RECORD = -4,
};

// A queue starting at `first_seq` (irs + 1) that holds `size` bytes, or null ("failed to allocate
// tcp rcv sock" without memory; also when the core has no segment pool).
zsock_rcv_queue* zsock_rcv_queue_init(zare_manager* mgr, uint32_t first_seq, uint64_t size);
// Releases every segment (buffer reference and record); the memory stays.
void zsock_rcv_queue_fini(zsock_rcv_queue* rbuf);
// fini, then the memory; null does nothing.
void zsock_rcv_queue_free(zsock_rcv_queue* rbuf);

// Queues `len` bytes at `payload` (inside a packet buffer of a kwbuf pool) with sequence `seq`.
// `len` when queued or already held (a duplicate), else ZSOCK_RCV_* (nothing held).
int queue_tcp_seg(zsock_rcv_queue* rbuf, uint8_t* payload, uint32_t len, uint32_t seq,
                  const tcp_stream* stream);

// One entry per in-order segment, at most `max_entries`: the caller takes over each segment's
// buffer reference and gives it back with zazur_kwbuf_free(iov_base). Entries filled, or -1 when
// nothing is in order.
int dequeue_tcp_seg_iov(zsock_rcv_queue* rbuf, iovec* iov, int max_entries);
// Copies up to `len` in-order bytes to `buf`. Bytes copied, or -2 when nothing is in order.
int dequeue_tcp_seg_copy(zsock_rcv_queue* rbuf, uint8_t* buf, uint32_t len);

}  // namespace zumet::vorn::tcpstack
