// Delete, query and seal of one chunk. All three use the map's shard list of the chunk's
// placement group (no backend) and go over RPC; replies come back as management tasks.
//
//   delete: every shard at once; ends when all answered: 0 when each answered 0 or -12117
//           (already deleted), else the failure handled last. The chunk leaves the cache.
//   query:  one shard at a time, index 0 first; ends at the first answer, at -12102 (no such
//           chunk), or with the last failure when every shard failed.
//   seal:   one shard at a time, index 0 first; ends at the first success (the record's length
//           becomes the sealed length), at -12132 (sealed before: also with that shard's sealed
//           length), or with the last failure when no shard is left. A failure moves on to the
//           next shard, at once for a non-zero length, after 1000 ms for length 0; -12141 (no
//           recovery transaction) asks the same shard once more after cma_seal_txn_timeout_ms,
//           and any failure of that try ends the seal. The chunk leaves the cache at the end.
// A delete or seal refuses a chunk with an append in flight (-12307) and, once started, refuses
// appends to it (-12303) until it ends.
#include "common/error_code.h"
#include "common/local_timer.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/chunkclient/pool_sync.h"
#include "store/client/chunkclient/retry_seal.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

// The codes are kept negated because results travel as negative numbers here: a reply's result can
// be compared with them directly, and the refusals can be returned as they are.
constexpr int kNotEnoughShard = -error::kChunkClientNotEnoughChunkShard;
constexpr int kInflightIO = -error::kChunkClientChunkHaveInflightingIo;
constexpr int kAlreadyDeleted = -error::kChunkServerChunkIsAlreadyDeleted;
constexpr int kNotExist = -error::kChunkServerChunkIsNotExist;
constexpr int kAlreadySealed = -error::kChunkServerSealAlreadySealed;
constexpr int kNoRecoveryTxn = -error::kChunkServerAcquireVerifyRecoveryTransactionFail;
// Pause before asking the next shard of a seal without a length.
constexpr uint64_t kSealNextShardDelayMs = 1000;

// The shard's control address (the chunk server client finds the server by disk id).
LocalDiskAddress ControlAddress(ChunkServerClient* server_client, const ShardInfoS& shard) {
    LocalDiskAddress address;
    server_client->GetControlLocalDiskAddr(shard, &address);
    // Set after the lookup, so the address carries the generation the map lists for this shard,
    // whatever the lookup wrote there.
    address.shard_gen = shard.shard_gen;
    return address;
}

// Deletes the requests first, since their list lives in the group. It may run only when no reply
// is outstanding, because a reply finds its group through request->group_request.
void DestroyDeleteGroup(ChunkGroupDeleteRequest* group) {
    for (SingleChunkDeleteRequest* request : group->sck_delete_req_list_) {
        delete request;
    }
    delete group;
}

void DestroyQueryGroup(ChunkGroupQueryRequest* group) {
    for (SingleChunkQueryRequest* request : group->sck_query_req_list_) {
        delete request;
    }
    delete group;
}

}  // namespace

// ---- Delete ----

