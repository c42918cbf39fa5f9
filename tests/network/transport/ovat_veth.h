// The fixture of the tests that run the ovat TCP transport's stack on a real link: a veth pair
// between this network namespace and one of its own, made before any process of the test starts
// the stack, and the stack's configuration files for it.
//
//   this namespace (A): "ovta" 198.18.2.2/24, shared by the kernel (control connections) and the
//                       stack (net_af_packet on "ovta"), as on a card in isolation: nftables drops
//                       the stack's port range (30720-32767) on A's input and the kernel's own
//                       ports stay below it (ip_local_port_range 40000-60999).
//   namespace B:        "ovtb" 198.18.2.1/24, transmit checksums off (the stack checks what it
//                       receives), where the peer runs over kernel TCP.
//
// Needs root in the test's network namespace (the sandbox gives it); `skip` says why the pair
// could not be made. Interface names are not "a" and "b": ip parses "a" as "address".
//
// Threads: one controlling thread.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

namespace zumet::vorn::network::testing {

inline constexpr char kOvatStackAddress[] = "198.18.2.2";
inline constexpr char kOvatPeerAddress[] = "198.18.2.1";
inline constexpr uint8_t kOvatStackIp[4] = {198, 18, 2, 2};
inline constexpr uint8_t kOvatPeerIp[4] = {198, 18, 2, 1};
inline constexpr char kOvatStackInterface[] = "ovta";
inline constexpr char kOvatPeerInterface[] = "ovtb";

class OvatVeth {
  public:
    OvatVeth() : netns_("ovatB" + std::to_string(getpid())) {
        const std::string rules =
            "add table inet ovat\n"
            "add chain inet ovat input { type filter hook input priority 0; }\n"
            "add rule inet ovat input iifname ovta tcp dport 30720-32767 drop\n";
        const std::string commands[] = {
            "ip netns add " + netns_,
            "ip link add ovta type veth peer name ovtb netns " + netns_,
            "ip addr add 198.18.2.2/24 dev ovta",
            "ip link set ovta up",
            "ip -n " + netns_ + " link set lo up",
            "ip -n " + netns_ + " addr add 198.18.2.1/24 dev ovtb",
            "ip -n " + netns_ + " link set ovtb up",
            "ip netns exec " + netns_ + " ethtool -K ovtb tx off",
            "printf '" + rules + "' | nft -f -",
            "sysctl -q -w net.ipv4.ip_local_port_range='40000 60999'",
            "ping -c 1 -W 5 198.18.2.1",
        };
        for (const std::string& command : commands) {
            if (!Shell(command)) {
                skip = "the sandbox refused \"" + command + "\"";
                return;
            }
        }
    }
    // Returns once "ovta" is gone (at most 30 s): the kernel dismantles a deleted namespace, and
    // with it the pair, in the background, and the next fixture's "ip link add ovta" fails while
    // the old pair still exists.
    ~OvatVeth() {
        Shell("ip netns del " + netns_);
        Shell("nft delete table inet ovat");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Shell("ip link show ovta") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    OvatVeth(const OvatVeth&) = delete;
    OvatVeth& operator=(const OvatVeth&) = delete;

    // Why the pair could not be made; empty when it was.
    std::string skip;

    // Namespace B's name (ip netns).
    const std::string& netns() const { return netns_; }

    // Drops `percent` of the TCP segments arriving on B's side (0: none): loss the stack's
    // retransmissions must make good. False when nftables refused it.
    bool SetPeerLoss(int percent) {
        Shell("ip netns exec " + netns_ + " nft delete table inet ovatloss");
        if (percent == 0) {
            return true;
        }
        const std::string rules =
            "add table inet ovatloss\n"
            "add chain inet ovatloss input { type filter hook input priority 0; }\n"
            "add rule inet ovatloss input iifname ovtb meta l4proto tcp numgen random mod 100 < " +
            std::to_string(percent) + " drop\n";
        return Shell("printf '" + rules + "' | ip netns exec " + netns_ + " nft -f -");
    }

    // Runs `fn` with the calling thread in namespace B: sockets and threads it makes stay there.
    // False (fn not run) when the thread cannot enter B or come back.
    template <typename Fn>
    bool InPeerNamespace(Fn&& fn) const {
        const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int peer = open(("/var/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = home >= 0 && peer >= 0 && setns(peer, CLONE_NEWNET) == 0;
        if (entered) {
            std::forward<Fn>(fn)();
        }
        const bool back = !entered || setns(home, CLONE_NEWNET) == 0;
        for (int fd : {home, peer}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return entered && back;
    }

  private:
    static bool Shell(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    std::string netns_;
};

// Writes the stack's files for the pair into `dir`: zazur.conf (1024 connections, ports
// 30720-32767, the management socket at `rpc_socket`, send and receive buffers of 4 MiB per
// connection: with the stack's 16 KiB default send buffer a 1 MiB message left in 16 KiB steps,
// one per pass, and each step filled the buffer, which the stack logs as an error), port.conf
// ("ovta" 198.18.2.2/24) and eal_extra.conf (no PCI devices, the af_packet device on "ovta", and
// hugepage files unlinked as soon as mapped: DPDK keeps the file of its first segment after the
// process ends otherwise, and every run would leave one page behind).
inline void WriteOvatStackConf(const std::string& dir, const std::string& rpc_socket) {
    std::ofstream(dir + "/zazur.conf")
        << "global = {\n  max_concurrency = 1024;\n  port_min = 30720;\n  port_max = 32767;\n"
        << "  sndbuf = 4194304;\n  rcvbuf = 4194304;\n"
        << "  rpc = \"" << rpc_socket << "\";\n};\n";
    std::ofstream(dir + "/port.conf")
        << "portinfo = (\n  { vlan_id = 0; ip = \"198.18.2.2\"; prefix = 24; ifname = \"ovta\"; }\n"
        << ");\n";
    std::ofstream(dir + "/eal_extra.conf")
        << "--no-pci\n--vdev=net_af_packet0,iface=ovta\n--huge-unlink\n";
}

}  // namespace zumet::vorn::network::testing
