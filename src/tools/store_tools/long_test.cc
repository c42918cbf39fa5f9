/*
 * Runs an endless random mix of appends and pattern-checked reads on one pool's chunks, with one
 * client per worker thread. Allocation puts chunk records in `writing`, appends grow them until
 * the next does not fit, and a seal moves them to `sealed`, where batch deletes may take them.
 * Steps only submit requests; callbacks, run while the worker polls, update the same unlocked
 * context and free the request records. The pattern depends on chunk id and offset, so no copy of
 * written data is kept. A failed setup ends the worker with a report; a data mismatch ends the
 * process.
 */
#include "tools/store_tools/long_test.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/perf_clock.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tools/store_tools/test_data.h"
#include "tools/store_tools/vorn_cc_flags.h"
#include "tools/store_tools/worker_runner.h"

namespace zumet::vorn::store {

namespace {

using cc::ChunkClient;
using common::PerfClock;

constexpr uint32_t kPollBudget = 10;
constexpr uint32_t kInitialChunks = 100;
constexpr uint32_t kRefillChunks = 100;
// Together with the refill size this bounds the stock: a refill asked for at 49 chunks brings
// `writing` to at most 149.
constexpr size_t kRefillBelow = 50;
// Even steps write and odd steps read, so 16 gives 8 of each per cycle.
constexpr int kTestStepsPerCycle = 16;
constexpr int kUpkeepOnlyPasses = 9;
constexpr uint32_t kBlock = kMetaBlockSize;
// Must stay a power of two: the unaligned steps use this value minus 1 as a bit mask.
constexpr uint32_t kMaxUnalignedSize = 0x40000;  // 256 KiB

// Codes a read may meet without a data error: the range passed the chunk's length as the server
// saw it (a seal with --seal_less), or the server lacked room; a deleted chunk only while sealed
// chunks are being deleted.
constexpr int kReadExceedsLength = -12106;
constexpr int kChunkInternalError = -12114;
constexpr int kChunkDeleted = -12117;

// One chunk of the worker's stock.
struct WriteChunkInfo {
    uint64_t chunk_id = 0;
    uint32_t length = 0;  // confirmed by the last successful append or seal
    bool sealed = false;
    // Keeps a chunk to one append or seal at a time. The next append's offset and pattern come
    // from `length`, which is only known again once the callback has run.
    bool inflight = false;  // an append or a seal of this chunk is in flight
    // Keeps the chunk out of further delete batches and out of new reads.
    bool deleting = false;  // part of a batch delete in flight
    // Not cleared once set: the next write step that picks the chunk finishes it instead of
    // appending.
    bool append_failed = false;
};

// One worker's state; owned and touched by the worker's thread only.
struct LongTestContext {
    std::vector<WriteChunkInfo*> writing;  // owned
    std::vector<WriteChunkInfo*> sealed;   // owned; sealed with a non-zero length
    // Appends and reads are counted apart, and each count is held below --io_depth on its own, so
    // a worker can have up to twice that many requests in flight.
    uint32_t write_inflight = 0;
    uint32_t read_inflight = 0;
    uint32_t upkeep_inflight = 0;  // seals and batch deletes, waited for before the worker ends
    ChunkClient* client = nullptr;
    // Allows one refill at a time; otherwise each pass during a slow allocation would ask for
    // another 100 chunks.
    bool alloc_inflight = false;
    bool aligned = true;
    bool only_meta = false;
    bool high_priority = false;
    // Filled by OpenPool before the first step; its chunk_size caps how far a chunk is filled.
    cc::PoolInfo pool;
};

// `wc` stays valid until the callback: the chunk is marked inflight, so no write step can pick it,
// and with it no seal or drop can free it.
struct AppendContext {
    WriteChunkInfo* wc;
    LongTestContext* ctx;
    uint64_t send_ns;
    uint64_t complete_ns;
};

// Holds no chunk record on purpose. The chunk may be sealed, dropped or deleted while the read is
// in flight, so the callback works from the request's own chunk_id and offset.
struct ReadContext {
    LongTestContext* ctx;
    uint64_t send_ns;
    uint64_t complete_ns;
};

// The record is in `writing` and marked inflight until the callback, which then decides whether it
// moves to `sealed` or is freed.
struct SealContext {
    WriteChunkInfo* wc;
    LongTestContext* ctx;
};

using TestStep = void (*)(LongTestContext* ctx);

// Ends the process now, with what was printed so far.
[[noreturn]] void ExitOnError() {
    // _Exit neither flushes stdio nor runs destructors or exit handlers, so without this flush
    // buffered output would be lost. Skipping the destructors also means other workers' clients
    // are not torn down under them.
    std::fflush(nullptr);
    std::_Exit(1);
}

// std::rand returns no negative value, so the cast keeps the number, and the `%` and `&` draws
// built on it work on unsigned values.
uint32_t Rand() {
    return static_cast<uint32_t>(std::rand());
}

// Priority 5 to 9 (the high-priority channel) for --high_percent of the requests, else 0 to 4;
// always 0 without the high-priority channel.
uint32_t DrawPriority(const LongTestContext& ctx) {
    if (!ctx.high_priority) {
        return 0;
    }
    // The draw is 0 to 99, so 0 percent picks no high priority and 100 percent picks nothing else.
    // With 30, draws 0 to 29 give 5 to 9 and the rest 0 to 4.
    return Rand() % 100 < FLAGS_high_percent ? Rand() % 5 + 5 : Rand() % 5;
}

// True when either count is set; PickReadChunk then leaves out chunks with an append or seal in
// flight.
bool MockDownCountSet() {
    return FLAGS_data_shard_down_num != 0 || FLAGS_code_shard_down_num != 0;
}

// Removes the first entry with `chunk_id`; returns it, or null.
WriteChunkInfo* RemoveFirst(std::vector<WriteChunkInfo*>* list, uint64_t chunk_id) {
    // A linear search, with erase keeping the order of the rest. Erasing drops only the pointer:
    // the caller takes ownership of the record, and may delete the result unchecked since deleting
    // null does nothing.
    auto it = std::find_if(list->begin(), list->end(), [chunk_id](const WriteChunkInfo* wc) {
        return wc->chunk_id == chunk_id;
    });
    if (it == list->end()) {
        return nullptr;
    }
    WriteChunkInfo* wc = *it;
    list->erase(it);
    return wc;
}

// ---- Completions: run on the worker inside ProcessCompletion ----

void AppendCallback(cc::AioAppendChunkContext* req) {
    auto* actx = static_cast<AppendContext*>(req->user_arg);
    LongTestContext* ctx = actx->ctx;
    WriteChunkInfo* wc = actx->wc;
    wc->inflight = false;
    actx->complete_ns = PerfClock::FioNow();
    // Nanoseconds to whole microseconds: 2,500,999 ns is recorded as 2500. Failed appends are
    // recorded too.
    g_latency_recorder << static_cast<int64_t>((actx->complete_ns - actx->send_ns) / 1000);
    --ctx->write_inflight;
    if (req->ret != 0) {
        std::fprintf(stderr, " Append chunk_id=%lu chunk_length=%u, Append Chunk failed\n, ret =%d",
                     wc->chunk_id, wc->length, req->ret);
        wc->append_failed = true;
    } else {
        // Must come before the new length is stored, as the growth is the difference of the two:
        // from 8192 to 12288 records 4096.
        g_width_recorder << static_cast<int64_t>(req->chunk_length) - wc->length;
        wc->length = req->chunk_length;
        std::printf("AppendCallback chunk_id=%lu chunk_length=%u write_inflight=%d ctx->wc=%p\n",
                    wc->chunk_id, wc->length, ctx->write_inflight, static_cast<void*>(wc));
    }
    delete actx;
    delete req;
}

// Moves the chunk's record out of `writing`; it must leave that list before it is pushed to
// `sealed` or freed, so that one list owns it and FreeStock deletes it once.
void LongTestSealCallback(cc::AioSealChunkContext* req) {
    auto* sctx = static_cast<SealContext*>(req->user_arg);
    LongTestContext* ctx = sctx->ctx;
    WriteChunkInfo* wc = sctx->wc;
    --ctx->upkeep_inflight;
    wc->sealed = true;
    wc->inflight = false;
    if (req->ret == 0) {
        // The sealed length may be below what was appended (--seal_less), so later reads have to
        // be bounded by it.
        wc->length = req->length;
    }
    std::printf("SealChunk Callback chunk_id=%lu chunk_length=%u ctx->wc=%p\n", wc->chunk_id,
                req->length, static_cast<void*>(wc));
    RemoveFirst(&ctx->writing, wc->chunk_id);
    if (req->length != 0) {
        ctx->sealed.push_back(wc);
    } else {
        // An empty chunk has nothing to read back, so its record is freed rather than kept. Reads
        // still in flight do not point to it.
        delete wc;
    }
    delete sctx;
    delete req;
}

void LongTestAllocCallback(cc::AioAllocChunkContext* req) {
    auto* ctx = static_cast<LongTestContext*>(req->user_arg);
    ctx->alloc_inflight = false;
    if (req->ret != 0) {
        std::fprintf(stderr, "Alloc chunk failed, ret=%d\n", req->ret);
        // Without new chunks the stock would run dry, so a failed refill ends the whole process
        // rather than this worker alone.
        ExitOnError();
    }
    std::printf("AllocChunk Success chunk_size=%lu\n", req->chunk_ids.size());
    for (uint64_t chunk_id : req->chunk_ids) {
        auto* wc = new WriteChunkInfo();
        wc->chunk_id = chunk_id;
        // New records start at length 0, which keeps read steps away from them until a first
        // append is confirmed.
        ctx->writing.push_back(wc);
    }
    std::printf("WrittingChunks size=%lu\n", ctx->writing.size());
    delete req;
}

// Settles each item by its own result, so a batch may succeed in part: deleted chunks leave
// `sealed` with their records, failed ones stay there and become readable again.
void DeleteSealedChunksCallback(cc::AioBatchDeleteChunkContext* batch) {
    auto* ctx = static_cast<LongTestContext*>(batch->user_arg);
    --ctx->upkeep_inflight;
    size_t deleted = 0;
    for (cc::AioDeleteChunkContext* item : batch->items) {
        if (item->ret != 0) {
            std::printf("delete chunk failed, chunk_id=%lu\n", item->chunk_id);
            for (WriteChunkInfo* wc : ctx->sealed) {
                if (wc->chunk_id == item->chunk_id) {
                    wc->deleting = false;  // tried again by a later pass
                    break;
                }
            }
        } else {
            delete RemoveFirst(&ctx->sealed, item->chunk_id);
            ++deleted;
        }
        delete item;
    }
    std::printf(
        "want to delete chunk cnt=%lu, real deleted chunk cnt=%lu, remain sealed chunk "
        "cnt=%lu\n",
        batch->items.size(), deleted, ctx->sealed.size());
    // The item pointers in the batch are already freed here; only the vector's size is used after
    // the loop.
    delete batch;
}

// A failed read: tolerated codes print and return; any other ends the process.
void OnReadFailure(int ret, const char* ignore_format, const char* fail_format, uint64_t chunk_id,
                   uint32_t offset, uint32_t length, bool with_range) {
    const bool tolerated = ret == kReadExceedsLength || ret == kChunkInternalError ||
                           (ret == kChunkDeleted && FLAGS_delete_sealed_chunk);
    FILE* out = tolerated ? stdout : stderr;
    if (with_range) {
        // The format must match the arguments chosen by `with_range`: chunk id, offset, length and
        // code here, only chunk id and code in the other branch. A format of the wrong kind would
        // be undefined behavior.
        std::fprintf(out, tolerated ? ignore_format : fail_format, chunk_id, offset, length, ret);
    } else {
        std::fprintf(out, tolerated ? ignore_format : fail_format, chunk_id, ret);
    }
    if (!tolerated) {
        ExitOnError();
    }
}

// Checks one answered range against the pattern; a mismatch ends the process.
void CheckAnswer(const LongTestContext& ctx, uint64_t chunk_id, uint32_t offset,
                 const common::IOSlice& data_slice, const common::IOSlice& meta_slice) {
    // Both slices are copied into contiguous strings for the checkers.
    std::string data;
    std::string meta;
    data_slice.copy_to(&data);
    meta_slice.copy_to(&meta);
    bool good;
    if (ctx.aligned) {
        // A metadata-only answer carries no data, so the range it covers is worked out from the
        // metadata size times kMetaRatio. The last argument of CheckReadData then says that there
        // is no data to compare.
        const uint64_t length = ctx.only_meta ? uint64_t{kMetaRatio} * meta.size() : data.size();
        good = CheckReadData(data, meta, offset,
                             static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX)),
                             chunk_id, !ctx.only_meta);
    } else {
        good =
            CheckReadUnalignData(data, meta, offset, static_cast<uint32_t>(data.size()), chunk_id);
    }
    if (!good) {
        ExitOnError();
    }
}

