/*
 * Repeats an operation's body until it succeeds or its result is final, and gives bodies helpers
 * that wait for a map or fan out chunk calls. The loop steers by the attempt's code:
 * NeedUpdateMapAndRetry is asked first and sets update_map_, which makes the next round fetch a
 * map instead of running Entry; otherwise NeedRetry picks the delay. The chunk helpers write
 * answers into the inode's records as they are collected, so a later call on the same inode asks
 * only about chunks still unsealed.
 */
#include "merix/client/coroutines/co_client_op.h"

#include <algorithm>
#include <limits>

#include "common/error_code.h"
#include "merix/client/client_configs.h"
#include "merix/client/client_coroutine_env.h"
#include "merix/client/coroutines/co_store.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {
namespace {

using common::coroutine::Collector;
using common::coroutine::CoroutineBase;

uint32_t ToU32(uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

const common::Configs& Configs() {
    return *ClientConfigs::GetInstance()->configs;
}

// The unsealed chunks of `inode`, in inode order.
std::vector<FileChunkInfo*> UnsealedChunks(Inode& inode) {
    // These point into inode.chunks, so the fan-outs write their results straight into the inode's
    // own records. The inode has to stay in place until the fan-out returns.
    std::vector<FileChunkInfo*> unsealed;
    for (FileChunkInfo& chunk : inode.chunks) {
        if (!chunk.is_sealed) {
            unsealed.push_back(&chunk);
        }
    }
    return unsealed;
}

// One chunk being queried, and its answer. Shared with the query call, so that an answer that
// lands after the fan-out returned writes here and never into the chunk record.
struct QueryChunkCtx {
    FileChunkInfo* chunk = nullptr;
    uint32_t length = 0;
    bool is_sealed = false;
};

}  // namespace

CoClientOP::CoClientOP(std::weak_ptr<FileSystem> fs, std::shared_ptr<Client> client)
    : fs_(std::move(fs)), client_(std::move(client)) {}

CoClientOP::~CoClientOP() = default;

// CoEntry has to ask here first, because NeedRetry would report these codes as final.
bool CoClientOP::NeedUpdateMapAndRetry(int result) {
    return result == error::kMdsShardIsNotExistInMds ||
           result == error::kMdsReceiveShardVersionIsDifferentMdsShardVerRetry ||
           result == error::kMdsClientInodeShardVersionIsDifferentMdsShardVerRetry;
}

std::pair<bool, uint32_t> CoClientOP::NeedRetry(int result) {
    switch (result) {
        case error::kMerixClientOpNeedToBeRetriedImmediately:
            return {true, 0};
        case error::kChunkServerAcquireVerifyRecoveryTransactionFail:
            return {true, ToU32(Configs().cma_seal_txn_timeout_ms)};
        case error::kChunkMasterAllocChunksFails:
        case error::kChunkMasterCmaBusy:
        case error::kChunkClientConnectFail:
        case error::kMerixClientOpNeedToBeRetried:
        case error::kMdsWriteInodeToChunkFailedRetryPlease:
        case error::kMdsQueueIsFullRetryLater:
        case error::kMdsCantWriteToAllLogChunkShouldRetry:
        case error::kMdsFsIsLoadingRedoLater:
        case error::kMdsFsIsBusyPleaseTryLater:
        case error::kMdsGetAClientIdNotExitInTheClientMap:
            return {true, RetryPeriodMs()};
        default:
            return {false, 0};
    }
}

uint32_t CoClientOP::RetryPeriodMs() {
    return ToU32(Configs().mrx_client_op_retry_period_ms);
}

uint32_t CoClientOP::MaxRetries() {
    return ToU32(Configs().mrx_client_op_max_retry);
}

// Example with a limit of 2 and a body that keeps returning 12607: the first run makes attempts 1,
// the loop sleeps and fetches a map without counting it, the second run makes attempts 2, and the
// loop sleeps once more and ends with 12607 without a second fetch.
int CoClientOP::CoEntry(std::weak_ptr<CoroutineBase> self) {
    const uint32_t max = MaxRetries();
    uint32_t attempts = 0;
    int r = 0;
    bool limit_reached = false;
    for (;;) {
        // Checked in each round, so a client that died during the sleep or a map fetch is noticed
        // before more work starts. This exit bypasses OnReachedMaxRetry.
        if (client_->IsDead()) {
            return Done(error::kMerixClientClientIsAlreadyDead);
        }
        bool updated = false;
        if (update_map_) {
            r = SubmitUpdateMapAndWait();
            // Cleared only on success: a failed fetch that is worth retrying leads to another
            // fetch, not to a run of Entry on the stale map.
            if (r == 0) {
                update_map_ = false;
                updated = true;
            }
        } else {
            r = Entry(self);
            if (r == 0) {
                return Done(0);
            }
        }
        if (!updated) {
            ++attempts;
            uint32_t delay_ms = 0;
            if (NeedUpdateMapAndRetry(r)) {
                CHANNEL_LOG(merixclient_logger, warning)
                    << "Op returns r=" << r << ". We will update map and retry.";
                update_map_ = true;
                delay_ms = RetryPeriodMs();
            } else {
                const auto [retry, delay] = NeedRetry(r);
                if (!retry) {
                    // With no limit (0) this is true from the first failure on, since 0 <= 1. With
                    // a limit of 5, a final error on attempt 2 gives false and one on attempt 5
                    // gives true.
                    limit_reached = max <= attempts;
                    break;
                }
                delay_ms = delay;
            }
            CHANNEL_LOG(merixclient_logger, debug)
                << "Op returns r=" << r << ". (retry=" << attempts << ")";
            SleepMs(delay_ms);
        }
        if (max != 0 && attempts >= max) {
            limit_reached = true;
            break;
        }
    }
    if (r != 0 && limit_reached) {
        OnReachedMaxRetry(r);
    }
    return Done(r);
}

int CoClientOP::SubmitUpdateMapAndWait() {
    // The strong reference is held across the suspension, so the FileSystem cannot go away while
    // this operation waits on it.
    std::shared_ptr<FileSystem> fs = fs_.lock();
    if (fs == nullptr) {
        return error::kMerixClientFilesystemIsNotMounted;
    }
    return WaitMapUpdate(*fs, WantMapVer());
}

int CoClientOP::WaitMapUpdate(FileSystem& fs, uint64_t wanted_version) {
    // The sign is taken before the waiter is registered because the callback carries a copy of it
    // to resume this very suspension.
    wait_sign_ = common::coroutine::GetSign();
    waiter_.wanted_version = wanted_version;
    // Weak: the operation owns the waiter, and the operation is alive while it waits.
    waiter_.callback = [weak = weak_from_this(), this, sign = wait_sign_](int result, uint64_t,
                                                                          uint64_t) {
        if (std::shared_ptr<CoroutineBase> op = weak.lock()) {
            map_update_result_ = result;
            env()->AsyncResume(std::move(op), sign);
        }
    };
    // waiter_ is a member handed over by address, so an operation can wait for only one map at a
    // time. A non-zero return skips Suspend and is reported directly.
    const int r = fs.UpdateMapAsync(&waiter_);
    if (r != 0) {
        return r;
    }
    Suspend(wait_sign_);
    return map_update_result_;
}

int CoClientOP::SealChunk(const std::shared_ptr<ChunkClientWrapper>& wrapper, FileChunkInfo* chunk,
                          bool update_length) {
    return SealChunkParallel(wrapper, {chunk}, update_length);
}

int CoClientOP::SealAllUnsealedChunks(const std::shared_ptr<ChunkClientWrapper>& wrapper,
                                      Inode& inode, bool update_length) {
    const std::vector<FileChunkInfo*> unsealed = UnsealedChunks(inode);
    return unsealed.empty() ? 0 : SealChunkParallel(wrapper, unsealed, update_length);
}

int CoClientOP::QueryMetaForUnsealedChunks(const std::shared_ptr<ChunkClientWrapper>& wrapper,
                                           Inode& inode) {
    const std::vector<FileChunkInfo*> unsealed = UnsealedChunks(inode);
    return unsealed.empty() ? 0 : QueryChunkParallel(wrapper, unsealed);
}

int CoClientOP::SealChunkParallel(const std::shared_ptr<ChunkClientWrapper>& wrapper,
                                  const std::vector<FileChunkInfo*>& chunks, bool update_length) {
    using Handle = std::shared_ptr<SealChunkCtx>;
    auto collector = std::make_shared<Collector<Handle>>(weak_from_this());
    bool added = false;
    for (FileChunkInfo* chunk : chunks) {
        if (chunk->is_sealed) {
            continue;
        }
        auto ctx = std::make_shared<SealChunkCtx>(SealChunkCtx{chunk, 0});
        collector->AddTarget(
            std::make_shared<CoSealChunk_Store>(wrapper, "SealChunk", chunk->chunk_id,
                                                chunk->chunk_len, &ctx->sealed_len),
            ctx);
        added = true;
    }
    if (!added) {
        return 0;
    }
    Handle ctx;
    // Collect delivers one finished call per turn, together with the ctx it was added with; the
    // negated empty code means that none is left.
    for (int r = collector->Collect(&ctx); r != -error::kCoroutineCollectorEmpty;
         r = collector->Collect(&ctx)) {
        FileChunkInfo& chunk = *ctx->chunk;
        // A fan-out that returned early leaves seals running, and one of them may have sealed this
        // chunk without its record being marked. Already sealed therefore counts as success.
        if (r != 0 && r != error::kChunkServerSealAlreadySealed) {
            CHANNEL_LOG(merixclient_logger, warning)
                << "Seal " << chunk << " with length:" << chunk.chunk_len << " failed. r=" << r;
            // 12141 is passed through so that NeedRetry applies the longer-lived seal
            // transaction's own delay setting, cma_seal_txn_timeout_ms. Other codes, even ones
            // NeedRetry would call final, become 12535 and are retried after RetryPeriodMs().
            return r == error::kChunkServerAcquireVerifyRecoveryTransactionFail
                       ? r
                       : error::kMerixClientOpNeedToBeRetried;
        }
        if (update_length) {
            chunk.chunk_len = ctx->sealed_len;
        }
        chunk.is_sealed = true;
        CHANNEL_LOG(merixclient_logger, trace)
            << "Seal " << chunk << " with length:" << chunk.chunk_len
            << " succeed. final_len=" << chunk.chunk_len;
    }
    return 0;
}

int CoClientOP::QueryChunkParallel(const std::shared_ptr<ChunkClientWrapper>& wrapper,
                                   const std::vector<FileChunkInfo*>& chunks) {
    using Handle = std::shared_ptr<QueryChunkCtx>;
    auto collector = std::make_shared<Collector<Handle>>(weak_from_this());
    bool added = false;
    for (FileChunkInfo* chunk : chunks) {
        if (chunk->is_sealed) {
            continue;
        }
        auto ctx = std::make_shared<QueryChunkCtx>(QueryChunkCtx{chunk, 0, false});
        collector->AddTarget(
            std::make_shared<CoQueryChunk_Store>(wrapper, "QueryChunk", chunk->chunk_id,
                                                 &ctx->length, &ctx->is_sealed),
            ctx);
        added = true;
    }
    if (!added) {
        return 0;
    }
    Handle ctx;
    for (int r = collector->Collect(&ctx); r != -error::kCoroutineCollectorEmpty;
         r = collector->Collect(&ctx)) {
        FileChunkInfo& chunk = *ctx->chunk;
        if (r == 0) {
            chunk.chunk_len = ctx->length;
            chunk.is_sealed = ctx->is_sealed;
        } else if (r == error::kChunkServerChunkIsNotExist) {
            chunk.chunk_len = 0;
            chunk.is_sealed = false;
        } else {
            CHANNEL_LOG(merixclient_logger, warning) << "Query " << chunk << " failed. r=" << r;
            // Unlike the seal routine, this passes the code on unchanged, so a code that neither
            // retry test lists is final if the body returns it. Chunks collected earlier keep
            // their new values.
            return r;
        }
        CHANNEL_LOG(merixclient_logger, trace)
            << "Query " << chunk << " succeed. final_len=" << chunk.chunk_len
            << ", is_sealed=" << static_cast<int>(chunk.is_sealed);
    }
    return 0;
}

}  // namespace zumet::vorn::merix::client
