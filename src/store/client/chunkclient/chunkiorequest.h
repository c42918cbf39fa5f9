// Shard and group request records of chunk reads, sparse reads and appends.
//
// A shard request describes the work for one shard of a chunk (one replica, or one data or code
// shard of an erasure-coded chunk) and receives that shard's outcome; a group request bundles
// the shard requests of one chunk operation, owns them and counts their outcomes. The pools and
// their placement-group backends build them, the chunk server client turns a shard request into
// a message and its reply path writes the shard's result, data and timing back.
//
// Threads: the records take no lock. A shard request in flight is written by one party at a
// time: the sender until the send returns, then the reply path, which hands it to the owning
// thread. Group requests are touched only by the thread that owns the chunk client.
//
// Ownership: a group owns the shard requests added to it and deletes them with itself; a group
// is deleted once, by the reply handler that ends its operation. A shard request owns only its
// slices' block references.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/iobuf.h"
#include "common/buffer/ioslice.h"
#include "store/client/chunkclient/chunkclient_records.h"
#include "vorn_log.h"

namespace store {
class ChunkIOResponse;
}  // namespace store

namespace zumet::vorn::rpc {
class Controller;
}  // namespace zumet::vorn::rpc

namespace zumet::vorn::store::cc {

// Operation code of a shard or group request.
enum ChunkOpType : uint32_t {
    OP_READ = 0,
    OP_APPEND = 1,
    Chunk_Delete = 10,
    Chunk_Seal = 11,
    Chunk_Query = 12,
    Chunk_Attr = 13,
};

// Logical shard index carried by the requests of a replicated chunk: no shard.
inline constexpr uint32_t kReplicaShardIndex = 0xFFFFFFFF;

// Kinds answered by SingleChunkIORequest::GetReqType().
inline constexpr uint8_t kReplicaShardRequest = 1;
inline constexpr uint8_t kDataShardRequest = 2;
inline constexpr uint8_t kCodeShardRequest = 3;

// The address of one shard's disk.
struct LocalDiskAddress {
    uint64_t disk_id = 0;       // holds the 32-bit vdisk id
    uint32_t shard_idx = 0;     // the shard's index in its placement group
    uint32_t sub_queue_id = 0;  // the chunk server's sub-queue for own-protocol messages
    uint64_t shard_gen = 0;     // the shard generation, sent as shard_ver
    std::string addr;           // the chosen chunk-server address; may be empty
};

// One shard range of a sparse read, in shard bytes.
struct ReadSegment {
    uint32_t offset = 0;
    uint32_t length = 0;
};

class ChunkGroupIORequest;
class ChunkGroupSparseIORequest;

// One shard's read or append. Also carries, short-lived, the chunk server client's delete,
// seal, query and set-attribute calls (op_ 10 to 13).
class SingleChunkIORequest {
  public:
    SingleChunkIORequest() = default;
    SingleChunkIORequest(const SingleChunkIORequest&) = delete;
    SingleChunkIORequest& operator=(const SingleChunkIORequest&) = delete;
    virtual ~SingleChunkIORequest() { group_request = nullptr; }

    // The extent of an erasure-coded chunk's replicated tail (code shards only).
    virtual uint32_t GetExtentChunkOffset() const { return 0; }
    virtual uint32_t GetExtentLength() const { return 0; }
    // kReplicaShardRequest, kDataShardRequest or kCodeShardRequest.
    virtual uint8_t GetReqType() const { return kReplicaShardRequest; }
    virtual void SetExtentLength(uint32_t /*length*/) {}
    virtual bool IsDecodeInEC() const { return decode_in_ec != 0; }

    uint32_t GetOp() const { return op_; }
    uint32_t GetDataLength() const { return data_length; }
    uint32_t GetMetaLength() const { return meta_length; }
    uint32_t GetShardIndex() const { return lc_shard_idx; }
    // An append's bytes (exactly data_length / meta_length of them).
    common::IOSlice* GetWritebuff() { return &data; }
    common::IOSlice* GetWritemeta() { return &meta; }
    // A read's bytes, appended by the reply path.
    common::IOSlice* GetReadData() { return &data; }
    common::IOSlice* GetReadMeta() { return &meta; }