// Counts the read as finished before looking at its result, then checks the answer against the
// pattern for the request's offset. The context and request are freed here, which is why the
// submitter must not touch them after a successful submission.
void ReadTestCallback(cc::AioReadChunkContext* req) {
    auto* rctx = static_cast<ReadContext*>(req->user_arg);
    LongTestContext* ctx = rctx->ctx;
    --ctx->read_inflight;
    if (req->ret != 0) {
        OnReadFailure(req->ret, "chunk_id=%lu read offset=%u length=%u, ret=%d ignore\n",
                      "chunk_id=%lu read offset=%u length=%u, ret=%d\n", req->chunk_id, req->offset,
                      req->length, true);
    } else {
        CheckAnswer(*ctx, req->chunk_id, req->offset, req->data, req->meta);
    }
    delete rctx;
    delete req;
}

// The ending of a read that answers in pieces (sparse segments, batch items): reports a failure
// or checks every piece against the pattern, then frees the record with its pieces.
template <typename Record, typename Piece>
void EndPiecewiseRead(Record* req, std::vector<Piece*>& pieces, const char* ignore_format,
                      const char* fail_format) {
    // Record and Piece are deduced from the request: segments for a sparse read, whole read
    // requests for a batch. Both kinds of piece have the offset, data and meta members used below.
    auto* rctx = static_cast<ReadContext*>(req->user_arg);
    LongTestContext* ctx = rctx->ctx;
    --ctx->read_inflight;
    if (req->ret != 0) {
        // No single range describes the request, so the formats passed in have no offset or length
        // and `with_range` is false.
        OnReadFailure(req->ret, ignore_format, fail_format, req->chunk_id, 0, 0, false);
    } else {
        for (const Piece* piece : pieces) {
            CheckAnswer(*ctx, req->chunk_id, piece->offset, piece->data, piece->meta);
        }
    }
    // Pieces are freed after a tolerated failure as well; the request holds them by raw pointer,
    // so deleting it alone would leak them.
    for (Piece* piece : pieces) {
        delete piece;
    }
    delete rctx;
    delete req;
}

