/*
 * Lists the shell commands that build two network namespaces joined by a veth pair, and runs a
 * kernel TCP server in the second one on a pinned thread. The commands must have run before
 * EnterNamespace is called, since it opens the file that "ip netns add" creates. The server thread
 * and its owner share two atomics: one reports how the start went, the other ends the serving
 * loop.
 */
#include "tcpstack_common/veth_link.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tcpstack/net/net_impl.h"
#include "tcpstack_common/socket_traffic.h"

namespace zumet::vorn::tcpstack::bench {

std::vector<std::string> VethLinkCommands(int mtu) {
    const std::string a = kNamespaceA;
    const std::string b = kNamespaceB;
    const std::string offloads = " tso off gso off gro off";
    // Both namespaces exist before the pair is created straight into them. The ping comes last,
    // once both ends are up and addressed, so its exit status shows whether the link carries
    // traffic.
    return {
        "ip netns add " + a,
        "ip netns add " + b,
        "ip link add vA netns " + a + " type veth peer name vB netns " + b,
        "ip -n " + a + " link set lo up",
        "ip -n " + b + " link set lo up",
        "ip -n " + a + " link set vA mtu " + std::to_string(mtu),
        "ip -n " + b + " link set vB mtu " + std::to_string(mtu),
        "ip -n " + a + " addr add " + kAddrA + "/24 dev vA",
        "ip -n " + b + " addr add " + kAddrB + "/24 dev vB",
        "ip -n " + a + " link set vA up",
        "ip -n " + b + " link set vB up",
        "ip netns exec " + a + " ethtool -K vA" + offloads,
        "ip netns exec " + b + " ethtool -K vB tx off" + offloads,
        "printf 'add table inet zazur\\nadd chain inet zazur input { type filter hook input "
        "priority 0; }\\nadd rule inet zazur input tcp dport 30720-32767 drop\\n' | ip netns "
        "exec " +
            a + " nft -f -",
        "ip netns exec " + a + " ping -c 1 -W 5 " + kAddrB,
    };
}

// setns moves only the calling thread: threads it starts later inherit the namespace, those
// already running stay where they were.
bool EnterNamespace(const char* name) {
    const std::string path = std::string("/var/run/netns/") + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        // Printed before close, which could overwrite errno.
        fprintf(stderr, "cannot enter network namespace %s: %s\n", name, strerror(errno));
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    close(fd);
    return true;
}

std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

void PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

KernelServerOnB::KernelServerOnB(int cpu) {
    thread_ = std::thread([this, cpu] {
        PinTo(cpu);
        net_impl* posix = net_impl_find("posix");
        Server server(Endpoint{posix, create_sock_context(posix, cpu)});
        // A socket belongs to the namespace its creating thread is in, so the thread enters B
        // before it listens.
        if (!EnterNamespace(kNamespaceB) || !server.Listen(kAddrB, kKernelBasePort)) {
            state_ = -1;
            return;
        }
        // Set before Run, which occupies this thread while it serves; ready() waits for the value
        // to leave 0.
        state_ = 1;
        server.Run(stop_);
    });
}

KernelServerOnB::~KernelServerOnB() {
    stop_ = true;
    thread_.join();
}

bool KernelServerOnB::ready() {
    while (state_.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return state_.load() == 1;
}

}  // namespace zumet::vorn::tcpstack::bench
