// Args: the argument record of one benchmark worker, and of the read_write_file command.
#pragma once

#include <cstdint>
#include <string>

#include "rpc/latency_recorder.h"

namespace zumet::vorn::store {

struct Args {
    uint32_t index = 0;  // the worker's number; also the network sub-queue of its chunk client
    int32_t cpu = -1;    // the CPU the worker pins itself to, -1 for none
    uint32_t thread_num = 0;
    uint32_t io_depth = 0;
    uint32_t length = 0;  // bytes per request
    uint32_t pool_id = 0;
    std::string type;
    std::string infile;
    std::string outfile;
    std::string master_address = "0.0.0.0:8002";  // printed in the pool-open failure line only
    bool aio = false;
    bool random = false;
    rpc::LatencyRecorder* recorder = nullptr;  // not owned
};

// A record with the copies of the flags and every other number zero: index 0, cpu -1, no
// recorder. The benchmark runner fills in its own index, CPU and recorder.
Args ArgsFromFlags();

}  // namespace zumet::vorn::store