void SparseReadTestCallback(cc::AioSparseReadChunkContext* req) {
    EndPiecewiseRead(req, req->segments, "chunk_id=%lu sparse read ret=%d ignore\n",
                     "chunk_id=%lu sparse read ret=%d\n");
}

void BatchReadTestCallback(cc::AioBatchReadChunkContext* batch) {
    EndPiecewiseRead(batch, batch->items, "chunk_id=%lu batch read ret=%d ignore\n",
                     "chunk_id=%lu batch read ret=%d\n");
}

// ---- Request records ----

cc::AioAppendChunkContext* CreateAppendCtx(uint64_t chunk_id, uint32_t length,
                                           common::IOSlice&& data, common::IOSlice&& meta,
                                           AppendContext* actx) {
    auto* req = new cc::AioAppendChunkContext();
    req->chunk_id = chunk_id;
    req->data = std::move(data);
    req->meta = std::move(meta);
    req->offset = cc::kAppendAtEnd;
    // The length the worker believes the chunk has before the append. On success the callback
    // reads the same field as the length after it.
    req->chunk_length = length;
    req->io_flag = 0;
    req->priority = 0;
    req->user_arg = actx;
    req->callback = AppendCallback;
    return req;
}

cc::AioReadChunkContext* CreateReadCtx(uint64_t chunk_id, uint32_t offset, uint32_t length,
                                       ReadContext* rctx) {
    auto* req = new cc::AioReadChunkContext();
    req->chunk_id = chunk_id;
    req->offset = offset;
    req->length = length;
    req->io_flag = 0;
    req->priority = 0;
    req->user_arg = rctx;
    req->callback = ReadTestCallback;
    return req;
}

