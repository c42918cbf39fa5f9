// bench_tcpstack_memif: two stack processes over a memif pair against kernel to kernel over a veth,
// in one run.
//
// Kernel to kernel: the veth link of veth_link.h (namespaces A and B, TSO/GSO/GRO off), a client
// thread on A and a server thread on B, both kernel TCP through "posix".
// Stack to stack: this process (the client) and a child process (the server), each a stack with
// one core on a memif port, the child the memif server. Each process has a mount namespace of its
// own (VdevStack: private /var/run for kwbuf's layout file, DPDK's files and the management
// socket) and its own DPDK file prefix; the memif control socket lies in /tmp, which both see.
// Neighbours come from "arp.conf": nothing else answers ARP on a memif.
// Both pairs run the same loops (socket_traffic.h) and poll without sleeping.
//
// Figures: 4 KiB and 64 B ping-pong p50 and p99 (1 connection), bulk MB/s with 1 and 4
// connections, connections per second, each beside the kernel's; then the cost of an idle pass of
// the client's stack. Target: 4 KiB ping-pong p50 at most 0.7x the kernel's.
//
// Run it as root in scripts/sandbox.sh on at least two CPUs (client and server), e.g.
//   flock /work/wt/bench.lock taskset -c 5-7 scripts/sandbox.sh
//   build/bench/tcpstack_memif/bench_tcpstack_memif
// Options: --seconds S (each measurement, default 2).
#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tcpstack/core/context.h"
#include "tcpstack/net/net_impl.h"
#include "tcpstack/vdev_fixture.h"
#include "tcpstack_common/socket_traffic.h"
#include "tcpstack_common/veth_link.h"

namespace zumet::vorn::tcpstack::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kClientAddr[] = "198.18.3.2";
constexpr char kServerAddr[] = "198.18.3.1";
constexpr char kClientMac[] = "02:7a:7a:00:03:02";
constexpr char kServerMac[] = "02:7a:7a:00:03:01";
constexpr auto kStartLimit = std::chrono::seconds(60);

// Between this process and the server child, in shared memory.
struct Shared {
    std::atomic<int> go;     // the parent's kernel figures are taken: the child starts its stack
    std::atomic<int> ready;  // the child's stack listens (1) or failed (-1)
    std::atomic<int> stop;   // the parent is done
    int base_port;           // the child's server ports
};

struct Figures {
    LatencyFigures ping_pong[2] = {};  // 4 KiB, 64 B; one connection
    double bulk[2] = {};               // 1 and 4 connections
    double connects_per_s = 0;
};

bool Measure(Endpoint endpoint, const char* addr, int base_port, double seconds, Figures* figures) {
    const size_t sizes[2] = {4096, 64};
    const int connections[2] = {1, 4};
    for (int s = 0; s < 2; ++s) {
        if (!PingPong(endpoint, addr, base_port, 1, sizes[s], seconds, &figures->ping_pong[s])) {
            return false;
        }
    }
    for (int c = 0; c < 2; ++c) {
        if (!Bulk(endpoint, addr, base_port, connections[c], seconds, &figures->bulk[c])) {
            return false;
        }
    }
    return ConnectRate(endpoint, addr, base_port, seconds, &figures->connects_per_s);
}

// The memif port of one end; `memif_socket` is the control socket's file (not an abstract name,
// which would belong to the network namespace).
vdev_test::VdevOptions MemifOptions(bool server, const std::string& memif_socket) {
    vdev_test::VdevOptions options;
    options.devices = {std::string("--vdev=net_memif0,role=") + (server ? "server" : "client") +
                       ",socket=" + memif_socket +
                       ",socket-abstract=no,mac=" + (server ? kServerMac : kClientMac)};
    options.ports = {{"net_memif0", server ? kServerAddr : kClientAddr, 24}};
    // A 16 KiB send buffer would cap a connection at 16 KiB per round trip; the receive window
    // of four connections stays within the receive pool.
    options.zazur_extra = "  sndbuf = 4194304;\n  rcvbuf = 1048576;\n";
    return options;
}

// The static neighbour entry of the other end.
void WritePeerArp(const vdev_test::VdevStack& stack, bool server) {
    stack.conf().Write("arp.conf", std::string("arp = ( { ip = \"") +
                                       (server ? kClientAddr : kServerAddr) +
                                       "\"; prefix = 32; mac = \"" +
                                       (server ? kClientMac : kServerMac) + "\"; } );\n");
}

// Waits, running passes, until the memif link is up.
bool LinkUp(Endpoint endpoint, const char* own_addr) {
    in_addr addr{};
    inet_pton(AF_INET, own_addr, &addr);
    const auto deadline = Clock::now() + kStartLimit;
    while (sock_check_port_link_status(endpoint.net, addr.s_addr) != 1) {
        if (Clock::now() > deadline) {
            fprintf(stderr, "the memif link did not come up\n");
            return false;
        }
        sock_run_stack(endpoint.net, endpoint.ctx);
    }
    return true;
}

