// The sparse-read entry, its segment checks and the replies of replica sparse reads.
//
// Sparse reads exist over RPC only: a client whose chunk I/O takes the own protocol refuses them.
// A replicated sparse read asks one replica at a time, as a plain read does (pool_read.cc): a
// failed reply, or one that fills fewer bytes than the segments ask, moves it to the next
// replica; the segments then start again empty. It completes as a plain read does: with the
// longest short answer when no replica filled them all, with a failure only when every replica
// failed.
#include "common/error_code.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pool.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

// A sparse read passes three stages here: the segment list is checked, the placement group's
// backend turns it into a group of shard requests, and the replies drive that group until the
// record completes. A refusal before anything is sent comes back as a return code without a
// callback; after that the entry returns 0 and the outcome travels in the record. For replicas,
// the group carries the state between replies: its miss count picks the next request, and its read
// length tells how much the current reply filled.
constexpr uint64_t kNsPerSecond = 1000000000ULL;
constexpr int kWrongParameters = -error::kChunkClientWrongParameters;

// Stores the result before the callback, which finds it in the record. The callback may release
// the record, so callers must not touch ctx afterwards.
void Complete(AioSparseReadChunkContext* ctx, int result) {
    ctx->ret = result;
    if (ctx->callback != nullptr) {
        ctx->callback(ctx);
    }
}

// Must run before another reply is placed: the replicated backend appends to a segment's data and
// meta, so leftovers of a short reply would end up in front of the next replica's bytes.
void ClearSegments(AioSparseReadChunkContext* ctx) {
    for (ReadChunkSegment* segment : ctx->segments) {
        segment->data.clear();
        segment->meta.clear();
    }
}

}  // namespace

// Admits a non-empty list of non-null segments in rising order without overlap. The replicated
// planner depends on this: it joins touching neighbours in a single forward pass and narrows the
// ends to 32 bits.
int Pool::CheckSparseReadContext(AioSparseReadChunkContext* ctx) {
    const std::vector<ReadChunkSegment*>& segments = ctx->segments;
    const uint64_t chunk_id = ctx->chunk_id;
    if (segments.empty()) {
        return kWrongParameters;
    }
    const ChunkClientOptions* options = client_->options();
    if (segments.size() > options->cc_max_sparse_io_cnt) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "sparse read io count is more than " << options->cc_max_sparse_io_cnt
            << ", chunk_id=" << chunk_id;
        return kWrongParameters;
    }
    uint64_t total = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        const ReadChunkSegment* segment = segments[i];
        if (segment == nullptr || segment->length == 0) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "sparse read context length is not allow 0, chunk_id=" << chunk_id;
            return kWrongParameters;
        }
        total += segment->length;
        // Tested after each addition, so an oversized list stops early. A total equal to the limit
        // passes.
        if (total > options->cc_max_sparse_io_size) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "sparse read io size is more than " << options->cc_max_sparse_io_size
                << ", chunk_id=" << chunk_id;
            return kWrongParameters;
        }
        if (i + 1 == segments.size()) {
            break;
        }
        const ReadChunkSegment* next = segments[i + 1];
        // The successor is dereferenced just below, before its own turn in the loop would test it
        // for null.
        if (next == nullptr) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "sparse read context length is not allow 0, chunk_id=" << chunk_id;
            return kWrongParameters;
        }
        if (next->offset <= segment->offset) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "sparse read context offset is not in order, chunk_id=" << chunk_id
                << ", pre_start=" << segment->offset << ", offset=" << next->offset;
            return kWrongParameters;
        }
        // Widened before the addition so that the end cannot wrap at 32 bits. Touching segments
        // pass: offset 0 with length 4096 ends at 4096, so a next offset of 4096 is accepted and
        // 4095 is refused.
        const uint64_t end = uint64_t{segment->offset} + segment->length;
        if (end > next->offset) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "sparse read context is not allow to recover, chunk_id=" << chunk_id
                << ", pre_start=" << segment->offset << ", pre_end=" << end
                << ", offset=" << next->offset;
            return kWrongParameters;
        }
    }
    // With rising, non-overlapping segments the last end is the highest, so this one comparison
    // bounds the whole list.
    const ReadChunkSegment* last = segments.back();
    const uint64_t end = uint64_t{last->offset} + last->length;
    const uint64_t chunk_size =
        client_->cdmap()->GetChunkSizeByPoolId(static_cast<uint8_t>(pool_id_));
    if (end > chunk_size) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "sparse read is exceed chunk max size " << chunk_size << ", chunk_id=" << chunk_id
            << ", pre_end=" << end;
        return -error::kChunkClientExceedChunkLength;
    }
    return 0;
}

