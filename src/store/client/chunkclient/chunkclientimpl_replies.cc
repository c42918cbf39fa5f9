// Replies on the owning thread, run from the task queues: shard replies routed to their pool,
// the chunk allocation's answer, and append results routed to the chunk being appended (queued
// send failures and RPC answers).
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pool.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

// The cached chunk of an append in flight: the append keeps it cached until it completes.
Chunk* AppendingChunk(Pool* pool, uint64_t chunk_id) {
    Chunk* chunk = pool->GetChunk(chunk_id);
    ASSERTION(chunk != nullptr);
    return chunk;
}

}  // namespace

// The pool id is part of the chunk id, in its top 8 bits: chunk 0x0500000000000001 belongs to pool
// 5. The lookup uses FindPool, so a reply can never create a pool; a request in flight implies
// that its pool is registered, and anything else trips the assertion.
Pool* ChunkClientImpl::PoolOfChunk(uint64_t chunk_id) const {
    Pool* pool = FindPool(GetPoolId(chunk_id));
    ASSERTION(pool != nullptr);
    return pool;
}

// ---- Shard replies and the allocation ----

void ChunkClientImpl::HandleAllocChunkResponse(int result, ::store::ChunkAllocResponse* response,
                                               void* arg) {
    auto* ctx = static_cast<AioAllocChunkContext*>(arg);
    // Looked up by the context's pool id, as the request was made before any chunk id existed to
    // derive it from.
    Pool* pool = FindPool(ctx->pool_id);
    ASSERTION(pool != nullptr);
    // The pool's return value, not the raw RPC result, is what the caller sees: the pool may still
    // turn the answer into an error. It must be stored before the callback reads it.
    ctx->ret = pool->HandleAllocChunkResponse(result, response, ctx);
    ctx->callback(ctx);
}

// Like the seal, query and read handlers below, this only picks the pool. The chunk id is read
// before the request is handed over, and the request is not used afterwards, because the pool's
// handler may end the operation and delete it.
void ChunkClientImpl::HandleDeleteChunkResponse(int result, SingleChunkDeleteRequest* request,
                                                void* ctx) {
    PoolOfChunk(request->chunk_id)->HandleDeleteChunkResponse(result, request, ctx);
}

void ChunkClientImpl::HandleSealChunkResponse(int result, SingleChunkSealRequest* request,
                                              void* ctx) {
    PoolOfChunk(request->chunk_id)->HandleSealChunkResponse(result, request, ctx);
}

void ChunkClientImpl::HandleQueryChunkResponse(int result, SingleChunkQueryRequest* request,
                                               void* ctx) {
    PoolOfChunk(request->chunk_id)->HandleQueryChunkResponse(result, request, ctx);
}

void ChunkClientImpl::HandleReadChunkResponse(int result, SingleChunkIORequest* request,
                                              void* ctx) {
    PoolOfChunk(request->chunk_id)->HandleReadChunkResponse(result, request, ctx);
}

void ChunkClientImpl::HandleSparseReadChunkResponse(int result, SparseChunkIORequest* request,
                                                    void* ctx) {
    PoolOfChunk(request->chunk_id)->HandleSparseReadChunkResponse(result, request, ctx);
}

// ---- Append results ----

void ChunkClientImpl::RecordQueueWait(uint64_t queued_at) {
    const uint64_t now = clock_();
    // Guards the unsigned subtraction: a stamp equal to or later than now gives no sample instead
    // of a wrapped, enormous one. Queued at 1000 and run at 1500 records 500.
    if (queued_at < now) {
        wait_complete_queue_lat_.AddSample(now - queued_at, LatencySecond(now));
    }
}

// Takes a result that comes without a controller or response, so the record's map version and
// latency stay as they are. It counts for one replica, and the chunk's handler does the counting.
void ChunkClientImpl::HandleReplicaAppendReply(int result, ReplicaChunkIORequest* request) {
    CHANNEL_LOG(chunkclient_logger, trace) << " r=" << result << " chunk_id=" << request->chunk_id;
    Pool* pool = PoolOfChunk(request->chunk_id);
    CHANNEL_LOG(chunkclient_logger, debug) << " pool=" << pool << " chunk_id=" << request->chunk_id;
    AppendingChunk(pool, request->chunk_id)->HandleReplicaAppendReply(result, request);
}

// The per-shard counterpart: arg is passed on untouched to the chunk.
void ChunkClientImpl::HandleECAppendReply(int result, SingleChunkIORequest* request, void* arg) {
    CHANNEL_LOG(chunkclient_logger, trace) << " r=" << result << " chunk_id=" << request->chunk_id;
    Pool* pool = PoolOfChunk(request->chunk_id);
    CHANNEL_LOG(chunkclient_logger, debug) << " pool=" << pool << " chunk_id=" << request->chunk_id;
    AppendingChunk(pool, request->chunk_id)->HandleAppendChunkResponse(result, request, arg);
}

void ChunkClientImpl::HandleAppendChunkResponse(int result, ReplicaChunkIORequest* request,
                                                rpc::Controller* cntl,
                                                ::store::ChunkIOResponse* response,
                                                uint64_t queued_at) {
    // Both objects are owned from here on, whatever the result, and freed when the handler
    // returns. Either may be null, which is why both are tested before use.
    const std::unique_ptr<rpc::Controller> owned_cntl(cntl);
    const std::unique_ptr<::store::ChunkIOResponse> owned_response(response);
    RecordQueueWait(queued_at);
    // Every replica of the append answers into this one record, so its reply fields are written
    // here, on the owning thread, one answer at a time: an answer's map version, a success's
    // latency.
    if (cntl != nullptr && response != nullptr && !cntl->Failed()) {
        // Taken from a failed result as well, as long as the RPC itself went through, so a server
        // that rejects the append can still report its map version.
        request->rsp_cdmap_ver = response->cdmap_ver();
        if (result == 0) {
            // Each successful replica overwrites the value, so the last one stays: answers of 300
            // and then 500 microseconds leave 500.
            request->latency_us = static_cast<uint64_t>(cntl->latency_us());
        }
    }
    Chunk* chunk = AppendingChunk(PoolOfChunk(request->chunk_id), request->chunk_id);
    CHANNEL_LOG(chunkclient_logger, debug)
        << " chunk=" << chunk << " user_arg=" << request->context;
    // Must come after the fields above are written, since this call may complete the append and
    // the record should not be used after it.
    chunk->HandleReplicaAppendReply(result, request);
}

void ChunkClientImpl::HandleAppendECChunkResponse(int result, SingleChunkIORequest* request,
                                                  rpc::Controller* cntl,
                                                  ::store::ChunkIOResponse* response, void* arg,
                                                  uint64_t queued_at) {
    // Owned and freed as in the replicated case, but nothing is copied from them here: each shard
    // has a record of its own, so there is no shared one to protect by writing it on this thread.
    const std::unique_ptr<rpc::Controller> owned_cntl(cntl);
    const std::unique_ptr<::store::ChunkIOResponse> owned_response(response);
    RecordQueueWait(queued_at);
    Chunk* chunk = AppendingChunk(PoolOfChunk(request->chunk_id), request->chunk_id);
    CHANNEL_LOG(chunkclient_logger, debug) << " chunk=" << chunk << " user_arg=" << arg;
    chunk->HandleAppendChunkResponse(result, request, arg);
}

}  // namespace zumet::vorn::store::cc