int Pool::AioDeleteChunk(AioDeleteChunkContext* ctx) {
    const uint64_t chunk_id = ctx->chunk_id;
    // Null when the chunk is not cached. The delete then still goes ahead; there is just no append
    // to check for and nothing to mark as closing.
    Chunk* chunk = GetChunk(chunk_id);
    if (chunk != nullptr && chunk->append_in_flight()) {
        CHANNEL_LOG(chunkclient_logger, warning) << "chunk is appending, chunk id=" << chunk_id;
        return kInflightIO;
    }
    std::vector<ShardInfoS>* shards = nullptr;
    int32_t map_error = 0;
    const uint32_t shard_count = client_->cdmap()->GetAddrsByChunkId(chunk_id, &shards, &map_error);
    // Tested before the count, so a failed lookup returns the map's own error, with its sign
    // turned, and not kNotEnoughShard.
    if (map_error != 0) {
        CHANNEL_LOG(chunkclient_logger, warning) << "chunk is not find pg, chunk id =" << chunk_id;
        return -map_error;
    }
    if (shard_count == 0) {
        CHANNEL_LOG(chunkclient_logger, warning) << "not enough shard, chunk_id=" << chunk_id;
        return kNotEnoughShard;
    }
    // The vector may hold more entries than the lookup counted; only the first shard_count are
    // used, and the loop below indexes it without a further check.
    ASSERTION(shard_count <= shards->size());
    ChunkServerClient* server_client = client_->chunk_server_client();
    auto* group = new ChunkGroupDeleteRequest;
    group->chunk_id = chunk_id;
    // The whole group is built before the first send, so total_count is final by the time an
    // answer is compared with it.
    for (uint32_t i = 0; i < shard_count; ++i) {
        auto* request = new SingleChunkDeleteRequest;
        request->chunk_id = chunk_id;
        request->disk_address = ControlAddress(server_client, (*shards)[i]);
        request->index_in_group = i;
        group->AddSingleChunkDeleteRequest(request);
    }
    // Marked only after the last check that can refuse the delete: a refused call returns with the
    // chunk still open to appends, since no ClearChunk would follow to undo the mark.
    if (chunk != nullptr) {
        chunk->MarkClosing();
    }
    const DeleteChunkCallback completion = client_->DeleteChunkCompletion();
    for (uint32_t i = 0; i < shard_count; ++i) {
        // The group still exists here even if earlier requests have been answered: request i has
        // not been sent, so the answers cannot have reached total_count yet.
        SingleChunkDeleteRequest* request = group->GetSingleChunkDeleteRequest(i);
        const int ret = server_client->AioDeleteChunk(request, completion, ctx);
        if (ret != 0) {
            CHANNEL_LOG(chunkclient_logger, warning) << " AioDeleteChunk error, ret =" << ret
                                                     << " chunk_id=" << chunk_id << " index=" << i;
            // A failed send is fed in as this shard's answer, so it is counted like a reply.
            // Without it the sum would stay below total_count and the callback would not run. The
            // method still returns 0, as the outcome now reaches the caller through the callback.
            client_->ReceiveDeleteChunkResponse(ret, request, ctx);
        }
    }
    return 0;
}

void Pool::HandleDeleteChunkResponse(int result, SingleChunkDeleteRequest* request, void* arg) {
    auto* ctx = static_cast<AioDeleteChunkContext*>(arg);
    ChunkGroupDeleteRequest* group = request->group_request;
    if (result == 0 || result == kAlreadyDeleted) {
        ++group->success_count;
        CHANNEL_LOG(chunkclient_logger, debug)
            << "delete chunk shard sucessful, ret=" << result << ", chunk_id=" << ctx->chunk_id
            << ", request idx=" << request->index_in_group;
    } else {
        ++group->failed_count;
        CHANNEL_LOG(chunkclient_logger, warning)
            << "delete chunk shard failed, ret=" << result << ", chunk_id=" << ctx->chunk_id
            << ", request idx=" << request->index_in_group;
        // Overwritten by each failure, so with several failing shards the record reports the one
        // handled last, not the one with the lowest index.
        group->last_error = result;
    }
    // Each request is answered once, as a success or as a failure, so the sum reaches total_count
    // on the last answer only. With 3 shards answering 0, -12117 and 0, the successes go to 3 and
    // the record gets 0; had the second failed otherwise, they would stop at 2 and the record
    // would get last_error.
    if (group->success_count + group->failed_count < group->total_count) {
        return;
    }
    ctx->ret = group->success_count == group->total_count ? 0 : group->last_error;
    DestroyDeleteGroup(group);
    // Copied because the record may be gone once the callback has run: DeleteChunk, for one, keeps
    // its record on its own stack.
    const uint64_t chunk_id = ctx->chunk_id;
    ctx->callback(ctx);
    ClearChunk(chunk_id);
}

int Pool::DeleteChunk(uint64_t chunk_id) {
    AioDeleteChunkContext record;
    record.chunk_id = chunk_id;
    PrepareSyncRecord(&record);
    const int ret = AioDeleteChunk(&record);
    // A non-zero return means nothing was sent and the callback will not run, so waiting here
    // would not end. After a 0 the wait is a must, because the replies write to this stack record.
    if (ret != 0) {
        return ret;
    }
    WaitSyncRecord(client_, &record);
    return record.ret;
}

// ---- Query ----

