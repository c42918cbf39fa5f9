/*
 * Connects the pool's reads and a chunk's appends to the planners, collector and encoder that one
 * backend owns, with little logic of its own. The planners cut reads into requests, and the
 * collector later assembles the replies with the help of the decoder and the tail combiner.
 * Appends lend the chunk's caches to the encoder as raw pointers and lengths, and the writing
 * lengths are stored back afterwards. Timing samples and segment counts from the parts pass
 * through the backend to the pool's client.
 */
#include "store/client/chunkclient/ec_backend.h"

#include <utility>

#include "common/error_code.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/ec_chunk.h"
#include "store/client/chunkclient/pool.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

ECBackend* ECBackend::Make(Pool* pool, const ProtectLevel& level,
                           common::ErasureCodeInterfaceRef codec, int* error) {
    const uint32_t k = level.data_shard_cnt;
    const uint32_t m = level.parity_shard_cnt;
    ECStripeInfo sinfo;
    // The null test comes first because the later tests call the codec. The chunk count covers
    // data and code shards together: k=4 with m=2 needs a codec reporting 4 and 6.
    if (codec == nullptr || !MakeStripeInfo(k, level.stripe_unit_size, &sinfo) ||
        codec->get_data_chunk_count() != k || codec->get_chunk_count() != k + m) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "pool_id=" << pool->GetPoolID() << " unusable ec level, k=" << k << " m=" << m
            << " stripe_unit=" << level.stripe_unit_size;
        *error = -error::kChunkServerCdmapCheckError;
        return nullptr;
    }
    return new ECBackend(pool, std::move(codec), sinfo);
}

// The parts keep to the declaration order of the members, since later ones take the addresses of
// earlier ones. `codec` is moved from at once, so the parts must use `codec_`.
ECBackend::ECBackend(Pool* pool, common::ErasureCodeInterfaceRef codec, const ECStripeInfo& sinfo)
    : PGBackend(pool),
      codec_(std::move(codec)),
      sinfo_(sinfo),
      tail_combiner_(sinfo_),
      stripe_decoder_(codec_.get(), sinfo_, this, &tail_combiner_),
      read_collector_(sinfo_, &stripe_decoder_, &tail_combiner_),
      read_planner_(codec_.get(), sinfo_, &active_shards_, pool->client()->options()),
      sparse_read_planner_(&read_planner_),
      append_encoder_(codec_.get(), sinfo_, this) {}

int ECBackend::ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* reply) {
    return read_collector_.ConstructReadData(ctx, reply);
}

int ECBackend::ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* reply) {
    return read_collector_.ConstructReadData(ctx, reply);
}

ChunkGroupIORequest* ECBackend::GenerateChunkIORequest(AioReadChunkContext* ctx) {
    return read_planner_.GenerateChunkIORequest(*ctx);
}

ChunkGroupIORequest* ECBackend::GenerateChunkIORequest(AioAppendChunkContext* ctx, Chunk* chunk) {
    auto* ec_chunk = dynamic_cast<ECChunk*>(chunk);
    if (ec_chunk == nullptr) {
        return nullptr;
    }
    ECChunkGroupIORequest* group = nullptr;
    // The reason code is dropped here; a caller that needs it calls GenerateAppendRequest
    // directly.
    return GenerateAppendRequest(ctx, ec_chunk, &group) == 0 ? group : nullptr;
}

ChunkGroupSparseIORequest* ECBackend::GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) {
    return sparse_read_planner_.GenerateChunkSparseIORequest(*ctx);
}

int ECBackend::GenerateAppendRequest(AioAppendChunkContext* ctx, ECChunk* chunk,
                                     ECChunkGroupIORequest** group) {
    CacheSlice* data = chunk->GetDataCache();
    CacheSlice* meta = chunk->GetMetaCache();
    CacheSlice* writing_data = chunk->GetWritingDataCache();
    CacheSlice* writing_meta = chunk->GetWritingMetaCache();
    ECAppendCaches caches;
    caches.data = data->data();
    caches.data_length = data->length();
    caches.meta = meta->data();
    caches.meta_length = meta->length();
    caches.writing_data = writing_data->data();
    caches.writing_data_length = writing_data->length();
    caches.writing_meta = writing_meta->data();
    caches.writing_meta_length = writing_meta->length();
    const int ret = append_encoder_.GenerateChunkIORequest(*ctx, chunk->writed_length(),
                                                           active_shards_, &caches, group);
    // The encoder changed only the local struct, so its writing lengths must be copied back. The
    // data and meta lengths are left alone: with a 16384-byte stripe, 1000 bytes cached and 500
    // appended, the data cache stays at 1000 and the writing cache becomes 500.
    writing_data->set_length(caches.writing_data_length);
    writing_meta->set_length(caches.writing_meta_length);
    return ret;
}

void ECBackend::AddEncodeLat(int64_t sec, uint64_t ns) {
    pool_->client()->AddEncodeLat(sec, ns);
}

void ECBackend::AddECEncodeLat(int64_t sec, uint64_t ns) {
    pool_->client()->AddECEncodeLat(sec, ns);
}

void ECBackend::AddDecodeLat(int64_t sec, uint64_t ns) {
    pool_->client()->AddDecodeLat(sec, ns);
}

void ECBackend::AddECDecodeLat(int64_t sec, uint64_t ns) {
    pool_->client()->AddECDecodeLat(sec, ns);
}

void ECBackend::AddNewReqLat(int64_t sec, uint64_t ns) {
    pool_->client()->AddNewReqLat(sec, ns);
}

// `delta` is signed, so the same call can carry a decrease.
void ECBackend::AddLiveSegments(int64_t delta) {
    pool_->client()->AddSegNum(delta);
}

}  // namespace zumet::vorn::store::cc
