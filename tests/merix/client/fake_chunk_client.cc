/*
 * Backs the chunk calls with two containers: a log of accepted requests and a queue of completions
 * that run only when the test polls. The Aio methods choose what to copy from the context, which
 * chunk id the completion waits under and which scripted answer applies; Accept then does the same
 * work for all of them. The context pointer is kept until its completion has run, so the context
 * must live that long.
 */
#include "merix/client/fake_chunk_client.h"

#include <utility>

namespace zumet::vorn::merix::client::testing {
namespace {

FakeChunkClient::Submitted Request(std::string op, uint64_t id, uint32_t offset = 0,
                                   uint32_t length = 0, uint64_t io_flag = 0,
                                   std::string data = {}) {
    return {std::move(op), id, offset, length, io_flag, std::move(data)};
}

}  // namespace

template <class Context>
int FakeChunkClient::Accept(Context* ctx, Submitted submitted, uint64_t chunk_id,
                            const Answer<Context>& answer) {
    // A refusal is used up by one submission and leaves no trace in submitted_ or pending_, so its
    // context's callback never runs.
    if (refuse_next_ != 0) {
        const int code = refuse_next_;
        refuse_next_ = 0;
        return code;
    }
    submitted_.push_back(std::move(submitted));
    // The answer is copied now, so replacing a script later changes only requests submitted after
    // that.
    pending_.push_back({chunk_id, [ctx, answer] {
                            answer(ctx);
                            ctx->callback(ctx);
                        }});
    return 0;
}

void FakeChunkClient::ProcessCompletion(uint32_t max) {
    for (auto it = pending_.begin(); it != pending_.end() && max > 0;) {
        // A held entry is passed over without using up max: with max 1 and the oldest entry held,
        // the second one completes.
        if (held_.count(it->chunk_id) != 0) {
            ++it;
            continue;
        }
        std::function<void()> complete = std::move(it->complete);
        it = pending_.erase(it);
        --max;
        complete();
    }
}

int FakeChunkClient::AioOpenPool(store::cc::AioOpenPoolContext* ctx) {
    // Pool requests wait under chunk id 0, so Hold(0) delays opens and allocations alike.
    return Accept(ctx, Request("OpenPool", ctx->pool_id), 0, open_pool);
}
int FakeChunkClient::AioAllocChunk(store::cc::AioAllocChunkContext* ctx) {
    // The number of chunks asked for is recorded as the length.
    return Accept(ctx, Request("AllocChunk", ctx->pool_id, 0, ctx->chunk_cnt), 0, alloc_chunk);
}
int FakeChunkClient::AioSealChunk(store::cc::AioSealChunkContext* ctx) {
    return Accept(ctx, Request("SealChunk", ctx->chunk_id, 0, ctx->length), ctx->chunk_id,
                  seal_chunk);
}
int FakeChunkClient::AioQueryChunk(store::cc::AioQueryChunkContext* ctx) {
    return Accept(ctx, Request("QueryChunk", ctx->chunk_id), ctx->chunk_id, query_chunk);
}
int FakeChunkClient::AioReadChunk(store::cc::AioReadChunkContext* ctx) {
    return Accept(ctx, Request("ReadChunk", ctx->chunk_id, ctx->offset, ctx->length, ctx->io_flag),
                  ctx->chunk_id, read_chunk);
}
int FakeChunkClient::AioAppendChunk(store::cc::AioAppendChunkContext* ctx) {
    return Accept(
        ctx,
        Request("AppendChunk", ctx->chunk_id, ctx->offset, static_cast<uint32_t>(ctx->data.size()),
                ctx->io_flag, ctx->data.to_string()),
        ctx->chunk_id, append_chunk);
}

}  // namespace zumet::vorn::merix::client::testing
