// ProxyPool: the process's proxy region, the one range from which the transport sends and into
// which it receives. Network start-up allocates it (Init), starts the transport, then registers
// the whole region with one RegisterMems, which the transport cuts into its receive meta blocks,
// raw receive buffers and buffer pool (three consecutive region ids from mr_id()). Teardown
// unregisters it and frees it. The per-thread block pools (block_pool.h) are regions of their
// own.
//
// Memory. The region is 4096-byte aligned heap memory (common::AlignedAlloc) that nothing writes
// on allocation: its pages are committed only as the transport touches them.
//
// Results (negated process codes), each outcome logged on channel "network":
//   Init(size)        0; 0 and nothing changes when a region exists (whatever the size asked);
//                     -11810 for a size that is not positive; -11001 when the heap has no room.
//   RegisterMemory    0; -11808 before Init (the transport is not called); -11809 when the
//                     transport refuses (its code is then mr_id()); the region stays allocated.
//   UnRegisterMemory  unregisters the three regions; only an info line before Init.
//   Clear             frees the region; only an info line when there is none. size() and mr_id()
//                     keep their values until the next Init and RegisterMemory.
//
// Threads: no lock of its own; every call runs under the network start-up mutex (GlobalInit,
// GlobalClear). The region is then used by every I/O thread through the transport.
#pragma once

#include <cstdint>

namespace zumet::vorn::network::mempool {

class ProxyPool {
  public:
    static ProxyPool* Get();

    int Init(int64_t size);
    int RegisterMemory();
    void UnRegisterMemory();
    void Clear();

    bool inited() const { return inited_; }
    void* region_base() const { return region_base_; }
    int64_t pool_size() const { return pool_size_; }
    int32_t mr_id() const { return mr_id_; }

  private:
    ProxyPool() = default;

    void* region_base_ = nullptr;
    int32_t mr_id_ = 0;  // first of the three ids, or the transport's refusal
    int64_t pool_size_ = 0;
    bool inited_ = false;  // a region is allocated
};

}  // namespace zumet::vorn::network::mempool
