// ChunkClient: the chunk store's interface, one handle per polling thread.
//
//     ChunkClientSetUseBrpc();                   // chunk I/O over RPC (before start-up)
//     ChunkClient::GlobalInit(thread_count);      // once per process, from the configuration
//     ChunkClient client;                         // on the thread that will poll it
//     client.Init();
//     client.OpenPool(pool_id, &info);
//     client.AioReadChunk(&ctx);                  // completion runs inside ProcessCompletion
//     while (...) client.ProcessCompletion(16);
//
// Results: 0, or a negative code of the process error table; nothing throws, except that
// GlobalInit lets the configuration reader's exceptions through (see there). Asynchronous
// operations take caller-owned records (chunkclient_records.h): a 0 return promises exactly one
// completion, on this handle's thread, from inside ProcessCompletion; any other return means
// none.
//
// Threads: the handle belongs to the thread that called Init; every call but the process-wide
// GlobalInit/GlobalFinit must come from that thread, and only after Init returned 0.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "store/client/chunkclient/chunkclient_records.h"

namespace zumet::vorn::store::cc {

class ChunkClientImpl;

// Sets use_brpc in the process's options record: all chunk I/O over RPC, no network layer.
void ChunkClientSetUseBrpc();

// True exactly for -12310 ("pool is not opened"): the pool's map is not loaded yet, and a retry
// of the same call cannot help before it is.
bool IsNoNeedToRetry(int code);

// The pool of a chunk: the top 8 bits of its id.
inline uint64_t GetPoolId(uint64_t chunk_id) {
    return chunk_id >> 56;
}

class ChunkClient {
  public:
    // Nothing is started by a constructor.
    ChunkClient();
    // Reads over RPC and no network polling for this handle, whatever the process options say.
    explicit ChunkClient(bool use_brpc);
    // The network sub-queue of the thread that will poll this handle.
    explicit ChunkClient(int subqueue_id);
    // Tears the engine down (see ChunkClientImpl::~ChunkClientImpl); only after every operation
    // of the handle has completed, on the owning thread.
    ~ChunkClient();
    ChunkClient(const ChunkClient&) = delete;
    ChunkClient& operator=(const ChunkClient&) = delete;

    // Process start-up, once, before any handle's Init. Fills the options record from the
    // configuration file (sections [global] and [chunkclient]), then prepares the chunk I/O road:
    // with use_brpc the RPC runtime's options, else the network layer for `worker_num` polling
    // threads. Returns 0; 11203 (positive) when the RPC options cannot be read; -1 when the
    // network layer does not start (its code is then the options' network_start_code). Throws
    // what the configuration reader throws for a file it cannot parse, and std::invalid_argument
    // ("config has no key: <key>") or boost::bad_get for an option table that lacks an address
    // list or time-out or gives it another type.
    static int GlobalInit(uint32_t worker_num);
    // Process shutdown: the last call into the library, once every handle is gone and every
    // thread that polled has left the network layer. On the own-protocol road it stops the
    // network layer and then clears its dispatchers; it resets the options record to its
    // built-in defaults.
    static void GlobalFinit();

    // Creates and starts the engine on the calling thread, which owns the handle from then on.
    // 0; -12308 when the own-protocol road cannot start the thread's network context; the codes
    // of the chunk master and chunk server clients (-12305 for an empty master list, -12308);
    // -1 when the distribution map cannot be set up. A master that cannot be reached is no error.
    int Init();

    // One polling pass: own-protocol completions (budget n, 2n for the high-priority channel),
    // up to n queued I/O completions and n others, the leader and map refresh, the thread's
    // timers, the status log. Returns the number of queued completions run.
    uint32_t ProcessCompletion(uint32_t n);

    // ---- Pools and masters ----
    int ListPoolsInfo(std::vector<PoolInfo>* pools);
    int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info);
    int OpenPool(uint64_t pool_id, PoolInfo* info);
    int AioListPoolsInfo(AioListPoolsInfoContext* ctx);
    int AioOpenPool(AioOpenPoolContext* ctx);
    int AioGetPoolsCap(AioGetPoolsCapContext* ctx);
    int AioGetClusterInfo(AioGetClusterInfoContext* ctx);

    // ---- Chunks, synchronous: return when the operation is over ----
    int AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids);
    int DeleteChunk(uint64_t chunk_id);
    int SealChunk(uint64_t chunk_id, uint32_t length);
    int QueryChunk(uint64_t chunk_id, ChunkInfo* info);
    int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                  common::IOSlice* data, common::IOSlice* meta);
    int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                    uint32_t* chunk_length);
    int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs);

    // ---- Chunks, asynchronous ----
    int AioAllocChunk(AioAllocChunkContext* ctx);
    int AioDeleteChunk(AioDeleteChunkContext* ctx);
    int AioSealChunk(AioSealChunkContext* ctx);
    int AioQueryChunk(AioQueryChunkContext* ctx);
    int AioSetChunkAttr(AioSetChunkAttrContext* ctx);
    int AioReadChunk(AioReadChunkContext* ctx);
    int AioAppendChunk(AioAppendChunkContext* ctx);
    int AioSparseReadChunk(AioSparseReadChunkContext* ctx);

    // Many deletes, or many reads, under one completion. 0 when at least one element went out
    // (the batch's callback then runs once, after every element is accounted for); otherwise a
    // negative code and no completion: -12305 for a null record or no elements. Every element's
    // user_arg and callback are overwritten; each element's ret holds its own result, the
    // batch's ret the last failure counted. A batch delete submits every element and counts
    // those refused at once; a batch read stops at the first refused element (the first one:
    // its code is returned and the record left as it was; a later one: it and every element
    // after it count as failed, with its code in ret).
    int AioBatchDeleteChunk(AioBatchDeleteChunkContext* ctx);
    int AioBatchReadChunk(AioBatchReadChunkContext* ctx);

    // The stripe width in bytes of the chunk's placement group, or -12310.
    int32_t GetStripeSizeByChunkId(uint64_t chunk_id);

    // ---- Latency averages over the last 15 seconds (nanoseconds; 0 without samples) ----
    uint64_t GetSendAppendReqLat();
    uint64_t GetSendReadReqLat();
    uint64_t GetWaitinCompleteQueueLat();
    uint64_t GetCreateAppendReqLat();
    uint64_t GetCreateReadReqLat();
    uint64_t GetEncodeLat();
    uint64_t GetDecodeLat();
    uint64_t GetECEncodeLat();
    uint64_t GetECDecodeLat();
    uint64_t GetNewReqLat();
    uint64_t GetMaxShardAppendReplyLat();
    uint64_t GetMaxShardReadReplyLat();
    // All twelve at once; null is ignored.
    void GetChunkClientLatencies(ChunkClientLatencies* latencies);

    // The engine; null before Init. For the pool layer and tests on the owning thread.
    ChunkClientImpl* impl() const { return impl_.get(); }

  private:
    std::unique_ptr<ChunkClientImpl> impl_;
    uint32_t subqueue_id_ = 0;
    bool use_brpc_ = false;
};

}  // namespace zumet::vorn::store::cc
