// What erasure-coded placement groups need of the pool: their backends and chunk objects, and the
// replies of their reads and sparse reads with the one retry of a read.
//
// A read (or sparse read) of an erasure-coded chunk sends every shard request of its group at
// once. Each reply is checked as it arrives (ECReadCollector::CheckReadReply: a reply longer than
// its request is cut, a code shard reply that contradicts the layout is refused) and counted:
// 0 is a success, -12102 and -12117 (the shard has no such chunk) a success and a not-exist
// answer, anything else a failure. As soon as the group's successes reach its needed count the
// backend assembles the range, also while replies are outstanding (at stage 3 a slow shard is not
// waited for); the record completes when the whole range is there. When the last reply is in:
// every answer not-exist ends the read with that code; a group short of its needed successes, or
// an assembly shorter than the range, moves a stage-1 or stage-2 read once to stage 3 (every
// available shard; refused with -12301 when fewer than k shards are available); a stage-3 read
// ends with the last shard error, or with 0 and the shorter data.
//
// Once a record has completed the caller may free it: later replies of its group only count and
// never touch the record again.
#include <ostream>

#include "common/error_code.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/ec_backend.h"
#include "store/client/chunkclient/ec_chunk.h"
#include "store/client/chunkclient/pool.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ULL;
constexpr uint16_t kAllShardsStage = 3;

bool IsNotExist(int result) {
    return result == -error::kChunkServerChunkIsNotExist ||
           result == -error::kChunkServerChunkIsAlreadyDeleted;
}

// Counts one shard's reply of an erasure-coded read (`result` after the reply check) against its
// group: data or a missing chunk counts as a success (a missing chunk also as not existing),
// anything else as a failure that becomes the group's last error. True when it failed.
template <class Group>
bool CountShardReply(Group* group, int result) {
    if (result == 0 || IsNotExist(result)) {
        ++group->success_count;
        group->not_exist_count += result == 0 ? 0 : 1;
        return false;
    }
    ++group->failed_count;
    group->last_error = result;
    return true;
}

// Data bytes a read context holds (64 per meta byte for a meta-only read).
uint64_t FilledLength(const AioReadChunkContext* ctx) {
    return (ctx->io_flag & kIoFlagMetaOnly) != 0 ? uint64_t{ctx->meta.size()} << kFooterOrder
                                                 : uint64_t{ctx->data.size()};
}

void Complete(AioReadChunkContext* ctx, ChunkGroupIORequest* group, int result) {
    group->callback_done = 1;
    ctx->ret = result;
    ctx->callback(ctx);
}

void Complete(AioSparseReadChunkContext* ctx, ChunkGroupSparseIORequest* group, int result) {
    group->callback_done = 1;
    ctx->ret = result;
    if (ctx->callback != nullptr) {
        ctx->callback(ctx);
    }
}

void ClearSegments(AioSparseReadChunkContext* ctx, ChunkGroupSparseIORequest* group) {
    for (ReadChunkSegment* segment : ctx->segments) {
        segment->data.clear();
        segment->meta.clear();
    }
    group->read_length = 0;
}

