// Shard and group request records of chunk deletes, seals and queries, and the completion
// callbacks of the chunk server client's event calls.
//
// Threads and ownership as in chunkiorequest.h: the records take no lock; a shard record handed
// to an asynchronous event call belongs to the caller, who keeps it alive and untouched until
// its callback has run. A seal group owns its shard requests; delete and query groups do not
// (the pool's reply handler deletes their shard requests, then the group).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

class ChunkGroupDeleteRequest;
class ChunkGroupSealRequest;
class ChunkGroupQueryRequest;

// One shard's delete.
struct SingleChunkDeleteRequest {
    uint64_t chunk_id = 0;
    LocalDiskAddress disk_address;
    uint64_t rsp_cdmap_ver = 0;  // written by the completion
    ChunkGroupDeleteRequest* group_request = nullptr;
    uint32_t index_in_group = 0;  // the position the pool gave it
};

// One shard's seal.
struct SingleChunkSealRequest {
    uint64_t chunk_id = 0;
    // In: the length the shard is expected to be sealed at, 0 for none. Out: the sealed length
    // the chunk server reports (on success, and on -12132 "already sealed").
    uint64_t seal_len = 0;
    LocalDiskAddress disk_address;
    uint64_t rsp_cdmap_ver = 0;
    ChunkGroupSealRequest* group_request = nullptr;
    uint32_t lc_shard_idx = 0;  // sent as lc.shard_idx; kReplicaShardIndex for a replica
    uint32_t index_in_group = 0;
};

using SingleChunkSealResponse = SingleChunkSealRequest;

// One shard's query.
struct SingleChunkQueryRequest {
    uint64_t chunk_id = 0;
    ChunkInfo chunk_info;  // written by a successful completion
    LocalDiskAddress disk_address;
    uint32_t index_in_group = 0;
    uint64_t rsp_cdmap_ver = 0;
    ChunkGroupQueryRequest* group_request = nullptr;
};

// The group of a delete. Does not own its shard requests.
class ChunkGroupDeleteRequest {
  public:
    // Keeps the request's index as the pool set it.
    void AddSingleChunkDeleteRequest(SingleChunkDeleteRequest* request) {
        request->group_request = this;
        sck_delete_req_list_.push_back(request);
        ++total_count;
    }
    SingleChunkDeleteRequest* GetSingleChunkDeleteRequest(uint32_t i) const {
        ASSERTION(i < sck_delete_req_list_.size());
        return sck_delete_req_list_[i];
    }

    uint64_t chunk_id = 0;
    uint32_t total_count = 0;
    uint32_t success_count = 0;
    uint32_t failed_count = 0;
    int32_t last_error = 0;
    std::vector<SingleChunkDeleteRequest*> sck_delete_req_list_;
};

// The group of a query. Does not own its shard requests.
class ChunkGroupQueryRequest {
  public:
    // The request's index is the count before the add.
    void AddSingleChunkQueryRequest(SingleChunkQueryRequest* request) {
        request->index_in_group = total_count;
        request->group_request = this;
        sck_query_req_list_.push_back(request);
        ++total_count;
    }
    SingleChunkQueryRequest* GetSingleChunkQueryRequest(uint32_t i) const {
        ASSERTION(i < sck_query_req_list_.size());
        return sck_query_req_list_[i];
    }

    uint64_t chunk_id = 0;
    uint32_t total_count = 0;
    uint32_t success_count = 0;
    uint32_t failed_count = 0;
    int32_t last_error = 0;
    std::vector<SingleChunkQueryRequest*> sck_query_req_list_;
};

// The group of a seal; owns its shard requests.
class ChunkGroupSealRequest {
  public:
    ChunkGroupSealRequest() = default;
    ChunkGroupSealRequest(const ChunkGroupSealRequest&) = delete;
    ChunkGroupSealRequest& operator=(const ChunkGroupSealRequest&) = delete;
    virtual ~ChunkGroupSealRequest() {
        for (SingleChunkSealRequest*& request : sck_seal_req_list_) {
            delete request;
            request = nullptr;
        }
    }
    virtual bool IsSuccess() const { return success_count == total_count; }

    // Keeps the request's index as the pool set it.
    void AddSingleChunkSealRequest(SingleChunkSealRequest* request) {
        request->group_request = this;
        sck_seal_req_list_.push_back(request);
        ++total_count;
    }
    SingleChunkSealRequest* GetSingleChunkSealRequest(uint32_t i) const {
        ASSERTION(i < sck_seal_req_list_.size());
        return sck_seal_req_list_[i];
    }
    // The pool seals the shards one at a time, from shard request 0 on.
    bool SealZero() const { return seal_zero != 0; }
    uint32_t FailedCount() const { return failed_count; }

    uint64_t chunk_id = 0;
    uint8_t seal_zero = 0;
    uint32_t total_count = 0;
    uint32_t success_count = 0;
    uint32_t failed_count = 0;
    int32_t last_error = 0;
    std::vector<SingleChunkSealRequest*> sck_seal_req_list_;
};

// ---- Completion callbacks of the event calls ----
//
// Each runs exactly once per asynchronous call that returned 0, on a thread of the RPC runtime,
// with 0, the chunk server's code negated, or -12308 when the call failed in transport.
using DeleteChunkCallback =
    std::function<void(int result, SingleChunkDeleteRequest* request, void* arg)>;
using SealChunkCallback =
    std::function<void(int result, SingleChunkSealRequest* request, void* arg)>;
using QueryChunkCallback =
    std::function<void(int result, SingleChunkQueryRequest* request, void* arg)>;
// cdmap_ver: the chunk server's map version, 0 after a transport failure.
using SetChunkAttrCallback = std::function<void(int result, uint64_t cdmap_ver, void* arg)>;

}  // namespace zumet::vorn::store::cc
