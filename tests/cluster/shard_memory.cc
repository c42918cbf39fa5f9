#include "cluster/shard_memory.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "vorn_log.h"

namespace zumet::vorn::testcluster {
namespace {

void FreeRoom(void* room) {
    std::free(room);
}

}  // namespace

MemoryBudget::MemoryBudget(uint64_t budget_bytes)
    : budget_bytes_(budget_bytes == 0
                        ? 0
                        : std::max<uint64_t>(budget_bytes / kExtentBytes, 1) * kExtentBytes) {}

bool MemoryBudget::Charge(size_t count) {
    size_t charged = charged_.load(std::memory_order_relaxed);
    do {
        if (budget_bytes_ != 0 && charged + count > budget_extents()) {
            return false;
        }
    } while (!charged_.compare_exchange_weak(charged, charged + count, std::memory_order_relaxed));
    return true;
}

void MemoryBudget::Uncharge(size_t count) {
    charged_.fetch_sub(count, std::memory_order_relaxed);
}

size_t ShardBytes::ExtentsToRewrite(uint64_t at, uint64_t length) const {
    if (at <= held_from_) {
        return ExtentsFor(length);  // nothing is kept
    }
    // Rewrite keeps the held bytes before min(at, size).
    return ExtentsFor(at + length - held_from_) - ExtentsFor(std::min(at, size_) - held_from_);
}

void ShardBytes::DropRoom() {
    room_block_.clear();
    room_ = nullptr;
    room_used_ = 0;
    room_tail_ = 0;
}

void ShardBytes::CopyIn(const char* data, size_t count) {
    while (count > 0) {
        if (room_ == nullptr || room_used_ == kExtentBytes) {
            DropRoom();
            room_ = static_cast<char*>(std::malloc(kExtentBytes));
            if (room_ == nullptr ||
                room_block_.append_user_data(room_, kExtentBytes, &FreeRoom) != 0) {
                std::free(room_);
                throw std::bad_alloc();
            }
        }
        const size_t run = std::min(count, kExtentBytes - room_used_);
        if (data != nullptr) {
            std::memcpy(room_ + room_used_, data, run);
            data += run;
        } else {
            std::memset(room_ + room_used_, 0, run);
        }
        room_block_.append_to(&held_, run, room_used_);
        room_used_ += run;
        room_tail_ += run;
        size_ += run;
        count -= run;
    }
}

void ShardBytes::ZeroFill(uint64_t length) {
    if (size_ < length) {
        CopyIn(nullptr, static_cast<size_t>(length - size_));
    }
}

void ShardBytes::Rewrite(uint64_t at, const rpc::IOBuf& source, size_t source_pos,
                         uint64_t length) {
    Truncate(at);
    if (at <= held_from_) {
        held_from_ = size_ = at;  // nothing held: the new bytes start the held range
    }
    ZeroFill(at);
    // The source's runs, each kept by reference or copied in.
    size_t run_start = 0;
    for (size_t i = 0; i < source.backing_block_num() && length > 0; ++i) {
        const std::string_view run = source.backing_block(i);
        if (run_start + run.size() <= source_pos) {
            run_start += run.size();
            continue;
        }
        const size_t skip = source_pos - run_start;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(run.size() - skip, length));
        if (take >= kKeepByReferenceBytes) {
            source.append_to(&held_, take, source_pos);
            size_ += take;
            room_tail_ = 0;
        } else {
            CopyIn(run.data() + skip, take);
        }
        source_pos += take;
        length -= take;
        run_start += run.size();
    }
    ASSERTION(length == 0);
}

void ShardBytes::Truncate(uint64_t length) {
    if (length >= size_) {
        return;
    }
    const uint64_t cut = size_ - std::max(length, held_from_);
    held_.pop_back(static_cast<size_t>(cut));
    // The room's cut bytes are referred to by nothing now: the room takes them back.
    const size_t room_cut = static_cast<size_t>(std::min<uint64_t>(cut, room_tail_));
    room_used_ -= room_cut;
    room_tail_ -= room_cut;
    if (cut > room_cut) {
        room_tail_ = 0;
    }
    size_ = length;
    held_from_ = std::min(held_from_, length);
}

void ShardBytes::Release() {
    held_.clear();
    DropRoom();
    held_from_ = size_;
}

void ShardBytes::CopyTo(uint64_t offset, uint64_t length, char* out) const {
    ASSERTION(Holds(offset, length));
    held_.copy_to(out, static_cast<size_t>(length), static_cast<size_t>(offset - held_from_));
}

void ShardBytes::AppendTo(uint64_t offset, uint64_t length, rpc::IOBuf* out) const {
    ASSERTION(Holds(offset, length));
    // Bytes of the room may be given back to it and written again: copied. Every other byte
    // is never written again: shared.
    const char* const room_end = room_ + room_used_;
    size_t pos = static_cast<size_t>(offset - held_from_);
    size_t run_start = 0;
    for (size_t i = 0; i < held_.backing_block_num() && length > 0; ++i) {
        const std::string_view run = held_.backing_block(i);
        if (run_start + run.size() <= pos) {
            run_start += run.size();
            continue;
        }
        const size_t skip = pos - run_start;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(run.size() - skip, length));
        const char* bytes = run.data() + skip;
        if (room_ != nullptr && bytes >= room_ && bytes < room_end) {
            out->append(bytes, take);
        } else {
            held_.append_to(out, take, pos);
        }
        pos += take;
        length -= take;
        run_start += run.size();
    }
}

std::string ShardBytes::HeldBytes() const {
    std::string bytes(held_bytes(), '\0');
    CopyTo(held_from_, held_bytes(), bytes.data());
    return bytes;
}

void PrefaultHeap(uint64_t bytes) {
#if defined(__GLIBC__)
    // One heap for every thread: the memory faulted in here is what later blocks come from.
    mallopt(M_ARENA_MAX, 1);
    constexpr size_t kLargestHeapBlock = 32 << 20;  // the allocator's largest such threshold
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestHeapBlock));
    mallopt(M_TRIM_THRESHOLD, -1);  // never hand freed memory back
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    constexpr size_t kPiece = kLargestHeapBlock / 2;
    std::vector<void*> pieces;
    pieces.reserve(static_cast<size_t>(bytes / kPiece) + 1);
    for (uint64_t faulted = 0; faulted < bytes; faulted += kPiece) {
        auto* piece = static_cast<char*>(std::malloc(kPiece));
        if (piece == nullptr) {
            break;
        }
        // A write through every page: under a hypervisor that shadows page tables, the kernel's
        // own zeroing (MAP_POPULATE) leaves the first store to each page as slow as before.
        for (size_t offset = 0; offset < kPiece; offset += page) {
            static_cast<volatile char*>(piece)[offset] = 0;
        }
        pieces.push_back(piece);
    }
    for (void* piece : pieces) {
        std::free(piece);
    }
#else
    (void)bytes;
#endif
}

}  // namespace zumet::vorn::testcluster