// The server child: a stack on the memif server port serving until the parent stops.
[[noreturn]] void ServeChild(Shared* shared, int cpu, const std::string& memif_socket) {
    PinTo(cpu);
    vdev_test::VdevStack stack;
    while (shared->go.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    WritePeerArp(stack, true);
    if (!stack.skip_reason().empty() || !stack.Start(MemifOptions(true, memif_socket))) {
        fprintf(stderr, "the server's stack did not start: %s\n", stack.skip_reason().c_str());
        shared->ready = -1;
        _exit(1);
    }
    const Endpoint endpoint{net_impl_find("zazur"), stack.mctx()};
    {
        Server server(endpoint);
        if (!server.Listen(kServerAddr, stack.mctx()->first_port)) {
            shared->ready = -1;
            _exit(1);
        }
        shared->base_port = stack.mctx()->first_port;
        shared->ready = 1;
        std::atomic<bool> stop{false};
        std::thread watch([&] {
            while (shared->stop.load() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            stop = true;
        });
        server.Run(stop);
        watch.join();
    }
    fflush(nullptr);
    _exit(0);
}

// Nanoseconds of one pass of a stack without traffic.
double IdlePassNs(Endpoint endpoint) {
    constexpr int kPasses = 1000000;
    const auto begin = Clock::now();
    for (int i = 0; i < kPasses; ++i) {
        sock_run_stack(endpoint.net, endpoint.ctx);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / kPasses;
}

void Row(const char* name, double kernel, double stack) {
    printf("%-30s %12.2f %12.2f %8.2f\n", name, kernel, stack, kernel > 0 ? stack / kernel : 0.0);
}

int Run(int argc, char** argv) {
    double seconds = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0) {
            seconds = atof(argv[i + 1]);
        } else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const std::vector<int> cpus = AllowedCpus();
    if (cpus.size() < 2) {
        fprintf(stderr, "needs two CPUs: client and server\n");
        return 1;
    }
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    new (shared) Shared{};
    const std::string memif_socket = "/tmp/zazur_bench_memif_" + std::to_string(getpid()) + ".sock";
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        ServeChild(shared, cpus[1], memif_socket);
    }
    const auto finish = [&](int code) {
        shared->go = 1;
        shared->stop = 1;
        waitpid(child, nullptr, 0);
        return code;
    };

    vdev_test::VdevStack stack;  // before any thread of this process
    stack.Require(VethLinkCommands(1500));
    if (!stack.skip_reason().empty()) {
        fprintf(stderr, "cannot run: %s\n", stack.skip_reason().c_str());
        return finish(1);
    }
    PinTo(cpus[0]);
    Figures kernel;
    {
        if (!EnterNamespace(kNamespaceA)) {
            return finish(1);
        }
        KernelServerOnB server(cpus[1]);
        net_impl* posix = net_impl_find("posix");
        if (!server.ready() || !Measure(Endpoint{posix, create_sock_context(posix, cpus[0])},
                                        kAddrB, kKernelBasePort, seconds, &kernel)) {
            fprintf(stderr, "the kernel's run failed\n");
            return finish(1);
        }
    }

    shared->go = 1;
    WritePeerArp(stack, false);
    if (!stack.Start(MemifOptions(false, memif_socket))) {
        fprintf(stderr, "the client's stack did not start\n");
        return finish(1);
    }
    const Endpoint endpoint{net_impl_find("zazur"), stack.mctx()};
    const auto deadline = Clock::now() + kStartLimit;
    while (shared->ready.load() == 0 && Clock::now() < deadline) {
        sock_run_stack(endpoint.net, endpoint.ctx);
    }
    Figures zazur;
    if (shared->ready.load() != 1 || !LinkUp(endpoint, kClientAddr) ||
        !Measure(endpoint, kServerAddr, shared->base_port, seconds, &zazur)) {
        fprintf(stderr, "the stacks' run failed\n");
        return finish(1);
    }
    // The closed connections end before the idle passes are timed.
    const auto settle = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < settle) {
        sock_run_stack(endpoint.net, endpoint.ctx);
    }
    const double idle_ns = IdlePassNs(endpoint);

    printf(
        "bench_tcpstack_memif: stack to stack over memif (CPUs %d and %d) against kernel to "
        "kernel over a veth (TSO/GSO/GRO off), %.1f s per figure\n",
        cpus[0], cpus[1], seconds);
    printf("%-30s %12s %12s %8s\n", "", "kernel", "stack", "stack/kernel");
    Row("ping-pong 4 KiB p50 us", kernel.ping_pong[0].p50_us, zazur.ping_pong[0].p50_us);
    Row("ping-pong 4 KiB p99 us", kernel.ping_pong[0].p99_us, zazur.ping_pong[0].p99_us);
    Row("ping-pong 64 B p50 us", kernel.ping_pong[1].p50_us, zazur.ping_pong[1].p50_us);
    Row("ping-pong 64 B p99 us", kernel.ping_pong[1].p99_us, zazur.ping_pong[1].p99_us);
    Row("bulk MB/s, 1 conn", kernel.bulk[0], zazur.bulk[0]);
    Row("bulk MB/s, 4 conn", kernel.bulk[1], zazur.bulk[1]);
    Row("connections/s", kernel.connects_per_s, zazur.connects_per_s);
    printf("idle pass of the stack: %.1f ns\n", idle_ns);
    printf("target (4 KiB ping-pong p50 <= 0.7x): %s\n",
           zazur.ping_pong[0].p50_us <= 0.7 * kernel.ping_pong[0].p50_us ? "met" : "NOT met");
    return finish(0);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack::bench

int main(int argc, char** argv) {
    return zumet::vorn::tcpstack::bench::Run(argc, argv);
}
