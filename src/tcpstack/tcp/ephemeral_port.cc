/*
 * Hands out a core's local ports and counts the holders of each. A bit array marks the ports in
 * use, and a port's bit is set exactly while its count is above 0. A request first tries unused
 * ports that hash to the wanted queue, then used ports that the new flow can share. Holders return
 * ports through put_ephemeral_port, and ports still marked at shutdown are logged as possible
 * stream leaks. ephemeral_port_init must run first, because taking and returning ports uses the
 * manager's table without a null test.
 */
#include "tcpstack/tcp/ephemeral_port.h"

#include <arpa/inet.h>
#include <rte_cycles.h>
#include <rte_random.h>

#include <cstdlib>

#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/flow/flow_table.h"
#include "tcpstack/flow/rss.h"
#include "tcpstack/log/log.h"
#include "tcpstack/log/log_flags.h"
#include "tcpstack/tcp/bit_array.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "lport";

// The flow a candidate port would make.
struct Flow {
    // Addresses and ports are in host order here; Established and Listened swap them for the flow
    // table's keys.
    uint32_t laddr;
    uint32_t raddr;
    uint16_t rport;
    int queue;
    bool hash_check;
};

uint32_t Ports(const ephemeral_port* lp) {
    return static_cast<uint32_t>(lp->hi - lp->lo + 1);
}

bool HashFits(const Flow& flow, uint16_t port) {
    const auto queues = static_cast<uint16_t>(CONFIG.num_queues);
    // The two hashes are switched separately, one by the caller and one by the configuration. Each
    // one that is on must give the flow's queue, or the peer's packets would arrive at a different
    // one.
    if (flow.hash_check &&
        GetRSSQueue(flow.laddr, flow.raddr, port, flow.rport, queues) != flow.queue) {
        return false;
    }
    return CONFIG.quxel_hash == 0 ||
           GetRSSQueueKWDPU(flow.laddr, flow.raddr, port, flow.rport, queues) == flow.queue;
}

bool Established(zare_manager* mgr, const Flow& flow, uint16_t port) {
    // The remote end comes first, as in a packet arriving from the peer.
    const zazur_flow_key key{
        htonl(flow.raddr), htonl(flow.laddr), htons(flow.rport), htons(port), 0, {}};
    return zazur_flow_lookup_establish(mgr, &key) != nullptr;
}

bool Listened(zare_manager* mgr, uint32_t laddr, uint16_t port) {
    const zazur_listener_key key{htonl(laddr), htons(port), {}};
    return zazur_flow_lookup_listener(mgr, &key) != nullptr;
}

void Take(ephemeral_port* lp, uint32_t offset) {
    // Only the first holder sets the bit and raises num_ephemeral_used, which therefore counts
    // ports and not holders.
    if (lp->refcnt[offset]++ == 0) {
        lp->used->Set(offset);
        ++lp->num_ephemeral_used;
    }
}

uint32_t RandomStart(const ephemeral_port* lp) {
    return static_cast<uint32_t>(rte_rand() % Ports(lp));
}

// The first free port from a random start that `accept` takes, as an offset; -1 when none.
template <typename Accept>
int64_t FirstSearch(const ephemeral_port* lp, Accept accept) {
    const uint32_t start = RandomStart(lp);
    // Together the two ranges cover each offset once: with 10 ports and a start of 7, first 7 to
    // 9, then 0 to 6.
    const uint32_t ranges[2][2] = {{start, Ports(lp)}, {0, start}};
    for (const auto& range : ranges) {
        for (uint32_t i = lp->used->FindNextClear(range[0]); i < range[1];
             i = lp->used->FindNextClear(i + 1)) {
            if (accept(static_cast<uint16_t>(lp->lo + static_cast<int>(i)))) {
                return i;
            }
        }
    }
    return -1;
}

// A port in use, from a new random start, that the flow may share; -1 when none.
int64_t SharedSearch(zare_manager* mgr, const ephemeral_port* lp, const Flow& flow) {
    const uint32_t n = Ports(lp);
    const uint32_t start = RandomStart(lp);
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t i = (start + k) % n;
        const auto port = static_cast<uint16_t>(lp->lo + static_cast<int>(i));
        // One local port can serve several flows as long as the remote ends differ, so it is
        // refused only when this very flow exists, a listener holds the port or the hash doesn't
        // fit.
        if (lp->used->Get(i) && HashFits(flow, port) && !Established(mgr, flow, port) &&
            !Listened(mgr, flow.laddr, port)) {
            return i;
        }
    }
    return -1;
}

bool InRange(const ephemeral_port* lp, int port) {
    return port >= lp->lo && port <= lp->hi;
}

}  // namespace

