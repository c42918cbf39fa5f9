/*
 * Brings up the stack on DPDK virtual devices for a test process, drives its passes, and runs
 * shell commands in the foreground or background beside it. Start-up goes from kwbuf to the EAL,
 * then the configuration files, then the stack and one context on a chosen lcore. A skip reason
 * recorded on the way makes StartEal fail before it touches anything. Stop undoes the stack's
 * start and closes the Ethernet ports.
 */
#include "tcpstack/vdev_fixture.h"

#include <rte_ethdev.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tcpstack/core/core.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/kwbuf_test_util.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack::vdev_test {
namespace {

// CPU 1 when the process may run there (the fixtures' EAL "-l 1"), else its first CPU.
int ChooseLcore() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof(cpus), &cpus);
    if (CPU_ISSET(1, &cpus)) {
        return 1;
    }
    // With CPUs 2 and 3 allowed, this picks 2.
    for (int cpu = 0; cpu < ZARE_MAX_CONTEXT_CPUS; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            return cpu;
        }
    }
    return 0;
}

}  // namespace

VdevStack::VdevStack() {
    // Shared by all instances, so a second fixture in the process is turned into a skip instead of
    // a second start.
    static bool used = false;
    if (used) {
        Skip("one virtual-device suite per process: run each by its ctest entry");
        return;
    }
    used = true;
    // An empty reason leaves skip_reason_ empty, which means the test may run.
    Skip(kwbuf_test::EnterPrivateRun());
}

VdevStack::~VdevStack() {
    Stop();
}

// The first reason is kept, since later ones may only follow from it.
void VdevStack::Skip(const std::string& reason) {
    if (skip_reason_.empty()) {
        skip_reason_ = reason;
    }
}

void VdevStack::Require(const std::vector<std::string>& commands) {
    for (const std::string& command : commands) {
        std::string output;
        // Tested before each command, so nothing runs after a refusal or when the test is to be
        // skipped anyway.
        if (!skip_reason_.empty()) {
            return;
        }
        if (Shell(command, &output) != 0) {
            Skip("the sandbox refused \"" + command + "\": " + output);
        }
    }
}

bool VdevStack::Start(const VdevOptions& options) {
    return StartEal(options) && Init();
}

bool VdevStack::StartEal(const VdevOptions& options) {
    if (!skip_reason_.empty()) {
        return false;
    }
    if (!kwbuf_test::StartKwbufOnPrivateRun()) {
        return false;
    }
    // The stack's start-up and what the passes log show on standard error.
    zare_log_set_print_level(ZARE_LOG_LEVEL_NOTICE);
    lcore_ = ChooseLcore();
    eal_test::EalOptions eal;
    eal.devices = options.devices;
    eal.lcore = lcore_;
    eal.memory_mb = options.eal_memory_mb;
    if (!eal_test::StartEal(eal)) {
        return false;
    }
    // The files must be in place before Init, which hands their directory to zare_init.
    conf_.WriteZazur(options.zazur_extra);
    conf_.WritePorts(options.ports);
    return true;
}

bool VdevStack::Init() {
    zare_init_options init{};
    init.conf_dir = conf_.path().c_str();
    CPU_ZERO(&init.cpu_mask);
    CPU_SET(lcore_, &init.cpu_mask);
    if (zare_init(&init) != 0) {
        return false;
    }
    // Set before the context is created, so that Stop undoes zare_init even when that creation
    // fails.
    initialised_ = true;
    mctx_ = zare_create_context(lcore_);
    return mctx_ != nullptr;
}

// May be called more than once: a test can stop early and the destructor repeats it harmlessly.
// The context goes before the stack it belongs to.
void VdevStack::Stop() {
    if (initialised_) {
        if (mctx_ != nullptr) {
            zare_destroy_context(mctx_);
            mctx_ = nullptr;
        }
        zare_destroy();
        initialised_ = false;
    }
    // The devices' own resources (a capture's libpcap handles) are kept in EAL memory, where the
    // leak checker does not look: closing the ports frees them.
    uint16_t port_id = 0;
    RTE_ETH_FOREACH_DEV(port_id) {
        rte_eth_dev_stop(port_id);
        rte_eth_dev_close(port_id);
    }
}

bool VdevStack::PassUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so a success on the last pass still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // A pass that returns 0 is followed by a short sleep, so that waiting does not keep the
        // CPU busy.
        if (stack_test::RunPass(mctx_, stack_test::NowMs()) == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return true;
}

int Shell(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string text;
    char chunk[512];
    size_t n = 0;
    // Reads to the end of the output before pclose waits for the command, which could otherwise
    // block on a full pipe.
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        text.append(chunk, n);
    }
    const int status = pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    // A shell that ends with status 3 gives 3; one killed by a signal gives -1, as does a failed
    // popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Background::Background(const std::string& command) {
    char path[] = "/tmp/zazur_bg_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return;  // never Done: the caller's wait runs out
    }
    output_path_ = path;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl failed. _exit keeps the child from running the parent's exit
        // handlers.
        _exit(127);
    }
    // The child has its own descriptors; the parent reads the output back by its path.
    close(fd);
}

Background::~Background() {
    // Only a child not yet reaped is killed, since a reaped pid may belong to another process. The
    // test for a positive pid matters too: after a failed fork it is -1, and kill would then
    // signal every process it may.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (!output_path_.empty()) {
        std::filesystem::remove(output_path_);
    }
}

bool Background::Done() {
    // A child can be reaped only once, so the stored status answers later calls.
    if (status_ >= 0) {
        return true;
    }
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        // Death by a signal is stored as 128: the value must not be negative, which stands for
        // still running.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return true;
    }
    return false;
}

// Reads the file anew on each call, so while the command runs it returns what has been written so
// far.
std::string Background::output() const {
    std::ifstream file(output_path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace zumet::vorn::tcpstack::vdev_test
