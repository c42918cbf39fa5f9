/*
 * Joins two stack contexts on one port in memory: frames sent by one side are taken from its queue
 * and injected into the other's. On the way, rolls of a seeded generator decide which frames are
 * lost, duplicated or reordered.
 */
#include "tcpstack/tcp_wire.h"

#include <rte_lcore.h>
#include <rte_mbuf.h>

#include <optional>

#include "tcpstack/core/run_loop.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/mem/kwbuf_mempool.h"
#include "tcpstack/tcp_test_util.h"

namespace zumet::vorn::tcpstack::tcp_test {

using stack_test::SentFrame;
using stack_test::TestIo;

std::string WireArpConf() {
    return "arp = ( { ip = \"198.18.1.2\"; prefix = 32; mac = \"02:00:00:00:00:02\"; } );\n";
}

rte_mempool* WireRxPool() {
    static rte_mempool* pool = []() -> rte_mempool* {
        // This call comes first because it starts kwbuf and the EAL, which the pool below needs.
        if (PrivateKwbufMbufPool() == nullptr) {
            return nullptr;
        }
        constexpr uint32_t kElement = sizeof(rte_mbuf) + RTE_PKTMBUF_HEADROOM + 2048;
        return zazur_kwbuf_mempool_create("wire_rx_pool", 4096, kElement, 0);
    }();
    return pool;
}

TcpWire::TcpWire(stack_test::StackHarness* stack, int second_cpu, const WireKnobs& knobs)
    : stack_(stack), knobs_(knobs), random_(knobs.seed) {
    // The context is created under the second core's lcore id, which rte_lcore_id() reports to
    // DPDK code; the caller's id is put back afterwards.
    const unsigned saved = SwapLcore(static_cast<unsigned>(second_cpu));
    second_ = zare_create_context(second_cpu);
    SwapLcore(saved);
}

TcpWire::~TcpWire() {
    if (second_ != nullptr) {
        OnCore(1, [this] { zare_destroy_context(second_); });
    }
}

zare_manager* TcpWire::mgr(int side) const {
    return g_zare[context(side)->cpu];
}

unsigned TcpWire::SwapLcore(unsigned lcore) {
    const unsigned saved = RTE_PER_LCORE(_lcore_id);
    RTE_PER_LCORE(_lcore_id) = lcore;
    return saved;
}

bool TcpWire::Roll(double probability) {
    // A probability of 0 draws nothing, so a knob that is off does not shift the random sequence.
    return probability > 0 && uniform_(random_) < probability;
}

void TcpWire::Carry(int from) {
    const int to = 1 - from;
    // At most one frame is held back, and it follows the next one that gets through: with A held,
    // A, B, C arrive as B, A, C.
    std::optional<SentFrame> held;
    for (SentFrame& frame : TestIo::TakeSent(stack_->port_id(), queue(from))) {
        if (Roll(knobs_.loss)) {
            ++counts_.lost;
            continue;
        }
        ++counts_.carried;
        const int copies = Roll(knobs_.duplicate) ? 2 : 1;
        counts_.duplicated += copies - 1;
        if (!held && Roll(knobs_.reorder)) {
            ++counts_.reordered;
            held = std::move(frame);
            continue;
        }
        for (int i = 0; i < copies; ++i) {
            TestIo::Inject(stack_->port_id(), queue(to), frame.bytes);
        }
        if (held) {
            TestIo::Inject(stack_->port_id(), queue(to), held->bytes);
            held.reset();
        }
    }
    // No later frame got through, so the held one goes last instead of vanishing.
    if (held) {
        TestIo::Inject(stack_->port_id(), queue(to), held->bytes);
    }
}

void TcpWire::Pass(uint32_t cur_ts) {
    // Side 0's frames are queued before side 1 runs, so side 1 can answer them in the same pass;
    // its own frames wait for side 0's next run.
    for (int side = 0; side < 2; ++side) {
        OnCore(side, [&] { stack_test::RunPass(context(side), cur_ts); });
        Carry(side);
    }
}

void TcpWire::RunStack() {
    for (int side = 0; side < 2; ++side) {
        OnCore(side, [&] { zazur_run_stack(context(side)); });
        Carry(side);
    }
}

}  // namespace zumet::vorn::tcpstack::tcp_test
