// A wire joining two stack contexts of one process: two cores of one harness (stack_test_util.h)
// on the same port and address, each with its own queue of the test I/O module. A pass of the
// wire runs the pass of the first context, then of the second, each with the calling thread's
// lcore set to the context's CPU for the call; the frames one context sent in its pass reach the
// other in its next pass, after the knobs had their say: a frame may be lost, duplicated, or held
// back and delivered after the frame that followed it (reordering). The knobs draw from a seeded
// generator, so a run is repeatable.
//
// Both contexts have the harness's address; their streams differ by port. The harness's
// "arp.conf" must map that address to a MAC (WireArpConf) so that nothing waits for ARP.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

struct rte_mempool;

#include "tcpstack/core/context.h"
#include "tcpstack/stack_test_util.h"

namespace zumet::vorn::tcpstack::tcp_test {

struct WireKnobs {
    double loss = 0;       // probability that a frame is dropped
    double duplicate = 0;  // that a carried frame arrives twice
    double reorder = 0;    // that a carried frame is delivered after the next one
    uint32_t seed = 1;
};

struct WireCounts {
    uint64_t carried = 0;
    uint64_t lost = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
};

// The "arp.conf" content that maps the harness's address to a MAC of the wire.
std::string WireArpConf();

// Receive buffers for both contexts of a wire, in kwbuf memory (a stream queues received payload
// only from kwbuf buffers): 4096 of 2 KiB, made once per process; null when kwbuf did not start
// (tcp_test_util.h's PrivateKwbufMbufPool).
rte_mempool* WireRxPool();

class TcpWire {
  public:
    // Creates the second context (on `second_cpu`, which the harness's CPU list must hold); the
    // first is the harness's own.
    TcpWire(stack_test::StackHarness* stack, int second_cpu, const WireKnobs& knobs);
    ~TcpWire();
    TcpWire(const TcpWire&) = delete;
    TcpWire& operator=(const TcpWire&) = delete;

    bool ok() const { return second_ != nullptr; }
    // Context 0 is the harness's, context 1 the wire's own.
    mctx_t context(int side) const { return side == 0 ? stack_->mctx() : second_; }
    zare_manager* mgr(int side) const;
    int queue(int side) const { return context(side)->queues[0]; }

    // Runs `fn` with the thread's lcore set to the side's CPU (what the stack's calls on that core
    // expect), and restores it.
    template <typename Fn>
    void OnCore(int side, Fn fn) {
        const unsigned saved = SwapLcore(static_cast<unsigned>(context(side)->cpu));
        fn();
        SwapLcore(saved);
    }

    // One pass of each side at `cur_ts`, the frames crossing in between.
    void Pass(uint32_t cur_ts);
    // One zazur_run_stack of each side (its passes take the stack's own clock, core/clock.h),
    // the frames crossing in between.
    void RunStack();
    void set_knobs(const WireKnobs& knobs) { knobs_ = knobs; }
    const WireCounts& counts() const { return counts_; }

  private:
    static unsigned SwapLcore(unsigned lcore);
    // The frames `from` sent, through the knobs, to the other side's queue.
    void Carry(int from);
    bool Roll(double probability);

    stack_test::StackHarness* stack_;
    mctx_t second_ = nullptr;
    WireKnobs knobs_;
    WireCounts counts_;
    std::mt19937 random_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
};

}  // namespace zumet::vorn::tcpstack::tcp_test