// Early assembly of an erasure-coded read whose shards have not all answered: once enough of
// them answered with data, the backend assembles what it can. True when it assembled; false
// when it is too early, the read already completed, no shard holds data, or assembly failed
// (logged). `total` is the number of shard requests of the group.
template <class Group, class Context, class Reply>
bool AssembleEarly(const Group& group, uint32_t total, ECBackend* backend, Context* ctx,
                   Reply* request) {
    if (!group.IsSuccess() || group.IsCallback()) {
        return false;
    }
    if (group.success_count == group.not_exist_count) {
        CHANNEL_LOG(chunkclient_logger, debug)
            << "chunk_id=" << group.chunk_id << " have no data to construct";
        return false;
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << "chunk_id=" << group.chunk_id
        << " response shard cnt is enough to construct read data, total cnt=" << total
        << " fail cnt=" << group.failed_count << " success cnt=" << group.success_count
        << " not exist cnt=" << group.not_exist_count;
    const int ret = ConstructReadDataOn(backend, ctx, request);
    if (ret != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << group.chunk_id << " try to decode early failed, ret=" << ret;
        return false;
    }
    return true;
}

// A read's range in the log lines of its replies.
struct ReadRange {
    const AioReadChunkContext* ctx;
};
std::ostream& operator<<(std::ostream& out, const ReadRange& range) {
    return out << " aioctx offset=" << range.ctx->offset << " aioctx length=" << range.ctx->length;
}
// A sparse read's segments in the log lines of its replies.
struct SparseReadRange {
    const AioSparseReadChunkContext* ctx;
};
std::ostream& operator<<(std::ostream& out, const SparseReadRange& range) {
    return out << " segments=" << range.ctx->segments.size();
}

// What the reply handling of an erasure-coded read and of an erasure-coded sparse read differ
// in (Pool::HandleECReadReply): their types, the reply check, the group's request count, the
// bytes placed so far against the bytes asked for, how placed bytes are dropped before a retry,
// and the retry.
struct ECPlainRead {
    using Group = ECChunkGroupIORequest;
    using Context = AioReadChunkContext;
    using Reply = SingleChunkIORequest;
    static constexpr const char* kName = "read";
    // Plain reads keep the largest shard reply latency of their group.
    static constexpr bool kTracksLatency = true;
    static constexpr int (Pool::*kRetry)(Context*, uint16_t) = &Pool::RetryReadEC;

    static Group* GroupOf(Reply* request) { return dynamic_cast<Group*>(request->group_request); }
    static int Check(ECBackend* backend, Reply* request) {
        return backend->read_collector().CheckReadReply(request);
    }
    static uint32_t Total(const Group& group) { return group.TotalCount(); }
    static uint64_t Placed(const Context* ctx, const Group&) { return FilledLength(ctx); }
    static uint64_t Expected(const Context* ctx, const Group&) { return ctx->length; }
    static void Drop(Context* ctx, Group*) {
        ctx->data.clear();
        ctx->meta.clear();
    }
    static ReadRange Range(const Context* ctx) { return ReadRange{ctx}; }
};

struct ECSparseRead {
    using Group = ECChunkGroupSparseIORequest;
    using Context = AioSparseReadChunkContext;
    using Reply = SparseChunkIORequest;
    static constexpr const char* kName = "sparse read";
    static constexpr bool kTracksLatency = false;
    static constexpr int (Pool::*kRetry)(Context*, uint16_t) = &Pool::RetrySparseReadEC;

    static Group* GroupOf(Reply* request) { return dynamic_cast<Group*>(request->group_request); }
    static int Check(ECBackend* backend, Reply* request) {
        return backend->read_collector().CheckSparseReadReply(request);
    }
    static uint32_t Total(const Group& group) { return group.SparseIORequestNum(); }
    static uint64_t Placed(const Context*, const Group& group) { return group.read_length; }
    static uint64_t Expected(const Context*, const Group& group) { return group.expected_length; }
    static void Drop(Context* ctx, Group* group) { ClearSegments(ctx, group); }
    static SparseReadRange Range(const Context* ctx) { return SparseReadRange{ctx}; }
};

}  // namespace

// ---- Backends and chunk objects ----

PGBackend* Pool::NewECBackend(const ProtectLevel& level, common::ErasureCodeInterfaceRef codec,
                              int* error) {
    return ECBackend::Make(this, level, std::move(codec), error);
}

Chunk* Pool::NewECChunk(uint64_t chunk_id, const ProtectLevel& level, uint64_t max_length,
                        int* error) {
    const uint64_t shards = uint64_t{level.data_shard_cnt} + level.parity_shard_cnt;
    ECStripeInfo sinfo;
    if (level.parity_shard_cnt == 0 ||
        !MakeStripeInfo(level.data_shard_cnt, level.stripe_unit_size, &sinfo) ||
        shards * level.stripe_unit_size > UINT32_MAX) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " chunk=" << chunk_id
            << " has an unusable ec level, k=" << static_cast<uint32_t>(level.data_shard_cnt)
            << " m=" << static_cast<uint32_t>(level.parity_shard_cnt)
            << " stripe_unit=" << level.stripe_unit_size << ", not cached";
        *error = -error::kChunkServerCdmapCheckError;
        return nullptr;
    }
    void* memory = client_->ec_chunk_ring().Take(sizeof(ECChunk));
    return new (memory) ECChunk(this, chunk_id, max_length, level.data_shard_cnt,
                                level.parity_shard_cnt, level.stripe_unit_size);
}

// ---- Reads ----

