/*
 * Keeps a bounded set of freed large allocations for reuse by later blocks of the same rounded
 * size. LargeBlockBytes rounds sizes so that different requests can share pieces, Take hands a
 * piece out, and Keep stores one, evicting the oldest to stay within the limits. One mutex guards
 * the process-wide state, so blocks may be freed and made on different threads.
 */
#include "base/large_block_cache.h"

#include <cstdlib>
#include <mutex>

namespace zumet::vorn::rpc::iobuf_internal {
namespace {

struct Piece {
    void* memory;
    size_t bytes;
};

// Oldest first. Never destroyed: blocks may be freed while the process exits.
class Cache {
  public:
    void* Take(size_t bytes) {
        std::lock_guard lock(mu_);
        // The search runs from the newest piece backwards and accepts only an exact size, which
        // the rounding makes likely.
        for (size_t i = count_; i-- > 0;) {
            if (pieces_[i].bytes == bytes) {
                void* memory = pieces_[i].memory;
                Remove(i);
                return memory;
            }
        }
        return nullptr;
    }

    void Keep(void* memory, size_t bytes) {
        // A piece above the byte limit could not fit even in an empty cache, and the eviction loop
        // would run past the last piece.
        if (bytes < kMinCachedBytes || bytes > kMaxCachedBytes) {
            std::free(memory);
            return;
        }
        Piece dropped[kMaxCachedBlocks];
        size_t ndropped = 0;
        {
            std::lock_guard lock(mu_);
            while (count_ == kMaxCachedBlocks || bytes_ + bytes > kMaxCachedBytes) {
                dropped[ndropped++] = pieces_[0];
                Remove(0);
            }
            pieces_[count_++] = Piece{memory, bytes};
            bytes_ += bytes;
        }
        // Outside the lock: giving memory back to the kernel is slow.
        for (size_t i = 0; i < ndropped; ++i) {
            std::free(dropped[i].memory);
        }
    }

    size_t count() {
        std::lock_guard lock(mu_);
        return count_;
    }

    size_t bytes() {
        std::lock_guard lock(mu_);
        return bytes_;
    }

  private:
    // Under mu_.
    void Remove(size_t i) {
        bytes_ -= pieces_[i].bytes;
        // Shifting the later pieces down keeps them in age order, so index 0 remains the oldest.
        for (; i + 1 < count_; ++i) {
            pieces_[i] = pieces_[i + 1];
        }
        --count_;
    }

    std::mutex mu_;
    // Guarded by mu_.
    Piece pieces_[kMaxCachedBlocks] = {};
    size_t count_ = 0;
    size_t bytes_ = 0;
};

Cache& TheCache() {
    static Cache* cache = new Cache;
    return *cache;
}

}  // namespace

size_t LargeBlockBytes(size_t header_and_capacity) {
    if (header_and_capacity < kMinCachedBytes) {
        return header_and_capacity;
    }
    // Rounds up to a whole number of granules: two granules plus one byte become three, while an
    // exact multiple stays the same.
    return (header_and_capacity + kLargeBlockGranule - 1) / kLargeBlockGranule * kLargeBlockGranule;
}

// Passes ownership to the caller, or returns null when no piece matches. The memory is not
// cleared.
void* TakeLargeBlockMemory(size_t bytes) {
    return TheCache().Take(bytes);
}

void KeepLargeBlockMemory(void* memory, size_t bytes) {
    TheCache().Keep(memory, bytes);
}

size_t CachedLargeBlockCount() {
    return TheCache().count();
}

size_t CachedLargeBlockBytes() {
    return TheCache().bytes();
}

}  // namespace zumet::vorn::rpc::iobuf_internal
