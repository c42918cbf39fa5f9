// The erasure-coded append: sending the shard requests of one append, in one or two batches, and
// counting their answers.
#include "store/client/chunkclient/ec_chunk.h"

#include <cstring>
#include <utility>

#include "common/buffer/aligned.h"
#include "common/error_code.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/ec_backend.h"
#include "store/client/chunkclient/pool.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

// Whole nanoseconds in a second; SecondOf divides by it and rounds down, so a reading of
// 2999999999 ns is booked under second 2.
constexpr uint64_t kNsPerSecond = 1000000000ULL;

int64_t SecondOf(uint64_t ns) {
    return static_cast<int64_t>(ns / kNsPerSecond);
}

}  // namespace

// ---- CacheSlice ----

CacheSlice::~CacheSlice() {
    // client_ is set exactly when data_ is, so a slice that never got its buffer frees nothing and
    // uncounts nothing.
    if (data_ != nullptr) {
        common::AlignedFree(data_);
        client_->AddSegNum(-1);
    }
}

// The buffer is counted only after its allocation succeeded, which keeps the +1 here paired with
// the -1 in the destructor. A failure leaves the slice as it was, so a later call can try again.
bool CacheSlice::Alloc(ChunkClientImpl* client) {
    if (data_ != nullptr) {
        return true;
    }
    data_ = static_cast<char*>(common::AlignedAlloc(64, capacity_));
    if (data_ == nullptr) {
        return false;
    }
    client_ = client;
    client_->AddSegNum(1);
    return true;
}

// Exchanges pointers, not bytes. client_ has to travel with data_, because the destructor takes
// the count back from the engine that client_ names.
void CacheSlice::Swap(CacheSlice& other) {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(length_, other.length_);
    std::swap(client_, other.client_);
}

// ---- ECChunk ----

ECChunk::ECChunk(Pool* pool, uint64_t chunk_id, uint64_t max_length, uint32_t k, uint32_t m,
                 uint32_t stripe_unit)
    : Chunk(kECChunk, pool, chunk_id, max_length),
      data_shards_(k),
      code_shards_(m),
      stripe_unit_(stripe_unit),
      data_cache_((k + m) * stripe_unit),
      meta_cache_(((k + m) * stripe_unit) >> kFooterOrder),
      writing_data_cache_((k + m) * stripe_unit),
      writing_meta_cache_(((k + m) * stripe_unit) >> kFooterOrder) {}

// Runs on each append, but a slice that has its buffer answers true at once. With k=4, m=2 and a
// unit of 4096, each data cache takes 24576 bytes and each meta cache 384.
bool ECChunk::AllocCache() {
    ChunkClientImpl* client = pool()->client();
    return data_cache_.Alloc(client) && meta_cache_.Alloc(client) &&
           writing_data_cache_.Alloc(client) && writing_meta_cache_.Alloc(client);
}

