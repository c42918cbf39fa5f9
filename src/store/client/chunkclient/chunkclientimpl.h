// ChunkClientImpl: the per-thread chunk client engine behind a ChunkClient handle.
//
// It holds the owning thread's whole view of the chunk store: the chunk master client, the chunk
// server client, the distribution map, the pools (by pool id), the map-version table of the
// refresh, the latency statistics, the rings of free chunk objects and the completion hand-off
// with its two task queues. The owning thread (the one that called Init) drives it through
// ProcessCompletion; code running inside that polling (pools, chunks, backends, the refresh)
// finds the engine through the thread-local p_instance.
//
// Threads: everything here runs on the owning thread and takes no lock, except the completion
// side. RPC answers arrive on the RPC runtime's threads; they reach the engine only as tasks on
// its hand-off queues (the Receive* entries and the *Completion() functions), which the owning
// thread runs inside ProcessCompletion. The completion functions stay safe after the engine is
// destroyed: their answers are then dropped (freeing the answer messages they carry).
//
// Results: 0 or a negative code of the process error table; -12310 ("pool is not opened") for a
// chunk operation on a pool whose map this engine has not loaded yet.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/buffer/ioslice.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/chunk_master.pb.h"
#include "store/chunk_server.pb.h"
#include "store/client/chunkclient/chunk_object_ring.h"
#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/completion_handoff.h"
#include "store/client/chunkclient/managerequest.h"
#include "store/client/chunkclient/task.h"
#include "store/client/common/chunkmasterclient/chunk_master_client.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "store/client/common/chunkserverclient/latency_window.h"

namespace zumet::vorn::network {
struct Controller;
struct ChunkIOReply;
}  // namespace zumet::vorn::network

namespace zumet::vorn::store::cc {

class Pool;

// One entry of the refresh's map-version table.
struct PoolCdmapVersion {
    uint32_t pool_id = 0;    // the entry's own index
    bool updating = false;   // a fetch of this pool's map is in flight
    uint64_t cdmap_ver = 0;  // version of the last map the refresh applied
};

// One latency metric: per-second sums and counts of the last 15 seconds (nanoseconds).
using LatencyStat = LatencyWindow;

class ChunkClientImpl {
  public:
    // Nanoseconds of a monotonic clock: the refresh's milliseconds, the latency windows' and the
    // status log's seconds, the queue-wait stamps. Null means the performance clock.
    using ClockFn = uint64_t (*)();

    static constexpr uint32_t kMaxPoolId = 255;
    static constexpr uint64_t kAskMasterIntervalMs = 3000;
    static constexpr uint64_t kWaitJobsDoneMs = 2000;
    static constexpr uint64_t kRecordLogIntervalS = 120;

    // The engine the calling thread started last (Init); null in a new thread.
    static thread_local ChunkClientImpl* p_instance;

    // Reserves the task queues and the chunk object rings; starts nothing. Throws std::bad_alloc.
    ChunkClientImpl(const std::vector<std::string>& cm_addr_list, int sub_queue, bool use_brpc,
                    ClockFn clock = nullptr);
    // Teardown on the owning thread: stops the refresh, waits up to 2000 ms for map fetches and
    // for the completions of calls still in flight (running them), shuts the master and server
    // clients down, frees the map, the pools and the rings, and drops queued tasks unrun. Calls
    // still in flight afterwards complete into a closed hand-off and are dropped. Clears
    // p_instance when it points here.
    virtual ~ChunkClientImpl();
    ChunkClientImpl(const ChunkClientImpl&) = delete;
    ChunkClientImpl& operator=(const ChunkClientImpl&) = delete;

    // Starts the engine on the calling thread (which owns it from then on) and asks the chunk
    // masters for the leader once. 0, the master or server client's code, or -1 when the
    // distribution map cannot be set up. `options` must outlive the engine.
    int Init(ChunkClientOptions* options);

