// RepChunk: a chunk of a replicated placement group. An append sends the same data and meta, at
// the chunk's written length, to every replica of the placement group and succeeds only when
// every replica took it; one request record (ReplicaChunkIORequest) serves all replicas and
// collects their answers (Chunk::HandleReplicaAppendReply).
//
// Threads: the owning thread of the pool's engine (see chunk.h).
#pragma once

#include "store/chunk_distribution_map.pb.h"
#include "store/client/chunkclient/chunk.h"

namespace zumet::vorn::store::cc {

class RepChunk final : public Chunk {
  public:
    RepChunk(Pool* pool, uint64_t chunk_id, uint64_t max_length)
        : Chunk(kRepChunk, pool, chunk_id, max_length) {}

    // See Chunk::AioAppendChunk. Refused with -12301 before anything is sent unless the
    // placement group's active-shard list holds every replica of its level.
    int AioAppendChunk(AioAppendChunkContext* ctx) override;
    int GetType() const override { return ::store::PROTECT_POLICY_REP; }
};

}  // namespace zumet::vorn::store::cc
