/*
 * Defines the runtime's gflags and mirrors each one in an atomic that the getters read. Setting a
 * flag runs its validator, which either refuses the value, leaving the atomic as it was, or stores
 * it. Relaxed ordering is enough because each setting is a number on its own and publishes no
 * other data.
 */
#include "rpc/flags.h"

#include <atomic>
#include <thread>

namespace zumet::vorn::rpc {
namespace {

// 64 shifted left by 20 is 67108864 bytes, or 64 MiB.
constexpr int64_t kDefaultMaxUnwrittenBytes = 64LL << 20;
constexpr int kDefaultHealthCheckInterval = 3;
constexpr int kDefaultDumpInterval = 10;
constexpr uint64_t kDefaultMaxBodySize = 64ULL << 20;

int DefaultConcurrency() {
    // The standard library may return 0 when the core count is unknown; 4 workers are used then.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 4 : static_cast<int>(cores);
}

// These start from the same defaults as the flags below, so the getters agree with the flags even
// before a validator has run.
std::atomic<int64_t> g_max_unwritten_bytes{kDefaultMaxUnwrittenBytes};
std::atomic<int> g_concurrency{DefaultConcurrency()};
std::atomic<int> g_health_check_interval{kDefaultHealthCheckInterval};
std::atomic<int> g_dump_interval{kDefaultDumpInterval};
std::atomic<uint64_t> g_max_body_size{kDefaultMaxBodySize};

bool PublishMaxUnwrittenBytes(const char*, int64_t value) {
    if (value <= 0) {
        return false;
    }
    g_max_unwritten_bytes.store(value, std::memory_order_relaxed);
    return true;
}

bool PublishConcurrency(const char*, int32_t value) {
    if (value <= 0) {
        return false;
    }
    // Only the number changes here; no thread is started or stopped by this store.
    g_concurrency.store(value, std::memory_order_relaxed);
    return true;
}

bool PublishHealthCheckInterval(const char*, int32_t value) {
    // Takes any value, since zero and negatives have a meaning of their own: no reconnects.
    g_health_check_interval.store(value, std::memory_order_relaxed);
    return true;
}

bool PublishDumpInterval(const char*, int32_t value) {
    // Keeps the default window within what a recorder retains: 600 is accepted, 601 refused.
    if (value < 1 || value > kMaxRecorderWindowSeconds) {
        return false;
    }
    g_dump_interval.store(value, std::memory_order_relaxed);
    return true;
}

bool PublishMaxBodySize(const char*, uint64_t value) {
    // The type is unsigned, so 0 is the only value to refuse.
    if (value == 0) {
        return false;
    }
    g_max_body_size.store(value, std::memory_order_relaxed);
    return true;
}

}  // namespace

DEFINE_int64(socket_max_unwritten_bytes, kDefaultMaxUnwrittenBytes,
             "Bytes queued unwritten on one connection above which new calls fail with "
             "EOVERCROWDED");
DEFINE_int32(bthread_concurrency, DefaultConcurrency(),
             "Worker threads that run RPC completions and server methods");
DEFINE_int32(health_check_interval, kDefaultHealthCheckInterval,
             "Seconds between reconnects of a broken connection; <= 0 disables them");
DEFINE_int32(bvar_dump_interval, kDefaultDumpInterval,
             "Default window of latency recorders in seconds");
DEFINE_uint64(max_body_size, kDefaultMaxBodySize, "Largest body_size accepted from a peer");

// The registrations link flags to atomics. A new flag without one would change by name while its
// getter kept returning the default.
DEFINE_validator(socket_max_unwritten_bytes, &PublishMaxUnwrittenBytes);
DEFINE_validator(bthread_concurrency, &PublishConcurrency);
DEFINE_validator(health_check_interval, &PublishHealthCheckInterval);
DEFINE_validator(bvar_dump_interval, &PublishDumpInterval);
DEFINE_validator(max_body_size, &PublishMaxBodySize);

int64_t MaxUnwrittenBytes() {
    return g_max_unwritten_bytes.load(std::memory_order_relaxed);
}
int WorkerConcurrency() {
    return g_concurrency.load(std::memory_order_relaxed);
}
int HealthCheckIntervalSeconds() {
    return g_health_check_interval.load(std::memory_order_relaxed);
}
int DefaultRecorderWindowSeconds() {
    return g_dump_interval.load(std::memory_order_relaxed);
}
uint64_t MaxBodySize() {
    return g_max_body_size.load(std::memory_order_relaxed);
}

}  // namespace zumet::vorn::rpc