cc::AioSealChunkContext* CreateSealCtx(uint64_t chunk_id, uint32_t length, SealContext* sctx) {
    auto* req = new cc::AioSealChunkContext();
    req->chunk_id = chunk_id;
    req->length = length;
    req->user_arg = sctx;
    req->callback = LongTestSealCallback;
    return req;
}

cc::AioAllocChunkContext* CreateAllocCtx(uint64_t pool_id, uint32_t count, LongTestContext* ctx) {
    auto* req = new cc::AioAllocChunkContext();
    req->pool_id = pool_id;
    req->chunk_cnt = count;
    req->user_arg = ctx;
    req->callback = LongTestAllocCallback;
    return req;
}

// One element per sealed chunk not yet being deleted; each is marked.
cc::AioBatchDeleteChunkContext* CreateDeleteCtx(LongTestContext* ctx) {
    auto* batch = new cc::AioBatchDeleteChunkContext();
    batch->user_arg = ctx;
    batch->callback = DeleteSealedChunksCallback;
    // Takes in all unmarked chunks, not just those above the threshold. The mark is set before
    // submission so that a later pass, while this batch is in flight, does not offer the same
    // chunk twice.
    for (WriteChunkInfo* wc : ctx->sealed) {
        if (!wc->deleting) {
            wc->deleting = true;
            auto* item = new cc::AioDeleteChunkContext();
            item->chunk_id = wc->chunk_id;
            batch->items.push_back(item);
        }
    }
    return batch;
}

// For a batch that was not submitted, whether empty or refused. After a successful submission
// DeleteSealedChunksCallback frees it instead.
void FreeBatch(cc::AioBatchDeleteChunkContext* batch) {
    for (cc::AioDeleteChunkContext* item : batch->items) {
        delete item;
    }
    delete batch;
}

// ---- Write steps ----

// The chunk cannot take the next append: seal it (or, with --force_not_seal, drop it).
void FinishChunk(LongTestContext* ctx, WriteChunkInfo* wc) {
    if (FLAGS_force_not_seal) {
        wc->inflight = true;
        // Only the worker's record goes; no request is sent for the chunk. The caller must not use
        // `wc` after this.
        delete RemoveFirst(&ctx->writing, wc->chunk_id);
        return;
    }
    uint32_t seal_length;
    bool empty;
    if (ctx->aligned) {
        const uint32_t blocks = wc->length / kBlock;
        // Rounds down to whole blocks, since the aligned mode reads and checks in blocks.
        seal_length = blocks * kBlock;
        if (FLAGS_seal_less && blocks >= 1) {
            // Draws a shorter length of at least one block: with 5 blocks r is 0 to 4, and 0
            // counts as 1, so the seal is at 1 to 4 blocks. A chunk of one block is sealed in
            // full.
            const uint32_t r = Rand() % blocks;
            seal_length = r == 0 ? kBlock : r * kBlock;
        }
        empty = wc->length < kBlock;
    } else {
        seal_length = wc->length;
        if (FLAGS_seal_less && wc->length != 0) {
            // Anything from 0 to one byte less than the length. A draw of 0 seals the chunk empty,
            // and the seal callback then frees its record.
            seal_length = Rand() % wc->length;
        }
        empty = wc->length == 0;
    }
    if (empty) {
        // Getting here with nothing written means that the first append failed or could not fit,
        // which is an error unless empty seals are allowed.
        if (!FLAGS_seal_empty_chunk) {
            std::fprintf(stderr, "Append chunk failed, exit, chunk_id=%lu, chunk_length=%u\n",
                         wc->chunk_id, wc->length);
            ExitOnError();
        }
        seal_length = 0;
    }
    auto* sctx = new SealContext{wc, ctx};
    cc::AioSealChunkContext* req = CreateSealCtx(wc->chunk_id, seal_length, sctx);
    const int rc = ctx->client->AioSealChunk(req);
    if (rc != 0) {
        std::fprintf(stderr, " AioSealChunk failed, chunk_id=%lu seal_length=%u ret=%d\n",
                     wc->chunk_id, seal_length, rc);
        ExitOnError();
    }
    // Counting after the submission is sound because callbacks run only while the worker polls,
    // not inside the submitting call; the callback's decrement cannot come first. The other
    // request kinds rely on the same order.
    ++ctx->upkeep_inflight;
    wc->inflight = true;
    std::printf("AioSealChunk chunk_id=%lu, seal chunk_length=%u\n", wc->chunk_id, seal_length);
}

