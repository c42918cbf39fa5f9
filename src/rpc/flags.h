// Process-wide settings of the RPC runtime: gflags flags under the names the RPC library of the
// cluster uses, so that configuration loaders and command lines set them by name
// (google::SetCommandLineOption). Each flag's validator refuses bad values (the flag then keeps
// its value) and publishes accepted ones, so the runtime reads them from any thread without
// racing a concurrent SetCommandLineOption.
//
//   socket_max_unwritten_bytes  bytes queued unwritten on one connection above which new calls
//                               and responses fail with EOVERCROWDED (> 0)
//   bthread_concurrency         worker threads that run completions and server methods; raising
//                               it starts more workers, lowering it takes effect at the next
//                               start of the process (> 0)
//   health_check_interval       seconds between background reconnects of a channel whose
//                               connection failed; <= 0 turns them off
//   bvar_dump_interval          default window of latency recorders, seconds (1..600)
//   max_body_size               largest body_size accepted from a peer, bytes (> 0)
#pragma once

#include <cstdint>

#include <gflags/gflags.h>

namespace zumet::vorn::rpc {

DECLARE_int64(socket_max_unwritten_bytes);
DECLARE_int32(bthread_concurrency);
DECLARE_int32(health_check_interval);
DECLARE_int32(bvar_dump_interval);
DECLARE_uint64(max_body_size);

// The flags' current values as published by their validators.
int64_t MaxUnwrittenBytes();
int WorkerConcurrency();
int HealthCheckIntervalSeconds();
int DefaultRecorderWindowSeconds();
uint64_t MaxBodySize();

// Largest window a latency recorder keeps, seconds.
constexpr int kMaxRecorderWindowSeconds = 600;

}  // namespace zumet::vorn::rpc
