// The append request builder of the EC backend: cuts one append of an erasure-coded chunk into
// one shard request per data shard that receives bytes and one per code shard, in the stripe
// layout of ec_layout.h.
//
// The append is cut against the chunk's partial last stripe, whose bytes the chunk keeps in its
// data cache (their meta in its meta cache):
//   - when the cached bytes and the new bytes stay below one stripe width, every new byte is
//     replicated ("in rep"): at its unit position to the data shards, whole to every code shard;
//   - otherwise the head stripe (the cached bytes completed by the first new bytes) and every
//     further full stripe are erasure-coded ("in ec"), and the bytes after the last full stripe
//     form the new partial stripe, sent in rep.
// The replicated bytes of the append are copied into the chunk's writing caches; the caller
// moves them into its caches once every shard has taken the append. When the append completes a
// cached partial stripe the group is marked for two batches: the code shards go out only after
// every data shard succeeded (their code units replace the tail copy on the code shards).
//
// Data-shard bytes and replicated bytes (and their meta) are shared pieces of the caller's
// buffers, and the codec reads data units in place where they lie in one piece of the caller's
// buffer. The only copies are the new bytes of the unit in which the cached bytes end (completed
// in the data cache, where the head stripe is encoded), data units that are not contiguous in the
// caller's buffer (into the data cache for the head stripe, into one scratch block for the other
// stripes), each stripe's meta (the codec's input), the code units of a code shard without an
// area, and the writing caches. A code shard that receives more than 32,767 bytes gets them in one
// reserved area, into which the codec writes its code units directly; the thread keeps these
// areas (a few, of bounded size) for its next append once their requests are released.
//
// Threads: the owning thread of the chunk client; the codec may be shared with other threads.
#pragma once

#include <cstdint>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/erasure_code/erasure_code.h"
#include "store/chunk_distribution/cdmap_interface.h"
#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/ec_backend_stats.h"
#include "store/client/chunkclient/ec_layout.h"
#include "store/client/chunkclient/ec_slice_walker.h"

namespace zumet::vorn::store::cc {

// The chunk's four stripe caches as the encoder uses them. The encoder writes the head stripe
// and its code units past `data_length` / `meta_length` (as scratch) without changing those
// lengths, and fills the writing caches, setting their lengths.
struct ECAppendCaches {
    char* data = nullptr;      // the partial stripe: capacity (k + m) x U
    uint32_t data_length = 0;  // bytes cached: always the written length mod W
    char* meta = nullptr;      // its meta: capacity ((k + m) x U) >> 6
    uint32_t meta_length = 0;
    char* writing_data = nullptr;      // capacity (k + m) x U
    uint32_t writing_data_length = 0;  // 0 when an append starts
    char* writing_meta = nullptr;      // capacity ((k + m) x U) >> 6
    uint32_t writing_meta_length = 0;  // 0 when an append starts
};

class ECAppendEncoder {
  public:
    // Borrows the codec and the stats; both outlive the encoder.
    ECAppendEncoder(common::ErasureCode* codec, const ECStripeInfo& sinfo, ECBackendStats* stats);

    // Builds the group request of one append to a chunk of `written_length` bytes whose
    // caches are `*caches`. On 0, `*group` is a new ECChunkGroupIORequest (the caller owns it):
    // the data-shard requests in ascending shard order, only for shards that receive bytes, then
    // one request per code shard; the in-batches flag (`code_shards_pending`) and the first-batch
    // count (`data_shard_req_count`) set; the writing caches hold the append's replicated bytes.
    // Refusals, before any request is built (the caches' lengths unchanged, nothing sent):
    //   -12305 an empty append; an append with meta whose written length before or after is not
    //          a multiple of U, or whose meta holds fewer than data length >> 6 bytes;
    //   -12301 the active shard list is not exactly k + m entries with entry i holding shard i;
    //          the codec failed to encode.
    int GenerateChunkIORequest(const AioAppendChunkContext& ctx, uint64_t written_length,
                               const std::vector<ShardInfoS>& active_shards, ECAppendCaches* caches,
                               ECChunkGroupIORequest** group);

    // Nanoseconds of the last append's codec calls (timed over each run of calls made back to
    // back) and of building its requests.
    uint64_t encode_time_ns() const { return encode_time_ns_; }
    uint64_t build_time_ns() const { return build_time_ns_; }

  private:
    struct AppendWork;
    // One prepared stripe waiting for the codec.
    struct QueuedStripe {
        uint64_t data_off = 0;     // where its new bytes begin in the appended data
        uint32_t cached = 0;       // its cached bytes (head stripe only)
        bool head = false;         // put together in the chunk's caches, not the scratch block
        bool buffered = false;     // wrote into its stripe buffer
        std::vector<void*> slots;  // k + m buffer addresses for the codec
    };

