/*
 * Recycles raw object memory as a stack: Give stores just below head_ and Take reads at head_, so
 * the block returned last leaves first, while tail_ stays at 0.
 */
#include "store/client/chunkclient/chunk_object_ring.h"

#include <new>

#include "vorn_log.h"

namespace zumet::vorn::store::cc {

ChunkObjectRing::ChunkObjectRing() : slots_(new void*[kCapacity]) {}

ChunkObjectRing::~ChunkObjectRing() {
    while (head_ != tail_) {
        ::operator delete(slots_[head_ & mask_]);
        ++head_;
    }
}

void* ChunkObjectRing::Take(size_t object_size) {
    ASSERTION(object_size_ == 0 || object_size_ == object_size);
    object_size_ = object_size;
    void* memory = head_ != tail_ ? slots_[head_++ & mask_] : ::operator new(object_size);
    ++in_use_;
    return memory;
}

void ChunkObjectRing::Give(void* memory) {
    --in_use_;
    if (tail_ - head_ == kCapacity) {
        ::operator delete(memory);
        return;
    }
    // The first Give wraps head_ from 0 to 4294967295, which is slot 2047; unsigned tail_ - head_
    // still gives 1.
    slots_[--head_ & mask_] = memory;
}

}  // namespace zumet::vorn::store::cc