    uint32_t op_ = OP_READ;  // ChunkOpType
    uint64_t chunk_id = 0;   // top 8 bits: the pool id
    LocalDiskAddress disk_address;
    ChunkGroupIORequest* group_request = nullptr;  // set by AddSingleChunkIORequest
    uint32_t offset = 0;                           // first byte on the shard
    uint32_t data_length = 0;
    uint32_t meta_length = 0;  // 1 per 64 data bytes; 0 when no meta travels
    common::IOSlice data;
    common::IOSlice meta;
    uint32_t lc_chunk_size = 0;  // sent as lc.chunk_size
    uint32_t lc_shard_idx = 0;   // sent as lc.shard_idx; kReplicaShardIndex for a replica
    uint64_t rsp_cdmap_ver = 0;  // the chunk server's map version from the last reply
    uint32_t index_in_group = 0;
    // Send to reply: nanoseconds on the own protocol, the controller's microseconds over RPC.
    uint64_t latency_us = 0;
    int32_t result = 0;  // 0 or a negative error code
    // 1 once the owning thread took this shard's reply (Pool's EC read handlers). Written there
    // only: the early assembly reads the replies of a group while other shards' answers are
    // still being written on RPC threads, and must look only at those handed over.
    uint8_t responded = 0;
    uint8_t decode_in_ec = 0;
    uint64_t io_flag = 0;    // kIoFlagMetaOnly asks a read for meta only
    uint32_t priority = 0;   // 0 to 9
    uint64_t send_time = 0;  // nanoseconds, own-protocol sends only
};

// The event record of the chunk server client's delete, seal, query and set-attribute calls.
using SingleChunkEventRequest = SingleChunkIORequest;
using ReadSingleChunkIOResponse = SingleChunkIORequest;
using AppendSingleChunkIOResponse = SingleChunkIORequest;

// One data or code shard request of an erasure-coded chunk.
class ECSingleChunkIORequest : public SingleChunkIORequest {
  public:
    explicit ECSingleChunkIORequest(uint8_t req_type) : req_type_(req_type) {}

    uint32_t GetExtentChunkOffset() const override { return extent_chunk_offset_; }
    uint32_t GetExtentLength() const override { return extent_length_; }
    uint8_t GetReqType() const override { return req_type_; }
    void SetExtentLength(uint32_t length) override { extent_length_ = length; }

    uint32_t extent_chunk_offset_ = 0;  // where the replicated tail starts in the chunk
    uint32_t extent_length_ = 0;        // the tail's length
    uint8_t req_type_;                  // kDataShardRequest or kCodeShardRequest
};

// The append of a replicated chunk: one record sent to every replica, collecting all replies.
// The data and meta slices are passed to the senders beside it, the same ones for every replica.
struct ReplicaChunkIORequest {
    uint32_t op_ = OP_APPEND;
    uint64_t chunk_id = 0;
    uint32_t offset = 0;  // the chunk's written length before the append
    uint32_t data_length = 0;
    uint32_t meta_length = 0;
    uint32_t lc_chunk_size = 0;  // the chunk's length after the append
    uint32_t lc_shard_idx = kReplicaShardIndex;
    uint64_t rsp_cdmap_ver = 0;
    uint64_t io_flag = 0;
    uint64_t latency_us = 0;  // of the last reply
    uint64_t send_time = 0;   // of the last own-protocol send
    uint32_t priority = 0;
    uint32_t replica_count = 0;
    uint32_t failed_count = 0;
    uint32_t success_count = 0;
    uint8_t callback_done = 0;
    AioAppendChunkContext* context = nullptr;
    // The RPC request attachment (data, then meta, by reference), made by the first replica's
    // send and shared by the others' (each attachment takes its own references). Owning thread.
    rpc::IOBuf rpc_payload;
    // The own-protocol payload (the data's blocks, then a copy of the meta), made by the first
    // replica's send and shared by the others': the meta is copied once per append, not once
    // per replica. Owning thread.
    common::IOSlice own_payload;

    bool IsSuccess() const { return success_count == replica_count; }
};

// One shard's sparse read (over RPC only).
struct SparseChunkIORequest {
    uint64_t chunk_id = 0;
    LocalDiskAddress disk_address;
    ChunkGroupSparseIORequest* group_request = nullptr;  // set by the builder
    std::vector<ReadSegment> read_segs;                  // ascending
    common::IOSlice data;                                // all segments back to back
    common::IOSlice meta;
    uint32_t lc_shard_idx = 0;
    uint32_t ex_length = 0;  // the extent length the server returned
    uint64_t latency_us = 0;
    int32_t result = 0;
    uint8_t responded = 0;  // as in SingleChunkIORequest
    uint8_t is_ec = 0;
    uint8_t decode_in_ec = 0;
    uint64_t io_flag = 0;

