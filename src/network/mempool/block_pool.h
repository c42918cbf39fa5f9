// Block pools: fixed-size blocks of one region registered with the transport, so that what is
// put in a block is sent without a further copy or registration. Every I/O thread owns two,
// made on its first use and destroyed at its exit (which releases only the bookkeeping; Clear
// gives the region back):
//
//   pool        block    blocks  largest request  access flags  region
//   GetHeadPool   256     8,192      128             2          2 MiB    header buffers of sends
//   GetDataPool 32,768    8,192   32,768             8          256 MiB  held, nothing takes from
//   it
//
// Regions are 4096-byte aligned heap memory (common::AlignedAlloc) that nothing writes on
// allocation: a page is committed only once a block on it is used. Every region a pool
// registers is recorded in g_region_vec with the pool's owner thread, so that a misplaced return
// can name the thread that owns the address; records are never removed by the pools.
//
// Blocks go out lowest address first after Init, then in the order they came back. GetMem hands
// out the block's start and reports the requested size as its length. ReturnMem writes kInitMagic
// (bytes 16 25) over the block's first two bytes, so that a header left in a free block no longer
// carries the header magic.
//
// Results (negated process codes; each failure logged on channel "network"):
//   Init       0 (also when initialised already); -11839 no TransportInterface installed
//              (nothing allocated); -11001 no memory; -11809 the transport refused the
//              registration (memory freed).
//   GetMem     0; -11807 not initialised; -11810 a size above the largest request; -11825 no idle
//              block (a warning).
//   ReturnMem  0; -11807 not initialised; -11810 an address that is not a block start of this
//              pool (logged with the owner thread when another pool's region holds it), or a
//              return while every block is idle (a block given back twice): nothing taken.
//   Clear      unregisters (result ignored) and frees the region; only an error line when not
//              initialised. Init may follow and registers a new region.
//
// Threads. A pool belongs to the thread that made it: Init, GetMem, ReturnMem and Clear only on
// that thread, without a lock, in constant time and without allocation (the idle list is a ring
// sized at construction). g_region_vec is shared; each of its operations takes its
// SharedSpinLock exclusively.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <vector>

#include "common/error.h"
#include "common/shared_spin_lock.h"

namespace zumet::vorn::network::mempool {

inline constexpr uint16_t kInitMagic = 0x2516;

struct Region {
    void* start = nullptr;  // null while the pool is not initialised
    int64_t size = 0;
    int32_t mr_id = 0;
    uint64_t tid = 0;  // system thread id of the thread that initialised the pool
    uint32_t access_flags = 0;
};

// The record of every region a block pool registered.
class RegionVec {
  public:
    void Push(const Region& region);
    // The owner thread of the newest recorded region that contains `addr` (older records may be
    // of cleared pools whose memory was reused); 0 when none does.
    uint64_t GetTid(const void* addr);
    void Clear();
    std::vector<Region> Snapshot();

  private:
    common::SharedSpinLock lock_;
    std::deque<Region> regions_;
};

extern RegionVec g_region_vec;

class BlockPool {
  public:
    BlockPool(int32_t block_size, int32_t capacity, int32_t largest_request, int32_t access_flags);
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    int Init();
    common::Error GetMem(int32_t size, void** addr, int32_t* len);
    common::Error ReturnMem(void* addr);
    void Clear();

    bool inited() const { return inited_; }
    int32_t Size() const { return idle_count_; }
    int32_t Capacity() const { return capacity_; }
    const Region& region() const { return region_; }

  private:
    friend std::ostream& operator<<(std::ostream& os, const BlockPool& pool);

    char* RegionStart() const { return static_cast<char*>(region_.start); }

    bool inited_ = false;
    const int32_t block_size_;
    const int32_t capacity_;
    const int32_t largest_request_;
    const uint64_t region_size_;
    const uint32_t access_flags_;
    Region region_;
    // The idle list: a ring of capacity_ entries; taken at idle_head_, given back behind the last.
    std::unique_ptr<char*[]> idle_;
    int32_t idle_head_ = 0;
    int32_t idle_count_ = 0;
};

// " head region { addr: .., len: .., mr_id: .., thread id: .., access_flags: .., idle_node_deque
// size: .. } " and a line break (the same words for the data pool).
std::ostream& operator<<(std::ostream& os, const BlockPool& pool);

// The calling thread's pools, made on first use.
BlockPool& GetHeadPool();
BlockPool& GetDataPool();

}  // namespace zumet::vorn::network::mempool
