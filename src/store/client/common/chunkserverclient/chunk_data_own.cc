// ChunkServerClientImpl: chunk data over the own protocol. Each sender builds the 124-byte chunk
// I/O message on the stack, makes the request's context (rdma_io_context.h) and hands both, with
// the append's payload, to the protocol client of the disk's data address. The reply comes back
// through the chunk client's dispatcher on this thread; nothing here waits for it.
#include "common/error_code.h"
#include "network/protocol/protocol_client.h"
#include "network/thread_init.h"
#include "store/client/chunkclient/rdma_io_context.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/common/chunk_io_message.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {
namespace {

// One value covers each way a sender here can fail to start a request: no channel to the disk, no
// block for the meta, or a Send that returned an error. The caller cannot tell them apart by the
// result; Send's own error goes only to the log.
constexpr int kConnectFail = -error::kChunkClientConnectFail;

// The body of a shard read or an erasure-coded shard append, from its record.
network::ChunkIORequestBody ShardBody(SingleChunkIORequest& record, uint32_t op) {
    const uint8_t kind = record.GetReqType();
    network::ChunkIORequestBody body{};
    body.op = op;
    body.chunk_id = record.chunk_id;
    // The id is cut to 32 bits just as the senders cut it for the channel lookup, so the message
    // and the channel name the same disk.
    body.disk_id = static_cast<uint32_t>(record.disk_address.disk_id);
    body.offset = record.offset;
    body.data_length = record.data_length;
    body.meta_length = record.meta_length;
    // The comparisons bind before the || and the ?:. A read of a replica shard gives 0, a read of
    // any other kind gives 1, and an append gives 1 whatever the kind.
    body.ec_or_append = op == network::kChunkIOOpAppend || kind != kReplicaShardRequest ? 1 : 0;
    body.chunk_size = record.lc_chunk_size;
    body.shard_idx = record.lc_shard_idx;
    body.shard_ver = record.disk_address.shard_gen;
    // Only a code shard sets has_tx. The extent's offset and length below are copied for the other
    // kinds too, so has_tx must stay the field that tells whether the request is for a code shard.
    body.has_tx = kind == kCodeShardRequest ? 1 : 0;
    body.tx_chunk_offset = record.GetExtentChunkOffset();
    body.tx_length = record.GetExtentLength();
    // Only a read asks the record about decoding; an append stops at the first test and sends 0.
    body.is_decode_in_ec = op == network::kChunkIOOpRead && record.IsDecodeInEC() ? 1 : 0;
    body.io_flag = record.io_flag;
    return body;
}

// The body of one replica's append: the disk's id and shard version come from its address.
network::ChunkIORequestBody ReplicaAppendBody(const ReplicaChunkIORequest& record,
                                              const LocalDiskAddress& disk_address) {
    // The extent fields, has_tx and is_decode_in_ec, which ShardBody fills, are not set for a
    // replica. They keep what the braces give them instead of leftover stack bytes.
    network::ChunkIORequestBody body{};
    body.op = network::kChunkIOOpAppend;
    body.chunk_id = record.chunk_id;
    body.disk_id = static_cast<uint32_t>(disk_address.disk_id);
    body.offset = record.offset;
    body.data_length = record.data_length;
    body.meta_length = record.meta_length;
    body.ec_or_append = 1;
    body.chunk_size = record.lc_chunk_size;
    body.shard_idx = record.lc_shard_idx;
    body.shard_ver = disk_address.shard_gen;
    body.io_flag = record.io_flag;
    return body;
}

// An append's payload: the data's blocks shared, the meta's bytes copied behind them. False, and
// `payload` untouched, when no block could be had for the meta.
bool AppendPayload(const common::IOSlice& data, const common::IOSlice& meta,
                   common::IOSlice* payload) {
    // The work is done on a local slice, so a meta copy that falls short is dropped with `built`
    // and the caller's slice never holds half a payload.
    common::IOSlice built = data;
    if (meta.copy_to(&built) != meta.size()) {
        return false;
    }
    // Publishes the finished slice in one step; whatever `payload` held before leaves with
    // `built`. With 4096 bytes of data and 64 of meta the payload is 4160 bytes, the meta starting
    // at 4096.
    payload->swap(built);
    return true;
}

// The message with its sub-queue and priority stamped. The priority was checked to fit one byte
// where the operation entered the chunk client; the sub-queue is this thread's own.
void BuildMessage(const network::ChunkIORequestBody& body, int32_t local_sub_queue,
                  uint32_t priority, network::ChunkIORequestMsg* msg) {
    network::BuildChunkIORequest(body, 0, msg);
    msg->header.SetLocalSubQueue(local_sub_queue);
    msg->header.SetPriority(static_cast<int>(priority));
}

}  // namespace