// The chunk of the next write step, or null when the step does nothing.
WriteChunkInfo* PickWriteChunk(LongTestContext* ctx) {
    // The empty test also guards the modulo below against division by zero.
    if (ctx->write_inflight >= FLAGS_io_depth || ctx->writing.empty()) {
        return nullptr;
    }
    WriteChunkInfo* wc = ctx->writing[Rand() % ctx->writing.size()];
    // A busy chunk makes the step do nothing rather than search on; later steps draw again.
    return wc->inflight ? nullptr : wc;
}

// Appends `length` pattern bytes to the chunk, or finishes the chunk when they do not fit.
void AppendOrFinish(LongTestContext* ctx, WriteChunkInfo* wc, uint32_t length) {
    const uint64_t limit = std::min(FLAGS_max_chunk_len, ctx->pool.chunk_size);
    // Added in 64 bits so that the sum cannot wrap. With a limit of 67108864 and a length of
    // 67104768, an append of 8192 gives 67112960, so the chunk is finished; one of 4096 still fits
    // exactly.
    if (wc->append_failed || uint64_t{wc->length} + length > limit) {
        FinishChunk(ctx, wc);
        return;
    }
    common::IOSlice data;
    common::IOSlice meta;
    // The pattern starts at the current length, which is where the append lands, so a later read
    // of any range can be checked from chunk id and offset alone.
    const int built = ctx->aligned ? GenerateData(&data, &meta, wc->chunk_id, wc->length, length)
                                   : GenerateUnalignData(&data, wc->chunk_id, wc->length, length);
    if (built != 0) {
        std::fprintf(stderr,
                     " GenerateData failed, chunk_id=%lu chunk_length=%u length=%u ret=%d\n",
                     wc->chunk_id, wc->length, length, built);
        ExitOnError();
    }
    auto* actx = new AppendContext{wc, ctx, 0, 0};
    cc::AioAppendChunkContext* req =
        CreateAppendCtx(wc->chunk_id, wc->length, std::move(data), std::move(meta), actx);
    req->priority = DrawPriority(*ctx);
    // Taken after the data is built, so the recorded latency leaves out the time spent generating
    // it.
    actx->send_ns = actx->complete_ns = PerfClock::FioNow();
    const int rc = ctx->client->AioAppendChunk(req);
    if (rc != 0) {
        std::fprintf(stderr,
                     " AioAppendChunk failed, chunk_id=%lu chunk_length=%u is_sealed=%u "
                     "append_length=%u ret=%d\n",
                     wc->chunk_id, wc->length, wc->sealed ? 1U : 0U, length, rc);
        // The request was not taken, so its callback will not free these. The chunk is not marked
        // inflight, and in aligned mode a later step may pick it and try again; in unaligned mode
        // the process ends.
        delete actx;
        delete req;
        if (!ctx->aligned) {
            ExitOnError();
        }
        return;
    }
    ++ctx->write_inflight;
    wc->inflight = true;
    std::printf("AioAppend chunk_id=%lu chunk_length=%u write_inflight=%d ctx->wc=%p\n",
                wc->chunk_id, wc->length, ctx->write_inflight, static_cast<void*>(wc));
}

void DoWriteTest(LongTestContext* ctx) {
    WriteChunkInfo* wc = PickWriteChunk(ctx);
    if (wc == nullptr) {
        return;
    }
    uint32_t length;
    if (FLAGS_length_kb < 4 || FLAGS_length_kb % 4 != 0) {
        // Without a usable --length_kb (below 4 or not a multiple of 4, such as 6) the size is
        // random: 1 to 63 blocks, with 0 counted as 1.
        const uint32_t r = Rand() & 63;
        length = r == 0 ? kBlock : r * kBlock;
    } else {
        length = FLAGS_length_kb * 1024;
    }
    AppendOrFinish(ctx, wc, length);
}

void DoWriteUnalignTest(LongTestContext* ctx) {
    WriteChunkInfo* wc = PickWriteChunk(ctx);
    if (wc == nullptr) {
        return;
    }
    // The mask gives 0 to 262143 and 0 stands for the full 262144, so an append has at least one
    // byte.
    const uint32_t r = Rand() & (kMaxUnalignedSize - 1);
    AppendOrFinish(ctx, wc, r == 0 ? kMaxUnalignedSize : r);
}

// ---- Read steps ----

// The chunk of the next read step, or null when the step does nothing.
WriteChunkInfo* PickReadChunk(LongTestContext* ctx) {
    if (ctx->read_inflight >= FLAGS_io_depth) {
        return nullptr;
    }
    WriteChunkInfo* wc;
    // Half the draws go to chunks still being written, half to sealed ones; when the drawn list is
    // empty the step does nothing rather than try the other.
    if (Rand() % 2 == 1) {
        if (ctx->writing.empty()) {
            return nullptr;
        }
        // An append may be in flight on this chunk. The read is still valid, because it stays
        // within the confirmed length.
        wc = ctx->writing[Rand() % ctx->writing.size()];
        if (MockDownCountSet() && wc->inflight) {
            return nullptr;
        }
    } else {
        if (ctx->sealed.empty()) {
            return nullptr;
        }
        wc = ctx->sealed[Rand() % ctx->sealed.size()];
        if (wc->deleting) {
            return nullptr;
        }
    }
    // Zero must be refused here: DoReadUnalignTest takes a remainder by this length.
    return wc->length == 0 ? nullptr : wc;
}

