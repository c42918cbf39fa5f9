/*
 * Resends one shard's seal request when its timer fires, then frees the context whether or not the
 * send was accepted.
 */
#include "store/client/chunkclient/retry_seal.h"

#include "store/client/chunkclient/pool.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

void RetrySealContext::Run(uint64_t /*timer_id*/) {
    // Must precede the delete, or the pool's list would keep a dangling pointer.
    pool_->ForgetSealRetry(this);
    if (pool_->SendSealRequest(group_, next_index_, seal_ctx_) == 0) {
        CHANNEL_LOG(chunkclient_logger, debug)
            << " chunk_id=" << seal_ctx_->chunk_id
            << " Send Seal Zero Request again, next_index=" << next_index_;
    }
    delete this;
}

}  // namespace zumet::vorn::store::cc
