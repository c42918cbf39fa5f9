// ChunkServerClientImpl: the object behind ChunkServerClient. It keeps the disk address table
// (per vdisk: control address, data address, the chunk server's sub-queue), the RPC channels by
// control address and the own-protocol channels by data address, builds the chunk I/O messages
// and sends reads, sparse reads, appends and the chunk events (delete, seal, query,
// set-attribute) to the chunk server of a shard's disk.
//
// Threads: one object per chunk client instance, that is per polling thread. Every member but
// Shutdown and the destructor runs on that owning thread; the table, the cached channel pointers,
// the latency windows and the per-thread log id counter take no lock. channel_mutex_ serialises
// channel creation with the destructor, init_mutex_ Init with Shutdown. RPC completions run on
// the RPC runtime's threads and touch only their own call's objects and the caller's record.
//
// Results: 0, or a negative code of the process error table. -12308 ("connect fail"): no channel
// for the shard's disk (nothing sent, no callback), or the call failed in transport (callback
// with -12308). A chunk server's positive code `r` is returned (or passed to the callback) as -r.
// An asynchronous RPC call that returned 0 runs its callback exactly once, on an RPC runtime
// thread.
//
// Own-protocol chunk I/O (AioReadChunkWithRDMA, SendReplicaAppendChunkRequest,
// SendECAppendChunkRequest) sends a 124-byte chunk I/O message through the network layer's
// protocol client of the disk's data address, one connection per address shared by every disk
// that names it, all bound to the owning thread's sub-queue. A send that returned 0 is completed
// once by the chunk client's reply dispatcher, inside the owning thread's completion polling,
// through the context made here (rdma_io_context.h). Only a data address that is a numeric
// "IPv4:port" (port 1 to 65535) with a sub-queue of 0 to 255 opens a connection: any other target
// fails that disk's own-protocol requests with -12308 and one warning per address.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/buffer/ioslice.h"
#include "network/protocol/protocol_client.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "store/chunk_distribution/cdmap_interface.h"
#include "store/chunk_server.pb.h"
#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/managerequest.h"
#include "store/client/common/chunkserverclient/latency_window.h"

namespace store {
class ChunkDistributionMapResponse;
}  // namespace store

namespace zumet::vorn::store::cc {

// The RPC channel of one chunk server control address.
struct CSChannel {
    std::unique_ptr<rpc::Channel> channel;
    std::unique_ptr<::store::ChunkServerService_Stub> stub;  // over `channel`; destroyed first
};

// The own-protocol channel of one data address: an open protocol client of the owning thread's
// sub-queue.
struct RdmaChannel {
    std::unique_ptr<network::Client> client;
};

// Makes the (not yet opened) protocol client of an own-protocol channel for the owning thread's
// sub-queue. The default makes a network::ProtocolClient.
using OwnProtocolClientFactory = std::function<std::unique_ptr<network::Client>(int sub_queue)>;

// The two warnings of one chunk event form; defined and used in chunk_event_rpc.cc.
struct ChunkEventTexts;

// One entry of the disk address table.
struct DiskAddressInfo {
    std::string cntl_addr;      // target of the disk's RPC channel
    std::string data_addr;      // target of the disk's own-protocol channel
    uint32_t sub_queue_id = 0;  // the chunk server's sub-queue for own-protocol messages
    // The RPC channel of cntl_addr once one was obtained (owned by cs_channels_); reset when
    // cntl_addr changes.
    CSChannel* cs_channel = nullptr;
    // The own-protocol channel of data_addr once one was obtained (owned by rdma_channels_);
    // reset when data_addr changes.
    RdmaChannel* rdma_channel = nullptr;
    // Whether data_addr and the sub-queue form a target the own protocol may open (IoAddress's
    // IsOwnProtocolTarget); bad_target_warned: its one warning was logged.
    bool data_target_valid = false;
    bool bad_target_warned = false;
};

class ChunkServerClientImpl {
  public:
    // Nanoseconds of a monotonic clock; the request-build windows read it.
    using ClockFn = uint64_t (*)();