// Submits one plain read. The shown offset and length are for the error line only, in the caller's
// unit (blocks or bytes), and `failure_format` must take chunk id, chunk length, those two and the
// code. On success the callback owns the request.
void SubmitRead(LongTestContext* ctx, WriteChunkInfo* wc, uint32_t offset, uint32_t length,
                uint64_t io_flag, const char* failure_format, uint32_t shown_offset,
                uint32_t shown_length) {
    auto* rctx = new ReadContext{ctx, 0, 0};
    cc::AioReadChunkContext* req = CreateReadCtx(wc->chunk_id, offset, length, rctx);
    req->io_flag = io_flag;
    req->priority = DrawPriority(*ctx);
    rctx->send_ns = rctx->complete_ns = PerfClock::FioNow();
    const int rc = ctx->client->AioReadChunk(req);
    if (rc != 0) {
        std::fprintf(stderr, failure_format, wc->chunk_id, wc->length, shown_offset, shown_length,
                     rc);
        ExitOnError();
    }
    ++ctx->read_inflight;
}

void DoReadTest(LongTestContext* ctx) {
    WriteChunkInfo* wc = PickReadChunk(ctx);
    if (wc == nullptr) {
        return;
    }
    uint32_t blocks;
    uint32_t first;
    uint32_t count;
    if (FLAGS_length_kb < 4 || FLAGS_length_kb % 4 != 0) {
        // Only whole confirmed blocks are read; the count is cut at the end below. With 10 blocks,
        // a start at 7 and a count of 20, 3 blocks are read.
        blocks = wc->length / kBlock;
        if (blocks == 0) {
            return;
        }
        first = Rand() % blocks;
        count = Rand() & 63;
        if (count == 0) {
            count = 1;
        }
    } else {
        const uint32_t per_read = FLAGS_length_kb / 4;
        const uint64_t unit = uint64_t{per_read} * kBlock;
        // Rounds the length down to whole reads, counted in blocks. With --length_kb=64 and 200
        // KiB written, 3 reads of 64 KiB fit, so blocks is 48 and the start below is 0, 16 or 32.
        blocks = static_cast<uint32_t>(wc->length / unit * unit / kBlock);
        if (blocks == 0) {
            return;
        }
        first = Rand() % blocks / per_read * per_read;
        count = per_read;
    }
    count = std::min(count, blocks - first);
    SubmitRead(ctx, wc, first * kBlock, count * kBlock, ctx->only_meta ? cc::kIoFlagMetaOnly : 0,
               " AioReadChunk failed, chunk_id=%lu chunk_length=%u off_4k=%u len_4k=%u ret=%d\n",
               first, count);
}

void DoReadUnalignTest(LongTestContext* ctx) {
    WriteChunkInfo* wc = PickReadChunk(ctx);
    if (wc == nullptr) {
        return;
    }
    const uint32_t offset = Rand() % wc->length;
    uint32_t size = Rand() & (kMaxUnalignedSize - 1);
    if (size == 0) {
        size = 1;
    }
    // The offset is below the length, so at least one byte is left: in a chunk of 100 bytes,
    // offset 90 and a draw of 5000 read 10 bytes.
    size = std::min(size, wc->length - offset);
    SubmitRead(ctx, wc, offset, size, 0,
               " AioReadChunk failed, chunk_id=%lu chunk_length=%u off=%u len=%u ret=%d\n", offset,
               size);
}

// Ascending, disjoint ranges (offset, length) of whole 4 KiB blocks within `length` bytes, inside
// the chunk client's sparse-read limits; empty when no range fits.
std::vector<std::pair<uint32_t, uint32_t>> PlanSegments(uint32_t length) {
    std::vector<std::pair<uint32_t, uint32_t>> segments;
    const uint32_t total_blocks = length / kBlock;
    // With a single block the count draw below would take a remainder by zero.
    if (total_blocks < 2) {
        return segments;
    }
    const cc::ChunkClientOptions* options = cc::ChunkClientOptions::GetInstance();
    const uint32_t max_segments = options->cc_max_sparse_io_cnt;
    const uint64_t max_bytes = options->cc_max_sparse_io_size;
    uint64_t start = Rand() % total_blocks;
    uint64_t count = Rand() % std::min<uint32_t>(total_blocks - 1, 64) + 1;
    // A first range that runs past the end gives an empty plan, and the calling step is skipped
    // instead of drawing again.
    if (start + count > total_blocks) {
        return segments;
    }
    uint64_t bytes = 0;
    for (;;) {
        bytes += count * kBlock;
        // Tested before the range is added, so the plan's total stays within the byte limit; the
        // range that would pass it is dropped whole.
        if (bytes > max_bytes) {
            break;
        }
        segments.emplace_back(static_cast<uint32_t>(start * kBlock),
                              static_cast<uint32_t>(count * kBlock));
        if (segments.size() >= max_segments) {
            break;
        }
        // Blocks after the current range. With 100 blocks and a range of 20 at block 10, rest is
        // 70, so the next range starts 0 to 63 blocks after block 30 and has 1 to 64 blocks. A gap
        // of 0 makes two ranges touch but not overlap.
        const uint64_t rest = total_blocks - start - count;
        if (rest == 0) {
            break;
        }
        const uint32_t r = Rand();
        if (rest > 63) {
            start += count + (r & 63);
            count = Rand() % 64 + 1;
        } else {
            // Near the end the gap is kept below `rest`, so the new start is still inside the
            // chunk; only the count can overshoot.
            start += count + r % rest;
            count = Rand() % rest + 1;
        }
        // A later range that overshoots ends the plan, keeping the ranges already accepted.
        if (start + count > total_blocks) {
            break;
        }
    }
    return segments;
}