    uint32_t GetShardIndex() const { return lc_shard_idx; }
    common::IOSlice* GetReadData() { return &data; }
    common::IOSlice* GetReadMeta() { return &meta; }
};

using ReadSparseChunkIOResponse = SparseChunkIORequest;

// ---- Group requests ----

// The group of a read or an append.
class ChunkGroupIORequest {
  public:
    ChunkGroupIORequest() = default;
    ChunkGroupIORequest(const ChunkGroupIORequest&) = delete;
    ChunkGroupIORequest& operator=(const ChunkGroupIORequest&) = delete;
    virtual ~ChunkGroupIORequest() {
        for (SingleChunkIORequest*& request : sck_io_req_list_) {
            delete request;
            request = nullptr;
        }
    }
    virtual bool IsSuccess() const = 0;

    // Takes ownership; the request's index is the count before the add.
    void AddSingleChunkIORequest(SingleChunkIORequest* request) {
        request->index_in_group = total_count;
        request->group_request = this;
        sck_io_req_list_.push_back(request);
        ++total_count;
    }
    SingleChunkIORequest* GetSingleChunkIORequest(uint32_t i) const {
        ASSERTION(i < sck_io_req_list_.size());
        return sck_io_req_list_[i];
    }
    uint32_t TotalCount() const { return total_count; }
    bool IsFinished() const { return success_count + failed_count == total_count; }
    bool IsCallback() const { return callback_done != 0; }
    bool HaveCodeShard() const { return have_code_shard != 0; }

    uint32_t op_ = OP_READ;
    uint64_t chunk_id = 0;
    uint64_t max_latency = 0;  // the largest shard reply latency counted so far
    uint32_t total_count = 0;
    uint32_t success_count = 0;
    uint32_t failed_count = 0;
    uint32_t not_exist_count = 0;  // erasure-coded reads: -12102 / -12117 replies
    uint32_t stripe_count = 0;
    uint32_t data_shard_req_count = 0;  // appends with code shards: the data-shard requests
    uint32_t needed_count = 0;          // successes an erasure-coded read needs
    uint32_t data_shard_count = 0;      // k
    uint16_t read_stage = 0;            // 1 partial, 2 full stripe, 3 all shards
    int32_t last_error = 0;
    uint8_t have_code_shard = 0;
    uint8_t code_shards_pending = 0;  // code shards go out once every data shard succeeded
    uint8_t callback_done = 0;
    std::vector<SingleChunkIORequest*> sck_io_req_list_;
};

class RepChunkGroupIORequest : public ChunkGroupIORequest {
  public:
    bool IsSuccess() const override { return success_count == total_count; }

    // Reads: the replica whose short answer is the longest so far (its bytes stay in its own
    // request until the group is deleted), null while none answered short; `longest_short_length`
    // counts the bytes it delivered (for meta-only reads, the data bytes its meta covers).
    SingleChunkIORequest* longest_short = nullptr;
    uint64_t longest_short_length = 0;
};

class ECChunkGroupIORequest : public ChunkGroupIORequest {
  public:
    ~ECChunkGroupIORequest() override {
        if (op_ == OP_APPEND) {
            ReleaseAppendBytes();
        }
    }
    bool IsSuccess() const override {
        return op_ == OP_READ ? success_count >= needed_count : success_count == total_count;
    }

  private:
    // An append's data shards hold one unit of every stripe, cut from the same blocks of the
    // caller's buffer (and their meta likewise): released side by side, the shards' references
    // to a block go with one atomic update rather than one per shard.
    void ReleaseAppendBytes() {
        for (common::IOSlice SingleChunkIORequest::*bytes :
             {&SingleChunkIORequest::data, &SingleChunkIORequest::meta}) {
            constexpr size_t kSlices = 32;
            common::IOSlice* slices[kSlices];
            size_t count = 0;
            for (SingleChunkIORequest* request : sck_io_req_list_) {
                if (count == kSlices) {
                    common::IOSlice::clear_together(slices, count);
                    count = 0;
                }
                slices[count++] = &(request->*bytes);
            }
            common::IOSlice::clear_together(slices, count);
        }
    }
};

// The stripe span of one user segment of an erasure-coded sparse read.
struct SegStripe {
    uint32_t stripe_idx_offset_ = 0;  // its first stripe's position among the fetched stripes
    uint32_t count_ = 0;              // stripes the segment touches
    uint32_t start_ = 0;              // the segment's offset rounded down to a stripe width
    uint32_t end_ = 0;                // its end rounded up to a stripe width
    ReadChunkSegment* segment_ = nullptr;
};

// The group of a sparse read.
class ChunkGroupSparseIORequest {
  public:
    ChunkGroupSparseIORequest() = default;
    ChunkGroupSparseIORequest(const ChunkGroupSparseIORequest&) = delete;
    ChunkGroupSparseIORequest& operator=(const ChunkGroupSparseIORequest&) = delete;
    virtual ~ChunkGroupSparseIORequest() {
        for (SparseChunkIORequest*& request : sparse_req_list_) {
            delete request;
            request = nullptr;
        }
    }
    virtual bool IsSuccess() const = 0;

