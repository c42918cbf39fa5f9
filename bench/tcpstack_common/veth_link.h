// One veth link between two network namespaces of this process, for the tcpstack benchmarks, and
// kernel TCP serving on its far end:
//
//   namespace "zazurA": vA 198.18.2.2/24; its kernel drops the stack's port range (30720-32767)
//                       on its input, so that the stack may drive vA beside it (the kernel keeps
//                       ARP), as on a card in isolation mode;
//   namespace "zazurB": vB 198.18.2.1/24, transmit checksums off (frames reach a packet socket
//                       on vA complete).
// Both ends have segmentation and receive offloads (TSO, GSO, GRO) off and the same MTU, so that
// kernel TCP and the stack on A put the same frames on the link. The names live in the private
// /var/run that VdevStack gives the process.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zumet::vorn::tcpstack::bench {

inline constexpr char kNamespaceA[] = "zazurA";
inline constexpr char kNamespaceB[] = "zazurB";
inline constexpr char kAddrA[] = "198.18.2.2";
inline constexpr char kAddrB[] = "198.18.2.1";
inline constexpr int kKernelBasePort = 5201;  // B's server ports (socket_traffic.h)

// The commands that make the link with MTU `mtu` (for VdevStack::Require).
std::vector<std::string> VethLinkCommands(int mtu);

// Moves the calling thread into network namespace `name`; false with a message.
bool EnterNamespace(const char* name);

// The CPUs the calling thread may run on, in order.
std::vector<int> AllowedCpus();
// Pins the calling thread to `cpu`.
void PinTo(int cpu);

// A Server over "posix" on a thread of its own in namespace B, pinned to `cpu`, on kAddrB from
// kKernelBasePort; serves until destroyed.
class KernelServerOnB {
  public:
    explicit KernelServerOnB(int cpu);
    ~KernelServerOnB();
    KernelServerOnB(const KernelServerOnB&) = delete;
    KernelServerOnB& operator=(const KernelServerOnB&) = delete;

    // Whether it listens (waits for the thread to get there).
    bool ready();

  private:
    std::atomic<int> state_{0};  // 0 starting, 1 listening, -1 failed
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zumet::vorn::tcpstack::bench
