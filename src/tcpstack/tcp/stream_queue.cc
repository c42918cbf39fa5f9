/*
 * Implements two ring queues of stream pointers, each a record followed directly by its slot array
 * in a single DPDK block, so one free releases both. The first keeps its state in two atomic
 * indices, each stored by one side alone, which lets a producer and a consumer on different
 * threads work without a lock. The second keeps a plain count beside head and tail and has to stay
 * on one thread. The streams are not owned: destroying a queue just drops the pointers it still
 * holds.
 */
#include "tcpstack/tcp/stream_queue.h"

#include <rte_lcore.h>
#include <rte_malloc.h>

#include <new>

#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "stream_queue";

void* QueueMemory(const char* name, size_t bytes) {
    return rte_zmalloc_socket(name, bytes, RTE_CACHE_LINE_SIZE, static_cast<int>(rte_socket_id()));
}

uint32_t NextSlot(const stream_queue* queue, uint32_t index) {
    // The indices run from 0 to capacity inclusive: with capacity 3 they go 0, 1, 2, 3 and back to
    // 0.
    return index == queue->capacity ? 0 : index + 1;
}

}  // namespace

stream_queue* CreateStreamQueue(uint32_t capacity) {
    // The upper bound also keeps capacity + 1, computed in 32 bits below, from wrapping to 0.
    if (capacity == 0 || capacity >= UINT32_MAX / sizeof(tcp_stream*)) {
        return nullptr;
    }
    void* memory = QueueMemory("sq", sizeof(stream_queue) + (capacity + 1) * sizeof(tcp_stream*));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* queue = new (memory) stream_queue{capacity, {0}, {0}, nullptr};
    queue->slots = reinterpret_cast<tcp_stream**>(queue + 1);
    return queue;
}

void DestroyStreamQueue(stream_queue* queue) {
    if (queue != nullptr) {
        queue->~stream_queue();
        rte_free(queue);
    }
}

int StreamEnqueue(stream_queue* queue, tcp_stream* stream) {
    const uint32_t write = queue->write_index.load(std::memory_order_relaxed);
    const uint32_t next = NextSlot(queue, write);
    // One slot stays empty, so equal indices can only mean an empty queue. With capacity 3, write
    // 3 and read 0, next is 0 and the queue is full with three streams.
    if (next == queue->read_index.load(std::memory_order_acquire)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Exceed capacity of stream queue!\n");
        return -1;
    }
    queue->slots[write] = stream;
    queue->write_index.store(next, std::memory_order_release);
    return 0;
}

tcp_stream* StreamDequeue(stream_queue* queue) {
    const uint32_t read = queue->read_index.load(std::memory_order_relaxed);
    if (read == queue->write_index.load(std::memory_order_acquire)) {
        return nullptr;
    }
    tcp_stream* stream = queue->slots[read];
    // Published after the slot has been read; the producer's acquire load pairs with it, so the
    // slot is not overwritten too early.
    queue->read_index.store(NextSlot(queue, read), std::memory_order_release);
    return stream;
}

bool StreamQueueIsEmpty(const stream_queue* queue) {
    return queue->read_index.load(std::memory_order_acquire) ==
           queue->write_index.load(std::memory_order_acquire);
}

stream_queue_int* CreateInternalStreamQueue(int capacity) {
    if (capacity <= 0) {
        return nullptr;
    }
    void* memory = QueueMemory(
        "sq_int", sizeof(stream_queue_int) + static_cast<size_t>(capacity) * sizeof(tcp_stream*));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* queue = new (memory) stream_queue_int{capacity, 0, 0, 0, nullptr};
    queue->slots = reinterpret_cast<tcp_stream**>(queue + 1);
    return queue;
}

void DestroyInternalStreamQueue(stream_queue_int* queue) {
    rte_free(queue);
}

int StreamInternalEnqueue(stream_queue_int* queue, tcp_stream* stream) {
    // The count tells full from empty, since head equals tail in both cases.
    if (queue->count >= queue->capacity) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "[WARNING] Queue overflow. Set larger queue size! count: %d, size: %d\n",
                 queue->count, queue->capacity);
        return -1;
    }
    queue->slots[queue->tail] = stream;
    queue->tail = queue->tail + 1 == queue->capacity ? 0 : queue->tail + 1;
    ++queue->count;
    return 0;
}

tcp_stream* StreamInternalDequeue(stream_queue_int* queue) {
    if (queue->count <= 0) {
        return nullptr;
    }
    tcp_stream* stream = queue->slots[queue->head];
    queue->head = queue->head + 1 == queue->capacity ? 0 : queue->head + 1;
    --queue->count;
    return stream;
}

}  // namespace zumet::vorn::tcpstack
