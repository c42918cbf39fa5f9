/*
 * Turns one received own-protocol message into an OwnReply: protocol checks first, then the fault
 * knobs, then the chunk store, then the finished record. AnswerOwnRequest drives the steps,
 * translating the request into its RPC form so that the store needs only one interface. Whatever
 * is sent, refusal or served answer, leaves through Finish, which has to run after the result
 * fields and the payload are set because it derives lengths and checksums from them.
 */
#include "cluster/own_protocol_reply.h"

#include <cstring>
#include <string_view>

#include "common/error_code.h"
#include "network/messages/message.h"
#include "network/net_errcode.h"
#include "vorn_log.h"

namespace zumet::vorn::testcluster {
namespace {

using network::ChunkIOReply;
using network::ChunkIORequestBody;
using network::Message;

constexpr std::string_view kMethod = "DealChunkIORequest";

// The RPC request the client would have sent for the same body.
::store::ChunkIORequest ToRpcRequest(const ChunkIORequestBody& body) {
    ::store::ChunkIORequest request;
    request.set_chunk_id(body.chunk_id);
    // Anything but an append becomes a READ here, so the op has to be checked before this
    // conversion; AnswerOwnRequest does that.
    request.set_type(body.op == network::kChunkIOOpAppend ? ::store::WRITE : ::store::READ);
    request.set_disk_id(body.disk_id);
    request.set_offset(body.offset);
    request.set_data_length(body.data_length);
    request.set_meta_length(body.meta_length);
    request.set_is_client(true);
    request.set_shard_ver(body.shard_ver);
    request.set_is_decode_in_ec(body.is_decode_in_ec != 0);
    request.set_io_flag(body.io_flag);
    request.mutable_lc()->set_chunk_size(body.chunk_size);
    request.mutable_lc()->set_shard_idx(body.shard_idx);
    // mutable_tx() creates the submessage, so it is touched only when the body has one; otherwise
    // the store would see an empty tx as present.
    if (body.has_tx != 0) {
        request.mutable_tx()->set_chunk_offset(body.tx_chunk_offset);
        request.mutable_tx()->set_length(body.tx_length);
    }
    return request;
}

// The request's data entries as one IOBuf over the received buffers (no copy: the store copies
// what it keeps while serving, and the caller returns the buffers afterwards).
rpc::IOBuf ReceivedPayload(const network::BufVectorT& message) {
    rpc::IOBuf payload;
    // Entry 0 is the header part. A message with only that entry, such as a read, gives an empty
    // payload.
    for (int i = 1; i < message.count; ++i) {
        const iovec& piece = message.iov[i];
        if (piece.iov_len != 0) {
            // The deleter does nothing because the caller owns the buffers, so this IOBuf must not
            // be used after they are returned.
            payload.append_user_data(piece.iov_base, piece.iov_len, [](void*) {});
        }
    }
    return payload;
}

// The reply bytes as IOSlice pieces that hold the IOBuf's blocks (no copy).
common::IOSlice ToSlice(const rpc::IOBuf& bytes) {
    common::IOSlice slice;
    for (size_t i = 0; i < bytes.backing_block_num(); ++i) {
        const std::string_view run = bytes.backing_block(i);
        // Each piece takes its own reference on its block and gives it back through
        // release_block_ref, so the slice stays valid after `bytes` is gone, as with the local
        // reply_bytes in serve.
        slice.append_user_data(const_cast<char*>(run.data()), run.size(),
                               &rpc::IOBuf::release_block_ref, bytes.acquire_block_ref(i));
    }
    return slice;
}

// 0 means no override: Finish then keeps the ret byte already in the record.
uint8_t RetOf(Corruption corruption) {
    switch (corruption) {
        case Corruption::kRet1:
            return 1;
        case Corruption::kRet2:
            return 2;
        case Corruption::kRet3:
            return 3;
        case Corruption::kRet4:
            return 4;
        default:
            return 0;
    }
}

uint32_t PartLengthOf(Corruption corruption) {
    switch (corruption) {
        case Corruption::kHeaderPart79:
            return network::kChunkIOReplySize - 1;
        case Corruption::kHeaderPart81:
            return network::kChunkIOReplySize + 1;
        default:
            return network::kChunkIOReplySize;
    }
}

// Stamps the header of reply->header (ret, seq, lengths, subqueue), computes the checksums and
// applies the corruption. `fields` is the reply's 80-byte record.
void Finish(const ChunkIOReply& fields, const Message& request, uint8_t local_worker,
            const network::CrcInfo& crc, Corruption corruption, OwnReply* reply) {
    reply->fate = OwnReply::Fate::kSend;
    reply->header_len = PartLengthOf(corruption);
    // Clears all 81 bytes, so the extra byte sent under kHeaderPart81 is zero and not left from an
    // earlier reply.
    std::memset(reply->header, 0, sizeof(reply->header));
    // A 79-byte part loses the record's last byte; for 81 the copy stops at 80, the end of
    // `fields`.
    std::memcpy(reply->header, &fields, std::min(reply->header_len, network::kChunkIOReplySize));
    auto* header = reinterpret_cast<Message*>(reply->header);
    // Flipping one bit always gives a seq different from the request's: 4711 becomes 4711 + 2^62.
    header->seq =
        corruption == Corruption::kWrongSeq ? request.seq ^ (uint64_t{1} << 62) : request.seq;
    header->priority = request.priority;
    if (const uint8_t ret = RetOf(corruption); ret != 0) {
        header->ret = ret;
    }
    header->subqueue = local_worker;
    header->SetHeaderLength(reply->header_len);
    header->data_len = static_cast<uint32_t>(reply->payload.size());
    const iovec part{reply->header, reply->header_len};
    // Comes after the header fields are final, so the deliberate changes above still verify; the
    // two checksum corruptions below have to follow it, or they would be overwritten.
    network::CalcCrc32Io(crc, reply->payload, part);
    if (corruption == Corruption::kBadHeadCrc) {
        header->head_crc = ~header->head_crc;
    } else if (corruption == Corruption::kBadDataCrc && !reply->payload.empty()) {
        header->data_crc = ~header->data_crc;
    }
}

// A reply without service: only the header's ret byte says what went wrong.
void Refuse(const Message& request, int code, uint8_t local_worker, const network::CrcInfo& crc,
            OwnReply* reply) {
    ChunkIOReply fields;
    network::InitChunkIOReply(&fields);
    // The error code is packed into the one-byte ret field; InnerToExt is the way back.
    fields.header.ret = network::ExtToInner(code);
    Finish(fields, request, local_worker, crc, Corruption::kNone, reply);
}

}  // namespace

void AnswerOwnRequest(FakeChunkServer* server, const network::CrcInfo& crc, uint8_t local_worker,
                      const network::BufVectorT& message, OwnReply* reply) {
    // Resets a reused reply, so every early return below that does not call Finish means that
    // nothing is sent.
    reply->fate = OwnReply::Fate::kNone;
    reply->delay = std::chrono::milliseconds(0);
    reply->payload.clear();
    if (message.count < 1 || message.iov == nullptr) {
        return;
    }
    const iovec& part = message.iov[0];
    if (const int code = network::CheckHeader(part.iov_base, part.iov_len); code != 0) {
        CHANNEL_LOG_LIMITED(chunkserver_logger, warning, 10, 1)
            << server->name() << ": own-protocol message dropped, header check " << code;
        return;
    }
    const auto& header = *static_cast<const Message*>(part.iov_base);
    // Tested before the checksums, so a message of another type is refused without verifying them.
    if (header.type != network::kChunkIORequest) {
        Refuse(header, -error::kNetFuncIsNotImplementedInServer, local_worker, crc, reply);
        return;
    }
    const int verified = network::VerifyCrc32Io(crc, message);
    // With a wrong head_crc the seq itself may be damaged, so there is nothing to address a
    // refusal to; a wrong data_crc below can still be answered.
    if (verified == -error::kNetHeadCrcIsWrong) {
        CHANNEL_LOG_LIMITED(chunkserver_logger, warning, 10, 1)
            << server->name() << ": own-protocol request dropped, head_crc wrong";
        return;
    }
    if (verified == -error::kNetDataCrcIsWrong) {
        Refuse(header, -error::kNetSendDataCrcIsWrong, local_worker, crc, reply);
        return;
    }
    network::ChunkIORequestMsg request;
    // Any other verification failure, such as lengths that disagree with the parts, shares one
    // refusal with a record that does not parse.
    if (verified != 0 || network::ParseChunkIORequest(part.iov_base, part.iov_len, &request) != 0) {
        Refuse(header, -error::kNetInvalidNetworkHeader, local_worker, crc, reply);
        return;
    }

    ChunkIOReply fields;
    network::InitChunkIOReply(&fields);
    // Set before the op check and the knobs, so replies that never reach the store also echo the
    // request's shard index and chunk size.
    fields.shard_idx_ = request.body.shard_idx;
    fields.chunk_size_ = request.body.chunk_size;
    const bool known_op =
        request.body.op == network::kChunkIOOpAppend || request.body.op == network::kChunkIOOpRead;
    // Returns before OnCall, so an unknown op uses up no knob.
    if (!known_op) {
        fields.result_ = error::kChunkServerChunkInvalidParameter;
        Finish(fields, request.header, local_worker, crc, Corruption::kNone, reply);
        return;
    }
    const ::store::ChunkIORequest rpc_request = ToRpcRequest(request.body);
    const FaultAction action =
        server->faults().knobs().OnCall({kMethod, rpc_request.type(), Road::kOwn});
    auto serve = [&] {
        ::store::ChunkIOResponse response;
        rpc::IOBuf reply_bytes;
        server->store().Serve(rpc_request, ReceivedPayload(message), &response, &reply_bytes);
        fields.result_ = response.r();
        fields.data_length_ = response.data_length();
        fields.meta_length_ = response.meta_length();
        fields.cdmap_ver_ = response.cdmap_ver();
        fields.ex_length_ = response.ex_length();
        // The request's chunk size stays in the reply unless the store reports a nonzero one.
        if (response.has_lc() && response.lc().chunk_size() != 0) {
            fields.chunk_size_ = response.lc().chunk_size();
        }
        // On a failed result the payload stays empty, and Finish then writes a data_len of 0.
        if (response.r() == 0) {
            reply->payload = ToSlice(reply_bytes);
        }
    };
    // Closing wins over dropping and failing, and the request is not served.
    if (action.close_connection) {
        reply->fate = OwnReply::Fate::kCloseConnection;
        return;
    }
    if (action.drop) {
        if (action.serve_before_drop) {
            serve();
            // The store keeps the effect of the request, such as an append, while the fate stays
            // kNone.
            reply->payload.clear();
        }
        return;
    }
    if (action.fail_code != 0) {
        fields.result_ = action.fail_code;
    } else {
        serve();
    }
    Finish(fields, request.header, local_worker, crc, action.corruption, reply);
    // Only recorded here: this function does not wait, so the caller has to hold the reply back.
    reply->delay = action.delay;
}

}  // namespace zumet::vorn::testcluster
