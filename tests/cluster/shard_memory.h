// Where a fake chunk server keeps shard bytes: fixed-size extents of memory that is mapped and
// faulted in once, in slabs, and then reused for the life of the server, so that storing an
// appended byte costs one copy into warm memory: no container that grows and copies, no page
// fault per stored page, no allocator call per append. (On a virtual machine the first store
// to a page can cost tens of microseconds: a server that cares about speed pays that once, when
// it starts.)
//
// ExtentPool hands out extents of kExtentBytes. With a budget it maps and faults the whole budget
// in when it is made and never holds more; without one (budget 0) it maps a slab of kSlabBytes
// whenever its free extents run out and never gives memory back. Taking is all or nothing: a
// caller that needs n extents gets n or none, so that a refused append leaves its shard as it
// was.
//
// ShardBytes is one shard's byte sequence (its data, or its meta) of size() bytes, of which it
// holds [held_from(), size()): bytes before held_from() were dropped (Release) and are gone for
// good, though the sequence still counts them. Held byte p lies in extent
// (p - held_from()) / kExtentBytes. It takes the extents it grows into from the caller (`spare`,
// filled from the pool beforehand: ExtentsToRewrite says how many) and hands those it no
// longer needs back to the caller (`freed`), who returns them to the pool; it never touches
// the pool itself.
//
// Threads: the pool is thread-safe (one lock, taken once per request, not per byte). A
// ShardBytes is guarded by its owner (the shard's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/iobuf.h"

namespace zumet::vorn::testcluster {

class ExtentPool {
  public:
    static constexpr size_t kExtentBytes = 64 << 10;
    static constexpr size_t kSlabBytes = 2 << 20;

    // `budget_bytes` 0: no limit. A budget is rounded down to whole extents (at least one).
    explicit ExtentPool(uint64_t budget_bytes);
    ~ExtentPool();
    ExtentPool(const ExtentPool&) = delete;
    ExtentPool& operator=(const ExtentPool&) = delete;

    // Appends `count` extents to *out: true; or false with *out unchanged when the budget leaves
    // fewer free (or the system maps no more memory).
    bool Take(size_t count, std::vector<char*>* out);
    // Takes back every extent of *extents (which becomes empty).
    void Give(std::vector<char*>* extents);

    uint64_t budget_bytes() const { return budget_bytes_; }
    // Extents the budget allows (0: no limit).
    size_t budget_extents() const { return static_cast<size_t>(budget_bytes_ / kExtentBytes); }
    // Extents handed out and not given back.
    size_t extents_in_use() const;

  private:
    // Under mu_: maps one more slab of `bytes`, faulted in, onto the free list.
    bool MapSlabLocked(size_t bytes);

    const uint64_t budget_bytes_;
    mutable std::mutex mu_;
    // Guarded by mu_.
    std::vector<char*> free_;
    std::vector<std::pair<void*, size_t>> slabs_;
    size_t in_use_ = 0;
};

class ShardBytes {
  public:
    ShardBytes() = default;
    // Extents still held stay taken until the pool itself is destroyed.
    ~ShardBytes() = default;
    ShardBytes(const ShardBytes&) = delete;
    ShardBytes& operator=(const ShardBytes&) = delete;

    uint64_t size() const { return size_; }
    uint64_t held_from() const { return held_from_; }
    // Whether [offset, offset + length) lies within the held bytes (an empty range always).
    bool Holds(uint64_t offset, uint64_t length) const {
        return length == 0 || (offset >= held_from_ && offset + length <= size_);
    }
    uint64_t held_bytes() const { return size_ - held_from_; }

    // Extents Rewrite(at, length, ...) takes from `spare` beyond those the shard keeps.
    size_t ExtentsToRewrite(uint64_t at, uint64_t length) const;
    // Cuts the bytes to `at` (zero-filling up to `at` when shorter), then appends `length` bytes
    // of `source` from `source_pos` (which must hold them). Extents come from the back of
    // *spare, which must hold ExtentsToRewrite(at, length) of them; extents cut off go to *freed.
    // Cutting at or below held_from() leaves nothing held, and the new bytes are held from `at`.
    void Rewrite(uint64_t at, const rpc::IOBuf& source, size_t source_pos, uint64_t length,
                 std::vector<char*>* spare, std::vector<char*>* freed);
    // Cuts the bytes to `length` (no-op when not shorter); freed extents go to *freed.
    void Truncate(uint64_t length, std::vector<char*>* freed);
    // Drops every held byte: hands every extent to *freed; size() stays.
    void Release(std::vector<char*>* freed);

    // Copy bytes [offset, offset + length), which must be held (Holds).
    void CopyTo(uint64_t offset, uint64_t length, char* out) const;
    void AppendTo(uint64_t offset, uint64_t length, rpc::IOBuf* out) const;
    // The held bytes.
    std::string HeldBytes() const;

  private:
    static size_t ExtentsFor(uint64_t bytes) {
        return static_cast<size_t>((bytes + ExtentPool::kExtentBytes - 1) /
                                   ExtentPool::kExtentBytes);
    }
    // Calls visit(pointer, count) for the runs of [offset, offset + length), in order.
    template <class Visit>
    void ForEachRun(uint64_t offset, uint64_t length, Visit&& visit) const;
    // Grows to `length` with zeros, taking extents from *spare.
    void ZeroFill(uint64_t length, std::vector<char*>* spare);

    // Extent i holds bytes [held_from_ + i * kExtentBytes, ...); as many as the held bytes need.
    std::vector<char*> extents_;
    uint64_t held_from_ = 0;
    uint64_t size_ = 0;
};

}  // namespace zumet::vorn::testcluster
