// ChunkServerClientImpl: filling store::ChunkIORequest from the shard records. The data and meta
// of an append travel in the RPC attachment, never in the message. The client never sets
// cdmap_ver, pool_ver, pgver_check or txn_param.
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

// Describes one whole-chunk read or append, both from the same record type, and returns 0 in
// either case. Most fields are copied for both operations; the type, the decode flag and the
// length checks depend on the operation, and the extent part on the request type.
int ChunkServerClientImpl::CreateIORequest(::store::ChunkIORequest* request,
                                           SingleChunkIORequest* iorequest) const {
    ASSERTION(iorequest != nullptr);
    request->set_chunk_id(iorequest->chunk_id);
    // The decode flag is copied for reads alone; an append leaves that field at its protobuf
    // default.
    if (iorequest->GetOp() == OP_READ) {
        request->set_type(io_types_[0]);
        request->set_is_decode_in_ec(iorequest->IsDecodeInEC());
    } else if (iorequest->GetOp() == OP_APPEND) {
        request->set_type(io_types_[1]);
    }
    request->set_disk_id(static_cast<uint32_t>(iorequest->disk_address.disk_id));
    request->set_offset(iorequest->offset);
    request->set_data_length(iorequest->GetDataLength());
    request->set_is_client(true);
    request->set_shard_ver(iorequest->disk_address.shard_gen);
    request->set_io_flag(iorequest->io_flag);
    if (iorequest->GetOp() == OP_APPEND) {
        // The bytes go in the attachment, so the lengths in the message are their only description
        // there. A declared data length of 4096 with a slice of 4000 bytes stops here, before
        // anything is sent.
        ASSERTION(iorequest->GetWritebuff()->size() == iorequest->GetDataLength());
        // Meta is optional: with length 0 the meta slice is not looked at, and 0 is still written
        // as meta_length below.
        if (iorequest->GetMetaLength() != 0) {
            ASSERTION(iorequest->GetWritemeta()->size() == iorequest->GetMetaLength());
        }
    }
    request->set_meta_length(iorequest->GetMetaLength());
    ::store::LogicalChunkInfo* lc = request->mutable_lc();
    lc->set_chunk_size(iorequest->lc_chunk_size);
    lc->set_shard_idx(iorequest->lc_shard_idx);
    // Calling mutable_tx() makes the sub-message present even if both its values are 0, so it is
    // called for code shard requests alone.
    if (iorequest->GetReqType() == kCodeShardRequest) {
        ::store::TempChunkExtentInfo* tx = request->mutable_tx();
        tx->set_chunk_offset(iorequest->GetExtentChunkOffset());
        tx->set_length(iorequest->GetExtentLength());
    }
    return 0;
}

// A sparse read names its ranges in read_segs, so the single offset and data_length of
// CreateIORequest stay unset, as do meta_length and the chunk size in lc.
int ChunkServerClientImpl::CreateSparseIORequest(::store::ChunkIORequest* request,
                                                 const SparseChunkIORequest* iorequest) const {
    request->set_chunk_id(iorequest->chunk_id);
    request->set_type(io_types_[2]);
    request->set_is_decode_in_ec(iorequest->decode_in_ec != 0);
    request->set_disk_id(static_cast<uint32_t>(iorequest->disk_address.disk_id));
    request->set_is_client(true);
    request->set_shard_ver(iorequest->disk_address.shard_gen);
    request->set_io_flag(iorequest->io_flag);
    // Segments keep the order of the record, and an empty list adds none.
    for (const ReadSegment& segment : iorequest->read_segs) {
        ::store::ReadSegment* wire = request->add_read_segs();
        wire->set_offset(segment.offset);
        wire->set_length(segment.length);
    }
    request->mutable_lc()->set_shard_idx(iorequest->lc_shard_idx);
    return 0;
}

// Turns an event record into a message. For a seal, data_length is the seal length that
// ChunkServerClient put in the record; its delete, query and attribute calls leave it 0.
int ChunkServerClientImpl::CreateOPRequest(::store::ChunkIORequest* request,
                                           const SingleChunkEventRequest* iorequest) const {
    ASSERTION(iorequest != nullptr);
    request->set_chunk_id(iorequest->chunk_id);
    request->set_disk_id(static_cast<uint32_t>(iorequest->disk_address.disk_id));
    request->set_offset(iorequest->offset);
    request->set_data_length(iorequest->data_length);
    request->set_meta_length(iorequest->meta_length);
    request->set_is_client(true);
    request->set_shard_ver(iorequest->disk_address.shard_gen);
    request->mutable_lc()->set_shard_idx(iorequest->lc_shard_idx);
    switch (iorequest->GetOp()) {
        case Chunk_Delete:
            request->set_type(::store::PURGE);
            break;
        case Chunk_Seal:
            request->set_type(::store::SEAL);
            break;
        case Chunk_Query:
            request->set_type(::store::QUERY);
            break;
        case Chunk_Attr:
            request->set_type(::store::ATTR);
            break;
        default:
            // A negated string literal is false, so an operation outside the four cases fails the
            // assertion.
            ASSERTION(!"upexpect optype");
    }
    return 0;
}

}  // namespace zumet::vorn::store::cc
