/*
 * Measures append and read latency of a chunk store, with one request outstanding per worker
 * thread. BenchThread opens a client and the pool, checks the request length, then runs the write
 * loop or the read loop. Both loops allocate chunks and send each request through a context and a
 * wait record on the stack; the completion callback stamps the record while the thread polls. The
 * first failure is kept as the worker's result, and latencies go to the recorder in Args when
 * there is one.
 */
#include "tools/store_tools/bench.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/perf_clock.h"
#include "tools/store_tools/request_limits.h"
#include "tools/store_tools/test_data.h"
#include "tools/store_tools/vorn_cc_flags.h"
#include "tools/store_tools/worker_runner.h"

namespace zumet::vorn::store {

namespace {

using cc::ChunkClient;
using common::PerfClock;

constexpr uint32_t kFillAppendSize = 1U << 20;
constexpr uint32_t kPollBudget = 10;

// The wait record of one request: set by its completion on this thread.
struct WaitRecord {
    // A plain bool is enough, because the callback that sets it runs inside this thread's own
    // polling.
    bool done = false;
    uint64_t send_ns = 0;
    uint64_t complete_ns = 0;
};

void BenchAppendCallback(cc::AioAppendChunkContext* ctx) {
    auto* wait = static_cast<WaitRecord*>(ctx->user_arg);
    // The time is taken in the callback, so the rest of the polling pass is not counted as
    // latency. The append's own result stays in the context, where AppendAndWait reads it.
    wait->complete_ns = PerfClock::FioNow();
    wait->done = true;
}

void BenchReadCallback(cc::AioReadChunkContext* ctx) {
    auto* wait = static_cast<WaitRecord*>(ctx->user_arg);
    wait->complete_ns = PerfClock::FioNow();
    wait->done = true;
}

// Polls until the request of `wait` has completed. A pass that finds nothing to do gives the
// processor to any other runnable thread (the RPC runtime's threads carrying this very request,
// the other workers) instead of spinning on: a busy poll held one processor per worker and
// starved them. Sleeping instead costs a wake-up whose delay, on a loaded machine, is many
// times the request's own latency.
void WaitFor(ChunkClient* client, const WaitRecord& wait) {
    // The stop request is deliberately not looked at here: the context and the wait record live in
    // the caller's frame, and leaving with the request outstanding would let its completion write
    // into a dead frame.
    while (!wait.done) {
        if (client->ProcessCompletion(kPollBudget) == 0 && !wait.done) {
            sched_yield();
        }
    }
}

void Record(Args* args, const WaitRecord& wait) {
    // Nanoseconds become whole microseconds, rounded down: 1999 ns is recorded as 1.
    if (args->recorder != nullptr) {
        *args->recorder << static_cast<int64_t>((wait.complete_ns - wait.send_ns) / 1000);
    }
}

// Sends one append of `data` and `meta` at the chunk's end and waits for it. The submission's
// result, non-zero when nothing was sent; *result is then left alone, else it is the append's.
int AppendAndWait(ChunkClient* client, uint64_t chunk_id, const common::IOSlice& data,
                  const common::IOSlice& meta, WaitRecord* wait, int* result) {
    // May live on the stack, because this function returns only when the submission was refused or
    // the completion has run.
    cc::AioAppendChunkContext ctx;
    ctx.chunk_id = chunk_id;
    ctx.data = data;
    ctx.meta = meta;
    ctx.offset = cc::kAppendAtEnd;
    ctx.io_flag = 0;
    ctx.priority = 0;
    ctx.user_arg = wait;
    ctx.callback = BenchAppendCallback;
    // Stamped after the context is filled, so the latency covers the submission call but not the
    // preparation.
    wait->send_ns = PerfClock::FioNow();
    const int rc = client->AioAppendChunk(&ctx);
    if (rc != 0) {
        return rc;
    }
    WaitFor(client, *wait);
    *result = ctx.ret;
    return 0;
}

int AllocBenchChunks(ChunkClient* client, std::vector<uint64_t>* ids) {
    // The client takes a 32-bit count; without this test the cast would turn 4294967297 into 1 and
    // quietly allocate a single chunk.
    if (FLAGS_chunk_num > UINT32_MAX) {
        return -22;
    }
    return client->AllocChunk(FLAGS_pool_id, static_cast<uint32_t>(FLAGS_chunk_num), ids);
}

// A failure is kept; a later success does not hide it.
void KeepFirstFailure(int* result, int code) {
    if (*result == 0) {
        *result = code;
    }
}

void PrintErrors(const Args* args, uint64_t errors) {
    std::printf("sender(%u): bench errors=%lu\n", args->index, errors);
}

}  // namespace

void PrintLatencySummary(ChunkClient* client) {
    // The values are matched to the labels by position, so a new figure needs its label and its
    // argument at the same place. These are nanoseconds kept by the client, unlike the recorder's
    // microseconds.
    std::printf(
        "SendAppendReqLat=%lu(ns) SendReadReqLat=%lu(ns) WaitInCompleteQueue=%lu(ns) "
        "CreadAppendReqLat=%lu(ns) CreateReadReqLat=%lu(ns) EncodeLat=%lu(ns) DecodeLat=%lu(ns) "
        "ECEncodeLat=%lu(ns) ECDecodeLat=%lu(ns) NewReqLat=%lu(ns) "
        "MaxShardAppendReplyLat=%lu(ns) MaxShardReadReplyLat=%lu(ns)\n",
        client->GetSendAppendReqLat(), client->GetSendReadReqLat(),
        client->GetWaitinCompleteQueueLat(), client->GetCreateAppendReqLat(),
        client->GetCreateReadReqLat(), client->GetEncodeLat(), client->GetDecodeLat(),
        client->GetECEncodeLat(), client->GetECDecodeLat(), client->GetNewReqLat(),
        client->GetMaxShardAppendReplyLat(), client->GetMaxShardReadReplyLat());
    // Pushes the line out at once even when stdout is a file or pipe and thus fully buffered.
    std::fflush(stdout);
}

// Appends blocks of args->length until the chunks are used up, the workers are told to stop or a
// request fails. A chunk that is only partly filled when the loop ends is left unsealed.
int do_bench_write(ChunkClient* client, Args* args, const cc::PoolInfo& info) {
    // Built once: every request shares these blocks.
    const std::string bytes(args->length, 'd');
    std::string meta_bytes;
    GenerateMetaCRC(bytes, &meta_bytes);
    common::IOSlice data;
    common::IOSlice meta;
    data.append(bytes);
    meta.append(meta_bytes);

    std::vector<uint64_t> ids;
    int ret = AllocBenchChunks(client, &ids);
    if (ret != 0) {
        std::fprintf(stderr, " Alloc Chunk failed, ret=%d\n", ret);
        ReportWorkerStartFailure(ret);
        return ret;
    }
    const bool seal_full_chunks = args->type == "bench_write";
    size_t index = 0;
    uint64_t in_chunk = 0;
    uint64_t count = 0;
    uint64_t errors = 0;
    while (!WorkersShouldStop() && index < ids.size()) {
        WaitRecord wait;
        int result = 0;
        const int rc = AppendAndWait(client, ids[index], data, meta, &wait, &result);
        // A refused submission ends the run but is not added to `errors`, which counts requests
        // that were sent and came back with a failure.
        if (rc != 0) {
            std::printf("sender(%u): No.%lu\n", args->index, count);
            KeepFirstFailure(&ret, rc);
            break;
        }
        if (result != 0) {
            ++errors;
            std::fprintf(stderr, "sender(%u): append chunk_id=%lu failed, ret=%d\n", args->index,
                         ids[index], result);
            KeepFirstFailure(&ret, result);
            break;
        }
        Record(args, wait);
        in_chunk += args->length;
        // Asks whether one more append would still fit. With 3 MiB appends and a 10 MiB chunk, the
        // third append brings in_chunk to 9 MiB, 9 + 3 exceeds 10, and the chunk is sealed at 9
        // MiB. A fresh chunk gets its first append without this test, so the length must not
        // exceed the chunk size.
        if (in_chunk + args->length > info.chunk_size) {
            if (seal_full_chunks) {
                // A failed seal becomes part of the result, yet the loop goes on with the next
                // chunk.
                KeepFirstFailure(&ret,
                                 client->SealChunk(ids[index], static_cast<uint32_t>(in_chunk)));
            }
            ++index;
            in_chunk = 0;
        }
        ++count;
    }
    PrintErrors(args, errors);
    PrintLatencySummary(client);
    return ret;
}

// Works in two phases: it fills and seals the allocated chunks, then reads random ranges from them
// until the workers are told to stop. The fill uses its own append size, whatever the read length
// is.
int do_bench_read(ChunkClient* client, Args* args, const cc::PoolInfo& info) {
    std::vector<uint64_t> ids;
    int ret = AllocBenchChunks(client, &ids);
    if (ret != 0) {
        std::fprintf(stderr, "Alloc Chunk failed, ret=%d\n", ret);
        ReportWorkerStartFailure(ret);
        return ret;
    }
    std::printf("begin Embedded data\n");
    const std::string bytes(kFillAppendSize, 'd');
    std::string meta_bytes;
    GenerateMetaCRC(bytes, &meta_bytes);
    common::IOSlice data;
    common::IOSlice meta;
    data.append(bytes);
    meta.append(meta_bytes);
    std::printf("begin append data to chunk, chunk cnt=%lu\n", ids.size());

    struct FilledChunk {
        uint64_t chunk_id;
        uint64_t bytes;
        bool sealed;
    };
    std::vector<FilledChunk> filled;
    size_t index = 0;
    uint64_t in_chunk = 0;
    uint64_t count = 0;
    uint64_t errors = 0;
    bool fill_failed = false;
    while (!WorkersShouldStop() && index < ids.size()) {
        WaitRecord wait;
        int result = 0;
        const int rc = AppendAndWait(client, ids[index], data, meta, &wait, &result);
        if (rc != 0) {
            std::printf("append sender(%u): No.%lu\n", args->index, count);
            KeepFirstFailure(&ret, rc);
            break;
        }
        if (result != 0) {
            ++errors;
            std::fprintf(stderr, "sender(%u): append chunk_id=%lu failed, ret=%d\n", args->index,
                         ids[index], result);
            KeepFirstFailure(&ret, result);
            fill_failed = true;
            break;
        }
        Record(args, wait);
        in_chunk += kFillAppendSize;
        // With a 64 MiB chunk and 4096-byte reads, the 64th fill append brings in_chunk to
        // 67108864, and adding 4096 passes the chunk size.
        if (in_chunk + args->length > info.chunk_size) {
            const int sealed = client->SealChunk(ids[index], static_cast<uint32_t>(in_chunk));
            KeepFirstFailure(&ret, sealed);
            // Keeps out chunks too short for one whole read. With a 10 MiB chunk and 6 MiB reads,
            // the fill stops at 5 MiB because 5 + 6 exceeds 10, and those 5 MiB cannot serve a
            // read.
            if (in_chunk >= args->length) {
                filled.push_back({ids[index], in_chunk, sealed == 0});
            }
            ++index;
            in_chunk = 0;
        }
        ++count;
    }

    // Set only by an append that was sent and failed. After a refused submission the chunks filled
    // so far are still read, and the earlier code stays the result.
    if (!fill_failed) {
        std::printf("begin read data from chunk, chunk cnt=%lu\n", filled.size());
        count = 0;
        // Without a filled chunk there is nothing to read: the phase ends at once.
        while (!WorkersShouldStop() && !filled.empty()) {
            // The loop condition guarantees at least one entry, so the modulo never divides by
            // zero.
            const FilledChunk& chunk = filled[static_cast<size_t>(std::rand()) % filled.size()];
            uint64_t offset = 0;
            // Passing this test leaves at least 4096 bytes beyond one read, so `blocks` is not
            // zero as long as kMetaBlockSize is no larger than that. Shorter chunks are read from
            // offset 0.
            if (chunk.bytes > args->length + 4095ULL) {
                const uint64_t blocks = (chunk.bytes - args->length) / kMetaBlockSize;
                // Evaluated left to right: a block number is drawn first, then scaled, so the
                // offset is aligned to kMetaBlockSize. With 255 blocks a draw of 1000 gives block
                // 235. The highest offset still leaves room for a whole read.
                offset = static_cast<uint64_t>(std::rand()) % blocks * kMetaBlockSize;
            }
            cc::AioReadChunkContext ctx;
            // Declared inside the loop so that `done` starts out false for each request.
            WaitRecord wait;
            ctx.chunk_id = chunk.chunk_id;
            ctx.offset = static_cast<uint32_t>(offset);
            ctx.length = args->length;
            ctx.io_flag = 0;
            ctx.priority = 0;
            ctx.user_arg = &wait;
            ctx.callback = BenchReadCallback;
            wait.send_ns = PerfClock::FioNow();
            const int rc = client->AioReadChunk(&ctx);
            if (rc != 0) {
                std::printf("read sender(%u): No.%lu\n", args->index, count);
                KeepFirstFailure(&ret, rc);
                break;
            }
            WaitFor(client, wait);
            if (ctx.ret != 0) {
                KeepFirstFailure(&ret, ctx.ret);
                // Unlike a failed append, a failed read does not end the loop, so just the first
                // one is printed to keep a broken chunk from flooding the log. `errors` is still 0
                // when this phase starts, since a failed fill append skips it. Failed reads are
                // not recorded as latency.
                if (errors++ == 0) {
                    std::fprintf(stderr,
                                 "sender(%u): read chunk_id=%lu offset=%lu failed, ret=%d\n",
                                 args->index, chunk.chunk_id, offset, ctx.ret);
                }
            } else {
                Record(args, wait);
            }
            ++count;
        }
    }
    std::printf("end bench read, ret = %d\n", ret);
    PrintErrors(args, errors);
    PrintLatencySummary(client);
    return ret;
}

// Body of one worker. The order matters: the pool needs an initialised client, and the length
// check needs the chunk size that OpenPool fills in. Failures up to that check are reported as
// start failures and end the thread.
void BenchThread(Args* args) {
    ChunkClient client(WorkerSubQueue(args->index));
    int ret = client.Init();
    if (ret != 0) {
        std::printf("ChunkClient Init failed, ret=%d\n", ret);
        ReportWorkerStartFailure(ret);
        return;
    }
    // A cpu of -1 leaves the thread unpinned.
    if (args->cpu != -1) {
        PinCurrentThread("bench_thread_", args->cpu);
    }
    cc::PoolInfo info;
    ret = client.OpenPool(args->pool_id, &info);
    if (ret != 0) {
        std::printf("OpenPool failed, pool_id=%u RetCode=%d master_address=%s\n", args->pool_id,
                    ret, args->master_address.c_str());
        ReportWorkerStartFailure(ret);
        return;
    }
    // Checked before any buffer is built or chunk allocated.
    ret = CheckRequestLength(args->length, info.chunk_size, args->pool_id);
    if (ret != 0) {
        ReportWorkerStartFailure(ret);
        return;
    }
    // Any type other than bench_write runs the read benchmark.
    ret = args->type == "bench_write" ? do_bench_write(&client, args, info)
                                      : do_bench_read(&client, args, info);
    if (ret == 0) {
        std::printf("bench read/write end success\n");
    }
    // Reached after success as well, so ret may be 0 here.
    ReportWorkerFailure(ret);
}

}  // namespace zumet::vorn::store