    int CheckAppend(const AioAppendChunkContext& ctx, uint64_t written_length,
                    const std::vector<ShardInfoS>& active_shards) const;
    // The cut into shard_data_ / shard_meta_; sets work->wait_for_ec_len and work->in_batches.
    // 0 or the codec's failure.
    int EncodeShards(AppendWork* work, uint64_t written_length);
    // Prepares the next erasure-coded stripe: its first `cached` bytes are the chunk's cached
    // bytes, the rest are the appended bytes from `data_off` on; `head`: the head stripe, put
    // together in the chunk's caches, else in the scratch block. Shares its new data units with
    // their shards, reads them in place or copies them into their slots, points its code units
    // at the code shards' areas or at their slots, and queues it for the codec; encodes the
    // queue when the stripe wrote into its buffer or the queue is full. 0 or the codec's failure.
    int QueueStripe(AppendWork* work, uint64_t data_off, uint32_t cached, bool head);
    // The common case of stripes of new bytes: a run of them lies in one piece of the caller's
    // buffer. Queues up to `count` stripes from `data_off` on (`head`: the first is the head
    // stripe) as QueueStripe does, as many as lie whole in the piece that holds `data_off` and
    // the queue takes, reading their units in place and staging them for their shards with one
    // reference update for the run. Sets *queued to the stripes queued: 0 (nothing done) when
    // the first stripe is not in one piece. 0 or the codec's failure.
    int QueueWholeStripes(AppendWork* work, uint64_t data_off, uint64_t count, bool head,
                          uint64_t* queued);
    // Points a queued stripe's code units at the code shards' areas, or at its stripe buffer
    // (marking it buffered) when the code shards have no areas.
    void PlaceCodeUnits(AppendWork* work, QueuedStripe* stripe);
    // Encodes the queued stripes back to back, timing them as one span, then hands out in order
    // the code units written into stripe buffers and each stripe's meta. 0 or the codec's failure.
    int EncodeQueued(AppendWork* work);
    // A stripe's data buffer ((k + m) x U, slot i at i x U) and meta buffer ((k + m) x MU): the
    // chunk's caches for the head stripe, the scratch block (made on first use) otherwise.
    char* StripeData(AppendWork* work, bool head);
    char* StripeMeta(AppendWork* work, bool head);
    // The meta of an encoded stripe: put together in `stripe_meta`, encoded, handed out.
    int EncodeStripeMeta(AppendWork* work, uint64_t data_off, uint32_t cached, char* stripe_meta);
    // The replicated part: the appended bytes from `data_off` on, which begin at stripe position
    // `stripe_pos`; code shards take them into their areas when they have some.
    void EncodeInRep(AppendWork* work, uint64_t data_off, uint32_t stripe_pos);
    // The codec's encode over k + m buffers of `length` bytes; adds its time.
    int Encode(std::vector<void*>* buffers, uint32_t length);
    // Appends the staged units to their data shards, each shard's in one go (one piece ring).
    void HandOverStaged();
    // Empties the shard buffers (after a refused append).
    void ClearShards();

    common::ErasureCode* const codec_;
    const ECStripeInfo sinfo_;
    const uint32_t k_;
    const uint32_t m_;
    ECBackendStats* const stats_;
    uint64_t encode_time_ns_ = 0;
    uint64_t build_time_ns_ = 0;

    // Per-append state kept between appends so that an append allocates no bookkeeping: the
    // shards' data and meta (moved into the shard requests, empty between appends), the write
    // positions in the code shards' areas, the stripes queued for the codec with their buffer
    // lists, and the meta's buffer list.
    std::vector<common::IOSlice> shard_data_;  // by shard index
    std::vector<common::IOSlice> shard_meta_;
    std::vector<char*> code_areas_;  // by code shard, when the code shards have areas
    // Units of whole stripes read in place, with their references, by data shard: they join
    // their shards only when the run of such stripes ends, so that each shard's piece ring is
    // allocated once, at its size, instead of growing piece by piece. Kept between appends.
    std::vector<std::vector<common::IOSlice::BlockPiece>> staged_;
    // Into the data shards' data and meta only (code shards are appended to directly); flushed
    // once the whole append is cut.
    ECShareBatch share_;
    std::vector<QueuedStripe> queue_;  // the first AppendWork::queued are queued
    std::vector<void*> meta_slots_;    // k + m
};

}  // namespace zumet::vorn::store::cc
