// How a fake chunk server keeps shard bytes, and what they cost against its memory budget.
//
// ShardBytes is one shard's byte sequence (its data, or its meta) of size() bytes, of which it
// holds [held_from(), size()): bytes before held_from() were dropped (Release) and are gone for
// good, though the sequence still counts them. It keeps appended bytes the way a server that
// cares about speed would: a run of a request attachment of at least kKeepByReferenceBytes
// (only a block of its own holds one: a received frame's rest, a large copying append) is kept
// by reference, so that a large append moves no byte; shorter runs (which lie in small blocks
// shared with other frames' bytes) are copied into a block of kExtentBytes that the sequence
// owns and fills in order, its room, so that keeping a few bytes never holds on to memory full of
// other bytes. Every byte kept is written once and never changed while anything but the
// sequence refers to it: a cut that ends in the room gives the room's cut bytes back to it, and
// reads copy those (AppendTo).
//
// MemoryBudget charges held bytes in whole extents of kExtentBytes per sequence
// (ShardBytes::charged_extents, whatever memory the bytes lie in) against a budget; charging is
// all or nothing, so that a refused append leaves its shard as it was.
//
// PrefaultHeap readies a process's heap for the kept bytes: received blocks are the runtime's
// heap allocations, and the first store to a fresh page costs tens of microseconds on a virtual
// machine (a server that cares about speed pays that once, when it starts).
//
// Threads: MemoryBudget is thread-safe. A ShardBytes is guarded by its owner (the shard's
// lock); the blocks it shares may be released on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/iobuf.h"

namespace zumet::vorn::testcluster {

inline constexpr size_t kExtentBytes = 64 << 10;
// Runs of an attachment at least this long are kept by reference (ShardBytes).
inline constexpr size_t kKeepByReferenceBytes = 16 << 10;

class MemoryBudget {
  public:
    // `budget_bytes` 0: no limit. A budget is rounded down to whole extents (at least one).
    explicit MemoryBudget(uint64_t budget_bytes);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Charges `count` extents: true; or false, charging nothing, when the budget leaves fewer.
    bool Charge(size_t count);
    // Takes back `count` extents charged before.
    void Uncharge(size_t count);

    uint64_t budget_bytes() const { return budget_bytes_; }
    // Extents the budget allows (0: no limit).
    size_t budget_extents() const { return static_cast<size_t>(budget_bytes_ / kExtentBytes); }
    size_t charged_extents() const { return charged_.load(std::memory_order_relaxed); }

  private:
    const uint64_t budget_bytes_;
    std::atomic<size_t> charged_{0};
};

class ShardBytes {
  public:
    ShardBytes() = default;
    ShardBytes(const ShardBytes&) = delete;
    ShardBytes& operator=(const ShardBytes&) = delete;

    uint64_t size() const { return size_; }
    uint64_t held_from() const { return held_from_; }
    // Whether [offset, offset + length) lies within the held bytes (an empty range always).
    bool Holds(uint64_t offset, uint64_t length) const {
        return length == 0 || (offset >= held_from_ && offset + length <= size_);
    }
    uint64_t held_bytes() const { return size_ - held_from_; }
    // What the held bytes cost against a budget: whole extents.
    size_t charged_extents() const { return ExtentsFor(held_bytes()); }

    // Extents Rewrite(at, length, ...) adds to charged_extents() beyond those it keeps.
    size_t ExtentsToRewrite(uint64_t at, uint64_t length) const;
    // Cuts the bytes to `at` (zero-filling up to `at` when shorter), then appends `length` bytes
    // of `source` from `source_pos` (which must hold them). Cutting at or below held_from()
    // leaves nothing held, and the new bytes are held from `at`. Out of memory throws
    // std::bad_alloc.
    void Rewrite(uint64_t at, const rpc::IOBuf& source, size_t source_pos, uint64_t length);
    // Cuts the bytes to `length` (no-op when not shorter).
    void Truncate(uint64_t length);
    // Drops every held byte; size() stays.
    void Release();

    // Copy bytes [offset, offset + length), which must be held (Holds).
    void CopyTo(uint64_t offset, uint64_t length, char* out) const;
    // The same bytes onto *out: shared where they can never change, else copied.
    void AppendTo(uint64_t offset, uint64_t length, rpc::IOBuf* out) const;
    // The held bytes.
    std::string HeldBytes() const;

  private:
    static size_t ExtentsFor(uint64_t bytes) {
        return static_cast<size_t>((bytes + kExtentBytes - 1) / kExtentBytes);
    }
    // Appends `count` bytes at `data` through the room.
    void CopyIn(const char* data, size_t count);
    // Grows to `length` with zeros.
    void ZeroFill(uint64_t length);
    // Lets go of the room (its bytes held stay held).
    void DropRoom();

    // Bytes [held_from_, size_), in order.
    rpc::IOBuf held_;
    uint64_t held_from_ = 0;
    uint64_t size_ = 0;
    // The room: a block of kExtentBytes of this sequence's own (room_block_ holds one reference
    // to all of it), filled up to room_used_; the last room_tail_ bytes of held_ are its bytes
    // [room_used_ - room_tail_, room_used_). Null when there is none.
    char* room_ = nullptr;
    rpc::IOBuf room_block_;
    size_t room_used_ = 0;
    size_t room_tail_ = 0;
};

// Readies this process's heap for chunk servers that keep `bytes` of shards in all: every thread
// allocates from the one heap, blocks up to 32 MiB come from it rather than from a mapping of
// their own, freed memory stays with it, and `bytes` of it are faulted in now. Call it before
// the process starts a thread. Tuning of the C library's allocator: elsewhere it does nothing.
void PrefaultHeap(uint64_t bytes);

}  // namespace zumet::vorn::testcluster