    // `sub_queue`: the owning thread's local sub-queue, for own-protocol channels. `factory`:
    // how own-protocol channels get their protocol client; null for network::ProtocolClient.
    explicit ChunkServerClientImpl(int32_t sub_queue, ClockFn clock = nullptr,
                                   OwnProtocolClientFactory factory = nullptr);
    ChunkServerClientImpl(const ChunkServerClientImpl&) = delete;
    ChunkServerClientImpl& operator=(const ChunkServerClientImpl&) = delete;
    // Closes every channel; calls in flight end with a transport failure (their callbacks still
    // run once, and so does the dispatcher of each own-protocol request still in flight).
    virtual ~ChunkServerClientImpl();

    // ---- Set-up and the disk address table ----

    // Takes the RPC time-out (cs_rpc_timeout_ms) into the channel options: baidu_std, connect
    // time-out 1000 ms, 3 retries. Always 0; a second Init changes nothing.
    int Init(const ChunkClientOptions* options);
    // Always 0; channels and the table stay until destruction.
    int Shutdown();

    // Rebuilds the table from a chunk master's map answer (its vdisks' io_address only).
    // Entries are only added or updated, never removed; a changed control address drops the
    // entry's cached channel (the channel stays open in its table).
    void NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* response);

    // Fill a shard's address from its io_address: the control address with sub-queue 0, or the
    // data address with its sub-queue. shard_gen is not written.
    void GetControlLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* out) const;
    void GetDataLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* out) const;

    // The RPC channel of a vdisk, made on first use. Null (after a warning) when the vdisk is
    // not in the table or its channel cannot be made; the next call tries again.
    CSChannel* GetOrCreateCSChannel(uint32_t vdisk_id);
    // The channel of `address` from the table, made when missing; stored to *out when out is
    // not null. 0, or -12308 when the channel cannot be initialised (nothing stored).
    int CreateChannel(const std::string& address, CSChannel** out);
    // The own-protocol channel of a vdisk, made on first use, and the chunk server's sub-queue
    // in *sub_queue. Null (after a warning) when the vdisk is not in the table, its target is
    // refused or the connection cannot be opened; *sub_queue is not written then and the next
    // call tries again.
    RdmaChannel* GetOrCreateRdmaChannel(uint32_t vdisk_id, uint32_t* sub_queue);
    // The channel of `address` from the table, opened when missing: 0 and *out, or -12308 when
    // the protocol client cannot open it (nothing stored).
    int GetOrCreateRdmaChannel(const std::string& address, RdmaChannel** out);
    // Ends the own protocol for this object: later own-protocol sends return -12308, and every
    // channel is closed and destroyed, which ends each request still in flight once through the
    // dispatcher (-11824). Owning thread; called before the engine around it goes.
    void CloseOwnProtocolChannels();
    // Own-protocol requests sent and not yet ended, over all channels.
    size_t OwnProtocolInFlight() const;

    // The disk table entry of a vdisk; null when absent. For inspection.
    const DiskAddressInfo* FindDisk(uint32_t vdisk_id) const;

    // ---- Message builders (owning thread; fill a fresh message; return 0) ----

    // READ or WRITE from a shard read or erasure-coded shard append.
    int CreateIORequest(::store::ChunkIORequest* request, SingleChunkIORequest* iorequest) const;
    // SPARSE_READ; the segments are appended to read_segs in order.
    int CreateSparseIORequest(::store::ChunkIORequest* request,
                              const SparseChunkIORequest* iorequest) const;
    // PURGE, SEAL, QUERY or ATTR from an event record.
    int CreateOPRequest(::store::ChunkIORequest* request,
                        const SingleChunkEventRequest* iorequest) const;

    // ---- Chunk data (asynchronous; 0 = issued, the callback runs once) ----
    //
    // The caller keeps the shard record alive and untouched until its callback has run. A read
    // reply is cut into the record's slices without copying; a reply whose attachment does not
    // hold exactly the lengths the response declares, or holds more data than was asked, fails
    // the shard with -11828 so that the caller reads another one.

    // Over RPC when the process options' use_brpc is set, else over the own protocol.
    int AioReadChunk(SingleChunkIORequest* iorequest, ReadChunkCallback callback, void* arg);
    int AioReadChunkWithBrpc(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                             void* arg);
    int AioSparseReadChunkWithBrpc(SparseChunkIORequest* iorequest,
                                   SparseReadChunkCallback callback, void* arg);
    // References data and meta from the request attachment (their blocks, not their bytes, are
    // kept); they and `disk_address` need to live only until the call returns. The replicas of
    // one append share `replica_req` and pass the same data and meta: the first send keeps the
    // attachment in the record's rpc_payload, the others share it. The callback owns the
    // controller and the response. The replicas answer on several RPC threads, so nothing is
    // written into the record there: its owner sets its reply fields (map version, latency) from
    // the response on its own thread. An erasure-coded shard's record is its own: its
    // rsp_cdmap_ver (on an answer) and latency_us (on success) are set before the callback.
    int SendReplicaAppendChunkRequestWithBrpc(ReplicaChunkIORequest* replica_req,
                                              const common::IOSlice& data,
                                              const common::IOSlice& meta,
                                              const LocalDiskAddress& disk_address,
                                              AppendChunkCallback callback);
    int SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* ec_req,
                                         AppendECChunkCallback callback, void* arg);

    // Own-protocol forms: 0 when the message was handed to the protocol client (the reply
    // dispatcher then completes the request once; `callback` is kept, never called), or -12308
    // with nothing outstanding (no channel, or Send refused: no context, no reply, no window
    // sample, send_time untouched). The record's send_time is set on success. The replica
    // append's data, meta and disk address need to live only until the call returns: the payload
    // shares the data's blocks and copies the meta.
    int AioReadChunkWithRDMA(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                             void* arg);
    int SendReplicaAppendChunkRequest(ReplicaChunkIORequest* replica_req,
                                      const common::IOSlice& data, const common::IOSlice& meta,
                                      const LocalDiskAddress& disk_address);
    int SendECAppendChunkRequest(SingleChunkIORequest* ec_req, void* arg);

    // ---- Chunk events ----
    //
    // The event record carries the operation code, the chunk id and the shard's disk address
    // (a seal also the length in data_length, the shard index in lc_shard_idx). The blocking
    // forms write the record's rsp_cdmap_ver unless they return -12308. The asynchronous forms
    // hand the per-shard record to the callback, which receives -12308, -r or 0.

    int DeleteChunk(SingleChunkEventRequest* chunkrequest);
    int AioDeleteChunk(SingleChunkDeleteRequest* request, SingleChunkEventRequest* chunkrequest,
                       DeleteChunkCallback callback, void* arg);
    int SealChunk(SingleChunkEventRequest* chunkrequest);
    int AioSealChunk(SingleChunkSealRequest* request, SingleChunkEventRequest* chunkrequest,
                     SealChunkCallback callback, void* arg);
    int AioSealChunkWithBrpc(SingleChunkSealRequest* request, SingleChunkEventRequest* chunkrequest,
                             SealChunkCallback callback, void* arg);
    int QueryChunk(SingleChunkEventRequest* chunkrequest, ChunkInfo* info);
    int AioQueryChunk(SingleChunkQueryRequest* request, SingleChunkEventRequest* chunkrequest,
                      QueryChunkCallback callback, void* arg);
    int AioQueryChunkWithBrpc(SingleChunkQueryRequest* request,
                              SingleChunkEventRequest* chunkrequest, QueryChunkCallback callback,
                              void* arg);
    // The attributes travel nowhere: the wire message has no field for them. The channel is
    // found by the record's address text.
    int SetChunkAttr(SingleChunkEventRequest* chunkrequest,
                     const std::map<std::string, std::string>& attrs);
    // Takes ownership of `chunkrequest` (allocated with new): freed after the callback, or here
    // when the call returns non-zero.
    int AioSetChunkAttr(SingleChunkEventRequest* chunkrequest,
                        const std::map<std::string, std::string>& attrs,
                        SetChunkAttrCallback callback, void* arg);

    // ---- Request-build latency windows (nanoseconds) ----
    uint64_t CreateAppendReqLatency();
    uint64_t CreateReadReqLatency();
    void AddReadBuildLatency(uint64_t latency_ns);

  private:
    // The log id of the calling thread's next chunk-server RPC (a per-thread counter from 0).
    static uint64_t NextLogId();
    uint64_t Now() const { return clock_(); }
    // The vdisk's table entry; null, with a warning, when no map answer listed it.
    DiskAddressInfo* FindDiskOrWarn(uint32_t vdisk_id);
    // Adds the nanoseconds since `start_ns` to a request-build window.
    void AddBuildLatencySince(LatencyWindow& window, uint64_t start_ns);

    // Sends `request` over `channel` without waiting: the tail of every asynchronous form.
    // `cntl` (heap, its request attachment already filled) gets the calling thread's next log
    // id; it, a new heap response and `bound...` go into a self-deleting closure that runs
    // handler(cntl, response, bound...) once on an RPC runtime thread, and the handler frees
    // the two or hands them on. With a `window`, the nanoseconds since `start_ns` go into it
    // just before the call leaves. Defined below the class.
    template <typename Handler, typename... Bound>
    void SendAsync(CSChannel* channel, const ::store::ChunkIORequest& request,
                   rpc::Controller* cntl, LatencyWindow* window, uint64_t start_ns, Handler handler,
                   Bound&&... bound);

    // The round trips of the chunk events (chunk_event_rpc.cc). Both send the record's message
    // over `channel`; a null channel (none could be had) returns -12308 and sends nothing.
    // `texts` are the calling form's warnings.
    //
    // Blocking: waits for the answer and returns -12308 (transport failure), -r or 0. When the
    // chunk server answered, the record's rsp_cdmap_ver is set, *response holds the answer and
    // *answered (when given) is true.
    int CallEvent(CSChannel* channel, SingleChunkEventRequest* chunkrequest,
                  const ChunkEventTexts& texts, ::store::ChunkIOResponse* response,
                  bool* answered = nullptr);
    // Asynchronous: returns 0 once issued; handler(cntl, response, callback, record, arg) then
    // runs once on an RPC runtime thread and frees the controller and the response.
    template <typename Handler, typename Callback, typename Record>
    int IssueEvent(CSChannel* channel, const SingleChunkEventRequest& chunkrequest, Handler handler,
                   Callback callback, Record* record, void* arg);

    std::unordered_map<std::string, std::unique_ptr<CSChannel>> cs_channels_;
    std::unordered_map<std::string, std::unique_ptr<RdmaChannel>> rdma_channels_;
    std::unordered_map<uint32_t, DiskAddressInfo> disks_;
    std::unique_ptr<rpc::ChannelOptions> channel_options_;
    bool inited_ = false;
    const int32_t sub_queue_;
    const ClockFn clock_;
    const OwnProtocolClientFactory client_factory_;
    bool own_protocol_closed_ = false;  // CloseOwnProtocolChannels ran
    std::mutex init_mutex_;
    std::mutex channel_mutex_;
    // The request types the builders use for a read, an append and a sparse read.
    const std::vector<::store::ChunkIORequestType> io_types_;
    LatencyWindow append_lat_;
    LatencyWindow read_lat_;
};

template <typename Handler, typename... Bound>
void ChunkServerClientImpl::SendAsync(CSChannel* channel, const ::store::ChunkIORequest& request,
                                      rpc::Controller* cntl, LatencyWindow* window,
                                      uint64_t start_ns, Handler handler, Bound&&... bound) {
    auto* response = new ::store::ChunkIOResponse;
    cntl->set_log_id(NextLogId());
    google::protobuf::Closure* done =
        rpc::NewCallback(handler, cntl, response, std::forward<Bound>(bound)...);
    if (window != nullptr) {
        AddBuildLatencySince(*window, start_ns);
    }
    channel->stub->DealChunkIORequest(cntl, &request, response, done);
}

}  // namespace zumet::vorn::store::cc