template <class Kind>
void Pool::HandleECReadReply(int result, typename Kind::Reply* request,
                             typename Kind::Context* ctx) {
    // From here on the group's assembly may read this reply (see chunkiorequest.h).
    request->responded = 1;
    typename Kind::Group* group = Kind::GroupOf(request);
    ASSERTION(group != nullptr);
    if constexpr (Kind::kTracksLatency) {
        if (request->latency_us > group->max_latency) {
            group->max_latency = request->latency_us;
        }
    }
    // Backends live as long as the pool; the chunk's group has one unless the pool's
    // placement-group count changed since the read was planned.
    auto* backend = dynamic_cast<ECBackend*>(GetChunkPGBackend(group->chunk_id));
    if (result == 0) {
        result = backend != nullptr ? Kind::Check(backend, request)
                                    : -error::kChunkMasterPoolIsAlreadyDeleted;
    }
    request->result = result;
    const uint32_t total = Kind::Total(*group);
    if (CountShardReply(group, result)) {
        CHANNEL_LOG_LIMITED(chunkclient_logger, warning, 60, 20)
            << Kind::kName << " failed, chunk_id=" << group->chunk_id
            << ", shard_id=" << request->GetShardIndex() << ", ret=" << result << ","
            << Kind::Range(ctx) << (group->IsCallback() ? ", read already completed" : "")
            << ", curr not exist cnt=" << group->not_exist_count;
    }

    if (group->success_count + group->failed_count != total) {
        // Early assembly: as soon as enough replies are in.
        if (!AssembleEarly(*group, total, backend, ctx, request)) {
            return;
        }
        if (Kind::Placed(ctx, *group) == Kind::Expected(ctx, *group)) {
            CHANNEL_LOG(chunkclient_logger, debug)
                << "chunk_id=" << group->chunk_id << " try to decode early success";
            Complete(ctx, group, 0);
            return;
        }
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << group->chunk_id << " try to decode early, but data is less, "
            << Kind::kName << " len=" << Kind::Placed(ctx, *group)
            << " expected len=" << Kind::Expected(ctx, *group) << Kind::Range(ctx);
        Kind::Drop(ctx, group);
        return;
    }

    CHANNEL_LOG(chunkclient_logger, debug)
        << "chunk_id=" << group->chunk_id << " " << Kind::kName << " group=" << group
        << " is finished, total cnt=" << total << " fail cnt=" << group->failed_count
        << " success cnt=" << group->success_count << " not exist cnt=" << group->not_exist_count;
    if (group->not_exist_count == total && total >= group->data_shard_count &&
        !group->IsCallback()) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << group->chunk_id << " is not exist";
        group->last_error = result;
        Complete(ctx, group, result);
    } else if (!group->IsSuccess()) {
        ASSERTION(group->IsCallback() == false);
        if (group->read_stage != kAllShardsStage) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << Kind::kName
                << " EC chunk not success yet, need retry, chunk_id=" << group->chunk_id
                << " next read stage=" << kAllShardsStage;
            const int ret = (this->*Kind::kRetry)(ctx, kAllShardsStage);
            if (ret != 0) {
                CHANNEL_LOG(chunkclient_logger, info)
                    << "retry " << Kind::kName << " EC failed, chunk_id=" << group->chunk_id
                    << " ret=" << ret;
                Complete(ctx, group, ret);
            }
        } else {
            CHANNEL_LOG(chunkclient_logger, warning)
                << Kind::kName << " EC chunk failed, chunk_id=" << group->chunk_id
                << " read stage=" << group->read_stage << " ret=" << group->last_error
                << Kind::Range(ctx);
            Complete(ctx, group, group->last_error);
        }
    } else if (!group->IsCallback()) {
        const int ret = ConstructReadDataOn(backend, ctx, request);
        if (ret != 0) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "construct data error, not retry, chunk_id=" << group->chunk_id << " res=" << ret
                << Kind::Range(ctx) << " curr read stage=" << group->read_stage;
            Complete(ctx, group, ret);
        } else if (Kind::Placed(ctx, *group) < Kind::Expected(ctx, *group)) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << Kind::kName << " data length is less than expected, chunk_id=" << group->chunk_id
                << " real read data len=" << Kind::Placed(ctx, *group)
                << " expected data len=" << Kind::Expected(ctx, *group) << Kind::Range(ctx)
                << " curr read stage=" << group->read_stage;
            if (group->read_stage != kAllShardsStage) {
                CHANNEL_LOG(chunkclient_logger, warning)
                    << "retry " << Kind::kName << " EC, chunk_id=" << group->chunk_id;
                Kind::Drop(ctx, group);
                const int retry = (this->*Kind::kRetry)(ctx, kAllShardsStage);
                if (retry != 0) {
                    CHANNEL_LOG(chunkclient_logger, info)
                        << "retry " << Kind::kName << " EC failed, chunk_id=" << group->chunk_id
                        << " res=" << retry;
                    Complete(ctx, group, retry);
                }
            } else {
                CHANNEL_LOG(chunkclient_logger, warning)
                    << Kind::kName << " EC failed, chunk_id=" << group->chunk_id << " res=0"
                    << Kind::Range(ctx);
                Complete(ctx, group, 0);
            }
        } else {
            Complete(ctx, group, 0);
        }
    }
    if constexpr (Kind::kTracksLatency) {
        const uint64_t now_ns = client_->NowNs();
        client_->AddMaxShardReadReplyLat(static_cast<int64_t>(now_ns / kNsPerSecond),
                                         group->max_latency);
    }
    delete group;
}

