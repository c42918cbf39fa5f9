// The stream queues: first-in first-out queues of stream pointers through which the socket calls
// hand streams to the core's pass (connect, send, ACK, close, reset and destroy queues of
// zare_manager.h), and through which the pass defers streams to a later step of itself.
//
//   "sq"      StreamEnqueue / StreamDequeue: a ring of capacity + 1 slots with a read and a write
//             index, full when advancing the write index would meet the read index. One producer
//             and one consumer, no lock: the slot is written before the write index is published
//             (release), and read after the write index is seen (acquire).
//   "sq_int"  StreamInternalEnqueue / StreamInternalDequeue: an array of capacity slots with head,
//             tail and count, used only inside the core's pass.
//
// Both live in DPDK memory on the calling thread's NUMA socket. A full queue refuses with -1 and
// an error line and is left unchanged. Records are not zeroed per operation; nothing allocates
// after creation.
#pragma once

#include <atomic>
#include <cstdint>

namespace zumet::vorn::tcpstack {

struct tcp_stream;

struct stream_queue {
    uint32_t capacity;
    std::atomic<uint32_t> read_index;   // consumer
    std::atomic<uint32_t> write_index;  // producer
    tcp_stream** slots;                 // capacity + 1, after this record
};

struct stream_queue_int {
    int capacity;
    int head;
    int tail;
    int count;
    tcp_stream** slots;  // capacity, after this record
};

// Null when the capacity is 0 or DPDK has no memory.
stream_queue* CreateStreamQueue(uint32_t capacity);
void DestroyStreamQueue(stream_queue* queue);
// 0, or -1 ("Exceed capacity of stream queue!") when full. The producer's side.
int StreamEnqueue(stream_queue* queue, tcp_stream* stream);
// The oldest stream, or null when empty. The consumer's side.
tcp_stream* StreamDequeue(stream_queue* queue);
bool StreamQueueIsEmpty(const stream_queue* queue);

stream_queue_int* CreateInternalStreamQueue(int capacity);
void DestroyInternalStreamQueue(stream_queue_int* queue);
// 0, or -1 ("[WARNING] Queue overflow...") when count has reached the capacity.
int StreamInternalEnqueue(stream_queue_int* queue, tcp_stream* stream);
tcp_stream* StreamInternalDequeue(stream_queue_int* queue);

}  // namespace zumet::vorn::tcpstack
