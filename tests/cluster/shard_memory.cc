#include "cluster/shard_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "vorn_log.h"

namespace zumet::vorn::testcluster {

ExtentPool::ExtentPool(uint64_t budget_bytes)
    : budget_bytes_(budget_bytes == 0
                        ? 0
                        : std::max<uint64_t>(budget_bytes / kExtentBytes, 1) * kExtentBytes) {
    if (budget_bytes_ != 0) {
        std::lock_guard lock(mu_);
        // Failing here leaves the pool empty: every append then answers "disk is full".
        MapSlabLocked(static_cast<size_t>(budget_bytes_));
    }
}

ExtentPool::~ExtentPool() {
    for (const auto& [memory, bytes] : slabs_) {
        munmap(memory, bytes);
    }
}

bool ExtentPool::MapSlabLocked(size_t bytes) {
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        CHANNEL_LOG(chunkserver_logger, error)
            << "cannot map " << bytes << " bytes for shard data: " << std::strerror(errno);
        return false;
    }
    slabs_.emplace_back(memory, bytes);
    auto* base = static_cast<char*>(memory);
    // Faulted in now, by a write through this mapping of every page. MAP_POPULATE is not
    // enough: under a hypervisor that shadows page tables the kernel's zeroing leaves this
    // mapping unfilled, and the first store to each page still costs a trip to the hypervisor
    // (measured: the first copy into such memory ran at 140 MB/s, later ones at 5 GB/s).
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t offset = 0; offset < bytes; offset += page) {
        static_cast<volatile char*>(base)[offset] = 0;
    }
    // Handed out from the slab's start first (Take takes from the back).
    for (size_t offset = bytes; offset >= kExtentBytes; offset -= kExtentBytes) {
        free_.push_back(base + offset - kExtentBytes);
    }
    return true;
}

bool ExtentPool::Take(size_t count, std::vector<char*>* out) {
    std::lock_guard lock(mu_);
    while (free_.size() < count) {
        if (budget_bytes_ != 0 || !MapSlabLocked(kSlabBytes)) {
            return false;
        }
    }
    out->insert(out->end(), free_.end() - static_cast<ptrdiff_t>(count), free_.end());
    free_.resize(free_.size() - count);
    in_use_ += count;
    return true;
}

void ExtentPool::Give(std::vector<char*>* extents) {
    if (extents->empty()) {
        return;
    }
    std::lock_guard lock(mu_);
    free_.insert(free_.end(), extents->begin(), extents->end());
    in_use_ -= extents->size();
    extents->clear();
}

size_t ExtentPool::extents_in_use() const {
    std::lock_guard lock(mu_);
    return in_use_;
}

size_t ShardBytes::ExtentsToRewrite(uint64_t at, uint64_t length) const {
    if (at <= held_from_) {
        return ExtentsFor(length);  // nothing is kept
    }
    // Rewrite keeps the extents of the held bytes before min(at, size).
    return ExtentsFor(at + length - held_from_) - ExtentsFor(std::min(at, size_) - held_from_);
}

template <class Visit>
void ShardBytes::ForEachRun(uint64_t offset, uint64_t length, Visit&& visit) const {
    ASSERTION(Holds(offset, length) && extents_.size() == ExtentsFor(held_bytes()));
    uint64_t position = offset - held_from_;
    while (length > 0) {
        const size_t within = static_cast<size_t>(position % ExtentPool::kExtentBytes);
        const size_t run =
            static_cast<size_t>(std::min<uint64_t>(length, ExtentPool::kExtentBytes - within));
        visit(extents_[position / ExtentPool::kExtentBytes] + within, run);
        position += run;
        length -= run;
    }
}

void ShardBytes::ZeroFill(uint64_t length, std::vector<char*>* spare) {
    while (size_ < length) {
        const uint64_t position = size_ - held_from_;
        if (position % ExtentPool::kExtentBytes == 0) {
            extents_.push_back(spare->back());
            spare->pop_back();
        }
        const size_t within = static_cast<size_t>(position % ExtentPool::kExtentBytes);
        const size_t run = static_cast<size_t>(
            std::min<uint64_t>(length - size_, ExtentPool::kExtentBytes - within));
        std::memset(extents_.back() + within, 0, run);
        size_ += run;
    }
}

void ShardBytes::Rewrite(uint64_t at, const rpc::IOBuf& source, size_t source_pos, uint64_t length,
                         std::vector<char*>* spare, std::vector<char*>* freed) {
    ASSERTION(spare->size() >= ExtentsToRewrite(at, length));
    Truncate(at, freed);
    if (at <= held_from_) {
        held_from_ = size_ = at;  // nothing held: the new bytes start the held range
    }
    ZeroFill(at, spare);
    const uint64_t end = at + length;
    while (extents_.size() < ExtentsFor(end - held_from_)) {
        extents_.push_back(spare->back());
        spare->pop_back();
    }
    size_ = end;
    // The source's runs, copied straight into the extents.
    uint64_t position = at;
    ForEachRun(at, length, [&](char* target, size_t count) {
        source.copy_to(target, count, source_pos + static_cast<size_t>(position - at));
        position += count;
    });
}

void ShardBytes::Truncate(uint64_t length, std::vector<char*>* freed) {
    if (length >= size_) {
        return;
    }
    const size_t keep = length <= held_from_ ? 0 : ExtentsFor(length - held_from_);
    freed->insert(freed->end(), extents_.begin() + static_cast<ptrdiff_t>(keep), extents_.end());
    extents_.resize(keep);
    size_ = length;
    held_from_ = std::min(held_from_, length);
}

void ShardBytes::Release(std::vector<char*>* freed) {
    freed->insert(freed->end(), extents_.begin(), extents_.end());
    extents_.clear();
    held_from_ = size_;
}

void ShardBytes::CopyTo(uint64_t offset, uint64_t length, char* out) const {
    ForEachRun(offset, length, [&out](const char* run, size_t count) {
        std::memcpy(out, run, count);
        out += count;
    });
}

void ShardBytes::AppendTo(uint64_t offset, uint64_t length, rpc::IOBuf* out) const {
    ForEachRun(offset, length, [out](const char* run, size_t count) { out->append(run, count); });
}

std::string ShardBytes::HeldBytes() const {
    std::string bytes(held_bytes(), '\0');
    CopyTo(held_from_, held_bytes(), bytes.data());
    return bytes;
}

}  // namespace zumet::vorn::testcluster
