// The peer of the two-process tests: this test program run again (fork and exec, so that it
// starts with none of its parent's transport state) with a filter that runs only the peer's
// (disabled) test, told what to do through variables added to its environment.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace zumet::vorn::network::testing {

// Started by the constructor (call it before the parent's QxInit), stopped by Stop, killed
// (SIGKILL) and reaped by Kill or the destructor. The peer's standard output goes to /dev/null.
class PeerProcess {
  public:
    // `test` is the peer's test ("Suite.DISABLED_Name"); `env` holds "NAME=value" entries; a
    // non-empty `netns` names the network namespace (ip netns) the peer runs in (it exits with
    // 126 when it cannot enter it).
    PeerProcess(const std::string& test, const std::vector<std::string>& env,
                const std::string& netns = "") {
        std::vector<std::string> env_text = env;
        for (char** var = environ; *var != nullptr; ++var) {
            env_text.emplace_back(*var);
        }
        std::vector<char*> envp;
        for (std::string& text : env_text) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe";
        std::string filter = "--gtest_filter=" + test;
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
        const int ns = netns.empty() ? -1 : open(("/var/run/netns/" + netns).c_str(), O_RDONLY);
        pid_ = fork();
        if (pid_ == 0) {
            if (!netns.empty() && (ns < 0 || setns(ns, CLONE_NEWNET) != 0)) {
                _exit(126);
            }
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        if (ns >= 0) {
            close(ns);
        }
    }
    ~PeerProcess() { Kill(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // SIGSTOP, returning once the peer has stopped: kill() alone returns before that, and a peer
    // still running for a moment would answer what the test means to leave unanswered.
    bool Stop() {
        int status = 0;
        return pid_ > 0 && kill(pid_, SIGSTOP) == 0 && waitpid(pid_, &status, WUNTRACED) == pid_ &&
               WIFSTOPPED(status);
    }
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

// "NAME=value" for PeerProcess's environment.
inline std::string EnvEntry(const char* name, const std::string& value) {
    return std::string(name) + "=" + value;
}

}  // namespace zumet::vorn::network::testing
