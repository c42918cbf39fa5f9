// The side of a tool benchmark that is not measured: a loopback cluster run by vorn_testcluster
// in a process of its own, on CPUs of its own.
//
// CPUs: the client (the benchmark process and the programs it starts) runs on the first half of
// the online CPUs, the cluster on the second half; VORN_BENCH_CLIENT_CPUS and
// VORN_BENCH_CLUSTER_CPUS ("0-3", "4,6-7") choose others.
//
// Threads: one benchmark thread starts and stops the cluster.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace zumet::vorn::bench {

// "0-3,6" -> {0, 1, 2, 3, 6}; empty on a malformed list.
std::vector<int> ParseCpuList(const std::string& text);
// The client's CPUs (side 0) or the cluster's (side 1).
std::vector<int> SideCpus(int side);
cpu_set_t CpuSet(const std::vector<int>& cpus);
// Pins every thread of this process (threads and processes started later inherit it) to the
// client's CPUs.
void PinClient();

// vorn_testcluster started from a description on the cluster's CPUs, every endpoint on a free
// port; stopped (SIGTERM) when this object goes. It dies with this process too.
class ClusterProcess {
  public:
    // Null, with the reason, when the program does not start or does not report ready. The
    // client configuration goes to `conf_dir` (empty: a private directory).
    static std::unique_ptr<ClusterProcess> Start(const std::string& description_text,
                                                 const std::string& conf_dir, std::string* error);
    ~ClusterProcess();
    ClusterProcess(const ClusterProcess&) = delete;
    ClusterProcess& operator=(const ClusterProcess&) = delete;

    // The chunk masters' addresses, as the ready line names them.
    const std::vector<std::string>& masters() const { return masters_; }

  private:
    ClusterProcess() = default;
    // Reads the program's output up to its "ready" line, which names the chunk masters.
    bool WaitReady(std::string* error);

    std::string dir_;
    pid_t pid_ = -1;
    int output_ = -1;
    std::vector<std::string> masters_;
};

}  // namespace zumet::vorn::bench