    // Takes ownership; the builder has set the request's group pointer.
    void AddSparseIORequest(SparseChunkIORequest* request) {
        sparse_req_list_.push_back(request);
        ++total_count;
    }
    SparseChunkIORequest* GetSparseIORequest(uint32_t i) const {
        ASSERTION(i < sparse_req_list_.size());
        return sparse_req_list_[i];
    }
    uint32_t SparseIORequestNum() const { return total_count; }
    bool IsCallback() const { return callback_done != 0; }

    uint64_t chunk_id = 0;
    uint32_t total_count = 0;
    uint32_t success_count = 0;
    uint32_t failed_count = 0;
    uint32_t expected_length = 0;  // the sum of the requested segment lengths
    uint32_t read_length = 0;      // bytes placed into the context's segments so far
    int32_t last_error = 0;
    uint8_t callback_done = 0;
    std::vector<SparseChunkIORequest*> sparse_req_list_;
};

class RepChunkGroupSparseIORequest : public ChunkGroupSparseIORequest {
  public:
    bool IsSuccess() const override { return success_count == total_count; }

    // The replica whose short answer placed the most bytes so far (its bytes stay in its own
    // request until the group is deleted), null while none answered short.
    SparseChunkIORequest* longest_short = nullptr;
    uint32_t longest_short_length = 0;
};

// Counts one replica's failed or short answer against its replicated group (a plain or a sparse
// read): a failure becomes the group's last error; a short answer becomes the group's longest
// when it delivered more than every earlier one (the first of equally long ones stays).
// `delivered` is the bytes the answer delivered. Returns whether every replica has now answered.
template <typename RepGroup>
bool CountReplicaMiss(RepGroup* group, int result, decltype(RepGroup::longest_short) request,
                      decltype(RepGroup::longest_short_length) delivered) {
    ++group->failed_count;
    if (result != 0) {
        group->last_error = result;
    } else if (group->longest_short == nullptr || delivered > group->longest_short_length) {
        group->longest_short = request;
        group->longest_short_length = delivered;
    }
    return group->success_count + group->failed_count == group->total_count;
}

class ECChunkGroupSparseIORequest : public ChunkGroupSparseIORequest {
  public:
    bool IsSuccess() const override { return success_count >= needed_count; }
    bool HaveCodeShardRequest() const { return have_code_shard != 0; }

    uint32_t not_exist_count = 0;
    uint32_t data_shard_count = 0;  // k
    uint32_t needed_count = 0;      // k
    uint32_t stripe_count = 0;      // stripes covered by all segments together
    uint16_t read_stage = 0;
    uint8_t have_code_shard = 0;
    std::vector<SegStripe> stripe_segs;  // one per user segment, in the context's order
};

// ---- Completion callbacks of the RPC data path ----
//
// Each runs exactly once per call that returned 0, on a thread of the RPC runtime. The append
// callbacks receive the controller and the response and own them from then on.
using ReadChunkCallback = std::function<void(int result, SingleChunkIORequest* request, void* arg)>;
using SparseReadChunkCallback =
    std::function<void(int result, SparseChunkIORequest* request, void* arg)>;
using AppendChunkCallback =
    std::function<void(int result, ReplicaChunkIORequest* request, rpc::Controller* cntl,
                       ::store::ChunkIOResponse* response)>;
using AppendECChunkCallback =
    std::function<void(int result, rpc::Controller* cntl, SingleChunkIORequest* request,
                       ::store::ChunkIOResponse* response, void* arg)>;

}  // namespace zumet::vorn::store::cc
