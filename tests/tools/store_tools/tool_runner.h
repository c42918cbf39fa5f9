// Runs a tool program (vorn_cc, vorn_fc) against an in-process loopback test cluster.
//
// The cluster's client configuration is written into a private directory; every run gets a mount
// namespace of its own in which that directory is bound on /etc/vorn, so test programs running
// side by side in one sandbox each see their own cluster. A run's standard input is /dev/null.
// Needs root (the sandbox gives it).
//
// Threads: one test thread drives a runner; the cluster serves on its own threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/client_config.h"
#include "cluster/test_cluster.h"

namespace zumet::vorn::testing {

// What one run left behind.
struct ToolRun {
    int exit_code = -1;  // the exit status, or -1 when killed by a signal
    int signal = 0;      // the signal that ended it, or 0
    std::string out;     // standard output
    std::string err;     // standard error

    // The output lines that begin with `prefix`.
    std::vector<std::string> LinesStartingWith(const std::string& prefix) const;
    // The number after `key` in the first output line that holds it (stdout), or 0 with a test
    // failure when there is none.
    uint64_t NumberAfter(const std::string& key) const;
};

class ToolRunner {
  public:
    // Starts the cluster of `description_text` (vorn_testcluster's description format; port 0
    // binds a free port), its own-protocol endpoint with `own_protocol`, and writes its client
    // configuration (with the file-system masters, if any, and the own-protocol keys when chunk
    // servers have data addresses), for runs of the program at `program`. `io_conn_timeout_s`
    // is the own-protocol reply time-out of that configuration, in seconds; empty: the test
    // configuration's short one. Fails the current test on error.
    ToolRunner(std::string program, const std::string& description_text,
               const testcluster::OwnProtocolSettings& own_protocol = {},
               std::optional<int64_t> io_conn_timeout_s = std::nullopt);
    // For runs against a cluster elsewhere (RemoteTestCluster): no cluster, no configuration of
    // its own; every run names the configuration directory it takes, and cluster() must not be
    // called.
    explicit ToolRunner(std::string program);
    ~ToolRunner();
    ToolRunner(const ToolRunner&) = delete;
    ToolRunner& operator=(const ToolRunner&) = delete;

    testcluster::TestCluster& cluster() { return *cluster_; }
    // A scratch directory for the test's files, removed with the runner.
    const std::string& work_dir() const { return work_dir_; }

    // The cluster's client configuration (vorn.conf) and log settings (vorn_log.conf) texts,
    // as written for every run.
    std::string ClientConfigText() const;
    std::string LogSettingsText() const;
    // A configuration directory of its own, <work_dir>/<name>, holding the two texts as
    // vorn.conf and vorn_log.conf, for runs that need other settings; returns its path.
    std::string MakeConfDir(const std::string& name, const std::string& client_config,
                            const std::string& log_settings);

    // Runs the program with `args` to its end (killed after `timeout`), with the cluster's
    // configuration or the one in `conf_dir` on /etc/vorn.
    ToolRun Run(const std::vector<std::string>& args,
                std::chrono::seconds timeout = std::chrono::seconds(60),
                const std::string& conf_dir = "");
    // Starts the program in the background; Finish waits for it (SIGKILL after `timeout`).
    pid_t Start(const std::vector<std::string>& args, const std::string& conf_dir = "");
    ToolRun Finish(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(60));
    // What the run started as `pid` has written to standard output so far.
    std::string OutputSoFar(pid_t pid) const;
    // True once the run started as `pid` has ended (it is not reaped: Finish still gives its
    // status).
    bool Ended(pid_t pid) const;

  private:
    testcluster::ClientConfigSettings Settings() const;

    const std::string program_;
    std::unique_ptr<testcluster::TestCluster> cluster_;
    std::optional<int64_t> io_conn_timeout_s_;
    std::string conf_dir_;
    std::string work_dir_;
    int runs_ = 0;
};

// True when `line` is `pattern` with every '#' standing for a run of one or more digits.
bool MatchesTemplate(const std::string& line, const std::string& pattern);

// The whole content of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);

}  // namespace zumet::vorn::testing
