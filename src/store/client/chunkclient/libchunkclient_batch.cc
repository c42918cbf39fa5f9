// Batch delete and batch read: many single asynchronous operations under one completion. Each
// element is an ordinary record whose completion the batch takes over; the batch counts the
// element results and completes once every element is accounted for. Everything runs on the
// handle's owning thread; element completions run inside its polling, never during submission,
// so the counts need no lock.
#include "common/error_code.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

constexpr int kWrongParameters = -error::kChunkClientWrongParameters;

// Called after each counted completion. The sum meets the size only at the last one, so the
// callback runs once. Nothing here resets the counts: a reused record must come in with both at 0.
// The batch is not touched after its callback.
template <class Batch>
void CompleteWhenAllCounted(Batch* batch) {
    if (batch->success_cnt + batch->failed_cnt == batch->items.size()) {
        batch->callback(batch);
    }
}

// The cast relies on AioBatchDeleteChunk having stored a batch of this very type in user_arg.
void HandleBatchDeleteChunkResponse(AioDeleteChunkContext* element) {
    auto* batch = static_cast<AioBatchDeleteChunkContext*>(element->user_arg);
    if (element->ret != 0) {
        ++batch->failed_cnt;
        batch->ret = element->ret;
        CHANNEL_LOG(chunkclient_logger, warning)
            << "delete chunk failed, chunk_id=" << element->chunk_id << ", ret=" << element->ret
            << ", curr failed cnt=" << batch->failed_cnt;
    } else {
        ++batch->success_cnt;
    }
    CompleteWhenAllCounted(batch);
}

void HandleBatchReadChunkResponse(AioReadChunkContext* element) {
    auto* batch = static_cast<AioBatchReadChunkContext*>(element->user_arg);
    if (element->ret != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "batch read chunk failed, chunk_id=" << element->chunk_id
            << " offset=" << element->offset << " length=" << element->length
            << " ret=" << element->ret;
        ++batch->failed_cnt;
        // Overwrites an earlier failure, and a success leaves it alone, so a batch with mixed
        // results keeps a nonzero ret.
        batch->ret = element->ret;
    } else {
        ++batch->success_cnt;
    }
    CompleteWhenAllCounted(batch);
}

}  // namespace

int ChunkClient::AioBatchDeleteChunk(AioBatchDeleteChunkContext* ctx) {
    if (ctx == nullptr || ctx->items.empty()) {
        return kWrongParameters;
    }
    bool submitted = false;
    for (AioDeleteChunkContext* element : ctx->items) {
        // Both fields are set before the submission, because the completion finds its batch
        // through them.
        element->user_arg = ctx;
        element->callback = &HandleBatchDeleteChunkResponse;
        const int ret = impl_->AioDeleteChunk(element);
        if (ret == 0) {
            submitted = true;
            continue;
        }
        // Refused elements are counted here, as they get no completion. With 3 elements and the
        // second refused, failed_cnt starts at 1 and the two completions bring the sum to 3.
        ++ctx->failed_cnt;
        ctx->ret = ret;
        element->ret = ret;
        CHANNEL_LOG(chunkclient_logger, warning)
            << "delete chunk failed, chunk_id=" << element->chunk_id << ", ret=" << ret
            << ", curr failed cnt=" << ctx->failed_cnt;
    }
    // If every element was refused, no completion is left to run the callback, so the last code is
    // returned instead.
    return submitted ? 0 : ctx->ret;
}

int ChunkClient::AioBatchReadChunk(AioBatchReadChunkContext* ctx) {
    if (ctx == nullptr || ctx->items.empty()) {
        return kWrongParameters;
    }
    const size_t count = ctx->items.size();
    for (size_t i = 0; i < count; ++i) {
        AioReadChunkContext* element = ctx->items[i];
        element->user_arg = ctx;
        element->callback = &HandleBatchReadChunkResponse;
        const int ret = impl_->AioReadChunk(element);
        if (ret == 0) {
            continue;
        }
        // Nothing is in flight yet, so the failure can be returned directly without a callback.
        if (i == 0) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "batch read failed, chunk_id=" << element->chunk_id << " r=" << ret
                << " no async callback will be called";
            return ret;
        }
        CHANNEL_LOG(chunkclient_logger, warning)
            << "batch read failed, chunk_id=" << element->chunk_id << " r=" << ret << " i=" << i
            << " will async callback";
        ctx->ret = ret;
        // Counts the refused element and those after it, which are never submitted. With 5
        // elements and a refusal at i = 2 this gives 3, and the two completions still due bring
        // the sum to 5. Plain assignment works because no completion has run during submission.
        ctx->failed_cnt = static_cast<uint32_t>(count - i);
        // Returns 0 despite the failure, since the elements already accepted will still lead to
        // the batch's callback.
        return 0;
    }
    return 0;
}

}  // namespace zumet::vorn::store::cc
