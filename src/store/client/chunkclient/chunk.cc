// The chunk object's own state: append admission, the end of an append, idle recycling.
#include "store/client/chunkclient/chunk.h"

#include "common/error_code.h"
#include "store/client/chunkclient/pool.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

Chunk::Chunk(uint32_t kind, Pool* pool, uint64_t chunk_id, uint64_t max_length)
    : kind_(kind), pool_(pool), chunk_id_(chunk_id), max_length_(max_length) {}

void Chunk::Run(uint64_t /*timer_id*/) {
    idle_timer_id_ = 0;
    if (Busy()) {
        // Recycling now would leave the reply of the operation in flight without its chunk.
        idle_timer_id_ =
            common::LocalTimer::GetInstance()->StartTimer(pool_->idle_recycle_ms(), this);
        CHANNEL_LOG(chunkclient_logger, debug)
            << " chunk=" << chunk_id_ << " idle but busy, recycle check re-armed";
        return;
    }
    CHANNEL_LOG(chunkclient_logger, info)
        << " chunk=" << chunk_id_ << " not append for 24 hours, will recycle it";
    pool_->ClearChunk(chunk_id_);
}

void Chunk::HandleAppendChunkResponse(int /*result*/, SingleChunkIORequest* /*request*/,
                                      void* /*arg*/) {
    // Only a chunk kind that sends shard appends (the erasure-coded one) gets their replies.
    ASSERTION(!"shard append reply for a chunk kind without shard appends");
}

int Chunk::CheckAppend(const AioAppendChunkContext* ctx) const {
    const uint64_t data_size = ctx->data.size();
    if (ctx->offset != kAppendAtEnd && ctx->offset != writed_length_) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " chunk=" << chunk_id_ << " request offset mismatch, can not append"
            << " writed_length_=" << writed_length_ << " req offset=" << ctx->offset;
        return -error::kChunkClientWrongParameters;
    }
    // writed_length_ never passes max_length_ (a 32-bit size), so the sum cannot wrap.
    if (writed_length_ + data_size > max_length_) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " chunk=" << chunk_id_ << " excceed max chunk length, can not append"
            << " writed_length_=" << writed_length_ << " will_append_length=" << data_size
            << " max_chunk_length=" << max_length_;
        return -error::kChunkClientExceedChunkLength;
    }
    if (Busy()) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " chunk=" << chunk_id_ << " is appending, can not append now";
        return -error::kChunkClientChunkIsAppending;
    }
    if (last_append_error_) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " chunk=" << chunk_id_ << " last append error, can't append now";
        return -error::kChunkClientLastAppendChunkError;
    }
    return 0;
}

void Chunk::EndAppend(uint64_t appended, bool failed) {
    append_in_flight_ = false;
    if (failed) {
        last_append_error_ = true;
    } else {
        writed_length_ += appended;
    }
    if (retired_) {
        pool_->ClearChunk(chunk_id_);  // recycles this object
    }
}

}  // namespace zumet::vorn::store::cc
