// The replicated append: sending one append to every replica and counting their answers.
#include "store/client/chunkclient/rep_chunk.h"

#include "common/error_code.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pool.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

// Appends go to all replicas at once and succeed only when all of them do. The sending half checks
// the append against the current placement, builds one request shared by the replicas and sends it
// once per replica; the reply half counts answers on that request. The last answer settles the
// result, ends the append on the chunk, runs the caller's callback and frees the request.
constexpr uint64_t kNsPerSecond = 1000000000ULL;

}  // namespace

// A non-zero return means nothing was sent and the callback will not run. After 0, the result
// arrives in the record, which must stay alive until its callback.
int RepChunk::AioAppendChunk(AioAppendChunkContext* ctx) {
    ChunkClientImpl* client = pool()->client();
    const uint64_t start_ns = client->NowNs();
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
    // The placement is looked up anew for each append, so the policy is tested again here rather
    // than assumed from the chunk's type.
    if (pg.level.protect_policy != ::store::PROTECT_POLICY_REP) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " chunk=" << chunk_id() << " pg_id=" << pg.pg_id << " is no replicated pg now";
        return -error::kChunkServerCdmapCheckError;
    }
    // Fewer replicas than the level names would take the data on some replicas only.
    const std::vector<ShardInfoS>& replicas = pg.backend->active_shards();
    // For a replicated level the two counts together give the number of copies: 1 data and 2
    // parity shards mean 3 replicas.
    const uint32_t replica_count = uint32_t{pg.level.data_shard_cnt} + pg.level.parity_shard_cnt;
    if (replicas.empty() || replicas.size() != replica_count) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " chunk=" << chunk_id() << " has " << replicas.size() << " active replicas of "
            << replica_count << ", can not append";
        return -error::kChunkClientNotEnoughChunkShard;
    }

    const uint64_t data_length = ctx->data.size();
    // A single object serves all replicas, so it holds no target address; that is passed with each
    // send. It lives until the last replica has answered.
    auto* request = new ReplicaChunkIORequest;
    request->op_ = OP_APPEND;
    request->chunk_id = chunk_id();
    // CheckAppend kept written length + data within the chunk size, a 32-bit number.
    request->offset = static_cast<uint32_t>(writed_length());
    request->data_length = static_cast<uint32_t>(data_length);
    request->meta_length = static_cast<uint32_t>(ctx->meta.size());
    // The chunk's length once this append is in: with 8192 bytes written and 4096 new ones, offset
    // is 8192 and this is 12288.
    request->lc_chunk_size = static_cast<uint32_t>(writed_length() + data_length);
    request->lc_shard_idx = kReplicaShardIndex;
    request->rsp_cdmap_ver =
        client->cdmap()->GetPoolVerByPoolId(static_cast<uint8_t>(pool()->GetPoolID()));
    request->io_flag = ctx->io_flag;
    // Keeps only the low byte of the priority: 0x102 becomes 2.
    request->priority = ctx->priority & 0xFF;
    request->replica_count = replica_count;
    request->context = ctx;

    const bool use_rpc = pool()->UseRpc();
    const AppendChunkCallback completion = use_rpc ? client->AppendChunkCompletion() : nullptr;
    ChunkServerClient* server_client = client->chunk_server_client();
    for (uint32_t i = 0; i < replica_count; ++i) {
        const ShardInfoS& replica = replicas[i];
        LocalDiskAddress address;
        address.disk_id = replica.vdisk_id;
        address.shard_idx = replica.shard_idx;
        address.shard_gen = replica.shard_gen;
        const int sent = use_rpc ? server_client->SendReplicaAppendChunkRequestWithBrpc(
                                       request, ctx->data, ctx->meta, address, completion)
                                 : server_client->SendReplicaAppendChunkRequest(request, ctx->data,
                                                                                ctx->meta, address);
        // A refused send must still count as an answer, or the two counters would never add up to
        // the replica count and the append would never end. Whatever the send returned, it is
        // recorded as a connect failure.
        if (sent != 0) {
            client->ReceiveReplicaAppendReply(-error::kChunkClientConnectFail, request);
        }
        CHANNEL_LOG(chunkclient_logger, debug)
            << " chunk_id=" << chunk_id() << " idx=" << i << " ret=" << sent;
    }
    // No answer is handled before this: answers run only inside the owning thread's polling.
    BeginAppend();
    const uint64_t now_ns = client->NowNs();
    client->AddSendAppendIOReqLat(static_cast<int64_t>(now_ns / kNsPerSecond), now_ns - start_ns);
    return 0;
}

// Called once per replica. With three replicas answering success, failure, success, the first two
// calls only count; the third finds 2 + 1 = 3 and ends the append as failed.
void Chunk::HandleReplicaAppendReply(int result, ReplicaChunkIORequest* request) {
    if (result == 0) {
        ++request->success_count;
    } else {
        ++request->failed_count;
    }
    // Ending the append may recycle this object: take what is needed afterwards first.
    ChunkClientImpl* client = pool_->client();
    AioAppendChunkContext* ctx = request->context;
    const bool all_answered =
        request->success_count + request->failed_count == request->replica_count;
    if (request->success_count == request->replica_count) {
        ctx->ret = 0;
        // Computed before EndAppend, because the chunk's own fields may not be read once the
        // append has ended.
        ctx->chunk_length = static_cast<uint32_t>(writed_length_ + request->data_length);
        CHANNEL_LOG(chunkclient_logger, debug)
            << " chunk=" << chunk_id_ << " length=" << ctx->chunk_length;
        EndAppend(request->data_length, false);
        request->callback_done = 1;
        // The callback may release the record, so from here on only the request and the saved
        // client are used.
        ctx->callback(ctx);
    } else if (all_answered && request->callback_done == 0) {
        // Reached only after the last answer, even if the first one failed, so the caller is not
        // called back while a replica is still outstanding.
        ctx->ret = -error::kChunkClientChunkNeedSeal;
        CHANNEL_LOG(chunkclient_logger, warning)
            << " chunk=" << chunk_id_ << " append failed on " << request->failed_count << " of "
            << request->replica_count << " replicas, need seal";
        // Passes a length of 0, as the data may have reached some replicas but not others.
        EndAppend(0, true);
        request->callback_done = 1;
        ctx->callback(ctx);
    }
    if (all_answered) {
        const uint64_t now_ns = client->NowNs();
        client->AddMaxShardAppendReplyLat(static_cast<int64_t>(now_ns / kNsPerSecond),
                                          request->latency_us);
        // No further answer can refer to the request now, and its latency was read just before.
        delete request;
    }
}

}  // namespace zumet::vorn::store::cc
