/*
 * Builds an EAL command line from the options, runs rte_eal_init with it, and separately gathers
 * stack log records for tests to search. Captured records live in one process-wide list behind a
 * mutex, so LogCapture objects hold no state of their own and a new one empties what an earlier
 * one gathered.
 */
#include "tcpstack/eal_test_util.h"

#include <rte_eal.h>
#include <rte_log.h>
#include <sched.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack::eal_test {

bool StartEal(const EalOptions& options) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const bool saved = sched_getaffinity(0, sizeof(cpus), &cpus) == 0;
    std::vector<std::string> args = {
        "vorn_tcpstack_test", "--no-huge",     "-m", std::to_string(options.memory_mb),
        "--no-pci",           "--no-telemetry"};
    if (options.lcore >= 0) {
        args.insert(args.end(), {"-l", std::to_string(options.lcore)});
    }
    args.insert(args.end(), options.devices.begin(), options.devices.end());
    // The pid keeps the runtime files of test processes running at once apart.
    args.push_back("--file-prefix=vorn_tcpstack_" + std::to_string(getpid()));
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here on.
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    rte_openlog_stream(stderr);  // standard error only, not syslog
    const int rc = rte_eal_init(static_cast<int>(argv.size()), argv.data());
    // Done before rc is checked, so a failed start restores the CPU set too.
    if (saved) {
        sched_setaffinity(0, sizeof(cpus), &cpus);
    }
    if (rc < 0) {
        fprintf(stderr, "rte_eal_init failed: %d\n", rc);
    }
    return rc >= 0;
}

bool EnsureEal() {
    // The static runs StartEal once, even with concurrent callers; a failure is remembered and not
    // retried.
    static const bool started = StartEal({{"--vdev=net_null0", "--vdev=net_null1"}});
    return started;
}

namespace {

std::mutex g_capture_lock;
std::vector<std::string> g_captured;

void Capture(int, const char*, int, const char*, const char* format, va_list args) {
    // Longer records are cut to 1023 characters.
    char text[1024];
    vsnprintf(text, sizeof(text), format, args);
    std::lock_guard<std::mutex> guard(g_capture_lock);
    g_captured.emplace_back(text);
}

}  // namespace

LogCapture::LogCapture() {
    std::lock_guard<std::mutex> guard(g_capture_lock);
    g_captured.clear();
    zare_log_open(Capture);
}

LogCapture::~LogCapture() {
    zare_log_open(nullptr);
}

const std::vector<std::string>& LogCapture::lines() const {
    return g_captured;
}

int LogCapture::Count(const std::string& text) const {
    std::lock_guard<std::mutex> guard(g_capture_lock);
    int count = 0;
    for (const std::string& line : g_captured) {
        // Counts records, not occurrences: a record containing the text twice adds 1.
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

}  // namespace zumet::vorn::tcpstack::eal_test
