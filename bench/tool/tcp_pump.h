// The reference of the tool benchmarks: a plain TCP pump, one connection carrying 1 GiB in 1 MiB
// writes from the calling thread to a reader that discards it, on the cluster's CPUs (see
// cluster_process.h), so that the pump crosses the machine as the client's requests to the
// cluster do.
//
// Threads: RunTcpPump runs on a benchmark thread and starts the reader thread itself.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace zumet::vorn::bench {

struct PumpAddresses {
    // The reader listens here ("127.0.0.1", "198.18.0.2"); port 0: a free port.
    std::string server_ip;
    uint16_t server_port = 0;
    // The writer's source address; empty: the kernel's choice.
    std::string client_ip;
};

// The body of a pump benchmark: every iteration of `state` times one pump (from the first write
// until the reader has read the last byte, as the iteration's manual time). Sets the counter
// MB_per_s and the bytes processed and returns MB/s; 0, with the state skipped, when the
// listener cannot be made.
double RunTcpPump(benchmark::State& state, const PumpAddresses& addresses);

}  // namespace zumet::vorn::bench
