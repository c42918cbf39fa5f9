// RetrySealContext: a seal's delayed resend. When a shard's seal fails, the pool's seal reply
// handler arms one on the thread's LocalTimer instead of resending at once: for the same shard
// after the seal-transaction time-out (the shard could not get its recovery transaction), or
// for the next shard after 1000 ms. When the timer fires the context sends the shard seal
// request it names and deletes itself; the reply goes to the pool's seal reply handler as any
// other.
//
// Ownership: from arming on, the context belongs to the timer: it deletes itself in Run or
// Cancel. It never frees the seal record (the caller's) or the group request (the seal's). The
// pool keeps a list of its armed retries so that its teardown can cancel them.
//
// Threads: the thread that armed it (the owning thread of the pool's engine).
#pragma once

#include <cstdint>

#include "common/local_timer.h"
#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/managerequest.h"

namespace zumet::vorn::store::cc {

class Pool;

class RetrySealContext final : public common::LocalTimerContext {
  public:
    RetrySealContext(Pool* pool, AioSealChunkContext* seal_ctx, ChunkGroupSealRequest* group,
                     uint32_t next_index)
        : pool_(pool), seal_ctx_(seal_ctx), group_(group), next_index_(next_index) {}

    // Sends the shard seal request `next_index` of the group (a refused send comes back as that
    // shard's failed reply, through the engine's queue), then deletes the context.
    void Run(uint64_t timer_id) override;
    // Deletes the context; sends nothing.
    void Cancel(uint64_t /*timer_id*/) override { delete this; }

    ChunkGroupSealRequest* group() const { return group_; }
    uint32_t next_index() const { return next_index_; }
    uint64_t timer_id() const { return timer_id_; }
    void set_timer_id(uint64_t timer_id) { timer_id_ = timer_id; }

  private:
    ~RetrySealContext() override = default;

    Pool* const pool_;
    AioSealChunkContext* const seal_ctx_;
    ChunkGroupSealRequest* const group_;
    const uint32_t next_index_;
    uint64_t timer_id_ = 0;
};

}  // namespace zumet::vorn::store::cc
