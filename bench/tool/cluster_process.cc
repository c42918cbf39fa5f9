/*
 * Splits the CPUs between a benchmark and the cluster it talks to, and runs that cluster as a
 * child process. Start writes the description into a fresh temporary directory, forks, and has the
 * child send its standard output into a pipe; WaitReady then reads the pipe until the chunk
 * masters' addresses have arrived. The object owns the child, the pipe's read end and the
 * directory from the moment each exists, so a failed start is cleaned up by the same destructor as
 * a finished run.
 */
#include "tool/cluster_process.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zumet::vorn::bench {

std::vector<int> ParseCpuList(const std::string& text) {
    std::vector<int> cpus;
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        int first = 0;
        int last = 0;
        char dash = 0;
        std::stringstream range(item);
        if (!(range >> first)) {
            return {};
        }
        // A single number is a range of one: for "6" no dash follows and last stays 6, while "0-3"
        // overwrites it with 3. A dash without a number after it, as in "4-", empties the whole
        // result, and "5-2" adds nothing.
        last = first;
        if (range >> dash && (dash != '-' || !(range >> last))) {
            return {};
        }
        for (int cpu = first; cpu <= last; ++cpu) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

std::vector<int> SideCpus(int side) {
    const char* chosen =
        std::getenv(side == 0 ? "VORN_BENCH_CLIENT_CPUS" : "VORN_BENCH_CLUSTER_CPUS");
    if (chosen != nullptr) {
        return ParseCpuList(chosen);
    }
    const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    // With 8 CPUs online the client gets 0 to 3 and the cluster 4 to 7; with 3 it is 0 against 1
    // and 2. With one, half is raised to 1, the cluster's range is empty, and both sides share CPU
    // 0.
    const int half = std::max(online / 2, 1);
    std::vector<int> cpus;
    for (int cpu = side == 0 ? 0 : half; cpu < (side == 0 ? half : online); ++cpu) {
        cpus.push_back(cpu);
    }
    return cpus.empty() ? std::vector<int>{0} : cpus;
}

cpu_set_t CpuSet(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    return set;
}

void PinClient() {
    const cpu_set_t set = CpuSet(SideCpus(0));
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        sched_setaffinity(0, sizeof(set), &set);
        return;
    }
    while (dirent* entry = readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        // The entries "." and ".." convert to 0, which sched_setaffinity would take as the calling
        // thread.
        if (tid > 0) {
            sched_setaffinity(tid, sizeof(set), &set);
        }
    }
    closedir(tasks);
}

std::unique_ptr<ClusterProcess> ClusterProcess::Start(const std::string& description_text,
                                                      const std::string& conf_dir,
                                                      std::string* error) {
    auto cluster = std::unique_ptr<ClusterProcess>(new ClusterProcess);
    char pattern[] = "/tmp/vorn_tool_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        *error = "mkdtemp failed";
        return nullptr;
    }
    cluster->dir_ = pattern;
    const std::string description = cluster->dir_ + "/bench.cluster";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the child can open it.
    std::ofstream(description) << description_text;
    int out[2];
    if (pipe(out) != 0) {
        *error = "pipe failed";
        return nullptr;
    }
    const cpu_set_t cpus = CpuSet(SideCpus(1));
    // The flags are built before fork so that the child need not allocate memory, which is not
    // safe in general when the parent has several threads.
    const std::string description_flag = "--description=" + description;
    const std::string conf_flag = "--conf_dir=" + (conf_dir.empty() ? cluster->dir_ : conf_dir);
    const std::string log_flag = "--log_dir=" + cluster->dir_ + "/log";
    const pid_t pid = fork();
    if (pid == 0) {
        // This setting and the CPU mask both survive execl. The signal is sent when the thread
        // that forked ends, not only when the whole process does.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        sched_setaffinity(0, sizeof(cpus), &cpus);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        // A benchmark measures the cluster as it runs once warm: its own-protocol transport
        // memory is faulted in before the ready line.
        execl(VORN_TESTCLUSTER_PROGRAM, VORN_TESTCLUSTER_PROGRAM, description_flag.c_str(),
              conf_flag.c_str(), log_flag.c_str(), "--any_port", "--own_protocol_warm",
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    // While the parent held this write end, read would not report end of file after the child's
    // exit, and WaitReady would run to its deadline.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        *error = "fork failed";
        return nullptr;
    }
    cluster->pid_ = pid;
    cluster->output_ = out[0];
    if (!cluster->WaitReady(error)) {
        return nullptr;
    }
    return cluster;
}

ClusterProcess::~ClusterProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // The child is reaped before its directory, which holds its logs, is removed.
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) {
        close(output_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

bool ClusterProcess::WaitReady(std::string* error) {
    const std::string marker = "ready, chunk masters ";
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{output_, POLLIN, 0};
        // The timeout of one second lets the loop look at the deadline again while the child is
        // silent.
        if (poll(&readable, 1, 1000) <= 0) {
            continue;
        }
        char buffer[512];
        const ssize_t n = read(output_, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        const size_t at = text.find(marker);
        // Text accumulates because the line may arrive in several reads, and the comma after the
        // list proves that the last address is whole. The search starts past the marker, which
        // contains a comma itself. For "ready, chunk masters a:1 b:2," at is 0, the list starts at
        // 21 and end is 28, giving "a:1 b:2".
        const size_t end = at == std::string::npos ? at : text.find(',', at + marker.size());
        if (end != std::string::npos) {
            std::stringstream list(text.substr(at + marker.size(), end - at - marker.size()));
            std::string address;
            while (list >> address) {
                masters_.push_back(address);
            }
            return !masters_.empty();
        }
    }
    *error = "vorn_testcluster did not become ready: " + text;
    return false;
}

}  // namespace zumet::vorn::bench
