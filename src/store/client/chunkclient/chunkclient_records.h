// Public records of the chunk client: the asynchronous operation records (AioReadChunkContext and
// its kin), the result records of the synchronous operations, the segment record of sparse reads
// and the latency summary. Also the process-wide options record that the chunk client and the
// chunk server client read.
//
// Ownership and threads: every record here belongs to its caller, who creates, fills, keeps and
// frees it. An asynchronous record handed to an operation that returned 0 belongs to the client
// until its completion runs; the completion runs exactly once, on the thread that owns the chunk
// client, inside that thread's completion polling, and the record is the caller's again from
// then on (the completion may free it). A non-zero return means no completion will run.
//
// Field conventions: `ret` is 0 or a negative code of the process error table, written just
// before the completion runs; outputs are valid only when `ret` is 0. `user_arg` is carried
// unchanged. `data` and `meta` receive chunk data and its meta data (1 meta byte per 64 data
// bytes); outputs are appended to what the slice holds. Every number starts at 0, every slice,
// string and vector empty, every pointer null, except the defaults named below.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"

namespace zumet::vorn::store::cc {

// io_flag bit asking a read for meta data only; the data slice then stays empty.
inline constexpr uint64_t kIoFlagMetaOnly = 2;
// offset of an append that appends at the chunk's current end, whatever its length.
inline constexpr uint32_t kAppendAtEnd = 0xFFFFFFFF;

// ---- Result records ----

// The answer of a query: the chunk's length as the answering shard reports it.
struct ChunkInfo {
    uint64_t chunk_id = 0;
    uint32_t length = 0;
    bool is_sealed = false;
};

// One pool as the chunk master describes it. pool_type: 1 to 5 as store.PoolSLAType.
struct PoolInfo {
    uint32_t pool_id = 0;
    uint64_t pool_ver = 0;
    std::string pool_name;
    uint32_t pool_type = 1;
    uint32_t chunk_size = 0;  // bytes
    uint32_t available_capacity = 0;
    uint32_t total_capacity = 0;
    uint32_t topo_id = 0;
};

struct PoolCapacityInfo {
    uint32_t pool_id = 0;
    uint64_t available_capacity = 0;
    uint64_t total_capacity = 0;
    uint32_t topo_id = 0;
};

struct CapicityInfo {
    uint64_t available_cluster_capacity = 0;
    uint64_t total_cluster_capacity = 0;
    std::vector<PoolCapacityInfo> pool_caps;  // one record appended per pool of the answer
};

// Averages in nanoseconds, each the value of the ChunkClient getter of the same name.
struct ChunkClientLatencies {
    uint64_t send_append_req_lat = 0;
    uint64_t send_read_req_lat = 0;
    uint64_t wait_complete_queue_lat = 0;
    uint64_t create_append_req_lat = 0;
    uint64_t create_read_req_lat = 0;
    uint64_t encode_lat = 0;
    uint64_t decode_lat = 0;
    uint64_t ec_encode_lat = 0;
    uint64_t ec_decode_lat = 0;
    uint64_t new_req_lat = 0;
    uint64_t max_shard_append_reply_lat = 0;
    uint64_t max_shard_read_reply_lat = 0;
};

// One range of a sparse read; length is not 0.
struct ReadChunkSegment {
    uint32_t offset = 0;
    uint32_t length = 0;
    common::IOSlice data;  // out
    common::IOSlice meta;  // out
};

// ---- Asynchronous operation records ----

struct AioAllocChunkContext {
    int32_t ret = 0;
    uint64_t pool_id = 0;
    uint32_t chunk_cnt = 0;
    std::vector<uint64_t> chunk_ids;  // out: replaced by the allocated ids
    void* user_arg = nullptr;
    void (*callback)(AioAllocChunkContext* ctx) = nullptr;
};

struct AioDeleteChunkContext {
    int32_t ret = 0;
    uint64_t chunk_id = 0;
    void* user_arg = nullptr;
    void (*callback)(AioDeleteChunkContext* ctx) = nullptr;
};

struct AioSealChunkContext {
    int32_t ret = 0;
    uint64_t chunk_id = 0;
    uint32_t length = 0;  // in: length to seal at; out: the sealed length the server reported
    void* user_arg = nullptr;
    void (*callback)(AioSealChunkContext* ctx) = nullptr;
};

struct AioQueryChunkContext {
    int32_t ret = 0;
    uint64_t chunk_id = 0;
    ChunkInfo info;  // out
    void* user_arg = nullptr;
    void (*callback)(AioQueryChunkContext* ctx) = nullptr;
};

struct AioSetChunkAttrContext {
    int32_t ret = 0;
    uint64_t chunk_id = 0;
    std::map<std::string, std::string> attrs;
    void* user_arg = nullptr;
    void (*callback)(AioSetChunkAttrContext* ctx) = nullptr;
};

struct AioReadChunkContext {
    int32_t ret = 0;
    uint64_t chunk_id = 0;
    uint32_t offset = 0;
    uint32_t length = 0;   // not 0
    common::IOSlice data;  // out; stays empty for a meta-only read
    common::IOSlice meta;  // out
    void* user_arg = nullptr;
    void (*callback)(AioReadChunkContext* ctx) = nullptr;
    uint64_t io_flag = 0;   // handed to every shard request; kIoFlagMetaOnly asks for meta only
    uint32_t priority = 0;  // 0 to 9; 5 to 9 select the high-priority own-protocol channel
};

struct AioAppendChunkContext {
    int32_t ret = 0;
    uint64_t chunk_id = 0;
    common::IOSlice data;
    common::IOSlice meta;
    uint32_t offset = kAppendAtEnd;  // the chunk length expected before this append
    uint32_t chunk_length = 0;       // out: the written length after the append
    void* user_arg = nullptr;
    void (*callback)(AioAppendChunkContext* ctx) = nullptr;
    uint64_t io_flag = 0;
    uint32_t priority = 0;
};

// The field order differs from the other records. callback may be null: the read then ends
// without a completion.
struct AioSparseReadChunkContext {
    uint64_t chunk_id = 0;
    uint64_t io_flag = 0;
    void* user_arg = nullptr;
    int32_t ret = 0;
    std::vector<ReadChunkSegment*> segments;  // ascending, no overlap; outputs filled
    void (*callback)(AioSparseReadChunkContext* ctx) = nullptr;
};

struct AioListPoolsInfoContext {
    int32_t ret = 0;
    std::vector<PoolInfo> pools;  // out: one record appended per pool
    void* user_arg = nullptr;
    void (*callback)(AioListPoolsInfoContext* ctx) = nullptr;
};

struct AioOpenPoolContext {
    int32_t ret = 0;
    uint64_t pool_id = 0;
    PoolInfo info;  // out
    void* user_arg = nullptr;
    void (*callback)(AioOpenPoolContext* ctx) = nullptr;
};

struct AioGetPoolsCapContext {
    int32_t ret = 0;
    std::vector<uint32_t> pool_ids;
    CapicityInfo cap;  // out
    void* user_arg = nullptr;
    void (*callback)(AioGetPoolsCapContext* ctx) = nullptr;
};

struct AioGetClusterInfoContext {
    int32_t ret = 0;
    std::string wwn;  // out
    void* user_arg = nullptr;
    void (*callback)(AioGetClusterInfoContext* ctx) = nullptr;
};

// Many deletes with one completion. The client sets each item's user_arg and callback itself;
// each item's ret holds its own result, ret the last failed item's.
struct AioBatchDeleteChunkContext {
    int32_t ret = 0;
    uint32_t success_cnt = 0;
    uint32_t failed_cnt = 0;
    void* user_arg = nullptr;
    void (*callback)(AioBatchDeleteChunkContext* ctx) = nullptr;
    std::vector<AioDeleteChunkContext*> items;
};

// Many reads with one completion; chunk_id is the caller's own and never read by the client.
struct AioBatchReadChunkContext {
    int32_t ret = 0;
    uint64_t chunk_id = 0;
    uint32_t success_cnt = 0;
    uint32_t failed_cnt = 0;
    void* user_arg = nullptr;
    void (*callback)(AioBatchReadChunkContext* ctx) = nullptr;
    std::vector<AioReadChunkContext*> items;
};

// ---- The process-wide options record ----
//
// One per process, made with the built-in defaults below on the first GetInstance() (concurrent
// first calls make one record). Written only during start-up (by the tools and the chunk
// client's start-up from the configuration), read without locks by every thread afterwards.
struct ChunkClientOptions {
    int64_t cm_rpc_timeout_ms = 10000;
    int64_t cs_rpc_timeout_ms = 10000;  // time-out of the chunk-server RPC channels
    uint32_t data_shard_down_num = 0;
    uint32_t code_shard_down_num = 0;
    std::vector<uint32_t> mock_down_shard_ids;
    std::vector<std::string> cm_addr_list;
    std::vector<std::string> fm_addr_list;
    bool use_brpc = false;  // all chunk I/O over RPC
    bool merixclient_use_rdma = false;
    bool enable_read_cache = true;
    bool random_mock_down = false;
    bool high_priority_channel_enabled = false;
    std::string cc_conn_type;
    std::string cc_channel_transport_type;
    std::string rdma_transport_mode;
    uint64_t cc_chunk_not_append_timeout = 86400000;  // ms
    uint32_t cc_max_sparse_io_cnt = 256;
    uint32_t cc_max_sparse_io_size = 2097152;  // bytes
    uint64_t cma_seal_txn_timeout_ms = 5000;
    // The network layer's code when the last start-up could not start it (-11821 when the
    // transport did not start), else 0.
    int network_start_code = 0;

    static ChunkClientOptions* GetInstance() {
        static ChunkClientOptions instance;
        return &instance;
    }
};

}  // namespace zumet::vorn::store::cc
