// Memory regions: registration, keys, and the checks of every local and remote access.
//
// A key is (slot << 8) | generation, the same value as lkey and rkey (as on many cards). A
// deregistered key's slot comes back with the next generation, so a stale key is refused.
// Lookups hold the context's mr_mutex shared for as long as they use the memory, so
// deregistration waits for data being placed or read to finish.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "network/transport/rdma/softverbs/faults.h"
#include "network/transport/rdma/softverbs/objects.h"

namespace zumet::vorn::network::softverbs {

namespace {

// Registers memory ranges in a per-context slot table and answers whether an access through a key
// may go ahead. RegMr validates a request, then fills a slot under the exclusive mr_mutex; DeregMr
// empties the slot under the same lock. CheckKey reads that table without locking, relying on its
// caller's shared hold, and CheckSgeList applies it to the entries of a scatter list. SgeBytes and
// SgeSlice do only arithmetic on a list and look up no keys.
constexpr int kSupportedAccess =
    IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
// Bounds the mincore result buffer, which needs one byte per page: 262144 bytes for a full chunk
// of 4 KiB pages.
constexpr uint64_t kMincoreChunk = 1ull << 30;

// Whether every page of [addr, addr + length) is mapped (what pinning the pages would find).
bool RangeMapped(uint64_t addr, uint64_t length) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // mincore requires a page-aligned start. Chunks are a multiple of the page size, so later
    // starts stay aligned too.
    uint64_t start = addr & ~(page - 1);
    const uint64_t end = addr + length;
    std::unique_ptr<unsigned char[]> pages(
        new unsigned char[(std::min(kMincoreChunk, end - start) + page - 1) / page]);
    while (start < end) {
        const uint64_t chunk = std::min(kMincoreChunk, end - start);
        // Only the return value matters: the call fails if the range has an unmapped page, while
        // the residency bytes it writes are ignored.
        if (mincore(reinterpret_cast<void*>(start), chunk, pages.get()) != 0) {
            return false;
        }
        start += chunk;
    }
    return true;
}

}  // namespace

ibv_mr* RegMr(ibv_pd* base, void* addr, size_t length, int access) {
    if (int error = TakeInjectedFailure(Slot::kRegMr); error != 0) {
        errno = error;
        return nullptr;
    }
    SoftPd* pd = ToSoft(base);
    SoftContext* context = pd->context;
    // Optional access bits are hints a provider may ignore, so they are dropped rather than
    // refused.
    const int significant = access & ~IBV_ACCESS_OPTIONAL_RANGE;
    const uint64_t start = reinterpret_cast<uintptr_t>(addr);
    int error = 0;
    // The order matters: the zero-length and wrap-around tests must pass before RangeMapped
    // computes its end address. Remote write also requires local write, as verbs demands.
    if (context->fatal.load()) {
        error = EIO;
    } else if ((significant & ~kSupportedAccess) != 0 ||
               ((significant & IBV_ACCESS_REMOTE_WRITE) != 0 &&
                (significant & IBV_ACCESS_LOCAL_WRITE) == 0) ||
               length == 0 || length > context->device->limits.max_mr_size ||
               start + length < start) {
        error = EINVAL;
    } else if (!RangeMapped(start, length)) {
        error = EFAULT;
    }
    if (error != 0) {
        errno = error;
        return nullptr;
    }
    std::unique_lock<std::shared_mutex> lock(context->mr_mutex);
    // Tested under the exclusive lock, so two concurrent registrations cannot both take the last
    // place.
    if (context->mrs.load() >= context->device->limits.max_mr) {
        errno = ENOMEM;
        return nullptr;
    }
    uint32_t slot;
    // Reuses the most recently freed slot first. Otherwise both vectors grow together, so one slot
    // number indexes either.
    if (!context->mr_free_slots.empty()) {
        slot = context->mr_free_slots.back();
        context->mr_free_slots.pop_back();
    } else {
        slot = static_cast<uint32_t>(context->mr_slots.size());
        context->mr_slots.push_back(nullptr);
        context->mr_generations.push_back(0);
    }
    uint8_t& generation = context->mr_generations[slot];
    // Skips 0 on wrap-around (0xFF goes to 1), so no issued key has a zero low byte. The first use
    // of slot 3 gives key 0x301, the next 0x302.
    generation = generation == 0xFF ? 1 : generation + 1;
    auto* mr = new SoftMr();
    mr->base = ibv_mr{};
    mr->base.context = &context->base;
    mr->base.pd = base;
    mr->base.addr = addr;
    mr->base.length = length;
    mr->base.handle = slot;
    mr->base.lkey = (slot << 8) | generation;
    mr->base.rkey = mr->base.lkey;
    mr->pd = pd;
    mr->access = significant;
    context->mr_slots[slot] = mr;
    context->mrs.fetch_add(1);
    pd->users.fetch_add(1);
    return &mr->base;
}

