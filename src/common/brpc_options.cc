/*
 * Loads RPC settings from a configuration file into one process-wide object and into gflags flags.
 * LoadBrpcOption builds the Configs, and SetBrpcOption reads the file, keeps the two time-outs and
 * passes the dump interval on; the remaining setters write a flag directly. Values that are zero
 * or negative never reach a flag.
 */
#include "common/brpc_options.h"

#include <gflags/gflags.h>

#include <exception>

#include "common/error_code.h"
#include "vorn_log.h"

namespace zumet::vorn::common {
namespace {

// Wraps through the unsigned type: 4294967297 (2^32 + 1) becomes 1.
int32_t Low32(int64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

void SetFlag(const char* name, int64_t value) {
    google::SetCommandLineOption(name, std::to_string(value).c_str());
}

}  // namespace

BrpcOptions* BrpcOptions::GetInstance() {
    // Constant-initialised: no construction at run time, usable from any static initialiser.
    static constinit BrpcOptions instance;
    return &instance;
}

int BrpcOptions::LoadBrpcOption(const std::string& name) {
    Configs configs(name);
    return SetBrpcOption(configs);
}

int BrpcOptions::SetBrpcOption(Configs& configs) {
    try {
        // Comes first because it throws on a malformed file, before either time-out has been
        // touched.
        configs.ReadConfFile(configs.config_file);
        connect_timeout_ms_ = Low32(configs.connect_timeout_ms);
        timeout_ms_ = Low32(configs.timeout_ms);
        if (configs.bvar_dump_interval > 0) {
            SetFlag("bvar_dump_interval", configs.bvar_dump_interval);
        }
    } catch (const std::exception& e) {
        CHANNEL_LOG(common_logger, warning) << "load options from config failed: " << e.what();
        return error::kReadConfigFailed;
    }
    return 0;
}

void BrpcOptions::SetSocketMaxUnwrittenBytes(int64_t bytes) {
    if (bytes > 0) {
        SetFlag("socket_max_unwritten_bytes", bytes);
    }
}

void BrpcOptions::SetClientThreadNum(int thread_num) {
    if (thread_num > 0) {
        SetFlag("bthread_concurrency", thread_num);
    }
}

void BrpcOptions::SetHealthCheckInterval(int interval) {
    if (interval > 0) {
        SetFlag("health_check_interval", interval);
    }
}

}  // namespace zumet::vorn::common
