// A test process that runs the stack on DPDK virtual devices with the DPDK I/O module, as the
// transport does, and needs no hugepages:
//   - the process first moves to a mount namespace of its own with a private tmpfs on /var/run,
//     so kwbuf's layout file and lock, the names "ip netns" keeps there and DPDK's runtime files
//     are this process's alone, whatever else runs beside it;
//   - kwbuf maps one file of that tmpfs, presented as a 1 GiB hugepage at made-up physical
//     addresses (virtual devices copy frames and never DMA, so no address reaches a card);
//   - the EAL starts with --no-huge and the suite's devices on one lcore (CPU 1 when allowed);
//   - the configuration files go to a private directory, zare_init runs, and one context is made
//     on the EAL's main lcore.
// One EAL and one kwbuf per process: each suite runs as a ctest entry of its own.
//
// Where the sandbox cannot give a suite what it needs (no mount namespace, no tap device, no right
// to make interfaces or network namespaces, a missing tool), the suite is skipped with the reason
// (VdevStack::skip_reason); a failure of the stack itself fails its tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tcpstack/core/context.h"
#include "tcpstack/stack_test_util.h"

namespace zumet::vorn::tcpstack::vdev_test {

struct VdevOptions {
    std::vector<std::string> devices;              // --vdev arguments
    std::vector<stack_test::ConfDir::Port> ports;  // "port.conf"
    std::string zazur_extra;                       // more lines of group "global"
    int eal_memory_mb = 1024;                      // the EAL's "-m" (memory without hugepages)
};

class VdevStack {
  public:
    // Moves the process to its private mount namespace (see above); on failure the stack is
    // skipped. Call before anything else, while the process has one thread.
    VdevStack();
    ~VdevStack();
    VdevStack(const VdevStack&) = delete;
    VdevStack& operator=(const VdevStack&) = delete;

    // Marks the suite skipped: the sandbox lacks what it needs. The first reason stays.
    void Skip(const std::string& reason);
    // Runs set-up commands in order; the first that fails skips the suite with its output.
    void Require(const std::vector<std::string>& commands);
    // Why the suite cannot run here; empty when it can.
    const std::string& skip_reason() const { return skip_reason_; }

    // Unless skipped: kwbuf, the EAL with the devices, the configuration files, zare_init and the
    // context. Whether the stack runs.
    bool Start(const VdevOptions& options);
    // Steps of Start, for suites that adjust the ports between the EAL and zare_init.
    bool StartEal(const VdevOptions& options);
    bool Init();

    bool ready() const { return mctx_ != nullptr; }
    mctx_t mctx() const { return mctx_; }
    zare_manager* mgr() const { return g_zare[mctx_->cpu]; }
    thread_context* ctx() const { return g_pctx[mctx_->cpu]; }
    int queue() const { return mctx_->queues[0]; }
    const stack_test::ConfDir& conf() const { return conf_; }

    // Runs passes of the core until `done` holds or `limit` has passed; whether `done` held.
    bool PassUntil(const std::function<bool()>& done,
                   std::chrono::seconds limit = std::chrono::seconds(60));

  private:
    void Stop();

    stack_test::ConfDir conf_;
    std::string skip_reason_;
    mctx_t mctx_ = nullptr;
    int lcore_ = -1;
    bool initialised_ = false;
};

// Runs `command` with /bin/sh; its exit status (-1 when it did not exit), its standard output and
// error in *output.
int Shell(const std::string& command, std::string* output = nullptr);

// A child process running `command` with /bin/sh while the test runs passes; Done reaps it.
class Background {
  public:
    explicit Background(const std::string& command);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool Done();  // without waiting
    int status() const { return status_; }
    std::string output() const;

  private:
    int pid_ = -1;
    int status_ = -1;
    std::string output_path_;
};

}  // namespace zumet::vorn::tcpstack::vdev_test