int Pool::AioQueryChunk(AioQueryChunkContext* ctx) {
    const uint64_t chunk_id = ctx->chunk_id;
    ChunkDistributionMap* cdmap = client_->cdmap();
    std::vector<ProtectLevel>* levels = nullptr;
    const uint32_t level_count = cdmap->GetProtectInfoByChunkId(chunk_id, &levels);
    // The order of the tests matters: the count is unsigned, so with 0 levels level_count - 1
    // would wrap to a huge index. The policy that decides is that of the last level.
    if (level_count == 0 || levels == nullptr ||
        ((*levels)[level_count - 1].protect_policy != ::store::PROTECT_POLICY_EC &&
         (*levels)[level_count - 1].protect_policy != ::store::PROTECT_POLICY_REP)) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " chunk=" << chunk_id
            << " has no usable protection level, protect_level_cnt=" << level_count;
        return -error::kChunkServerCdmapCheckError;
    }
    std::vector<ShardInfoS>* shards = nullptr;
    int32_t map_error = 0;
    const uint32_t shard_count = cdmap->GetAddrsByChunkId(chunk_id, &shards, &map_error);
    if (map_error != 0) {
        CHANNEL_LOG(chunkclient_logger, warning) << " chunk is not find pg, chunk id =" << chunk_id;
        return -map_error;
    }
    if (shard_count == 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " AioQueryChunk error, ret = " << kNotEnoughShard;
        return kNotEnoughShard;
    }
    ASSERTION(shard_count <= shards->size());
    ChunkServerClient* server_client = client_->chunk_server_client();
    auto* group = new ChunkGroupQueryRequest;
    group->chunk_id = chunk_id;
    for (uint32_t i = 0; i < shard_count; ++i) {
        auto* request = new SingleChunkQueryRequest;
        request->chunk_id = chunk_id;
        request->disk_address = ControlAddress(server_client, (*shards)[i]);
        group->AddSingleChunkQueryRequest(request);
    }
    // Only the first request goes out now. The others wait in the group, so that a failure just
    // has to pick the next index, without asking the map again.
    SendQueryRequest(group, 0, ctx);
    return 0;
}

// Sends the request of one shard and turns a failed send into a reply, so HandleQueryChunkResponse
// moves on as after a remote failure. The return value serves only the caller's log; acting on it
// as well would handle the same failure twice.
int Pool::SendQueryRequest(ChunkGroupQueryRequest* group, uint32_t index,
                           AioQueryChunkContext* ctx) {
    SingleChunkQueryRequest* request = group->GetSingleChunkQueryRequest(index);
    const int ret = client_->chunk_server_client()->AioQueryChunk(
        request, client_->QueryChunkCompletion(), ctx);
    if (ret != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << (index == 0 ? "send query request failed, chunk_id = "
                           : " retry send query request failed, chunk_id = ")
            << ctx->chunk_id << ", ret = " << ret;
        client_->ReceiveQueryChunkResponse(ret, request, ctx);
    }
    return ret;
}

void Pool::HandleQueryChunkResponse(int result, SingleChunkQueryRequest* request, void* arg) {
    auto* ctx = static_cast<AioQueryChunkContext*>(arg);
    ChunkGroupQueryRequest* group = request->group_request;
    if (result == 0) {
        CHANNEL_LOG(chunkclient_logger, debug)
            << " GetChunkGroupQueryRequest sucessful, ret = " << 0
            << " index=" << request->index_in_group;
        ++group->success_count;
        ctx->ret = 0;
        // The info is filled on this path only, and before DestroyQueryGroup deletes the request
        // that holds it.
        ctx->info = request->chunk_info;
    } else if (result == kNotExist) {
        // Ends the query without asking the remaining shards, and is not counted as a failure.
        ctx->ret = result;
    } else {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "GetChunkGroupQueryRequest failed, ret=" << result << " chunk_id=" << ctx->chunk_id
            << " index=" << request->index_in_group;
        ++group->failed_count;
        group->last_error = result;
        if (group->failed_count < group->total_count) {
            // One shard is asked at a time and each failure adds one, so the failed count is also
            // the index of the next shard. With 3 shards, the first failure leads to index 1 and
            // the second to index 2; the third makes the count 3, and the query ends with that
            // result.
            const uint32_t next_index = group->failed_count;
            if (SendQueryRequest(group, next_index, ctx) == 0) {
                CHANNEL_LOG(chunkclient_logger, debug)
                    << "chunk_id=" << ctx->chunk_id
                    << ", send query request again, next_index=" << next_index;
            }
            // The record stays open and the group alive: the request just sent, or its failed
            // send, brings the next call of this method.
            return;
        }
        ctx->ret = result;
    }
    // ret must be set by now, as the callback hands the record back. Only the group, which is
    // separate from the record, is touched afterwards.
    ctx->callback(ctx);
    DestroyQueryGroup(group);
}