void Pool::HandleReadECChunkResponse(int result, SingleChunkIORequest* request,
                                     AioReadChunkContext* ctx) {
    HandleECReadReply<ECPlainRead>(result, request, ctx);
}

int Pool::PlanAllShardsRetry(uint16_t stage, uint64_t chunk_id, ECBackend** backend,
                             std::set<int>* available) {
    if (stage != kAllShardsStage) {
        return -error::kChunkClientWrongParameters;
    }
    PlacementGroup pg;
    const int ret = FindPlacementGroup(chunk_id, &pg);
    if (ret != 0) {
        return ret;
    }
    auto* ec_backend = dynamic_cast<ECBackend*>(pg.backend);
    if (ec_backend == nullptr) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << chunk_id << " pg_id=" << pg.pg_id << " is no erasure-coded pg now";
        return -error::kChunkServerCdmapCheckError;
    }
    if (ec_backend->active_shards().size() < pg.level.min_shard_cnt) {
        return -error::kChunkClientNotEnoughChunkShard;
    }
    ECReadPlanner& planner = ec_backend->read_planner();
    std::set<int> want_to_read;
    planner.GetWantToReadShards(&want_to_read);
    planner.GetMinAvailToReadShards(want_to_read, true, false, available);
    if (available->size() < ec_backend->data_shard_count()) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << chunk_id << " have not enough shards";
        return -error::kChunkClientNotEnoughChunkShard;
    }
    *backend = ec_backend;
    return 0;
}

int Pool::RetryReadEC(AioReadChunkContext* ctx, uint16_t stage) {
    ECBackend* backend = nullptr;
    std::set<int> available;
    int ret = PlanAllShardsRetry(stage, ctx->chunk_id, &backend, &available);
    if (ret != 0) {
        return ret;
    }
    ECChunkGroupIORequest* group =
        backend->read_planner().GenerateAllShardsReadRequest(*ctx, available);
    CHANNEL_LOG(chunkclient_logger, debug)
        << "chunk_id=" << ctx->chunk_id << " retry read, read stage=" << stage
        << " total request num=" << group->TotalCount();
    const bool use_rpc = UseRpc();
    const ReadChunkCallback completion = client_->ReadChunkCompletion();
    ChunkServerClient* server_client = client_->chunk_server_client();
    for (uint32_t i = 0; i < group->TotalCount(); ++i) {
        SingleChunkIORequest* request = group->GetSingleChunkIORequest(i);
        ret = use_rpc ? server_client->AioReadChunkWithBrpc(request, completion, ctx)
                      : server_client->AioReadChunkWithRDMA(request, completion, ctx);
        if (ret != 0) {
            client_->ReceiveReadChunkResponse(ret, request, ctx);
        }
    }
    return 0;
}

// ---- Sparse reads ----

void Pool::HandleSparseReadECChunkResponse(int result, SparseChunkIORequest* request,
                                           AioSparseReadChunkContext* ctx) {
    HandleECReadReply<ECSparseRead>(result, request, ctx);
}

int Pool::RetrySparseReadEC(AioSparseReadChunkContext* ctx, uint16_t stage) {
    if (!UseRpc()) {
        // Shard sparse reads exist over RPC only: nothing could complete the record.
        CHANNEL_LOG(chunkclient_logger, warning)
            << "sparse read needs chunk I/O over RPC, chunk_id=" << ctx->chunk_id;
        return -error::kChunkClientWrongParameters;
    }
    ECBackend* backend = nullptr;
    std::set<int> available;
    int ret = PlanAllShardsRetry(stage, ctx->chunk_id, &backend, &available);
    if (ret != 0) {
        return ret;
    }
    ECChunkGroupSparseIORequest* group =
        backend->sparse_read_planner().GenerateFullStripeSparseReadRequest(*ctx, available, stage);
    CHANNEL_LOG(chunkclient_logger, debug)
        << "chunk_id=" << ctx->chunk_id << " retry sparse read, read stage=" << stage
        << " total request num=" << group->SparseIORequestNum();
    const SparseReadChunkCallback completion = client_->SparseReadChunkCompletion();
    ChunkServerClient* server_client = client_->chunk_server_client();
    for (uint32_t i = 0; i < group->SparseIORequestNum(); ++i) {
        SparseChunkIORequest* request = group->GetSparseIORequest(i);
        ret = server_client->AioSparseReadChunkWithBrpc(request, completion, ctx);
        if (ret != 0) {
            client_->ReceiveSparseReadChunkResponse(ret, request, ctx);
        }
    }
    return 0;
}

}  // namespace zumet::vorn::store::cc
