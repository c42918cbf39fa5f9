/*
 * Supplies the parts in which the six chunk-store calls differ, as hooks that the base's CoEntry
 * runs in a fixed order. SetRequestParams fills the context before the submission, and
 * DealResponse runs after the resumption, when ret_ already holds the completion's result.
 * LogArguments must work at both moments, so it reads the call's own const inputs and not the
 * context, which the completion may have changed.
 */
#include "merix/client/coroutines/co_store.h"

#include "common/error_code.h"
#include "merix/client/client_configs.h"

namespace zumet::vorn::merix::client {
namespace {

uint64_t BackgroundFlag() {
    return ClientConfigs::GetInstance()->configs->mrx_client_use_backgroud_io ? kIoFlagBackground
                                                                              : 0;
}

std::string ChunkArguments(uint64_t chunk_id, uint32_t length, uint32_t ofs) {
    return "chunk_id=" + std::to_string(chunk_id) + ", length=" + std::to_string(length) +
           ", ofs=" + std::to_string(ofs);
}

}  // namespace

void CoOpenPool_Store::SetRequestParams(Context* context) {
    context->pool_id = pool_id_;
}
void CoOpenPool_Store::DealResponse(Context* context) {
    if (pool_info_out_ != nullptr) {
        *pool_info_out_ = context->info;
    }
}
std::string CoOpenPool_Store::LogArguments() {
    return "pool_id=" + std::to_string(pool_id_);
}

void CoAllocChunk_Store::SetRequestParams(Context* context) {
    context->pool_id = pool_id_;
    context->chunk_cnt = alloc_num_;
}
void CoAllocChunk_Store::DealResponse(Context* context) {
    // Appends and does not assign, so a failed completion that carries some ids still hands them
    // to chunk_ids().
    chunk_ids_.insert(chunk_ids_.end(), context->chunk_ids.begin(), context->chunk_ids.end());
}
std::string CoAllocChunk_Store::LogArguments() {
    return "pool_id=" + std::to_string(pool_id_) + ", alloc_num=" + std::to_string(alloc_num_);
}

void CoSealChunk_Store::SetRequestParams(Context* context) {
    context->chunk_id = chunk_id_;
    context->length = length_;
}
void CoSealChunk_Store::DealResponse(Context* context) {
    // The context's length field serves both ways: SetRequestParams put the requested length
    // there, so a completion that leaves it alone gives that same value back here.
    if (final_len_out_ != nullptr) {
        *final_len_out_ = context->length;
    }
}
std::string CoSealChunk_Store::LogArguments() {
    return "chunk_id=" + std::to_string(chunk_id_) + ", length=" + std::to_string(length_);
}

void CoQueryChunk_Store::SetRequestParams(Context* context) {
    context->chunk_id = chunk_id_;
}
// Only an answer is written: a failed query's record holds no length, and its zeros must not
// reach the chunk record of an inode.
void CoQueryChunk_Store::DealResponse(Context* context) {
    if (ret_ != 0) {
        return;
    }
    if (final_len_out_ != nullptr) {
        *final_len_out_ = context->info.length;
    }
    if (is_sealed_out_ != nullptr) {
        *is_sealed_out_ = context->info.is_sealed;
    }
}
std::string CoQueryChunk_Store::LogArguments() {
    return "chunk_id=" + std::to_string(chunk_id_);
}

void CoReadChunk_Store::SetRequestParams(Context* context) {
    context->chunk_id = chunk_id_;
    context->offset = ofs_;
    context->length = length_;
    // Or-ed in, so flags already set in the context stay; a BackgroundFlag() of 0 changes nothing.
    context->io_flag |= BackgroundFlag();
}
// `buf` holds `length_` bytes: an answer longer than that is refused whole, before any byte is
// copied, and fails the read unless it failed already.
void CoReadChunk_Store::DealResponse(Context* context) {
    const size_t answered = context->data.size();
    if (answered > length_) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "ReadChunk answered " << answered << " bytes to a read of " << length_
            << " bytes. (args: " << LogArguments() << ")";
        // An earlier failure keeps its own code. The code set here is negative because CoEntry
        // tests ret_ after this method and returns -ret_.
        if (ret_ == 0) {
            ret_ = -error::kMerixClientBadReadLength;
        }
        return;
    }
    if (buf_ != nullptr) {
        context->data.copy_to(buf_);
    }
    // A short answer is no error: 100 bytes to a read of 4096 store 100 here, and the rest of the
    // buffer stays as it was. The cast cannot cut the value, since answered is at most length_, a
    // uint32_t.
    if (read_len_out_ != nullptr) {
        *read_len_out_ = static_cast<uint32_t>(answered);
    }
}
std::string CoReadChunk_Store::LogArguments() {
    return ChunkArguments(chunk_id_, length_, ofs_);
}

void CoAppendChunk_Store::SetRequestParams(Context* context) {
    context->chunk_id = chunk_id_;
    context->offset = ofs_;
    // The context gets its own bytes before the submission. With no DealResponse here, the
    // coroutine's result is all an append reports.
    context->data.append(data_, length_);
    context->io_flag |= BackgroundFlag();
}
std::string CoAppendChunk_Store::LogArguments() {
    return ChunkArguments(chunk_id_, length_, ofs_);
}

}  // namespace zumet::vorn::merix::client
