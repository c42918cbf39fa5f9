// ChunkServerClient: the face of the chunk server client towards the chunk client core and the
// pools and chunks. It owns one ChunkServerClientImpl and passes every request to it; of its own
// it builds the temporary event record of the delete, seal, query and set-attribute calls made
// with a chunk id and a disk address, and reads the request-build latency windows.
//
// Threads: one per chunk client instance (per polling thread). Every call but Shutdown comes
// from that owning thread, between Init and Shutdown. No lock is taken here.
//
// Results: those of the implementation, unchanged (see chunk_server_client_impl.h): 0 when the
// request was handed over and its callback will come once, a negative code when nothing was
// sent (-12308 "connect fail": no channel for the shard's disk). A seal length that does not fit
// the 32-bit wire field is refused with -12305 ("wrong parameters") before anything is sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/buffer/ioslice.h"
#include "store/chunk_distribution/cdmap_interface.h"
#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/managerequest.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"

namespace store {
class ChunkDistributionMapResponse;
}  // namespace store

namespace zumet::vorn::store::cc {

class ChunkServerClient {
  public:
    // `sub_queue`: the owning thread's local sub-queue. `clock`: nanoseconds of a monotonic
    // clock for the latency windows; null for the performance clock. `factory`: the protocol
    // clients of own-protocol channels; null for the network layer's.
    explicit ChunkServerClient(int32_t sub_queue, ChunkServerClientImpl::ClockFn clock = nullptr,
                               OwnProtocolClientFactory factory = nullptr)
        : sub_queue_(sub_queue), clock_(clock), factory_(std::move(factory)) {}
    ChunkServerClient(const ChunkServerClient&) = delete;
    ChunkServerClient& operator=(const ChunkServerClient&) = delete;
    virtual ~ChunkServerClient() = default;

    // Creates and initialises the implementation; 0, or -12308. options must not be null.
    int Init(const ChunkClientOptions* options);
    // Ends the own protocol first (CloseOwnProtocolChannels: requests still in flight end
    // through the dispatcher while this object still answers), then shuts the implementation
    // down and deletes it; 0.
    int Shutdown();
    // Own-protocol requests sent and not yet ended.
    size_t OwnProtocolInFlight() const {
        return impl_ != nullptr ? impl_->OwnProtocolInFlight() : 0;
    }

    void NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* response);
    void GetControlLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* out) const;
    void GetDataLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* out) const;

    // ---- Chunk data ----
    int AioReadChunk(SingleChunkIORequest* iorequest, ReadChunkCallback callback, void* arg);
    int AioReadChunkWithRDMA(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                             void* arg);
    int AioReadChunkWithBrpc(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                             void* arg);
    int AioSparseReadChunkWithBrpc(SparseChunkIORequest* iorequest,
                                   SparseReadChunkCallback callback, void* arg);
    int SendReplicaAppendChunkRequest(ReplicaChunkIORequest* replica_req,
                                      const common::IOSlice& data, const common::IOSlice& meta,
                                      const LocalDiskAddress& disk_address);
    int SendECAppendChunkRequest(SingleChunkIORequest* ec_req, void* arg);
    int SendReplicaAppendChunkRequestWithBrpc(ReplicaChunkIORequest* replica_req,
                                              const common::IOSlice& data,
                                              const common::IOSlice& meta,
                                              const LocalDiskAddress& disk_address,
                                              AppendChunkCallback callback);
    int SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* ec_req,
                                         AppendECChunkCallback callback, void* arg);

    // ---- Chunk events ----
    // Blocking forms write *cdmap_ver (the chunk server's map version) unless they return
    // -12308. Asynchronous forms pass the per-shard record to the callback.
    int DeleteChunk(uint64_t chunk_id, const LocalDiskAddress& disk_address, uint64_t* cdmap_ver);
    int AioDeleteChunk(SingleChunkDeleteRequest* request, DeleteChunkCallback callback, void* arg);
    int SealChunk(uint64_t chunk_id, uint64_t seal_len, const LocalDiskAddress& disk_address,
                  uint64_t* cdmap_ver);
    int AioSealChunk(SingleChunkSealRequest* request, SealChunkCallback callback, void* arg);
    int QueryChunk(uint64_t chunk_id, const LocalDiskAddress& disk_address, uint64_t* cdmap_ver,
                   ChunkInfo* info);
    int AioQueryChunk(SingleChunkQueryRequest* request, QueryChunkCallback callback, void* arg);
    int SetChunkAttr(uint64_t chunk_id, const std::map<std::string, std::string>& attrs,
                     const LocalDiskAddress& disk_address, uint64_t* cdmap_ver);
    int AioSetChunkAttr(uint64_t chunk_id, const std::map<std::string, std::string>& attrs,
                        const LocalDiskAddress& disk_address, SetChunkAttrCallback callback,
                        void* arg);

    // ---- Request-build latency windows: averages over the last 15 seconds, nanoseconds ----
    uint64_t CreateAppendReqLatency();
    uint64_t CreateReadReqLatency();
    void SetCreateReadIOReqLatency(uint64_t latency_ns);

  private:
    std::unique_ptr<ChunkServerClientImpl> impl_;  // set by Init, reset by Shutdown
    const int32_t sub_queue_;
    const ChunkServerClientImpl::ClockFn clock_;
    const OwnProtocolClientFactory factory_;
};

}  // namespace zumet::vorn::store::cc