void DoSparseReadTest(LongTestContext* ctx) {
    WriteChunkInfo* wc = PickReadChunk(ctx);
    if (wc == nullptr) {
        return;
    }
    const auto plan = PlanSegments(wc->length);
    if (plan.empty()) {
        return;
    }
    auto* req = new cc::AioSparseReadChunkContext();
    req->chunk_id = wc->chunk_id;
    req->io_flag = ctx->only_meta ? cc::kIoFlagMetaOnly : 0;
    for (const auto& [offset, length] : plan) {
        // The request holds the segments by raw pointer until EndPiecewiseRead deletes them, after
        // the answers placed in them have been checked.
        auto* segment = new cc::ReadChunkSegment();
        segment->offset = offset;
        segment->length = length;
        req->segments.push_back(segment);
    }
    req->user_arg = new ReadContext{ctx, PerfClock::FioNow(), 0};
    req->callback = SparseReadTestCallback;
    const int rc = ctx->client->AioSparseReadChunk(req);
    if (rc != 0) {
        std::fprintf(stderr, "AioSparseReadChunk failed, chunk_id=%lu chunk_length=%u ret=%d\n",
                     wc->chunk_id, wc->length, rc);
        ExitOnError();
    }
    ++ctx->read_inflight;
}

void DoBatchReadTest(LongTestContext* ctx) {
    WriteChunkInfo* wc = PickReadChunk(ctx);
    if (wc == nullptr) {
        return;
    }
    const auto plan = PlanSegments(wc->length);
    if (plan.empty()) {
        return;
    }
    auto* batch = new cc::AioBatchReadChunkContext();
    // Set on the batch as well as on its items, because the shared completion takes the chunk id
    // for its checks and messages from the batch.
    batch->chunk_id = wc->chunk_id;
    for (const auto& [offset, length] : plan) {
        auto* item = new cc::AioReadChunkContext();
        item->chunk_id = wc->chunk_id;
        item->offset = offset;
        item->length = length;
        item->io_flag = ctx->only_meta ? cc::kIoFlagMetaOnly : 0;
        batch->items.push_back(item);
    }
    batch->user_arg = new ReadContext{ctx, PerfClock::FioNow(), 0};
    batch->callback = BatchReadTestCallback;
    const int rc = ctx->client->AioBatchReadChunk(batch);
    if (rc != 0) {
        std::fprintf(stderr, "AioBatchReadChunk failed, chunk_id=%lu chunk_length=%u ret=%d\n",
                     wc->chunk_id, wc->length, rc);
        ExitOnError();
    }
    ++ctx->read_inflight;
}

// ---- The cycle ----

// Refills the stock of chunks, deletes sealed chunks when asked to, and polls once.
void Upkeep(LongTestContext* ctx) {
    // The inflight flag is set only after the submission succeeds and is cleared by the callback,
    // which may run in the poll at the end of this same call.
    if (ctx->writing.size() < kRefillBelow && !ctx->alloc_inflight) {
        cc::AioAllocChunkContext* req = CreateAllocCtx(FLAGS_pool_id, kRefillChunks, ctx);
        if (ctx->client->AioAllocChunk(req) != 0) {
            std::fprintf(stderr, " Alloc chunk failed, pool_id=%d\n",
                         static_cast<int>(FLAGS_pool_id));
            ExitOnError();
        }
        ctx->alloc_inflight = true;
    }
    // The size includes chunks already marked, so the threshold can be passed with nothing left to
    // delete; the empty batch is then freed unsent.
    if (FLAGS_delete_sealed_chunk && ctx->sealed.size() > FLAGS_delete_chunk_threshold) {
        cc::AioBatchDeleteChunkContext* batch = CreateDeleteCtx(ctx);
        if (batch->items.empty()) {
            std::printf("no remain sealed chunks to delete\n");
            FreeBatch(batch);
        } else {
            std::printf("try to delete sealed chunks, curr sealed chunk cnt=%lu\n",
                        ctx->sealed.size());
            if (ctx->client->AioBatchDeleteChunk(batch) != 0) {
                // The entries stay marked: they are not offered to deletes or reads again.
                std::fprintf(
                    stderr, "Batch delete chunk failed, pool_id=%d, want to delete chunk cnt=%lu\n",
                    static_cast<int>(FLAGS_pool_id), ctx->sealed.size());
                FreeBatch(batch);
            } else {
                ++ctx->upkeep_inflight;
            }
        }
    }
    // This poll is what lets requests finish during the cycle; without it the counts would reach
    // --io_depth and the steps would stop submitting.
    ctx->client->ProcessCompletion(kPollBudget);
}