int ECChunk::AioAppendChunk(AioAppendChunkContext* ctx) {
    ChunkClientImpl* client = pool()->client();
    const uint64_t start_ns = client->NowNs();
    // Without its caches the chunk cannot keep its partial stripe: no memory is fatal here as
    // for every other block of the data path.
    const bool cached = AllocCache();
    ASSERTION(cached);
    int ret = CheckAppend(ctx);
    if (ret != 0) {
        return ret;
    }
    Pool::PlacementGroup pg;
    ret = pool()->FindPlacementGroup(chunk_id(), &pg);
    if (ret != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "can not find pg, chunk_id=" << chunk_id() << " ret=" << ret;
        return ret;
    }
    // The cast gives null for a backend of another kind, and the condition below tests for that
    // before it reads the geometry. The geometry must match because the caches were sized from the
    // chunk's own k, m and unit.
    auto* backend = dynamic_cast<ECBackend*>(pg.backend);
    if (pg.level.protect_policy != ::store::PROTECT_POLICY_EC || backend == nullptr ||
        backend->data_shard_count() != data_shards_ ||
        backend->shard_count() != data_shards_ + code_shards_ ||
        backend->stripe_info().stripe_unit != stripe_unit_) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " chunk=" << chunk_id() << " pg_id=" << pg.pg_id
            << " is no erasure-coded pg of this chunk's geometry now";
        return -error::kChunkServerCdmapCheckError;
    }

    ECChunkGroupIORequest* group = nullptr;
    ret = backend->GenerateAppendRequest(ctx, this, &group);
    if (ret != 0) {
        return ret;
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << "start AioAppendChunk, chunk_id = " << chunk_id() << ", aioctx->offset=" << ctx->offset
        << ", data length=" << ctx->data.size()
        << ", IsInBatchs=" << (group->code_shards_pending != 0 ? 1 : 0)
        << ", total request num=" << group->TotalCount();
    // A two-batch append relies on the data shard requests having the lowest indexes. With 4 data
    // and 2 code requests, this sends 0 to 3 now and HandleAppendChunkResponse sends 4 and 5
    // later; with no code shards pending all 6 go at once.
    const uint32_t first_batch =
        group->code_shards_pending != 0 ? group->data_shard_req_count : group->TotalCount();
    SendShardRequests(group, 0, first_batch, ctx);
    // No answer is handled before this: answers run only inside the owning thread's polling.
    BeginAppend();
    const uint64_t now_ns = client->NowNs();
    client->AddSendAppendIOReqLat(SecondOf(now_ns), now_ns - start_ns);
    return 0;
}

void ECChunk::SendShardRequests(ECChunkGroupIORequest* group, uint32_t from, uint32_t to,
                                AioAppendChunkContext* ctx) {
    ChunkClientImpl* client = pool()->client();
    ChunkServerClient* server_client = client->chunk_server_client();
    const bool use_rpc = pool()->UseRpc();
    const AppendECChunkCallback completion = use_rpc ? client->AppendECChunkCompletion() : nullptr;
    for (uint32_t i = from; i < to; ++i) {
        SingleChunkIORequest* request = group->GetSingleChunkIORequest(i);
        const int sent =
            use_rpc ? server_client->SendECAppendChunkRequestWithBrpc(request, completion, ctx)
                    : server_client->SendECAppendChunkRequest(request, ctx);
        // A request that could not be sent still has to be answered: the group counts answers, and
        // a missing one would keep it unfinished.
        if (sent != 0) {
            client->ReceiveECAppendReply(-error::kChunkClientConnectFail, request, ctx);
        }
    }
}

