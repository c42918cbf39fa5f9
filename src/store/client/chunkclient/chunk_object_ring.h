// ChunkObjectRing: a bounded stack of free raw memory for chunk objects of one kind (RepChunk or
// ECChunk), so that pools recycle chunk objects instead of reaching the heap for every chunk.
//
// Take hands out memory for one object (the most recently given back, or new heap memory when
// none is free); the caller constructs the object in it. Give takes memory back after the caller
// destroyed the object in place; memory beyond the ring's 2048 free slots goes back to the heap.
// The ring also counts the objects handed out and not yet given back.
//
// Every object of one ring has the same size, fixed by the first Take. Memory is aligned as
// operator new aligns (__STDCPP_DEFAULT_NEW_ALIGNMENT__).
//
// Threads: owned by one chunk client engine and used only on its owning thread; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zumet::vorn::store::cc {

class ChunkObjectRing {
  public:
    static constexpr uint32_t kCapacity = 2048;

    // Allocates the slot buffer; throws std::bad_alloc.
    ChunkObjectRing();
    // Frees the memory of every free object it holds (handed-out objects are their holders').
    ~ChunkObjectRing();
    ChunkObjectRing(const ChunkObjectRing&) = delete;
    ChunkObjectRing& operator=(const ChunkObjectRing&) = delete;

    // Memory for one object of `object_size` bytes; throws std::bad_alloc.
    void* Take(size_t object_size);
    // Memory from Take of this ring whose object has been destroyed.
    void Give(void* memory);

    // Objects handed out and not given back.
    uint64_t in_use() const { return in_use_; }
    // Free objects held.
    uint32_t free_count() const { return tail_ - head_; }

  private:
    std::unique_ptr<void*[]> slots_;
    const uint32_t mask_ = kCapacity - 1;
    // Free objects live at counter values [head_, tail_); slot of counter c: c & mask_.
    uint32_t head_ = 0;
    uint32_t tail_ = 0;
    uint64_t in_use_ = 0;
    size_t object_size_ = 0;  // 0 until the first Take
};

}  // namespace zumet::vorn::store::cc