int Pool::QueryChunk(uint64_t chunk_id, ChunkInfo* info) {
    AioQueryChunkContext record;
    record.chunk_id = chunk_id;
    PrepareSyncRecord(&record);
    const int ret = AioQueryChunk(&record);
    if (ret != 0) {
        return ret;
    }
    WaitSyncRecord(client_, &record);
    *info = record.info;
    return record.ret;
}

// ---- Seal ----

int Pool::AioSealChunk(AioSealChunkContext* ctx) {
    const uint64_t chunk_id = ctx->chunk_id;
    Chunk* chunk = GetChunk(chunk_id);
    if (chunk != nullptr && chunk->append_in_flight()) {
        CHANNEL_LOG(chunkclient_logger, warning) << " chunk is appending, chunk id =" << chunk_id;
        return kInflightIO;
    }
    ChunkDistributionMap* cdmap = client_->cdmap();
    std::vector<ProtectLevel>* levels = nullptr;
    const uint32_t level_count = cdmap->GetProtectInfoByChunkId(chunk_id, &levels);
    // Without any level the policy falls back to the invalid one, so the single test below refuses
    // both a missing and an unsupported level.
    const uint8_t policy = level_count != 0 && levels != nullptr
                               ? (*levels)[level_count - 1].protect_policy
                               : uint8_t{::store::PROTECT_POLICY_INVALID};
    if (policy != ::store::PROTECT_POLICY_EC && policy != ::store::PROTECT_POLICY_REP) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " chunk=" << chunk_id
            << " has no usable protection level, protect_level_cnt=" << level_count;
        return -error::kChunkServerCdmapCheckError;
    }
    ctx->ret = 0;
    std::vector<ShardInfoS>* shards = nullptr;
    int32_t map_error = 0;
    const uint32_t shard_count = cdmap->GetAddrsByChunkId(chunk_id, &shards, &map_error);
    if (shard_count == 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk have not enough shard, chunk_id=" << chunk_id << " size=" << 0;
        return kNotEnoughShard;
    }
    ASSERTION(shard_count <= shards->size());
    ChunkServerClient* server_client = client_->chunk_server_client();
    auto* group = new ChunkGroupSealRequest;
    group->chunk_id = chunk_id;
    group->seal_zero = 1;
    for (uint32_t i = 0; i < shard_count; ++i) {
        const ShardInfoS& shard = (*shards)[i];
        auto* request = new SingleChunkSealRequest;
        request->chunk_id = chunk_id;
        // This field works both ways: it carries the wanted length to the shard, and the reply
        // handler reads the sealed length from it.
        request->seal_len = ctx->length;
        request->disk_address = ControlAddress(server_client, shard);
        // An erasure-coded shard is addressed by its own index from the map, while replicas all
        // get the same constant.
        request->lc_shard_idx =
            policy == ::store::PROTECT_POLICY_EC ? uint32_t{shard.shard_idx} : kReplicaShardIndex;
        request->index_in_group = i;
        group->AddSingleChunkSealRequest(request);
    }
    // As with a delete, the mark comes after the last refusal, since only EndSeal clears the chunk
    // again.
    if (chunk != nullptr) {
        chunk->MarkClosing();
    }
    SendSealRequest(group, 0, ctx);
    CHANNEL_LOG(chunkclient_logger, debug)
        << " Submit AioSealChunk Request, replica_size=" << shard_count << " chunk_id=" << chunk_id
        << " begin_idx=" << 0 << " seal len=" << ctx->length;
    return 0;
}

// Asks one shard to seal. A failed send comes back as that shard's reply, so
// HandleSealChunkResponse alone decides whether to go on, pause or end; callers use the return
// value only for logging.
int Pool::SendSealRequest(ChunkGroupSealRequest* group, uint32_t index, AioSealChunkContext* ctx) {
    SingleChunkSealRequest* request = group->GetSingleChunkSealRequest(index);
    const int ret =
        client_->chunk_server_client()->AioSealChunk(request, client_->SealChunkCompletion(), ctx);
    if (ret != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " AioSealChunk error, ret =" << ret << " chunk_id=" << ctx->chunk_id
            << " index=" << index;
        client_->ReceiveSealChunkResponse(ret, request, ctx);
    }
    return ret;
}

