// DPDK's EAL for the suites of this executable: one EAL per process, started on first use without
// hugepages (kwbuf maps its own), with two null ports ("net_null0", "net_null1") and a file prefix
// of its own. rte_eal_init pins the calling thread to one CPU; the thread's CPU set is put back,
// so that the threads of later tests spread as usual.
#pragma once

#include <string>
#include <vector>

namespace zumet::vorn::tcpstack::eal_test {

// True once the EAL runs (started now or before), with the two null ports.
bool EnsureEal();

struct EalOptions {
    std::vector<std::string> devices;  // vdev arguments
    int lcore = -1;                    // "-l <lcore>" (the main lcore), or every CPU by default
    int memory_mb = 512;
};
// Starts the EAL with these options instead; once per process, instead of EnsureEal.
bool StartEal(const EalOptions& options);

// Stack log records captured while a LogCapture lives (zare_log's callback), one string each.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<std::string>& lines() const;
    // Records that contain `text`.
    int Count(const std::string& text) const;
};

}  // namespace zumet::vorn::tcpstack::eal_test
