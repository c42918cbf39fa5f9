// Creation of qx_ring; the operations are inline in ring.h.
#include "network/transport/ring.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zumet::vorn::network {

namespace {

constexpr unsigned kMaxCount = (1u << 31) - 1;  // above this, 2^32 slots would be needed

}  // namespace

// `count` must stay below 2^31: at 2^31 the shift would carry `size` past 32 bits to 0, and the
// loop would never end. qx_ring_create checks this before calling.
uint32_t qx_ring_slots_for(unsigned count) {
    uint32_t size = 1;
    while (size <= count) {
        size <<= 1;
    }
    return size;
}

void* qx_alloc_ring_aligned(size_t bytes, unsigned alignment) {
    if (alignment != 0 && (alignment & (alignment - 1)) != 0) {
        std::printf("%s(): Invalid alignment: %u\n", "qx_alloc_ring_aligned", alignment);
        return nullptr;
    }
    if (bytes > std::numeric_limits<size_t>::max() - QX_CACHE_LINE) {
        return nullptr;
    }
    // Adding 63 and clearing the low six bits rounds up: 100 becomes 163, then 128, while 128
    // stays 128. The check above keeps the sum from wrapping.
    const size_t rounded = (bytes + QX_CACHE_LINE - 1) & ~(QX_CACHE_LINE - 1);
    // posix_memalign rejects alignments smaller than a pointer, so 0, 1, 2 and 4 are raised to 8
    // on a 64-bit build.
    const size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    void* memory = nullptr;
    return posix_memalign(&memory, align, rounded) == 0 ? memory : nullptr;
}

void qx_ring_init(qx_ring_t* ring, unsigned count) {
    std::memset(static_cast<void*>(ring), 0, sizeof(qx_ring_t));
    ring->size = qx_ring_slots_for(count);
    ring->mask = ring->size - 1;
    ring->capacity = count;
}

qx_ring_t* qx_ring_create(unsigned count) {
    if (count > kMaxCount) {
        std::printf("Cannot reserve memory\n");
        return nullptr;
    }
    // Widening the slot count to size_t first keeps the product from overflowing in 32 bits: 2^31
    // slots of 8 bytes take 2^34 bytes.
    const size_t bytes = sizeof(qx_ring_t) + size_t{qx_ring_slots_for(count)} * sizeof(void*);
    void* memory = qx_alloc_ring_aligned(bytes, alignof(qx_ring_t));
    if (memory == nullptr) {
        std::printf("Cannot reserve memory\n");
        return nullptr;
    }
    qx_ring_t* ring = static_cast<qx_ring_t*>(memory);
    qx_ring_init(ring, count);
    return ring;
}

void qx_ring_free(qx_ring_t* ring) {
    std::free(ring);
}

}  // namespace zumet::vorn::network
