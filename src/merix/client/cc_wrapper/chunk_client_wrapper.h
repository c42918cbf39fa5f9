// ChunkClientWrapper: the merix client's only way to the chunk store.
//
// It declares the chunk client's public interface (store/client/chunkclient/libchunkclient.h):
// the synchronous pool and chunk operations, their asynchronous Aio forms and five latency
// getters, with the chunk client's results (0 or a negative code of the process error table) and
// contracts. In particular an Aio operation that returns 0 promises exactly one completion
// callback, run inside a later ProcessCompletion on the thread that polls the wrapper; any other
// return promises none. Its one implementation, ChunkClientProxy (chunk_client_proxy.h), forwards
// to a ChunkClient handle; tests put a wrapper of their own in its place.
//
// Ownership and threads: the client thread creates the wrapper (CreateInstance), keeps it in a
// std::shared_ptr, calls Init on itself and then polls it with ProcessCompletion in every pass of
// its loop; every call, submission and completion happens on that thread. Store calls still
// running hold further references (co_store.h). GlobalInit and GlobalFinit start and stop the
// chunk-client library for the whole process, before the first Init and after the last use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "store/client/chunkclient/chunkclient_records.h"

namespace zumet::vorn::merix::client {

class ChunkClientWrapper {
  public:
    virtual ~ChunkClientWrapper() {}

    // Makes the wrapper usable on the calling thread, which polls it from then on. 12614 ("op is
    // not support, illeagal parameter", positive) unless an implementation says otherwise.
    virtual int Init();
    // Runs at most `max` queued completions; every completion callback runs in here.
    virtual void ProcessCompletion(uint32_t max) { (void)max; }
    // The polling thread's last call, when it ends for good: what Init made goes now, on the
    // thread that owns it (the chunk client's timers live in that thread's timer set). Requests
    // still in flight are dropped without their completions. Nothing but the destructor follows.
    virtual void Finit() {}

    virtual int ListPoolsInfo(std::vector<store::cc::PoolInfo>* pools) = 0;
    virtual int GetCapicityInfo(const std::vector<uint32_t>& pool_ids,
                                store::cc::CapicityInfo* info) = 0;
    virtual int OpenPool(uint64_t pool_id, store::cc::PoolInfo* info) = 0;
    virtual int AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) = 0;
    virtual int DeleteChunk(uint64_t chunk_id) = 0;
    virtual int SealChunk(uint64_t chunk_id, uint32_t length) = 0;
    virtual int QueryChunk(uint64_t chunk_id, store::cc::ChunkInfo* info) = 0;
    virtual int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) = 0;
    virtual int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                          common::IOSlice* data, common::IOSlice* meta) = 0;
    virtual int AppendChunk(uint64_t chunk_id, const common::IOSlice& data,
                            const common::IOSlice& meta, uint32_t* chunk_length) = 0;

    virtual int AioListPoolsInfo(store::cc::AioListPoolsInfoContext* ctx) = 0;
    virtual int AioAllocChunk(store::cc::AioAllocChunkContext* ctx) = 0;
    virtual int AioOpenPool(store::cc::AioOpenPoolContext* ctx) = 0;
    virtual int AioGetPoolsCap(store::cc::AioGetPoolsCapContext* ctx) = 0;
    virtual int AioDeleteChunk(store::cc::AioDeleteChunkContext* ctx) = 0;
    virtual int AioSealChunk(store::cc::AioSealChunkContext* ctx) = 0;
    virtual int AioQueryChunk(store::cc::AioQueryChunkContext* ctx) = 0;
    virtual int AioSetChunkAttr(store::cc::AioSetChunkAttrContext* ctx) = 0;
    virtual int AioReadChunk(store::cc::AioReadChunkContext* ctx) = 0;
    virtual int AioBatchReadChunk(store::cc::AioBatchReadChunkContext* ctx) = 0;
    virtual int AioAppendChunk(store::cc::AioAppendChunkContext* ctx) = 0;
    virtual int AioSparseReadChunk(store::cc::AioSparseReadChunkContext* ctx) = 0;

    // Averages in nanoseconds over the last 15 seconds; 0 without samples.
    virtual uint64_t GetSendAppendReqLat() = 0;
    virtual uint64_t GetSendReadReqLat() = 0;
    virtual uint64_t GetWaitinCompleteQueueLat() = 0;
    virtual uint64_t GetCreateAppendReqLat() = 0;
    virtual uint64_t GetCreateReadReqLat() = 0;

    // A new ChunkClientProxy without a chunk client, owned by the caller.
    static ChunkClientWrapper* CreateInstance();
    // ChunkClient::GlobalInit(count): 0, 11203 when the RPC options cannot be read, -1 when the
    // network layer does not start; also 11203 (logged) for a configuration file the chunk
    // client's reader refuses, which it reports by throwing.
    static int GlobalInit(uint32_t count);
    // ChunkClient::GlobalFinit().
    static void GlobalFinit();
};

}  // namespace zumet::vorn::merix::client