    // One polling pass; see ChunkClient::ProcessCompletion.
    uint32_t ProcessCompletion(uint32_t n);
    // Run up to n queued tasks of one queue; the number run.
    uint32_t PollingAsyncIOJobs(uint32_t n);
    // Polls the network layer for this engine's sub-queue: the high-priority channel with budget
    // 2n first when it was started, then the normal channel with n.
    void PollNetwork(uint32_t n);
    uint32_t PollingAsyncManageJobs(uint32_t n);
    // Teardown's bounded wait (see the destructor).
    void WaitForAllJobDone();
    // Logs the chunk object counts every 120 seconds.
    void PrintRecordLog();

    // ---- Operations of the ChunkClient interface (chunkclientimpl_ops.cc, _refresh.cc) ----
    virtual int ListPoolsInfo(std::vector<PoolInfo>* pools);
    virtual int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info);
    virtual int OpenPool(uint64_t pool_id, PoolInfo* info);
    virtual int AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids);
    virtual int DeleteChunk(uint64_t chunk_id);
    virtual int SealChunk(uint64_t chunk_id, uint32_t length);
    virtual int QueryChunk(uint64_t chunk_id, ChunkInfo* info);
    virtual int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                          common::IOSlice* data, common::IOSlice* meta);
    virtual int AppendChunk(uint64_t chunk_id, const common::IOSlice& data,
                            const common::IOSlice& meta, uint32_t* chunk_length);
    virtual int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs);
    virtual int AioListPoolsInfo(AioListPoolsInfoContext* ctx);
    virtual int AioOpenPool(AioOpenPoolContext* ctx);
    virtual int AioAllocChunk(AioAllocChunkContext* ctx);
    virtual int AioGetPoolsCap(AioGetPoolsCapContext* ctx);
    virtual int AioGetClusterInfo(AioGetClusterInfoContext* ctx);
    virtual int AioDeleteChunk(AioDeleteChunkContext* ctx);
    virtual int AioSealChunk(AioSealChunkContext* ctx);
    virtual int AioQueryChunk(AioQueryChunkContext* ctx);
    virtual int AioSetChunkAttr(AioSetChunkAttrContext* ctx);
    virtual int AioReadChunk(AioReadChunkContext* ctx);
    virtual int AioAppendChunk(AioAppendChunkContext* ctx);
    virtual int AioSparseReadChunk(AioSparseReadChunkContext* ctx);
    // The only engine operations other threads may call (while the engine lives): append the
    // task at the back of the I/O or the management queue.
    virtual void SubmitAsyncJob(Task* task);
    virtual void SubmitAsyncManageJob(Task* task);

    // The stripe width of the chunk's placement group, or -12310.
    int32_t GetStripeSizeByChunkId(uint64_t chunk_id);

    // ---- Reply routing to the pools, on the owning thread (from the task queues) ----
    void HandleAllocChunkResponse(int result, ::store::ChunkAllocResponse* response, void* ctx);
    void HandleDeleteChunkResponse(int result, SingleChunkDeleteRequest* request, void* ctx);
    void HandleSealChunkResponse(int result, SingleChunkSealRequest* request, void* ctx);
    void HandleQueryChunkResponse(int result, SingleChunkQueryRequest* request, void* ctx);
    void HandleReadChunkResponse(int result, SingleChunkIORequest* request, void* ctx);
    void HandleSparseReadChunkResponse(int result, SparseChunkIORequest* request, void* ctx);
    // Append results that a chunk queued itself (a send that failed).
    void HandleReplicaAppendReply(int result, ReplicaChunkIORequest* request);
    void HandleECAppendReply(int result, SingleChunkIORequest* request, void* arg);
    // Append answers over RPC; take over `cntl` and `response`. `queued_at`: clock reading when
    // the answer was queued.
    void HandleAppendChunkResponse(int result, ReplicaChunkIORequest* request,
                                   rpc::Controller* cntl, ::store::ChunkIOResponse* response,
                                   uint64_t queued_at);
    void HandleAppendECChunkResponse(int result, SingleChunkIORequest* request,
                                     rpc::Controller* cntl, ::store::ChunkIOResponse* response,
                                     void* arg, uint64_t queued_at);

    // ---- Own-protocol replies (chunkclientimpl_own_replies.cc), owning thread ----
    // Routes one chunk I/O reply (result already negated, header part checked by the
    // dispatcher) by its request context `ctx` (an RdmaIORequestContext): an append to its chunk,
    // a read to its pool. A successful read's payload (cntl's reply data) is attached to the
    // shard request when its lengths agree with the reply and with what was asked, else the
    // read ends with -11828 and nothing attached. Destroys `ctx` after the pool or the chunk
    // took the reply.
    void HandleChunkIOReply(const network::Controller* cntl, network::ChunkIOReply* reply,
                            void* ctx);
    // Attach a successful read reply to its shard request, sharing the received buffers.
    void HandleRepReadChunkIOReply(const network::Controller* cntl, network::ChunkIOReply* reply,
                                   void* ctx);
    void HandleECReadChunkIOReply(const network::Controller* cntl, network::ChunkIOReply* reply,
                                  void* ctx);
    // Own-protocol append replies: to the chunk being appended; destroy `ctx`.
    void HandleRepAppendChunkIOReply(network::ChunkIOReply* reply, void* ctx);
    void HandleECAppendChunkIOReply(network::ChunkIOReply* reply, void* ctx);
    // The RPC answer of a request whose context was made for the own protocol, turned into a
    // chunk I/O reply and dispatched as one. Receive: any thread, queues Handle on the
    // management queue; Handle: owning thread, takes over cntl, request and response (each may
    // be null but cntl).
    void ReceiveMockRmaChunkIOReply(rpc::Controller* cntl, ::store::ChunkIORequest* request,
                                    ::store::ChunkIOResponse* response, void* ctx);
    void HandleMockRdmaChunkIOReply(rpc::Controller* cntl, ::store::ChunkIORequest* request,
                                    ::store::ChunkIOResponse* response, void* ctx);

    // ---- Leader and map refresh, pool registry (chunkclientimpl_refresh.cc) ----
    // Starts an ask cycle when more than 3000 ms passed since the last one.
    void UpdateChunkMaster();
    // One master's leader answer; takes it over.
    void HandleAskMasterResponse(::store::AskChunkMasterResponse* response, std::string address);
    // Starts the fetch of one pool's map; 0, or the master client's code (nothing in flight).
    int UpdateCDMAP(uint8_t pool_id);
    // The fetch's answer; takes it over. `arg` carries the pool id.
    void HandleGetCDMAPResponse(int result, ::store::ChunkDistributionMapResponse* response,
                                void* arg);
    // Applies a map answer to the distribution map, then to the chunk server client. 0, or the
    // map's refusal (-12305: the answer breaks the map's invariants; nothing changed).
    int NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* response);
    // True when the distribution map holds a map of the pool (id modulo 256).
    bool IsPoolValid(uint64_t pool_id);
    // The registered pool, made and registered on first use; never null.
    Pool* GetPool(uint64_t pool_id);
    // The registered pool or null; registers nothing.
    Pool* FindPool(uint64_t pool_id) const;
    // Appends one PoolInfo per pool of the answer.
    void GetLocalPoolInfo(const ::store::PoolListResponse* response, std::vector<PoolInfo>* out);
    void HandleListPoolsInfoResponse(int result, ::store::PoolListResponse* response, void* ctx);
    void HandleOpenPoolResponse(int result, ::store::ChunkDistributionMapResponse* response,
                                void* ctx);
    void HandleGetPoolsCapResponse(int result, ::store::PoolCapacityResponse* response, void* ctx);
    void HandleGetClusterInfoResponse(int result, ::store::ClusterInfoResponse* response,
                                      void* ctx);

    // ---- Hand-off entries (chunkclientimpl_handoff.cc): any thread, while the engine lives ----
    // Each queues the matching Handle* call as a task; answers and controllers go with it.
    void ReceiveListPoolsInfoResponse(int result, ::store::PoolListResponse* response, void* arg);
    void ReceiveGetPoolsCapResponse(int result, ::store::PoolCapacityResponse* response, void* arg);
    void ReceiveGetClusterInfoResponse(int result, ::store::ClusterInfoResponse* response,
                                       void* arg);
    void ReceiveOpenPoolResponse(int result, ::store::ChunkDistributionMapResponse* response,
                                 void* arg);
    void ReceiveAskMasterResponse(::store::AskChunkMasterResponse* response, std::string address);
    void ReceiveGetCDMAPResponse(int result, ::store::ChunkDistributionMapResponse* response,
                                 void* arg);
    void ReceiveAllocChunkResponse(int result, ::store::ChunkAllocResponse* response, void* arg);
    void ReceiveDeleteChunkResponse(int result, SingleChunkDeleteRequest* request, void* arg);
    void ReceiveQueryChunkResponse(int result, SingleChunkQueryRequest* request, void* arg);
    void ReceiveSealChunkResponse(int result, SingleChunkSealRequest* request, void* arg);
    void ReceiveReadChunkResponse(int result, SingleChunkIORequest* request, void* arg);
    void ReceiveSparseReadChunkResponse(int result, SparseChunkIORequest* request, void* arg);
    void ReceiveReplicaAppendReply(int result, ReplicaChunkIORequest* request);
    void ReceiveECAppendReply(int result, SingleChunkIORequest* request, void* arg);
    // Stamp the arrival time on the calling thread.
    void ReceiveAppendChunkResponse(int result, ReplicaChunkIORequest* request,
                                    rpc::Controller* cntl, ::store::ChunkIOResponse* response);
    void ReceiveAppendECChunkResponse(int result, rpc::Controller* cntl,
                                      SingleChunkIORequest* request,
                                      ::store::ChunkIOResponse* response, void* arg);

    // Completion functions to hand to the chunk master and chunk server clients: each does what
    // the Receive entry of the same name does, and stays safe to call after the engine is gone.
    // Owning thread.
    AskChunkMasterCallback AskMasterCompletion();
    ListPoolsInfoCallback ListPoolsInfoCompletion();
    GetPoolsCapCallback GetPoolsCapCompletion();
    GetClusterInfoCallback GetClusterInfoCompletion();
    GetCDMAPCallback OpenPoolCompletion();
    GetCDMAPCallback GetCDMAPCompletion();
    AllocChunkCallback AllocChunkCompletion();
    DeleteChunkCallback DeleteChunkCompletion();
    QueryChunkCallback QueryChunkCompletion();
    SealChunkCallback SealChunkCompletion();
    ReadChunkCallback ReadChunkCompletion();
    SparseReadChunkCallback SparseReadChunkCompletion();
    AppendChunkCallback AppendChunkCompletion();
    AppendECChunkCallback AppendECChunkCompletion();

    // ---- Latency statistics (chunkclientimpl_latency.cc); owning thread ----
    // `sec`: the clock's nanoseconds / 10^9; `latency`: the sample in nanoseconds.
    void AddSendAppendIOReqLat(int64_t sec, uint64_t latency);
    void AddSendReadIOReqLat(int64_t sec, uint64_t latency);
    void AddEncodeLat(int64_t sec, uint64_t latency);
    void AddDecodeLat(int64_t sec, uint64_t latency);
    void AddECEncodeLat(int64_t sec, uint64_t latency);
    void AddECDecodeLat(int64_t sec, uint64_t latency);
    void AddNewReqLat(int64_t sec, uint64_t latency);
    void AddMaxShardAppendReplyLat(int64_t sec, uint64_t latency);
    void AddMaxShardReadReplyLat(int64_t sec, uint64_t latency);
    // Averages of the last 15 seconds as of now.
    uint64_t GetSendAppendReqLat();
    uint64_t GetSendReadReqLat();
    uint64_t GetWaitinCompleteQueueLat();
    uint64_t GetEncodeLat();
    uint64_t GetDecodeLat();
    uint64_t GetECEncodeLat();
    uint64_t GetECDecodeLat();
    uint64_t GetNewReqLat();
    uint64_t GetMaxShardAppendReplyLat();
    uint64_t GetMaxShardReadReplyLat();
    // The chunk server client's request-build windows.
    uint64_t GetCreateAppendReqLat();
    uint64_t GetCreateReadReqLat();
    void SetCreateReadIOReqLat(uint64_t latency);
    // All twelve; null is ignored.
    void GetChunkClientLatencies(ChunkClientLatencies* latencies);

    // ---- For the pool layer, owning thread ----
    ChunkClientOptions* options() const { return options_; }
    ChunkMasterClient* chunk_master_client() const { return chunk_master_client_.get(); }
    ChunkServerClient* chunk_server_client() const { return chunk_server_client_.get(); }
    ChunkDistributionMap* cdmap() const { return cdmap_.get(); }
    ChunkObjectRing& rep_chunk_ring() { return rep_chunk_ring_; }
    ChunkObjectRing& ec_chunk_ring() { return ec_chunk_ring_; }
    bool use_brpc() const { return use_brpc_; }
    uint32_t local_sub_queue() const { return local_sub_queue_; }
    uint64_t NowNs() const { return clock_(); }
    const PoolCdmapVersion& pool_cdmap_version(uint8_t pool_id) const {
        return pool_cdmap_vers_[pool_id];
    }

    // ---- For the erasure-coded backend, owning thread ----
    // The live-segment counter (the status log's " SegNum="): +1 for every 64-byte aligned
    // scratch or stripe-cache block allocated, -1 when it is freed.
    void AddSegNum(int64_t delta) { seg_num_ += static_cast<uint64_t>(delta); }

  private:
    template <auto kHandler, CompletionHandoff::Lane kLane>
    auto Completion();
    // The registered pool of a chunk in flight (registered when its operation started).
    Pool* PoolOfChunk(uint64_t chunk_id) const;
    // The shared check of the entry points: the pool's map is loaded (else warning, false).
    bool CheckPoolOpened(uint64_t pool_id);
    // Query and seal: the chunk's placement group is in the map (else warning, -12205).
    int CheckChunkPG(uint64_t chunk_id);
    // Read and sparse read: the pool of a chunk the map lets be read, in *pool. 0, -12310 (pool
    // not opened) or the map check's code (with a warning).
    int PoolToRead(uint64_t chunk_id, Pool** pool);
    // An append result's time in the completion queue since `queued_at` (clock_ nanoseconds),
    // into its latency window.
    void RecordQueueWait(uint64_t queued_at);
    uint64_t NowSec() const { return clock_() / 1000000000ULL; }
    uint64_t NowMs() const { return clock_() / 1000000ULL; }

    ChunkClientOptions* options_ = nullptr;
    const std::vector<std::string> cm_addr_list_;
    const uint32_t local_sub_queue_;
    std::unique_ptr<ChunkMasterClient> chunk_master_client_;
    std::unique_ptr<ChunkServerClient> chunk_server_client_;
    std::unordered_map<uint64_t, std::unique_ptr<Pool>> pools_;
    // The two task queues (I/O and management), shared with the completions handed out.
    std::shared_ptr<CompletionHandoff> handoff_;
    std::unique_ptr<ChunkDistributionMap> cdmap_;
    std::array<PoolCdmapVersion, kMaxPoolId + 1> pool_cdmap_vers_;

    LatencyStat send_append_req_lat_;
    LatencyStat send_read_req_lat_;
    LatencyStat wait_complete_queue_lat_;
    LatencyStat encode_lat_;
    LatencyStat decode_lat_;
    LatencyStat ec_encode_lat_;
    LatencyStat ec_decode_lat_;
    LatencyStat new_req_lat_;
    LatencyStat max_shard_append_reply_lat_;
    LatencyStat max_shard_read_reply_lat_;

    // Free RepChunk and ECChunk objects; each also counts the objects of its kind in use.
    ChunkObjectRing rep_chunk_ring_;
    ChunkObjectRing ec_chunk_ring_;
    uint64_t seg_num_ = 0;  // printed by the status log
    uint64_t last_ask_master_ms_ = 0;
    uint64_t last_print_record_s_ = 0;
    bool deleting_ = false;
    const bool use_brpc_;
    const ClockFn clock_;
};

}  // namespace zumet::vorn::store::cc
