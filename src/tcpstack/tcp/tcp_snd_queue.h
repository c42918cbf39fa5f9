// The zero-copy send queue of a stream: outgoing data as send segments that point into memory
// that already exists, never copied on the zero-copy path.
//
//   zero-copy write   queue_snd_buf: the application's memory itself, cut into segments of at
//                     most the segment maximum; kwbuf memory (kind 1) holds one kwbuf reference
//                     per segment, other memory (kind 2) is the application's until the
//                     completion callback gives it back. What does not fit waits in the single
//                     backlog entry (check_backlog_queue retries it).
//   copying write     queue_snd_buf_merge_copy: copied into packet buffers of the core's data
//                     pool, one segment per buffer, filled up to one segment; the parts of one
//                     vector write continue the same buffer, separate calls never merge.
//   transmit          xmit_pkt takes the first unsent segment (or, for a retransmission, the one
//                     holding a sequence), split to the asked length; tcp_snd_seg_to_mbuf wraps
//                     application memory in a payload-pool buffer attached as an external
//                     buffer; a sent segment moves to the retransmission queue.
//   acknowledgement   dequeue_retrans_queue releases acknowledged bytes from the head.
//
// Release of a segment. A segment in a data-pool buffer drops the queue's buffer reference; the
// card holds its own for as long as it transmits. A segment over application memory counts the
// payload buffers still attached to it (the external buffer's reference count, one held by the
// queue): when the queue lets go and none is in flight any more it is finished at once, otherwise
// by the last payload buffer's free callback. Finishing drops the kwbuf reference (kind 1; the
// stream's completion callback gets the block's start and flag 0 when it was the last) or hands
// the memory back (kind 2: the callback with the address written and flag 1), then returns the
// record. Other memory cut for transmission stays one segment for its completion: its pieces
// hold one another and the callback runs once, when the last piece is finished. So a destroyed
// stream's queue is released at its next deferred release, whatever else the core's pools hold,
// and every completion runs exactly once, after the acknowledgement or the stream's end.
//
// Free space = size - sndq_len - rtxq_len; the stream's snd_wnd follows it.
//
// Threads: the stream's core, inside its pass or its socket calls (payload buffers are freed by
// that core's transmit path too). kwbuf reference counts are the only state shared with other
// threads.
#pragma once

#include <rte_mbuf_core.h>
#include <sys/uio.h>

#include <cstdint>

#include "tcpstack/tcp/seg_list.h"
#include "tcpstack/tcp/tcp_stream.h"

struct rte_mbuf;
struct rte_mempool;

namespace zumet::vorn::tcpstack {

struct zare_manager;

// Memory kinds of a send segment.
inline constexpr uint8_t ZSOCK_MEM_KWBUF = 1;
inline constexpr uint8_t ZSOCK_MEM_OTHER = 2;
inline constexpr int ZSOCK_SND_MAX_IOV = 64;

struct zsock_snd_seg {
    zsock_snd_seg* next;
    zsock_snd_seg* prev;
    uint32_t seq;
    uint32_t len;
    uint8_t* data;  // first unacknowledged byte
    void* buf;      // the data-pool buffer (wrap 0), else the application's address
    uint8_t kind;
    uint8_t wrap;       // 1: application memory, wrapped into a payload buffer at transmit
    rte_mempool* pool;  // where the record goes back
    // For wrap 1: the payload buffers in flight plus the queue's own hold (and, for a piece of
    // other memory split off an earlier piece, that piece's hold), and the completion to run when
    // the memory is released.
    rte_mbuf_ext_shared_info shinfo;
    tcp_send_complete_fn complete;
    void* complete_arg;
    // Other memory cut into pieces completes once, with its last piece: each earlier piece holds
    // the next and lets go of it when it is finished itself.
    zsock_snd_seg* release_to;
};

using zsock_snd_seg_list = seg_list<zsock_snd_seg>;

struct zsock_snd_stats {
    uint64_t zero_writes;
    uint64_t full_writes;
    uint64_t data_pool_failures;
    uint64_t seg_pool_failures;
    uint64_t xmit_splits;
    uint64_t rtx_splits;
    uint64_t backlog_refusals;
    uint64_t iov_refusals;
};

struct zsock_snd_queue {
    uint32_t unsent_seq;  // first byte not yet taken for transmission
    uint32_t sndq_len;    // unsent bytes
    uint32_t size;
    uint32_t init_seq;
    rte_mempool* payload_pool;
    rte_mempool* seg_pool;
    rte_mempool* data_pool;

