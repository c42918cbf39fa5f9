// BrpcOptions: carries the RPC runtime's process-wide settings from the configuration file
// into the process. The two RPC time-outs are kept here for the chunk client; tuning values go
// to the runtime by setting its command-line flags by name (google::SetCommandLineOption), so
// this library does not link the runtime. A flag the runtime refuses (unknown name, bad value)
// is silently left as it was.
//
// Threads: meant for process start-up, from one thread; nothing is locked.
#pragma once

#include <cstdint>
#include <string>

#include "config/configs.h"

namespace zumet::vorn::common {

class BrpcOptions {
  public:
    // The process-wide instance; never null, never reset.
    static BrpcOptions* GetInstance();

    // Builds a Configs for `name` (all defaults), runs SetBrpcOption on it and discards it.
    // 0, or 11203 ("read config failed", positive) when the file or a value is malformed.
    int LoadBrpcOption(const std::string& name);
    // Reads configs.config_file into `configs`, keeps connect_timeout_ms and timeout_ms (their
    // low 32 bits) and sets the flag "bvar_dump_interval" when the option is positive. On a
    // malformed file or value: a warning "load options from config failed: <reason>", 11203,
    // and the kept time-outs unchanged.
    int SetBrpcOption(Configs& configs);

    // Each sets one runtime flag to the decimal text of a positive argument; a zero or negative
    // argument changes nothing.
    void SetSocketMaxUnwrittenBytes(int64_t bytes);  // "socket_max_unwritten_bytes"
    void SetClientThreadNum(int thread_num);         // "bthread_concurrency"
    void SetHealthCheckInterval(int interval);       // "health_check_interval"

    // 0 before the first successful load.
    int32_t connect_timeout_ms() const { return connect_timeout_ms_; }
    int32_t timeout_ms() const { return timeout_ms_; }
    // Always false: nothing in the system sets it; the chunk client copies it after a load.
    bool chunk_client() const { return chunk_client_; }

  private:
    constexpr BrpcOptions() = default;

    int32_t connect_timeout_ms_ = 0;
    int32_t timeout_ms_ = 0;
    bool chunk_client_ = false;
};

}  // namespace zumet::vorn::common