// The record and its segments must outlive the read: requests hold only the ranges to ask, and
// replies are placed through ctx.
int Pool::AioSparseReadChunk(AioSparseReadChunkContext* ctx) {
    if (!UseRpc()) {
        // There is no own-protocol sparse read; nothing could complete the record.
        CHANNEL_LOG(chunkclient_logger, warning)
            << "sparse read needs chunk I/O over RPC, chunk_id=" << ctx->chunk_id;
        return kWrongParameters;
    }
    int ret = CheckSparseReadContext(ctx);
    if (ret != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "check sparse read context failed, chunk_id=" << ctx->chunk_id << ", res=" << ret;
        return ret;
    }
    PlacementGroup pg;
    ret = FindPlacementGroup(ctx->chunk_id, &pg);
    if (ret != 0) {
        return ret;
    }
    if (pg.level.min_shard_cnt > pg.backend->active_shards().size()) {
        return -error::kChunkClientNotEnoughChunkShard;
    }
    ChunkGroupSparseIORequest* group = pg.backend->GenerateChunkSparseIORequest(ctx);
    // A group without requests would never get a reply to complete the record, so it is refused
    // here. Deleting a null group does nothing.
    if (group == nullptr || group->SparseIORequestNum() == 0) {
        delete group;
        return -error::kChunkClientNotEnoughChunkShard;
    }
    CHANNEL_LOG(chunkclient_logger, debug) << "sparse read chunk_id=" << ctx->chunk_id
                                           << " total request num=" << group->SparseIORequestNum();
    // With three replicas the group holds three requests but only request 0 goes out now; the
    // other two wait for a miss. Under any other policy all the requests are sent at once.
    const uint32_t to_send =
        pg.level.protect_policy == ::store::PROTECT_POLICY_REP ? 1 : group->SparseIORequestNum();
    const uint64_t start_ns = client_->NowNs();
    const SparseReadChunkCallback completion = client_->SparseReadChunkCompletion();
    ChunkServerClient* server_client = client_->chunk_server_client();
    for (uint32_t i = 0; i < to_send; ++i) {
        SparseChunkIORequest* request = group->GetSparseIORequest(i);
        ret = server_client->AioSparseReadChunkWithBrpc(request, completion, ctx);
        // A refused send brings no reply of its own, so its error is fed in as one. The caller
        // still gets 0 and learns the outcome from the record.
        if (ret != 0) {
            client_->ReceiveSparseReadChunkResponse(ret, request, ctx);
        }
    }
    const uint64_t now_ns = client_->NowNs();
    // Measures the time spent handing over the requests, not the wait for replies. The first
    // argument is the whole second: 5250000000 ns gives 5.
    client_->AddSendReadIOReqLat(static_cast<int64_t>(now_ns / kNsPerSecond), now_ns - start_ns);
    return 0;
}

void Pool::HandleSparseReadChunkResponse(int result, SparseChunkIORequest* request, void* ctx) {
    auto* sparse_ctx = static_cast<AioSparseReadChunkContext*>(ctx);
    if (request->is_ec != 0) {
        HandleSparseReadECChunkResponse(result, request, sparse_ctx);
    } else {
        HandleSparseReadReplicaChunkResponse(result, request, sparse_ctx);
    }
}

// Handles one replica's reply and either completes the read or moves on. The group must not be
// used after this returns, as it may have been deleted.
void Pool::HandleSparseReadReplicaChunkResponse(int result, ReadSparseChunkIOResponse* request,
                                                AioSparseReadChunkContext* ctx) {
    // Replica requests belong to the replicated group that built them.
    auto* group = static_cast<RepChunkGroupSparseIORequest*>(request->group_request);
    PGBackend* backend = GetChunkPGBackend(ctx->chunk_id);
    // Placement can turn a successful reply into a failed one: if its sizes do not fit the ranges
    // asked, nothing is placed and the error counts as this replica's miss.
    if (result == 0) {
        result = ConstructReadDataOn(backend, ctx, request);
    }
    // Two segments of 4096 expect 8192 bytes, so a reply that fills 6144 falls through and is
    // treated as a miss although its result is 0.
    if (result == 0 && group->read_length >= group->expected_length) {
        ++group->success_count;
        Complete(ctx, 0);
        delete group;
        return;
    }
    // Takes the read length before it is reset below. Short answers count as misses too, not only
    // errors.
    const bool finished = CountReplicaMiss(group, result, request, group->read_length);
    if (result != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx->chunk_id << " sparse read replica chunk failed, ret=" << result
            << " retry cnt=" << group->failed_count - 1;
    } else {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx->chunk_id
            << " sparse read data length less than expected, read len=" << group->read_length
            << " expected len=" << group->expected_length << " is_finished=" << (finished ? 1 : 0);
    }
    ClearSegments(ctx);
    // A failed reply sets no read length, so without this reset it would be counted with the
    // length of the reply before it.
    group->read_length = 0;
    if (!finished) {
        RetrySparseReadReplica(group, ctx);
        return;
    }
    // The read fails only when every replica failed; otherwise it delivers the longest answer.
    if (group->longest_short != nullptr) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx->chunk_id
            << " read less but is finished, will callback, read length="
            << group->longest_short_length;
        // The segments were emptied above, so the kept reply is placed afresh. On success ret is 0
        // even though bytes are lacking; the caller can see that only from the sizes of the
        // segments' data.
        result = ConstructReadDataOn(backend, ctx, group->longest_short);
    } else {
        result = group->last_error;
        CHANNEL_LOG(chunkclient_logger, warning)
            << "chunk_id=" << ctx->chunk_id << " sparse read replica chunk failed, ret=" << result;
    }
    Complete(ctx, result);
    delete group;
}

// Uses the miss count as the index of the next request: after the first miss it is 1, the second
// replica. Call it only while replicas remain, since the index is not checked here.
int Pool::RetrySparseReadReplica(RepChunkGroupSparseIORequest* group,
                                 AioSparseReadChunkContext* ctx) {
    const uint32_t index = group->failed_count;
    CHANNEL_LOG(chunkclient_logger, debug)
        << "chunk_id=" << ctx->chunk_id << " retry sparse read replica chunk, cur_index=" << index;
    SparseChunkIORequest* request = group->GetSparseIORequest(index);
    // The entry admitted the read only over RPC.
    const int ret = client_->chunk_server_client()->AioSparseReadChunkWithBrpc(
        request, client_->SparseReadChunkCompletion(), ctx);
    // This may end the read and delete the group, so neither group nor ctx is used after it.
    if (ret != 0) {
        client_->ReceiveSparseReadChunkResponse(ret, request, ctx);
    }
    return 0;
}

}  // namespace zumet::vorn::store::cc