    // The write vector still to queue (check_outstanding_iovs).
    iovec iovs[ZSOCK_SND_MAX_IOV];
    int iov_cnt;
    int iov_next;

    // The buffer and segment a copying write is filling.
    rte_mbuf* pending_mbuf;
    zsock_snd_seg* pending_seg;

    zsock_snd_seg backlog_entry;
    zsock_snd_seg_list backlog;
    zsock_snd_seg_list send_list;
    tcp_stream* stream;
    uint32_t head_seq;  // first unacknowledged byte
    uint32_t rtxq_len;  // unacknowledged bytes
    zsock_snd_seg_list rtxq;
    zsock_snd_stats stats;

    zsock_snd_queue* release_next;  // the core's list of queues awaiting release
};

// A queue for `stream` starting at `first_seq` (iss + 1) that holds `size` bytes, or null ("Faild
// to allocate tcp send sock" without memory; also when a send pool of the core is missing).
zsock_snd_queue* zsock_snd_queue_init(zare_manager* mgr, uint32_t first_seq, uint32_t size,
                                      tcp_stream* stream);
// Hands the queue to the deferred release (the stream is going: its completion callback is kept).
void zsock_snd_queue_fini(zare_manager* mgr, zsock_snd_queue* sbuf);
// The deferred release, once per pass: releases every queue handed over.
void tcp_free_session_resource(zare_manager* mgr);

uint32_t zsock_snd_free_space(const zsock_snd_queue* sbuf);

// Zero-copy write of [addr, addr + len) of memory `kind`. 0 all queued, -2 partly queued (the rest
// in the backlog), -1 nothing queued (zero length, no room, no record).
int queue_snd_buf(zsock_snd_queue* sbuf, void* addr, uint64_t len, uint32_t seg_max, uint8_t kind);
// Copying write of part `part` of `parts`; bytes copied.
uint32_t queue_snd_buf_merge_copy(zsock_snd_queue* sbuf, const void* data, uint32_t len, int part,
                                  int parts, uint32_t seg_max);
// Retries the backlog entry: 0 when the backlog is empty now, -1 while it still waits.
int check_backlog_queue(zsock_snd_queue* sbuf, uint32_t seg_max);
// Queues what is left of the write vector: 0 when nothing was left, else -1.
int check_outstanding_iovs(zsock_snd_queue* sbuf, uint32_t seg_max);

// The segment to send at `seq`, at most `len` bytes: new data (`retransmit` 0: the first unsent
// segment, taken off the send list) or a retransmission (the segment of the retransmission queue
// holding `seq`, left there). Null when there is none or a split failed.
zsock_snd_seg* xmit_pkt(zsock_snd_queue* sbuf, uint32_t seq, uint32_t len, int retransmit,
                        uint32_t mss);
// A payload buffer over the segment's application memory, or null when the payload pool is
// empty. The buffer's release is counted on the segment.
rte_mbuf* tcp_snd_seg_to_mbuf(zsock_snd_queue* sbuf, zsock_snd_seg* seg);
// A new segment taken by xmit_pkt goes back to the head of the send list.
void push_seg_back(zsock_snd_queue* sbuf, zsock_snd_seg* seg);
// Cuts `seg` after `offset` bytes; `tail` (a free record) takes the rest and follows it in
// `list`. 0, or -1 when the tail's copy found no data-pool buffer.
int split_snd_seg(zsock_snd_queue* sbuf, zsock_snd_seg* seg, zsock_snd_seg* tail, uint32_t offset,
                  zsock_snd_seg_list* list);

// A sent segment joins the retransmission queue in sequence order.
void enqueue_to_retrans_queue(zsock_snd_queue* sbuf, zsock_snd_seg* seg);
// Releases up to `bytes` acknowledged bytes from the head; bytes released.
uint32_t dequeue_retrans_queue(zsock_snd_queue* sbuf, uint32_t bytes);

}  // namespace zumet::vorn::tcpstack
