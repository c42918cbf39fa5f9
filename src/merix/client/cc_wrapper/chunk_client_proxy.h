// ChunkClientProxy: the ChunkClientWrapper over one ChunkClient handle.
//
// Every operation calls the handle's method of the same name with the same arguments and returns
// its result unchanged: nothing is added, checked, logged or translated. The proxy's one decision
// is made by Init, on the thread that will poll it: the chunk client's own protocol on the calling
// thread's network sub-queue when the chunk-client options say merixclient_use_rdma
// (cc_fc_use_rdma), otherwise RPC. When the options' use_brpc is set (vorn_fc sets it) the handle
// takes RPC whatever Init chose.
//
// Lifetime: created empty by ChunkClientWrapper::CreateInstance; each Init makes a new handle
// (before the old one goes) and keeps it even when its Init fails; Finit and the destructor free
// it. Only Init, Finit and the destructor may be called without a handle. Threads: that of the
// wrapper.
#pragma once

#include <memory>

#include "merix/client/cc_wrapper/chunk_client_wrapper.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace zumet::vorn::merix::client {

class ChunkClientProxy final : public ChunkClientWrapper {
  public:
    ChunkClientProxy() = default;
    ChunkClientProxy(const ChunkClientProxy&) = delete;
    ChunkClientProxy& operator=(const ChunkClientProxy&) = delete;
    ~ChunkClientProxy() override = default;

    // Chooses the transport, logs it ("merixclient use rdma, sub_queue_id=<id>" or "merixclient
    // use brpc"), makes the handle and returns its Init result: 0; -12308 when the thread's
    // network context cannot start; the chunk master or chunk server client's code; -1 when the
    // distribution map cannot be set up.
    int Init() override;
    void ProcessCompletion(uint32_t max) override;
    void Finit() override;

    int ListPoolsInfo(std::vector<store::cc::PoolInfo>* pools) override;
    int GetCapicityInfo(const std::vector<uint32_t>& pool_ids,
                        store::cc::CapicityInfo* info) override;
    int OpenPool(uint64_t pool_id, store::cc::PoolInfo* info) override;
    int AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) override;
    int DeleteChunk(uint64_t chunk_id) override;
    int SealChunk(uint64_t chunk_id, uint32_t length) override;
    int QueryChunk(uint64_t chunk_id, store::cc::ChunkInfo* info) override;
    int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) override;
    int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                  common::IOSlice* data, common::IOSlice* meta) override;
    int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                    uint32_t* chunk_length) override;

    int AioListPoolsInfo(store::cc::AioListPoolsInfoContext* ctx) override;
    int AioAllocChunk(store::cc::AioAllocChunkContext* ctx) override;
    int AioOpenPool(store::cc::AioOpenPoolContext* ctx) override;
    int AioGetPoolsCap(store::cc::AioGetPoolsCapContext* ctx) override;
    int AioDeleteChunk(store::cc::AioDeleteChunkContext* ctx) override;
    int AioSealChunk(store::cc::AioSealChunkContext* ctx) override;
    int AioQueryChunk(store::cc::AioQueryChunkContext* ctx) override;
    int AioSetChunkAttr(store::cc::AioSetChunkAttrContext* ctx) override;
    int AioReadChunk(store::cc::AioReadChunkContext* ctx) override;
    int AioBatchReadChunk(store::cc::AioBatchReadChunkContext* ctx) override;
    int AioAppendChunk(store::cc::AioAppendChunkContext* ctx) override;
    int AioSparseReadChunk(store::cc::AioSparseReadChunkContext* ctx) override;

    uint64_t GetSendAppendReqLat() override;
    uint64_t GetSendReadReqLat() override;
    uint64_t GetWaitinCompleteQueueLat() override;
    uint64_t GetCreateAppendReqLat() override;
    uint64_t GetCreateReadReqLat() override;

    // The handle; null before the first Init.
    store::cc::ChunkClient* chunk_client() const { return chunk_client_.get(); }

  private:
    std::unique_ptr<store::cc::ChunkClient> chunk_client_;
};

}  // namespace zumet::vorn::merix::client
