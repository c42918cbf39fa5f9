#include "tcpstack/arp/ping.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "tcpstack/config/config.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "arp";
constexpr const char kPing[] = "/usr/bin/ping";

// Running pings, one slot per port record; 0 when none.
std::atomic<pid_t> g_pings[ZARE_MAX_PORTS];

}  // namespace

int zare_ping_start(int index, uint32_t ip_addr) {
    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ip_addr, address, sizeof(address));
    char arg0[] = "ping";
    char arg1[] = "-c 1";
    char* argv[] = {arg0, arg1, address, nullptr};
    char* envp[] = {nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kPing, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Err on execve to ping -c 1 %s\n", address);
        return -1;
    }
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "ping -c 1 %s started, pid %d\n", address,
             static_cast<int>(pid));
    if (index >= 0 && index < ZARE_MAX_PORTS) {
        g_pings[index].store(pid);
    }
    return pid;
}

void zare_ping_reap() {
    for (std::atomic<pid_t>& slot : g_pings) {
        const pid_t pid = slot.load(std::memory_order_relaxed);
        if (pid <= 0) {
            continue;
        }
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "ping pid %d exited with status %d\n",
                     static_cast<int>(pid), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            slot.store(0);
        } else if (done < 0 && errno == ECHILD) {
            slot.store(0);  // reaped elsewhere (SIGCHLD ignored or a waitpid(-1) of the process)
        }
    }
}

}  // namespace zumet::vorn::tcpstack