int ephemeral_port_init(zare_manager* mgr) {
    const thread_context* ctx = mgr->ctx;
    const int lo = ctx != nullptr ? ctx->first_port : 0;
    // A reversed range shrinks to its first port: 5000 to 4000 gives 5000 alone. Without a context
    // the table holds just port 0.
    const int hi = ctx != nullptr && ctx->last_port >= ctx->first_port ? ctx->last_port : lo;
    const size_t ports = static_cast<size_t>(hi - lo + 1);
    auto* lp =
        static_cast<ephemeral_port*>(calloc(1, sizeof(ephemeral_port) + ports * sizeof(uint32_t)));
    if (lp == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to create ephemeral ports\n");
        return -1;
    }
    lp->used = BitArray::Create(static_cast<uint32_t>(ports));
    if (lp->used == nullptr) {
        free(lp);
        return -1;
    }
    lp->lo = lo;
    lp->hi = hi;
    // The counters lie right behind the structure in the same zeroed block, so they start at 0 and
    // free(lp) releases them too.
    lp->refcnt = reinterpret_cast<uint32_t*>(lp + 1);
    mgr->lport = lp;
    rte_srand(rte_rdtsc());
    return 0;
}

void ephemeral_port_fini(zare_manager* mgr) {
    ephemeral_port* lp = mgr->lport;
    if (lp == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < Ports(lp); ++i) {
        if (lp->used->Get(i)) {
            ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "sport %u still in used, maybe stream leak?\n",
                     static_cast<unsigned>(lp->lo) + i);
        }
    }
    if (lp->num_ephemeral_used != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "cpu %u: lp->num_ephemeral_used is %d",
                 static_cast<unsigned>(mgr->ctx != nullptr ? mgr->ctx->cpu : 0),
                 lp->num_ephemeral_used);
    }
    BitArray::Destroy(lp->used);
    free(lp);
    mgr->lport = nullptr;
}

int get_local_ephemeral_port_num(const ephemeral_port* lp) {
    return static_cast<int>(Ports(lp));
}

int get_ephemeral_port(zare_manager* mgr, uint32_t laddr, uint32_t raddr, uint16_t rport, int queue,
                       bool hash_check) {
    ephemeral_port* lp = mgr->lport;
    const Flow flow{laddr, raddr, rport, queue, hash_check};
    // An unused port has no holder in this table, so the hash is the only test; sharing a used one
    // also needs the flow table.
    int64_t found = FirstSearch(lp, [&](uint16_t port) { return HashFits(flow, port); });
    if (found < 0) {
        found = SharedSearch(mgr, lp, flow);
    }
    if (found < 0) {
        return -1;
    }
    Take(lp, static_cast<uint32_t>(found));
    return lp->lo + static_cast<int>(found);
}

int get_ephemeral_dport(zare_manager* mgr, uint16_t* port) {
    ephemeral_port* lp = mgr->lport;
    if (InRange(lp, *port)) {
        return 0;
    }
    const int64_t found = FirstSearch(lp, [](uint16_t) { return true; });
    // A range that starts at 0 can yield port 0, which is not a usable port and counts as a
    // failure.
    if (found < 0 || lp->lo + found <= 0) {
        return -1;
    }
    Take(lp, static_cast<uint32_t>(found));
    *port = static_cast<uint16_t>(lp->lo + found);
    return 0;
}

// Applies SharedSearch's tests to a port the caller chose, without taking it.
bool check_ephemeral_port(zare_manager* mgr, uint32_t laddr, uint32_t raddr, uint16_t lport,
                          uint16_t rport, int queue, bool hash_check) {
    const Flow flow{laddr, raddr, rport, queue, hash_check};
    return HashFits(flow, lport) && !Established(mgr, flow, lport) && !Listened(mgr, laddr, lport);
}

void put_ephemeral_port(zare_manager* mgr, uint16_t port) {
    ephemeral_port* lp = mgr->lport;
    if (!InRange(lp, port)) {
        return;
    }
    const auto offset = static_cast<uint32_t>(port - lp->lo);
    // Without this test, returning a port that nobody holds would wrap its count from 0 to the
    // largest value.
    if (!lp->used->Get(offset)) {
        return;
    }
    // The port becomes free only when its last holder lets go; with three holders, the first two
    // returns just lower the count.
    if (--lp->refcnt[offset] == 0) {
        lp->used->Clear(offset);
        --lp->num_ephemeral_used;
    }
}

int is_stream_leak(zare_manager* mgr) {
    const ephemeral_port* lp = mgr->lport;
    for (uint32_t i = 0; i < Ports(lp); ++i) {
        // One used port settles the answer, so only the first is logged, whereas
        // ephemeral_port_fini lists them all.
        if (lp->used->Get(i)) {
            ZARE_DEBUG(ZARE_LOG_LPORT, kModule, "sport %u still in used, maybe stream leak\n",
                       static_cast<unsigned>(lp->lo) + i);
            return 1;
        }
    }
    return 0;
}

}  // namespace zumet::vorn::tcpstack
