// The benchmarks of vorn_cc: one request at a time per worker thread, its latency fed to the
// worker's recorder.
//   bench_write: appends --length bytes (with CRC meta) to the --chunk_num allocated chunks in
//                turn, sealing each chunk when the next request would not fit;
//   bench_read:  fills the allocated chunks with 1 MiB appends, then reads --length bytes at
//                random 4 KiB-aligned offsets of the chunks it filled.
// A failed request is counted apart ("bench errors=" at the worker's end) and never fed to the
// recorder; a failed append ends the worker, as its chunk length is then unknown. Each worker
// ends when the process is asked to quit (or bench_write runs out of chunks) and prints the
// chunk client's latency summary; its first failure (request, submission or seal) becomes its
// result and makes the tool's exit status non-zero. A worker that cannot start (chunk client,
// pool, --length outside 1 to the pool's chunk size, first allocation) says why and ends the whole
// run (worker_runner.h).
//
// Threads: everything here runs on the worker's own thread, which owns its chunk client and
// polls it; completions run inside that polling.
#pragma once

#include "store/client/chunkclient/libchunkclient.h"
#include "tools/store_tools/tool_args.h"

namespace zumet::vorn::store {

// Body of a benchmark worker thread: its chunk client (sub-queue args->index), its CPU, the
// pool, then bench_write or (any other type) bench_read. args stays owned by the runner.
void BenchThread(Args* args);

// 0, or the first failure of the run (allocation, submission, request or seal).
int do_bench_write(cc::ChunkClient* client, Args* args, const cc::PoolInfo& info);
int do_bench_read(cc::ChunkClient* client, Args* args, const cc::PoolInfo& info);

// The chunk client's 15-second latency averages in one line.
void PrintLatencySummary(cc::ChunkClient* client);

}  // namespace zumet::vorn::store