// Schedules a later try at shard next_index. The context holds the pool, the record and the group,
// so neither record nor group may be released while the timer is pending; that is why the branches
// that call this do not end the seal.
void Pool::ArmSealRetry(ChunkGroupSealRequest* group, AioSealChunkContext* ctx, uint32_t next_index,
                        uint64_t delay_ms) {
    auto* retry = new RetrySealContext(this, ctx, group, next_index);
    retry->set_timer_id(common::LocalTimer::GetInstance()->StartTimer(delay_ms, retry));
    seal_retries_.insert(retry);
}

void Pool::HandleSealChunkResponse(int result, SingleChunkSealRequest* request, void* arg) {
    auto* ctx = static_cast<AioSealChunkContext*>(arg);
    ChunkGroupSealRequest* group = request->group_request;
    ASSERTION(group->SealZero() == true);
    const uint32_t shard_count = group->total_count;
    if (result == 0) {
        ++group->success_count;
        CHANNEL_LOG(chunkclient_logger, debug)
            << "seal chunk success, chunk_id=" << ctx->chunk_id << " seal length=" << ctx->length
            << " sealed length=" << request->seal_len;
        ctx->ret = 0;
        // The record's length is input and output: the wanted length is replaced by the one the
        // shard reports. SealChunk returns only the result, so this length reaches just the
        // callers of AioSealChunk.
        ctx->length = static_cast<uint32_t>(request->seal_len);
        EndSeal(group, ctx);
        return;
    }
    group->last_error = result;
    // After the increment this is both the number of failures and the index of the next shard: a
    // first failure, at shard 0, gives 1.
    const uint32_t failed = ++group->failed_count;
    // Tested before the count of failures, so the sealed length is taken over even when the last
    // shard gives this answer. The result stays non-zero, and the caller has to tell it from a
    // real failure.
    if (result == kAlreadySealed) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk already sealed, chunk_id=" << ctx->chunk_id
            << " sealed length=" << request->seal_len;
        ctx->length = static_cast<uint32_t>(request->seal_len);
        ctx->ret = result;
        EndSeal(group, ctx);
    } else if (failed >= shard_count) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "seal chunk failed, chunk_id=" << ctx->chunk_id << " ret=" << result
            << " seal length=" << ctx->length;
        // This branch comes before the one for a missing recovery transaction, so that answer from
        // the last shard ends the seal without a repeat.
        ctx->ret = result;
        EndSeal(group, ctx);
    } else if (result == kNoRecoveryTxn) {
        const uint64_t delay_ms = client_->options()->cma_seal_txn_timeout_ms;
        // The index of the shard that has just answered: if shard 1 fails as the second one,
        // failed is 2 and the repeat goes to index 1 again.
        ArmSealRetry(group, ctx, failed - 1, delay_ms);
        CHANNEL_LOG(chunkclient_logger, info)
            << " get recovery txn failed, will retry seal at current shard, retry internal_ms="
            << delay_ms << ", chunk_id=" << ctx->chunk_id << ", failed cnt=" << failed;
        // The repeated try is the seal's last: its failure, of any kind, ends the seal.
        group->failed_count = shard_count - 1;
    } else if (ctx->length != 0) {
        // The length is still the wanted one here, as only the branches that end the seal
        // overwrite it.
        if (SendSealRequest(group, failed, ctx) == 0) {
            CHANNEL_LOG(chunkclient_logger, debug)
                << " chunk_id=" << ctx->chunk_id
                << " Send Seal Zero Request again, next_index=" << failed;
        }
    } else {
        ArmSealRetry(group, ctx, failed, kSealNextShardDelayMs);
        CHANNEL_LOG(chunkclient_logger, info)
            << " will retry seal at next shard after 1000ms chunk_id=" << ctx->chunk_id;
    }
}

// Finishes a seal on every path, so ret and length must be set before the call. The id is copied
// first because the callback may release the record, and callers must touch neither group nor
// record afterwards.
void Pool::EndSeal(ChunkGroupSealRequest* group, AioSealChunkContext* ctx) {
    const uint64_t chunk_id = ctx->chunk_id;
    ctx->callback(ctx);
    delete group;
    ClearChunk(chunk_id);
}

int Pool::SealChunk(uint64_t chunk_id, uint32_t length) {
    AioSealChunkContext record;
    record.chunk_id = chunk_id;
    record.length = length;
    PrepareSyncRecord(&record);
    const int ret = AioSealChunk(&record);
    if (ret != 0) {
        return ret;
    }
    // The record lives on this stack frame, and replies and timed retries write to it, so the
    // method must not return before the seal has completed.
    WaitSyncRecord(client_, &record);
    return record.ret;
}

}  // namespace zumet::vorn::store::cc
