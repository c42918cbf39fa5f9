// The reference-counted block under IOBuf chains, and the per-thread block that copying appends
// fill. Internal to the runtime: IOBuf users see only (data, length) runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/iobuf.h"

namespace zumet::vorn::rpc::iobuf_internal {

struct Block {
    // References held by chains, by the owning thread's current-block slot and by readers.
    std::atomic<int32_t> nshared{1};
    // Bytes at `data`.
    uint32_t cap = 0;
    // Bytes handed out so far. Only the thread whose current block this is advances it, and
    // only that thread reads it; every other access goes through a chain's references.
    uint32_t size = 0;
    char* data = nullptr;
    // User data: the deleter, if any, is called with `deleter_arg` when the block goes.
    IOBuf::Deleter deleter = nullptr;
    void* deleter_arg = nullptr;
    uint64_t meta = 0;

    // Whether the bytes follow this header (a block of the runtime's own) rather than being
    // user data, whatever its deleter.
    bool owns_bytes() const { return data == reinterpret_cast<const char*>(this + 1); }

    void AddRef() { nshared.fetch_add(1, std::memory_order_relaxed); }
    void Release();
    uint32_t room() const { return cap - size; }
};

// A block with `capacity` bytes of its own data (header allocated with it), one reference held
// by the caller. Null when memory ran out.
Block* NewBlock(size_t capacity);

// The calling thread's current block for copying appends, with room for at least one byte:
// the block the thread appends into until it is full. The thread holds one reference on it.
// Null when memory ran out.
Block* CurrentBlock();
// Drops the calling thread's current block (when full), so that the next call makes a new one.
void RetireCurrentBlock();

// Takes back the last `count` bytes handed out of `block` ending at `end`, when `block` is still
// the calling thread's current block and nothing was handed out after them.
void GiveBack(Block* block, uint32_t end, uint32_t count);

// One readv from fd into the room of the calling thread's current block and of up to three
// spare blocks that the thread keeps for this; what arrived is appended to *out, and the last
// block filled becomes the thread's current block. Returns readv's result (errno set when -1);
// *asked is the room offered.
ssize_t ReadFromFd(int fd, IOBuf* out, size_t* asked);

// Number of blocks alive in the process (tests check it returns to its baseline).
int64_t LiveBlockCount();

}  // namespace zumet::vorn::rpc::iobuf_internal