// Returns 0 once the request is handed to the protocol client. On a nonzero return nothing is in
// flight: either no context was made, or it was deleted here together with the callback moved into
// it.
int ChunkServerClientImpl::AioReadChunkWithRDMA(SingleChunkIORequest* iorequest,
                                                ReadChunkCallback callback, void* arg) {
    ASSERTION(iorequest != nullptr);
    // Taken before the channel lookup, so the latency sample below covers the lookup, the building
    // of the message and the Send. A failed send adds no sample.
    const uint64_t t0 = Now();
    uint32_t peer_sub_queue = 0;
    RdmaChannel* channel = GetOrCreateRdmaChannel(
        static_cast<uint32_t>(iorequest->disk_address.disk_id), &peer_sub_queue);
    // Leaves before the context is allocated, so there is nothing to free on this path.
    if (channel == nullptr) {
        return kConnectFail;
    }
    const uint32_t priority = iorequest->priority;
    // Two priorities are in play: the message header carries the request's own value, while Send
    // is given the channel priority derived from it.
    const int channel_priority = network::GetChannelPriority(static_cast<int>(priority));
    auto* ctx =
        new AioReadIORequestContext(channel->client.get(), iorequest, std::move(callback), arg);
    CHANNEL_LOG(chunkclient_logger, debug)
        << "ctx=" << static_cast<void*>(ctx) << " chunk_id=" << iorequest->chunk_id
        << " shard_idx=" << iorequest->lc_shard_idx << " off=" << iorequest->offset
        << " type=" << ctx->type_ << " length=" << iorequest->data_length
        << " meta_length=" << iorequest->meta_length << " msg priority=" << priority
        << " channel priority=" << channel_priority;
    network::ChunkIORequestMsg msg;
    BuildMessage(ShardBody(*iorequest, network::kChunkIOOpRead), sub_queue_, priority, &msg);
    // A read sends the message alone, so the payload slice stays empty.
    const common::IOSlice no_payload;
    const common::Error error = channel->client->Send(
        channel_priority, static_cast<int>(peer_sub_queue), {&msg, sizeof(msg)}, no_payload, ctx);
    if (error.Code() != 0) {
        CHANNEL_LOG_LIMITED(chunkclient_logger, warning, 60, 10)
            << "rdma_client send failed, r=" << error << ", chunk_id=" << iorequest->chunk_id
            << ", shard_id=" << iorequest->lc_shard_idx;
        // After a failed Send the context still belongs to this function. After a successful one
        // it must not be touched here, as the reply path uses it.
        delete ctx;
        return kConnectFail;
    }
    // Writing to the record after the Send relies on the reply being dispatched on this same
    // thread, after this function has returned.
    iorequest->send_time = t0;
    AddBuildLatencySince(read_lat_, t0);
    return 0;
}

