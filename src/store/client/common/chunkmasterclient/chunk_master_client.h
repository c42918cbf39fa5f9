// ChunkMasterClient: one chunk client instance's connections to the chunk masters.
//
// It keeps one RPC channel per chunk master address and the index of the master it currently
// talks to (the current master). Leader discovery moves the current master: AskChunkMasterSync
// asks the masters one after another, blocking, and stops at the first leader (start-up);
// AskChunkMaster asks all of them at once and hands every positive answer to the owner, which
// makes the answering master current on its own thread with SetCMCurMaster (periodic refresh).
// The pool list, pool capacities, chunk allocation, distribution maps and cluster information
// are asked of the current master, synchronously or with a completion callback.
//
// Results: 0; -12305 ("wrong parameters") for an empty master list; -12308 ("connect fail")
// when a channel cannot be made or the RPC library reports the call as failed (time-out,
// refused or broken connection, ...); -r when the master answers a non-zero `r`.
//
// Threads. Every member but Init and Shutdown runs on the owner's thread (the chunk client
// instance's polling thread) and reads the channel tables without a lock; Init and Shutdown
// hold `mutex_`. Completions (the Handle* functions and the callbacks they call) run on RPC
// library threads and touch only the controller, the response, their copies of the callback
// and address, and the caller's argument, never this object's tables; an owner's callback
// should only queue the outcome to its own thread.
//
// Ownership. Responses are the caller's: never null, and alive until the synchronous call has
// returned or the callback has run; nothing here frees them (except the leader answers of
// AskChunkMaster, see there). No call may be in flight when the client is destroyed (the
// owner first waits for its outstanding jobs).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/channel.h"
#include "rpc/controller.h"
#include "store/chunk_master.pb.h"

namespace zumet::vorn::store::cc {

// What the master client reads of the chunk client's options record. The chunk client's
// ChunkClientOptions derives from it (or fills one), so its Init can hand over its record.
struct ChunkMasterClientOptions {
    // Time-out of one chunk master call, re-sends included, in milliseconds; a connection
    // attempt may take three times as long.
    int64_t cm_rpc_timeout_ms = 10000;
    // Chunk master addresses, "host:port" as the RPC library's single-server channels take them.
    std::vector<std::string> cm_addr_list;
};

// Completion callbacks of the asynchronous calls: (result, the caller's response, the caller's
// argument). Each runs exactly once per call that returned 0, on an RPC library thread.
using ListPoolsInfoCallback = std::function<void(int, ::store::PoolListResponse*, void*)>;
using GetPoolsCapCallback = std::function<void(int, ::store::PoolCapacityResponse*, void*)>;
using AllocChunkCallback = std::function<void(int, ::store::ChunkAllocResponse*, void*)>;
using GetCDMAPCallback = std::function<void(int, ::store::ChunkDistributionMapResponse*, void*)>;
using GetClusterInfoCallback = std::function<void(int, ::store::ClusterInfoResponse*, void*)>;
// A positive leader answer and the address of the master that gave it; the callee owns the
// answer and deletes it.
using AskChunkMasterCallback =
    std::function<void(::store::AskChunkMasterResponse*, std::string address)>;

// One chunk master connection. The stub uses the channel without owning it and goes first.
struct CMhannel {
    rpc::Channel channel;
    std::unique_ptr<::store::ChunkMasterService_Stub> stub;
};

class ChunkMasterClient {
  public:
    ChunkMasterClient() = default;
    virtual ~ChunkMasterClient();
    ChunkMasterClient(const ChunkMasterClient&) = delete;
    ChunkMasterClient& operator=(const ChunkMasterClient&) = delete;

    // Builds the channel options (time-out cm_rpc_timeout_ms, connect time-out three times
    // that, 3 re-sends, baidu_std) and one channel per configured address, in list order; the
    // first becomes current. 0, also when already initialised (nothing changes); -12305 for an
    // empty list (checked first, so also on an initialised client); -12308 when a channel
    // cannot be made, in which case nothing of this Init is kept. ccoptions must not be null.
    int Init(const ChunkMasterClientOptions* ccoptions);
    // Marks the client uninitialised; the channels stay until destruction. Returns 0.
    int Shutdown();

    // Makes `addr` the current master, adding a channel for an address not seen before (at
    // the end). True when it is now current; false, with the current master unchanged, when a
    // new channel cannot be made.
    bool SetCMCurMaster(const std::string& addr);
    // Asks every distinct address, in byte order of the address strings, one at a time and
    // blocking (each up to the channel time-out), and makes the first that leads current.
    // Without a leader the current master stays.
    void AskChunkMasterSync();
    // Sends the leader question to every distinct address at once and returns; `cb` receives
    // each positive answer (success true), with the answering address, on an RPC library
    // thread. Failed or negative answers are dropped silently.
    void AskChunkMaster(AskChunkMasterCallback cb);

    // Index into the channel table of master `master_idx` (the identity).
    int GetCMChannel_(int master_idx) const { return master_idx; }
    // Address of channel `idx`; idx must be valid (asserted).
    const std::string& GetCMChannelFIP(int idx) const;

    // Synchronous calls to the current master: block until the answer or the channel's
    // time-out. 0, -12308 or -r. On an uninitialised client: -12308 at once.
    int ListPoolsInfo(::store::PoolListResponse* rsp);
    int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, ::store::PoolCapacityResponse* rsp);
    int AllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t count,
                   ::store::ChunkAllocResponse* rsp);
    // Sends `cdmap_ver` as the version held (0: the whole map).
    int GetCDMAP(uint64_t cdmap_ver, uint32_t pool_id, ::store::ChunkDistributionMapResponse* rsp);

    // Asynchronous calls to the current master: 0 once issued, the outcome (0, -12308 or -r)
    // then reaches the callback exactly once. On an uninitialised client: -12308 at once and no
    // callback.
    int AioListPoolsInfo(::store::PoolListResponse* rsp, ListPoolsInfoCallback cb, void* arg);
    int AioGetPoolsCap(const std::vector<uint32_t>& pool_ids, ::store::PoolCapacityResponse* rsp,
                       GetPoolsCapCallback cb, void* arg);
    int AioAllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t count,
                      ::store::ChunkAllocResponse* rsp, AllocChunkCallback cb, void* arg);
    // Always asks for the pool's whole map (version 0), whatever `cdmap_ver` says.
    int AioGetCDMAP(uint64_t cdmap_ver, uint32_t pool_id,
                    ::store::ChunkDistributionMapResponse* rsp, GetCDMAPCallback cb, void* arg);
    int AioGetClusterInfo(::store::ClusterInfoResponse* rsp, GetClusterInfoCallback cb, void* arg);

  private:
    // A channel to `addr` with channel_options_, or null (logged) when it cannot be made.
    std::unique_ptr<CMhannel> NewChannel(const std::string& addr) const;
    // The current master's stub, or null (logged) when there is no channel.
    ::store::ChunkMasterService_Stub* CurrentStub() const;

    // Owned, in creation order: the configured addresses, then those SetCMCurMaster added.
    std::vector<std::unique_ptr<CMhannel>> channels_;
    // One entry per distinct address, in byte order; leader discovery walks it.
    std::map<std::string, CMhannel*> channel_map_;
    std::unique_ptr<rpc::ChannelOptions> channel_options_;
    // Parallel to channels_: entry i is the address of channel i.
    std::vector<std::string> master_addrs_;
    uint32_t cur_master_ = 0;
    bool inited_ = false;
    // Serialises Init and Shutdown and guards inited_; nothing else.
    std::mutex mutex_;
};

}  // namespace zumet::vorn::store::cc