// Counts one answer and decides whether the append goes on, waits or ends. Traced with 4 data and
// 2 code requests in two batches: the fourth answer clears the pending mark and sends requests 4
// and 5, and the sixth completes the append. If one of the first four failed, the fourth answer
// completes it as failed and requests 4 and 5 are never sent.
void ECChunk::HandleAppendChunkResponse(int result, SingleChunkIORequest* request, void* arg) {
    auto* group = dynamic_cast<ECChunkGroupIORequest*>(request->group_request);
    ASSERTION(group != nullptr);
    auto* ctx = static_cast<AioAppendChunkContext*>(arg);
    if (request->latency_us > group->max_latency) {
        group->max_latency = request->latency_us;
    }
    if (result == 0) {
        ++group->success_count;
    } else {
        CHANNEL_LOG_LIMITED(chunkclient_logger, warning, 60, 1)
            << "append failed chunk_id=" << chunk_id() << " r=" << result;
        ++group->failed_count;
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << "ret=" << result << " chunk_id=" << chunk_id()
        << " handle response, finised=" << (group->IsFinished() ? 1 : 0);

    const uint32_t answered = group->success_count + group->failed_count;
    // The first batch is judged only when all its answers are in, even after an early failure,
    // because outstanding requests still point to the group that CompleteAppend frees.
    if (group->code_shards_pending != 0 && answered == group->data_shard_req_count) {
        ASSERTION(group->IsFinished() == false);
        group->code_shards_pending = 0;
        if (group->failed_count == 0) {
            CHANNEL_LOG(chunkclient_logger, debug)
                << "chunk_id=" << chunk_id()
                << " append data shards ok, send request to code shards, data shards num="
                << group->data_shard_req_count << " total shards num=" << group->TotalCount();
            SendShardRequests(group, group->data_shard_req_count, group->TotalCount(), ctx);
            return;
        }
        CHANNEL_LOG_LIMITED(chunkclient_logger, warning, 60, 1)
            << "chunk_id=" << chunk_id()
            << " append data shards failed, stop send, failed cnt=" << group->failed_count
            << " success cnt=" << group->success_count
            << " current logical chunk length=" << writed_length();
        // The record's chunk length stays as the caller left it.
        CompleteAppend(group, ctx, false, false);
        return;
    }
    if (!group->IsFinished()) {
        return;
    }
    const bool success = group->IsSuccess();
    if (!success) {
        CHANNEL_LOG_LIMITED(chunkclient_logger, warning, 60, 1)
            << " chunk_id=" << chunk_id() << " success_count=" << group->success_count
            << " fail_count=" << group->failed_count;
    }
    CompleteAppend(group, ctx, success, true);
}

void ECChunk::CompleteAppend(ECChunkGroupIORequest* group, AioAppendChunkContext* ctx, bool success,
                             bool report_length) {
    // Read before EndAppend, while the written length does not yet include this append.
    const uint64_t before = writed_length();
    const uint64_t appended = ctx->data.size();
    if (success) {
        const uint64_t width = uint64_t{data_shards_} * stripe_unit_;
        const uint64_t after = before + appended;
        // Compares the starts of the stripes that hold the two lengths. With a width of 16384,
        // 4096 + 4096 stays in the stripe at 0 and the bytes are added; 12288 + 8192 gives 20480,
        // whose stripe starts at 16384, so the caches are exchanged. An append that ends exactly
        // on 16384 also takes the second branch.
        if (after - after % width == before - before % width) {
            // Still the same partial stripe: the new bytes follow the cached ones.
            std::memcpy(data_cache_.data() + data_cache_.length(), writing_data_cache_.data(),
                        writing_data_cache_.length());
            // The length moves only after the copy, which uses the old length as its destination
            // offset.
            data_cache_.set_length(data_cache_.length() + writing_data_cache_.length());
            std::memcpy(meta_cache_.data() + meta_cache_.length(), writing_meta_cache_.data(),
                        writing_meta_cache_.length());
            meta_cache_.set_length(meta_cache_.length() + writing_meta_cache_.length());
        } else {
            // A new partial stripe began: it is exactly what the writing caches hold.
            data_cache_.Swap(writing_data_cache_);
            meta_cache_.Swap(writing_meta_cache_);
        }
        CHANNEL_LOG(chunkclient_logger, debug)
            << " chunkid=" << chunk_id() << " writed_length_=" << after
            << " cache len = " << data_cache_.length();
    }
    // After an exchange these slices hold the previous stripe's bytes, otherwise those of this
    // append; either way the next append must start from empty.
    writing_data_cache_.set_length(0);
    writing_meta_cache_.set_length(0);

    ChunkClientImpl* client = pool()->client();
    const uint64_t now_ns = client->NowNs();
    client->AddMaxShardAppendReplyLat(SecondOf(now_ns), group->max_latency);
    delete group;
    // The shards' own error codes go no further than the log; the record gets this one code for
    // every failure.
    const int result = success ? 0 : -error::kChunkClientChunkNeedSeal;
    const uint32_t chunk_length = static_cast<uint32_t>(success ? before + appended : before);
    const uint64_t id = chunk_id();
    // May recycle this object (a retired chunk): nothing of it is used from here on.
    EndAppend(success ? appended : 0, !success);
    ctx->ret = result;
    if (report_length) {
        ctx->chunk_length = chunk_length;
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << " chunk=" << id << " callback_complete, ret=" << result
        << " writed_length_=" << chunk_length;
    ctx->callback(ctx);
}

}  // namespace zumet::vorn::store::cc