// Called once for each replica, with the same record but a different disk address. Only the call
// that finds own_payload empty reads `data` and `meta`, so calls sharing a record must all mean
// the same bytes.
int ChunkServerClientImpl::SendReplicaAppendChunkRequest(ReplicaChunkIORequest* replica_req,
                                                         const common::IOSlice& data,
                                                         const common::IOSlice& meta,
                                                         const LocalDiskAddress& disk_address) {
    ASSERTION(replica_req != nullptr);
    const uint64_t t0 = Now();
    const auto disk_id = static_cast<uint32_t>(disk_address.disk_id);
    uint32_t peer_sub_queue = 0;
    RdmaChannel* channel = GetOrCreateRdmaChannel(disk_id, &peer_sub_queue);
    if (channel == nullptr) {
        return kConnectFail;
    }
    const uint32_t priority = replica_req->priority;
    const int channel_priority = network::GetChannelPriority(static_cast<int>(priority));
    auto* ctx = new AioAppendIORequestContext(channel->client.get(), replica_req);
    // The disk is noted on the context, which is made for each send, because the record is shared
    // by the append's replicas and cannot stand for one of them.
    ctx->address_ = disk_address.addr;
    ctx->disk_id_ = disk_id;
    network::ChunkIORequestMsg msg;
    BuildMessage(ReplicaAppendBody(*replica_req, disk_address), sub_queue_, priority, &msg);
    // The replicas of one append share one payload: the first send builds it, the others'
    // messages share its blocks.
    common::IOSlice& payload = replica_req->own_payload;
    // Starts out as a failure, so that when the payload cannot be built the Send is skipped and
    // the common path below logs, deletes the context and returns.
    common::Error error(kConnectFail, "no buffer for the append's meta");
    // For three replicas the first call builds the payload, and the second and third see it
    // non-empty and go straight to Send. A failed Send leaves it in the record for the replicas
    // that follow.
    if (!payload.empty() || AppendPayload(data, meta, &payload)) {
        error = channel->client->Send(channel_priority, static_cast<int>(peer_sub_queue),
                                      {&msg, sizeof(msg)}, payload, ctx);
    }
    if (error.Code() != 0) {
        CHANNEL_LOG_LIMITED(chunkclient_logger, warning, 60, 10)
            << " Send Write Request Failed, r=" << error << ", chunk_id=" << replica_req->chunk_id;
        delete ctx;
        return kConnectFail;
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << " Send Write Request success, peer_sub=" << peer_sub_queue
        << " disk_address=" << disk_address.addr << " disk_id=" << disk_id
        << " local_sub_queue=" << sub_queue_ << " send_data.length=" << payload.size()
        << " msg priority=" << priority << " channel priority=" << channel_priority;
    // Each replica overwrites this shared field, so it ends as the start time of the last replica
    // sent successfully.
    replica_req->send_time = t0;
    AddBuildLatencySince(append_lat_, t0);
    return 0;
}

// Sends one shard of an erasure-coded append. The record is this shard's own, so the address, data
// and meta come from it, and `arg` travels in the context.
int ChunkServerClientImpl::SendECAppendChunkRequest(SingleChunkIORequest* ec_req, void* arg) {
    ASSERTION(ec_req != nullptr);
    const auto disk_id = static_cast<uint32_t>(ec_req->disk_address.disk_id);
    uint32_t peer_sub_queue = 0;
    RdmaChannel* channel = GetOrCreateRdmaChannel(disk_id, &peer_sub_queue);
    if (channel == nullptr) {
        CHANNEL_LOG(chunkclient_logger, warning) << " disk_id=" << disk_id << " not found in cdmap";
        return kConnectFail;
    }
    const uint32_t priority = ec_req->priority;
    const int channel_priority = network::GetChannelPriority(static_cast<int>(priority));
    auto* ctx = new AioAppendECIORequestContext(channel->client.get(), ec_req, arg);
    ctx->address_ = ec_req->disk_address.addr;
    ctx->disk_id_ = disk_id;
    network::ChunkIORequestMsg msg;
    BuildMessage(ShardBody(*ec_req, network::kChunkIOOpAppend), sub_queue_, priority, &msg);
    // Each shard has bytes of its own, so the payload is local to the call and not kept on the
    // record as the replica form does.
    common::IOSlice payload;
    const bool payload_built =
        AppendPayload(*ec_req->GetWritebuff(), *ec_req->GetWritemeta(), &payload);
    // As in the replica form, this error stands if the payload was not built, and leads to the
    // same cleanup as a failed Send.
    common::Error error(kConnectFail, "no buffer for the append's meta");
    // This sender's build sample covers the Send alone.
    const uint64_t t0 = Now();
    if (payload_built) {
        error = channel->client->Send(channel_priority, static_cast<int>(peer_sub_queue),
                                      {&msg, sizeof(msg)}, payload, ctx);
    }
    if (error.Code() != 0) {
        CHANNEL_LOG_LIMITED(chunkclient_logger, warning, 60, 10)
            << " Send Write Request Failed, r=" << error << ", chunk_id=" << ec_req->chunk_id
            << ", shard_id=" << ec_req->lc_shard_idx;
        delete ctx;
        return kConnectFail;
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << " Send Write Request success, peer_sub=" << peer_sub_queue
        << " disk_address=" << ec_req->disk_address.addr << " disk_id=" << disk_id
        << " local_sub_queue=" << sub_queue_ << " send_data.length=" << payload.size()
        << " msg priority=" << priority << " channel priority=" << channel_priority;
    // Here t0 was read just before the Send, so send_time leaves out the channel lookup and the
    // payload copy, which the other two senders include.
    ec_req->send_time = t0;
    AddBuildLatencySince(append_lat_, t0);
    return 0;
}

}  // namespace zumet::vorn::store::cc
