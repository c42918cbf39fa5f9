// bench_tcpstack_link: the stack against kernel TCP on one veth link, in one run.
//
// The link is veth_link.h's: namespaces A and B joined by vA-vB, TSO, GSO and GRO off on both ends
// and one MTU, kernel TCP serving on B both times (a thread of this process). This process's main
// thread is the client on A, first through kernel TCP ("posix"), then through the stack driving vA
// with net_af_packet ("zazur", one core on the same CPU). Both go through the same loops
// (socket_traffic.h), polling without sleeping.
//
// Figures: bulk MB/s (A to B) with 1 and 4 connections; ping-pong of 64 B and 4 KiB with 1 and 4
// connections, p50 and p99 of the round trip in microseconds; each beside the kernel's and as a
// ratio stack/kernel. Targets: bulk at least 0.5x the kernel's, ping-pong p50 at most 1.2x.
//
// Run it as root in scripts/sandbox.sh on at least two CPUs (the client and B's server), e.g.
//   flock /work/wt/bench.lock taskset -c 5-7 scripts/sandbox.sh
//   build/bench/tcpstack_link/bench_tcpstack_link
// Options: --seconds S (each measurement, default 2), --mtu M (default 1500).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tcpstack/core/zare_manager.h"
#include "tcpstack/net/net_impl.h"
#include "tcpstack/vdev_fixture.h"
#include "tcpstack_common/socket_traffic.h"
#include "tcpstack_common/veth_link.h"

namespace zumet::vorn::tcpstack::bench {
namespace {

// One side's figures, in row order.
struct Figures {
    double bulk[2] = {};                  // 1 and 4 connections
    LatencyFigures ping_pong[2][2] = {};  // [64 B, 4 KiB][1, 4 connections]
};

constexpr int kConnections[2] = {1, 4};
constexpr size_t kSizes[2] = {64, 4096};

bool Measure(Endpoint endpoint, int base_port, double seconds, Figures* figures) {
    for (int c = 0; c < 2; ++c) {
        if (!Bulk(endpoint, kAddrB, base_port, kConnections[c], seconds, &figures->bulk[c])) {
            return false;
        }
    }
    for (int s = 0; s < 2; ++s) {
        for (int c = 0; c < 2; ++c) {
            if (!PingPong(endpoint, kAddrB, base_port, kConnections[c], kSizes[s], seconds,
                          &figures->ping_pong[s][c])) {
                return false;
            }
        }
    }
    return true;
}

void Row(const char* name, double kernel, double stack) {
    printf("%-28s %12.2f %12.2f %8.2f\n", name, kernel, stack, kernel > 0 ? stack / kernel : 0.0);
}

void Print(const Figures& kernel, const Figures& stack) {
    printf("%-28s %12s %12s %8s\n", "", "kernel on A", "stack on A", "stack/kernel");
    for (int c = 0; c < 2; ++c) {
        Row(("bulk MB/s, " + std::to_string(kConnections[c]) + " conn").c_str(), kernel.bulk[c],
            stack.bulk[c]);
    }
    for (int s = 0; s < 2; ++s) {
        for (int c = 0; c < 2; ++c) {
            const LatencyFigures& k = kernel.ping_pong[s][c];
            const LatencyFigures& z = stack.ping_pong[s][c];
            const std::string name = "ping-pong " + std::string(s == 0 ? "64 B" : "4 KiB") + ", " +
                                     std::to_string(kConnections[c]) + " conn";
            Row((name + " p50 us").c_str(), k.p50_us, z.p50_us);
            Row((name + " p99 us").c_str(), k.p99_us, z.p99_us);
        }
    }
    bool met = true;
    for (int c = 0; c < 2; ++c) {
        met = met && stack.bulk[c] >= 0.5 * kernel.bulk[c];
    }
    for (int s = 0; s < 2; ++s) {
        for (int c = 0; c < 2; ++c) {
            met = met && stack.ping_pong[s][c].p50_us <= 1.2 * kernel.ping_pong[s][c].p50_us;
        }
    }
    printf("targets (bulk >= 0.5x, ping-pong p50 <= 1.2x): %s\n", met ? "met" : "NOT met");
}

int Run(int argc, char** argv) {
    double seconds = 2;
    int mtu = 1500;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0) {
            seconds = atof(argv[i + 1]);
        } else if (strcmp(argv[i], "--mtu") == 0) {
            mtu = atoi(argv[i + 1]);
        } else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    vdev_test::VdevStack stack;  // first, while the process has one thread
    const std::vector<int> cpus = AllowedCpus();
    if (cpus.size() < 2) {
        fprintf(stderr, "needs two CPUs: the client on A and the server on B\n");
        return 1;
    }
    stack.Require(VethLinkCommands(mtu));
    if (!stack.skip_reason().empty()) {
        fprintf(stderr, "cannot run: %s\n", stack.skip_reason().c_str());
        return 1;
    }
    if (!EnterNamespace(kNamespaceA)) {
        return 1;
    }
    PinTo(cpus[0]);
    KernelServerOnB server(cpus[1]);
    if (!server.ready()) {
        return 1;
    }
    printf(
        "bench_tcpstack_link: veth vA-vB, MTU %d, TSO/GSO/GRO off, kernel TCP on B (CPU %d), "
        "client on A (CPU %d), %.1f s per figure\n",
        mtu, cpus[1], cpus[0], seconds);

    Figures kernel;
    net_impl* posix = net_impl_find("posix");
    if (!Measure(Endpoint{posix, create_sock_context(posix, cpus[0])}, kKernelBasePort, seconds,
                 &kernel)) {
        fprintf(stderr, "the kernel's run failed\n");
        return 1;
    }

    vdev_test::VdevOptions options;
    options.devices = {"--vdev=net_af_packet0,iface=vA"};
    options.ports = {{"vA", kAddrA, 24}};
    // A 16 KiB send buffer would cap a connection at 16 KiB per round trip.
    options.zazur_extra = "  sndbuf = 1048576;\n  rcvbuf = 1048576;\n";
    if (!stack.Start(options)) {
        fprintf(stderr, "the stack did not start\n");
        return 1;
    }
    Figures zazur;
    if (!Measure(Endpoint{net_impl_find("zazur"), stack.mctx()}, kKernelBasePort, seconds,
                 &zazur)) {
        fprintf(stderr, "the stack's run failed\n");
        return 1;
    }
    Print(kernel, zazur);
    const zare_manager* mgr = stack.mgr();
    printf(
        "the stack's core: %lu segments out, %lu retransmitted, %lu frames the port did not "
        "take, %lu sends stopped by the window, %lu without a packet buffer\n",
        mgr->tstat.tcp_out, mgr->tstat.retransmits, mgr->nstat.tx_dropped, mgr->tstat.full_peer_win,
        mgr->tstat.xmit_queue_empty);
    return 0;
}

}  // namespace
}  // namespace zumet::vorn::tcpstack::bench

int main(int argc, char** argv) {
    return zumet::vorn::tcpstack::bench::Run(argc, argv);
}
