/*
 * Hands out fixed-size blocks cut from one aligned region that is registered with the transport,
 * with separate head and data pools for each thread. Init allocates and registers the region,
 * records it in g_region_vec and queues its blocks as idle; GetMem takes from the front of that
 * ring and ReturnMem puts back at its end, so both need Init first. The ring has no lock, so a
 * pool belongs to one thread. g_region_vec is shared between threads under a spin lock and lets
 * ReturnMem name the owner of an address that is not its own.
 */
#include "network/mempool/block_pool.h"

#include <cstring>
#include <mutex>

#include "common/buffer/aligned.h"
#include "common/error_code.h"
#include "network/interface.h"
#include "vorn_log.h"

namespace zumet::vorn::network::mempool {

namespace {

constexpr size_t kRegionAlignment = 4096;

// Head pool: header buffers of every send; blocks of 256 bytes that take requests of 128.
constexpr int32_t kHeadBlockSize = 256;
constexpr int32_t kHeadLargestRequest = 128;
constexpr int32_t kHeadAccessFlags = 2;
// Data pool: held for the thread's network life.
constexpr int32_t kDataBlockSize = 32768;
constexpr int32_t kDataAccessFlags = 8;
// Per thread this makes a head region of 256 * 8192 = 2097152 bytes and a data region of 32768 *
// 8192 = 268435456 bytes.
constexpr int32_t kPoolBlocks = 8192;

}  // namespace

RegionVec g_region_vec;

void RegionVec::Push(const Region& region) {
    std::lock_guard<common::SharedSpinLock> lock(lock_);
    regions_.push_back(region);
}

// Returns 0 when no record holds the address. The end is exclusive: in a region of 2097152 bytes,
// offset 2097151 matches and 2097152 does not.
uint64_t RegionVec::GetTid(const void* addr) {
    const auto* byte = static_cast<const char*>(addr);
    std::lock_guard<common::SharedSpinLock> lock(lock_);
    // Newest first: records of cleared pools stay, and their memory may since belong to a newer
    // region; the newest record that holds the address is its present owner.
    for (auto region = regions_.rbegin(); region != regions_.rend(); ++region) {
        const auto* start = static_cast<const char*>(region->start);
        if (start <= byte && byte < start + region->size) {
            return region->tid;
        }
    }
    return 0;
}

void RegionVec::Clear() {
    std::lock_guard<common::SharedSpinLock> lock(lock_);
    regions_.clear();
}

// Returns a copy, so the caller can walk it without holding the lock.
std::vector<Region> RegionVec::Snapshot() {
    std::lock_guard<common::SharedSpinLock> lock(lock_);
    return {regions_.begin(), regions_.end()};
}

// Both factors are widened before the multiplication, since a product of 2^31 or more would
// overflow int32_t. The region itself is allocated only in Init.
BlockPool::BlockPool(int32_t block_size, int32_t capacity, int32_t largest_request,
                     int32_t access_flags)
    : block_size_(block_size),
      capacity_(capacity),
      largest_request_(largest_request),
      region_size_(static_cast<uint64_t>(block_size) * static_cast<uint64_t>(capacity)),
      access_flags_(static_cast<uint32_t>(access_flags)),
      idle_(new char*[static_cast<size_t>(capacity)]) {}

int BlockPool::Init() {
    if (inited_) {
        CHANNEL_LOG(network_logger, info)
            << "the pool is inited already. please do not init repeatly.";
        return 0;
    }
    TransportInterface* transport = TransportInterface::Get();
    if (transport == nullptr) {
        CHANNEL_LOG(network_logger, error) << "transport not initialized!";
        return -error::kNetIsNotInited;
    }
    void* start = common::AlignedAlloc(kRegionAlignment, region_size_);
    if (start == nullptr) {
        CHANNEL_LOG(network_logger, error) << "Memory not enough!";
        return -error::kNoMemoryAvailable;
    }
    // On failure the memory is freed, nothing is recorded and inited_ stays false, so Init can be
    // tried again.
    const int mr_id = transport->RegisterMem(start, region_size_, static_cast<int>(access_flags_));
    if (mr_id < 0) {
        CHANNEL_LOG(network_logger, error)
            << "register mem failed! error no: " << mr_id << ", mem addr: " << start
            << ", region_size: " << region_size_ << ", access_flags: " << access_flags_;
        common::AlignedFree(start);
        return -error::kNetRegisterMemoryFailed;
    }
    // The calling thread is recorded as owner, so Init must run on the thread that will use the
    // pool.
    region_ = {start, static_cast<int64_t>(region_size_), mr_id,
               static_cast<uint64_t>(common::sysutils::GetTid()), access_flags_};
    g_region_vec.Push(region_);

    uint64_t i = 0;
    for (; i < static_cast<uint64_t>(capacity_); ++i) {
        idle_[i] = RegionStart() + i * static_cast<uint64_t>(block_size_);
    }
    ASSERTION(i * block_size_ == region_size_);
    idle_head_ = 0;
    idle_count_ = capacity_;

    CHANNEL_LOG(network_logger, info) << "init block success. info: " << *this;
    inited_ = true;
    return 0;
}

// On an error *addr and *len are left untouched. On success *len is the requested size and not the
// block's: a head request of 100 yields 100.
common::Error BlockPool::GetMem(int32_t size, void** addr, int32_t* len) {
    if (!inited_) {
        CHANNEL_LOG(network_logger, error) << "the pool is not inited! ";
        return -error::kNetBlockPoolIsNotInitYet;
    }
    if (size > largest_request_) {
        CHANNEL_LOG(network_logger, error)
            << "alloc failed! size: " << size << " is larger than block size: " << largest_request_;
        return -error::kNetParameterIsWrong;
    }
    if (idle_count_ == 0) {
        CHANNEL_LOG(network_logger, warning) << "block pool is empty. ";
        return -error::kNetBlockPoolIsEmpty;
    }
    char* block = idle_[idle_head_];
    // The ring wraps by comparison: with 8192 slots, index 8191 is followed by 0.
    idle_head_ = idle_head_ + 1 == capacity_ ? 0 : idle_head_ + 1;
    idle_count_ -= 1;
    ASSERTION(block >= static_cast<char*>(region_.start));
    ASSERTION(block < static_cast<char*>(region_.start) + region_.size);
    *addr = block;
    *len = size;
    CHANNEL_LOG(network_logger, debug) << "alloc success. addr : " << static_cast<void*>(block)
                                       << ", len : " << size << ", now block pool info : " << *this;
    return common::Error();
}

common::Error BlockPool::ReturnMem(void* addr) {
    if (!inited_) {
        CHANNEL_LOG(network_logger, error) << "the pool is not inited! ";
        return -error::kNetBlockPoolIsNotInitYet;
    }
    auto* block = static_cast<char*>(addr);
    const bool in_region = block >= RegionStart() && block < RegionStart() + region_.size;
    // Only the start of a block is accepted: in the head pool offset 512 passes, while 600 leaves
    // a remainder of 88 and is refused.
    if (in_region && (block - RegionStart()) % block_size_ == 0) {
        if (idle_count_ == capacity_) {
            // Every block is idle already: this one was given back twice. Taking it would hand
            // it out twice.
            CHANNEL_LOG(network_logger, error)
                << "return mem failed, every block is idle already. addr : " << addr;
            return -error::kNetParameterIsWrong;
        }
        const uint16_t magic = kInitMagic;
        std::memcpy(block, &magic, sizeof(magic));
        // Must be computed before the count grows: head 8190 with 5 idle blocks gives 8195 % 8192
        // = slot 3.
        const int32_t tail = (idle_head_ + idle_count_) % capacity_;
        idle_[tail] = block;
        idle_count_ += 1;
        CHANNEL_LOG(network_logger, debug)
            << "return head mem success. addr : " << addr << ", now block pool info : " << *this;
        return common::Error();
    }
    // The owner only serves the log line. The block is not passed on to its own pool, and the call
    // fails either way.
    const uint64_t owner = g_region_vec.GetTid(addr);
    if (owner != region_.tid) {
        CHANNEL_LOG(network_logger, error)
            << "thread id is not match. return's buf tid: " << owner << " now tid: " << region_.tid;
    }
    CHANNEL_LOG(network_logger, error)
        << "the buf address is not belong to region, return addr : " << addr
        << " region addr: " << region_.start << " region size: " << region_.size;
    return -error::kNetParameterIsWrong;
}

void BlockPool::Clear() {
    if (!inited_) {
        CHANNEL_LOG(network_logger, error) << "the pool is not inited! ";
        return;
    }
    CHANNEL_LOG(network_logger, info)
        << "clear region pool. mr_id : " << region_.mr_id << ", addr : " << region_.start;
    // Unregistering comes before the free, so that the transport never holds a registration for
    // released memory. With an empty slot the memory is still freed. Blocks still handed out are
    // not checked for, so none may be in use.
    if (TransportInterface* transport = TransportInterface::Get()) {
        transport->UnRegisterMem(region_.mr_id);
    }
    common::AlignedFree(region_.start);
    region_.start = nullptr;
    idle_head_ = 0;
    idle_count_ = 0;
    inited_ = false;
}

std::ostream& operator<<(std::ostream& os, const BlockPool& pool) {
    return os << " head region { addr: " << pool.region_.start << ", len: " << pool.region_.size
              << ", mr_id: " << pool.region_.mr_id << ", thread id: " << pool.region_.tid
              << ", access_flags: " << pool.region_.access_flags
              << ", idle_node_deque size: " << pool.idle_count_ << " } " << '\n';
}

// The first call on a thread constructs its pool, but Init must still be called on it. The
// reference must not outlive the thread.
BlockPool& GetHeadPool() {
    thread_local BlockPool head_pool(kHeadBlockSize, kPoolBlocks, kHeadLargestRequest,
                                     kHeadAccessFlags);
    return head_pool;
}

BlockPool& GetDataPool() {
    thread_local BlockPool data_pool(kDataBlockSize, kPoolBlocks, kDataBlockSize, kDataAccessFlags);
    return data_pool;
}

}  // namespace zumet::vorn::network::mempool