// With --length_kb in effect every aligned append has that size: it must fit a chunk as the
// test fills them (the smaller of --max_chunk_len and the pool's chunk size), or no append would
// ever be sent. 0, or -22 with its line on standard error.
int CheckFixedAppendLength(const cc::PoolInfo& pool) {
    // The last two tests are those of DoWriteTest, negated in effect: where it would draw random
    // sizes there is no fixed size to check. Keep them in step.
    if (FLAGS_type != "long_test" || FLAGS_length_kb < 4 || FLAGS_length_kb % 4 != 0) {
        return 0;
    }
    const uint64_t length = uint64_t{FLAGS_length_kb} * 1024;
    const uint64_t limit = std::min(FLAGS_max_chunk_len, pool.chunk_size);
    if (length <= limit) {
        // For example --length_kb=8192 is 8388608 bytes; with a limit of 4194304 it is refused.
        // Otherwise even a fresh chunk would go straight to FinishChunk.
        return 0;
    }
    std::fprintf(stderr,
                 "invalid --length_kb=%u: an append of %lu bytes does not fit a chunk of %lu bytes "
                 "(the smaller of --max_chunk_len and the chunk size of pool %u)\n",
                 FLAGS_length_kb, length, limit, FLAGS_pool_id);
    return -22;
}

// Call only once nothing is in flight: append and seal callbacks still use these records.
void FreeStock(LongTestContext* ctx) {
    for (WriteChunkInfo* wc : ctx->writing) {
        delete wc;
    }
    for (WriteChunkInfo* wc : ctx->sealed) {
        delete wc;
    }
    ctx->writing.clear();
    ctx->sealed.clear();
}

}  // namespace

LongTestArg LongTestArgFromFlags(uint32_t index, int32_t cpu) {
    LongTestArg arg;
    arg.index = index;
    arg.cpu = cpu;
    arg.type = FLAGS_type;
    arg.only_meta = FLAGS_only_meta;
    arg.sparse_read = FLAGS_sparse_read;
    arg.batch_read = FLAGS_batch_read;
    // The high-priority channel is off under use_brpc whatever the flag says, and DrawPriority
    // then gives 0.
    arg.high_priority =
        cc::ChunkClientOptions::GetInstance()->use_brpc ? false : FLAGS_enable_high_prority;
    return arg;
}

void LongTestThread(LongTestArg* raw_arg) {
    // Takes ownership, so the argument is freed on the early returns too.
    const std::unique_ptr<LongTestArg> arg(raw_arg);
    const bool aligned = arg->type != "long_test_unalign";
    TestStep write_step = aligned ? DoWriteTest : DoWriteUnalignTest;
    // An unaligned run ignores the sparse and batch settings, and sparse wins when both are set.
    TestStep read_step = !aligned           ? DoReadUnalignTest
                         : arg->sparse_read ? DoSparseReadTest
                         : arg->batch_read  ? DoBatchReadTest
                                            : DoReadTest;

    ChunkClient client(WorkerSubQueue(arg->index));
    int ret = client.Init();
    if (ret != 0) {
        std::printf("ChunkClient Init failed, ret=%d\n", ret);
        ReportWorkerStartFailure(ret);
        return;
    }
    if (arg->cpu != -1) {
        PinCurrentThread("long_test_", arg->cpu);
    }
    LongTestContext ctx;
    ctx.client = &client;
    ctx.aligned = aligned;
    ctx.only_meta = arg->only_meta;
    ctx.high_priority = arg->high_priority;
    ret = client.OpenPool(FLAGS_pool_id, &ctx.pool);
    if (ret != 0) {
        std::printf("OpenPool failed, pool_id=%u RetCode=%d\n", FLAGS_pool_id, ret);
        ReportWorkerStartFailure(ret);
        return;
    }
    ret = CheckFixedAppendLength(ctx.pool);
    if (ret != 0) {
        ReportWorkerStartFailure(ret);
        return;
    }
    std::vector<uint64_t> ids;
    // This first allocation is synchronous, so the first write step already has chunks; refills
    // are asynchronous.
    ret = client.AllocChunk(FLAGS_pool_id, kInitialChunks, &ids);
    if (ret != 0) {
        std::printf("AllocChunk failed, pool_id=%u, res=%d\n", FLAGS_pool_id, ret);
        ReportWorkerStartFailure(ret);
        return;
    }
    for (uint64_t chunk_id : ids) {
        auto* wc = new WriteChunkInfo();
        wc->chunk_id = chunk_id;
        ctx.writing.push_back(wc);
    }

    // The stop request is looked at once per cycle. A cycle makes 16 steps, each followed by
    // upkeep, then 9 more upkeep passes, so it polls 25 times for at most 16 submitted appends,
    // seals and reads.
    while (!WorkersShouldStop()) {
        for (int step = 0; step < kTestStepsPerCycle; ++step) {
            (step % 2 == 0 ? write_step : read_step)(&ctx);
            Upkeep(&ctx);
        }
        for (int pass = 0; pass < kUpkeepOnlyPasses; ++pass) {
            Upkeep(&ctx);
        }
    }
    // Asked to quit: every request in flight completes (or times out) before the client goes.
    while (ctx.write_inflight != 0 || ctx.read_inflight != 0 || ctx.upkeep_inflight != 0 ||
           ctx.alloc_inflight) {
        // The callbacks hold pointers to `ctx` on this stack and to the chunk records, so
        // returning earlier would leave them dangling. None of them submits new work, so the
        // counts only fall here.
        client.ProcessCompletion(kPollBudget);
    }
    FreeStock(&ctx);
}

}  // namespace zumet::vorn::store
