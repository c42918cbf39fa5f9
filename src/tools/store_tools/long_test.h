// The long-running verification tests of vorn_cc (long_test, long_test_unalign). Each worker
// keeps a stock of open chunks, appends test-pattern data to them at random (up to --io_depth
// appends and --io_depth reads in flight), seals them when they are full, reads back ranges of
// growing and sealed chunks (plain, sparse or batch reads) and checks every byte and every block
// CRC against the pattern (test_data.h).
//
// Any mismatch or unexpected error ends the whole process at once with status 1 (its reason on
// standard error), so a run that keeps going is a run without data errors. A worker that cannot
// start (its chunk client, its pool, its first chunks, a --length_kb that fits no chunk) says why
// and ends the run (worker_runner.h). When the process is asked to quit (SIGINT, SIGTERM) or the
// run ends so, a worker stops starting requests, waits for those in flight and ends.
//
// Threads: each worker owns its chunk client and all its state and polls the client itself;
// every completion runs on the worker inside that polling. Workers share only the pattern (read
// only) and the latency recorders.
#pragma once

#include <cstdint>
#include <string>

namespace zumet::vorn::store {

struct LongTestArg {
    uint32_t index = 0;  // the worker's number and the network sub-queue of its chunk client
    int32_t cpu = -1;    // -1: not pinned
    std::string type;
    bool only_meta = false;
    bool sparse_read = false;
    bool batch_read = false;
    bool high_priority = false;  // never with chunk I/O over RPC
};

// The worker record from the flags and the chunk client options.
LongTestArg LongTestArgFromFlags(uint32_t index, int32_t cpu);

// Body of a long-test worker thread; takes ownership of `arg` and frees it.
void LongTestThread(LongTestArg* arg);

}  // namespace zumet::vorn::store
