// The read entry and the replies of replica reads.
//
// A replicated read asks one replica at a time, the lowest shard index first: a failed reply,
// or one with less data than asked for, moves the read to the next replica (the one whose index
// is the group's failed count), until a replica delivers or every replica has answered. Then the
// record completes: 0 with the data; 0 with the longest short answer when no replica delivered
// all (the first of equally long ones), also when replicas after it failed; the last replica's
// failure only when every replica failed. Erasure-coded reads send every shard request of their
// planned group and are answered in pool_ec.cc.
#include "common/error_code.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/chunkclient/pool_sync.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ULL;
constexpr uint32_t kFooterOrder = 6;

// The data bytes a read delivered so far: for a meta-only read, those its meta covers.
uint64_t DeliveredLength(const AioReadChunkContext& ctx) {
    return (ctx.io_flag & kIoFlagMetaOnly) != 0 ? uint64_t{ctx.meta.size()} << kFooterOrder
                                                : uint64_t{ctx.data.size()};
}

}  // namespace

int Pool::AioReadChunk(AioReadChunkContext* ctx) {
    const uint64_t start_ns = client_->NowNs();
    const uint64_t chunk_size =
        client_->cdmap()->GetChunkSizeByPoolId(static_cast<uint8_t>(pool_id_));
    if (uint64_t{ctx->offset} + ctx->length > chunk_size) {
        return -error::kChunkClientExceedChunkLength;
    }
    if (ctx->length == 0) {
        return -error::kChunkClientWrongParameters;
    }
    PlacementGroup pg;
    int ret = FindPlacementGroup(ctx->chunk_id, &pg);
    if (ret != 0) {
        return ret;
    }
    const size_t active = pg.backend->active_shards().size();
    if (pg.level.min_shard_cnt > active) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx->chunk_id << " have not enough shard, shard count=" << active
            << " min shard count=" << static_cast<uint32_t>(pg.level.min_shard_cnt);
        return -error::kChunkClientNotEnoughChunkShard;
    }
    ChunkGroupIORequest* group = pg.backend->GenerateChunkIORequest(ctx);
    if (group == nullptr || group->TotalCount() == 0) {
        delete group;
        return -error::kChunkClientNotEnoughChunkShard;
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << "chunk_id=" << ctx->chunk_id << " total request num=" << group->TotalCount();
    const bool use_rpc = UseRpc();
    const ReadChunkCallback completion = client_->ReadChunkCompletion();
    ChunkServerClient* server_client = client_->chunk_server_client();
    const uint32_t to_send =
        pg.level.protect_policy == ::store::PROTECT_POLICY_REP ? 1 : group->TotalCount();
    for (uint32_t i = 0; i < to_send; ++i) {
        SingleChunkIORequest* request = group->GetSingleChunkIORequest(i);
        ret = use_rpc ? server_client->AioReadChunkWithBrpc(request, completion, ctx)
                      : server_client->AioReadChunkWithRDMA(request, completion, ctx);
        if (ret != 0) {
            client_->ReceiveReadChunkResponse(ret, request, ctx);
        }
    }
    const uint64_t end_ns = client_->NowNs();
    client_->AddSendReadIOReqLat(static_cast<int64_t>(end_ns / kNsPerSecond), end_ns - start_ns);
    return 0;
}

void Pool::HandleReadChunkResponse(int result, SingleChunkIORequest* request, void* ctx) {
    auto* read_ctx = static_cast<AioReadChunkContext*>(ctx);
    if (request->GetReqType() == kReplicaShardRequest) {
        HandleReadReplicaChunkResponse(result, request, read_ctx);
    } else {
        HandleReadECChunkResponse(result, request, read_ctx);
    }
}

void Pool::HandleReadReplicaChunkResponse(int result, ReadSingleChunkIOResponse* request,
                                          AioReadChunkContext* ctx) {
    // Replica requests belong to the replicated group that built them.
    auto* group = static_cast<RepChunkGroupIORequest*>(request->group_request);
    if (request->latency_us > group->max_latency) {
        group->max_latency = request->latency_us;
    }
    PGBackend* backend = GetChunkPGBackend(ctx->chunk_id);
    if (result == 0) {
        result = ConstructReadDataOn(backend, ctx, request);
    }
    if (result == 0 && DeliveredLength(*ctx) >= ctx->length) {
        ++group->success_count;
        ctx->ret = 0;
        ctx->callback(ctx);
        delete group;
        return;
    }
    const uint64_t delivered = DeliveredLength(*ctx);
    const bool finished = CountReplicaMiss(group, result, request, delivered);
    if (result != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx->chunk_id << " read replica chunk failed, ret=" << result
            << " retry cnt=" << group->failed_count - 1;
    } else {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx->chunk_id
            << " read data length less than expected, read data len=" << delivered
            << " expected data len=" << ctx->length << " read meta len=" << ctx->meta.size()
            << " is_finished=" << (finished ? 1 : 0);
    }
    ctx->data.clear();
    ctx->meta.clear();
    if (!finished) {
        RetryReadReplica(group, ctx);
        return;
    }
    // The read fails only when every replica failed; otherwise it delivers the longest answer.
    if (group->longest_short != nullptr) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx->chunk_id
            << " read less but is finished, will callback, data length="
            << group->longest_short_length;
        result = ConstructReadDataOn(backend, ctx, group->longest_short);
    } else {
        result = group->last_error;
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx->chunk_id << " read replica chunk failed, ret=" << result;
        const uint64_t now_ns = client_->NowNs();
        client_->AddMaxShardReadReplyLat(static_cast<int64_t>(now_ns / kNsPerSecond),
                                         group->max_latency);
    }
    ctx->ret = result;
    ctx->callback(ctx);
    delete group;
}

int Pool::RetryReadReplica(ChunkGroupIORequest* group, AioReadChunkContext* ctx) {
    const uint32_t index = group->failed_count;
    CHANNEL_LOG(chunkclient_logger, debug)
        << "chunk_id=" << ctx->chunk_id << " retry read replica chunk, cur_index=" << index;
    SingleChunkIORequest* request = group->GetSingleChunkIORequest(index);
    ChunkServerClient* server_client = client_->chunk_server_client();
    const int ret =
        UseRpc()
            ? server_client->AioReadChunkWithBrpc(request, client_->ReadChunkCompletion(), ctx)
            : server_client->AioReadChunkWithRDMA(request, client_->ReadChunkCompletion(), ctx);
    if (ret != 0) {
        client_->ReceiveReadChunkResponse(ret, request, ctx);
    }
    return 0;
}

int Pool::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                    common::IOSlice* data, common::IOSlice* meta) {
    AioReadChunkContext record;
    record.chunk_id = chunk_id;
    record.offset = offset;
    record.length = length;
    record.io_flag = meta_only ? kIoFlagMetaOnly : 0;
    PrepareSyncRecord(&record);
    const int ret = AioReadChunk(&record);
    if (ret != 0) {
        return ret;
    }
    WaitSyncRecord(client_, &record);
    if (record.ret == 0) {
        *data = record.data;
        *meta = record.meta;
    }
    return record.ret;
}

}  // namespace zumet::vorn::store::cc
