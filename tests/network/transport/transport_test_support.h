// Test helpers of the transport suite: QxInit options, a scripted CLOCK_MONOTONIC and a capture
// of log lines.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/clock_source.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network::testing {

inline constexpr unsigned kBaseMask =
    QX_OPT_WORKER_NUM | QX_OPT_DOMAIN | QX_OPT_IP_ADDR_NUM | QX_OPT_IP_ADDR | QX_OPT_TRANSPORT;
inline constexpr unsigned kOvatMask = QX_OPT_CPU | QX_OPT_DPDK_INIT_FLAG;
inline constexpr DomainAttr kClient{QX_CHANNEL_PRIORITY_NORMAL, 0, QX_SERVICE_CLIENT, 128};
inline constexpr DomainAttr kServer{QX_CHANNEL_PRIORITY_NORMAL, 0, QX_SERVICE_SERVER, 128};
inline constexpr DomainAttr kHighClient{QX_CHANNEL_PRIORITY_HIGH, 0, QX_SERVICE_CLIENT, 128};
inline constexpr DomainAttr kHighServer{QX_CHANNEL_PRIORITY_HIGH, 0, QX_SERVICE_SERVER, 128};

inline char g_cpu_list[] = "0";

// Options of `workers` workers over `domains`, the transport mask and `devices` addresses
// 127.0.0.1, 127.0.0.2 ...; with kBaseMask (and kOvatMask for ovat TCP) they pass QxInit's checks.
inline InitOptions Options(uint32_t workers, std::vector<DomainAttr> domains,
                           uint8_t transport = QX_TRANSPORT_POSIX_TCP, uint32_t devices = 1) {
    InitOptions options{};
    options.worker_num = workers;
    options.domain_num = static_cast<uint32_t>(domains.size());
    for (size_t i = 0; i < domains.size() && i < QX_MAX_DOMAIN_NUM; ++i) {
        options.domains[i] = domains[i];
    }
    options.transport = transport;
    options.ip_addr_num = devices;
    for (uint32_t i = 0; i < devices && i < QX_MAX_IP_ADDR_NUM; ++i) {
        options.ip_addr[i][0] = 127;
        options.ip_addr[i][3] = static_cast<uint8_t>(i + 1);
    }
    options.cpu = g_cpu_list;
    return options;
}

// Sets an environment variable for its lifetime.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
};

// Waits (generously) until `done` holds.
template <typename Done>
bool WaitFor(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Installs a CLOCK_MONOTONIC that reads `now_ns` (and moves only when told) for its lifetime;
// Fail() makes reads fail with EINVAL. Single-threaded tests only.
class FakeMonotonic {
  public:
    explicit FakeMonotonic(uint64_t start_ns = 1000000000000ull) {
        now_ns_ = start_ns;
        fail_ = false;
        qx_clock_source_t source = qx_clock_source();
        source.monotonic = &Read;
        previous_ = qx_set_clock_source(source);
    }
    ~FakeMonotonic() { qx_set_clock_source(previous_); }
    FakeMonotonic(const FakeMonotonic&) = delete;
    FakeMonotonic& operator=(const FakeMonotonic&) = delete;

    void AdvanceUs(uint64_t us) { now_ns_ += us * 1000; }
    uint64_t NowUs() const { return now_ns_ / 1000; }
    void Fail(bool fail) { fail_ = fail; }

  private:
    static int Read(timespec* now) {
        if (fail_) {
            errno = EINVAL;
            return -1;
        }
        now->tv_sec = static_cast<time_t>(now_ns_ / 1000000000ull);
        now->tv_nsec = static_cast<long>(now_ns_ % 1000000000ull);
        return 0;
    }

    static inline uint64_t now_ns_ = 0;
    static inline bool fail_ = false;
    qx_clock_source_t previous_;
};

struct LoggedLine {
    std::string func;
    std::string file;
    int line;
    int level;
    std::string text;
    std::chrono::steady_clock::time_point at;  // when it was logged
};

// Collects every line that reaches the sink while it lives (threshold 0 unless told otherwise);
// restores the standard-output sink, the threshold and the switch afterwards.
class LogCapture {
  public:
    explicit LogCapture(int threshold = QX_LOG_TRACE) {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
        SetNetLogHandler(&Handler);
        SetNetLogLevels(threshold);
        EnableNetLog(true);
    }
    ~LogCapture() {
        SetNetLogHandler(&NetLogHandlerStdOut);
        SetNetLogLevels(QX_DEFAULT_LOG_LEVEL);
        EnableNetLog(true);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> Lines() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    // Lines whose text equals `text`.
    int Count(const std::string& text) const {
        int count = 0;
        for (const LoggedLine& line : Lines()) {
            count += line.text == text ? 1 : 0;
        }
        return count;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }

  private:
    static int Handler(const char* func, const char* file, int line, int level, const char* fmt,
                       va_list args) {
        char text[2048];
        std::vsnprintf(text, sizeof(text), fmt, args);
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(
            LoggedLine{func, file, line, level, text, std::chrono::steady_clock::now()});
        return 0;
    }

    static inline std::mutex mutex_;
    static inline std::vector<LoggedLine> lines_;
};

}  // namespace zumet::vorn::network::testing