// An injected failure returns before anything changes, leaving the region registered.
int DeregMr(ibv_mr* base) {
    if (int error = TakeInjectedFailure(Slot::kDeregMr); error != 0) {
        return error;
    }
    SoftMr* mr = ToSoft(base);
    SoftContext* context = mr->pd->context;
    {
        std::unique_lock<std::shared_mutex> lock(context->mr_mutex);
        // The empty slot refuses the old key at once; the generation moves on only when RegMr
        // reuses the slot.
        context->mr_slots[mr->base.handle] = nullptr;
        context->mr_free_slots.push_back(mr->base.handle);
        context->mrs.fetch_sub(1);
    }
    mr->pd->users.fetch_sub(1);
    // Freed outside the lock: the slot is already empty, and the exclusive lock waited for shared
    // holders.
    delete mr;
    return 0;
}

MemoryCheck CheckKey(SoftContext* context, uint32_t key, const SoftPd* pd, uint64_t addr,
                     uint64_t length, int access) {
    const uint32_t slot = key >> 8;
    if (slot >= context->mr_slots.size() || context->mr_slots[slot] == nullptr ||
        context->mr_generations[slot] != (key & 0xFF)) {
        return MemoryCheck::kBadKey;
    }
    const SoftMr* mr = context->mr_slots[slot];
    if (mr->pd != pd) {
        return MemoryCheck::kOtherPd;
    }
    const uint64_t start = reinterpret_cast<uintptr_t>(mr->base.addr);
    // The middle test catches a sum that wraps past 2^64. For a region at 0x1000 of length 0x100,
    // 16 bytes at 0x10F0 end exactly at 0x1100 and pass; 17 bytes do not.
    if (addr < start || addr + length < addr || addr + length > start + mr->base.length) {
        return MemoryCheck::kOutOfRange;
    }
    if ((mr->access & access) != access) {
        return MemoryCheck::kNoAccess;
    }
    return MemoryCheck::kOk;
}

MemoryCheck CheckSgeList(SoftContext* context, const SoftPd* pd, const ibv_sge* sges, uint32_t n,
                         int access) {
    for (uint32_t i = 0; i < n; ++i) {
        // The key and address of an empty entry are never examined. The first failing entry
        // decides the result.
        if (sges[i].length == 0) {
            continue;
        }
        const MemoryCheck check =
            CheckKey(context, sges[i].lkey, pd, sges[i].addr, sges[i].length, access);
        if (check != MemoryCheck::kOk) {
            return check;
        }
    }
    return MemoryCheck::kOk;
}

// Sums in 64 bits, since several 32-bit lengths can exceed 32 bits together.
uint64_t SgeBytes(const ibv_sge* sges, uint32_t n) {
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < n; ++i) {
        bytes += sges[i].length;
    }
    return bytes;
}

// With entries of 100 and 50 bytes, offset 120 and length 20, the first entry is skipped, leaving
// offset 20, and 20 bytes are taken from byte 20 of the second. The result covers less than
// `length` if the list or `iov` runs out.
int SgeSlice(const ibv_sge* sges, uint32_t n, uint64_t offset, uint64_t length, iovec* iov,
             int max_iov) {
    int used = 0;
    for (uint32_t i = 0; i < n && length > 0 && used < max_iov; ++i) {
        if (offset >= sges[i].length) {
            offset -= sges[i].length;
            continue;
        }
        const uint64_t take = std::min<uint64_t>(sges[i].length - offset, length);
        iov[used].iov_base = reinterpret_cast<void*>(sges[i].addr + offset);
        iov[used].iov_len = take;
        ++used;
        length -= take;
        offset = 0;
    }
    return used;
}

}  // namespace zumet::vorn::network::softverbs
