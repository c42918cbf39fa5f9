// Running the stack in tests.
//
// TestIo is an I/O module that replaces current_iomodule_func: frames injected on (port id,
// queue) come out of recv, frames the stack sends are collected with their transmit-queue tag.
// It has no offloads (dev_control answers -1 but for the driver name), so every checksum is
// the stack's own.
//
// StackHarness starts the stack on TestIo in the EAL of the null ports (eal_test_util.h):
// configuration files in a private directory, port net_null0 with the address it is given,
// and one context on the calling thread's lcore. The kernel's neighbour and route files are
// replaced by files of the harness, empty until a test writes them.
//
// RunPass is a bare pass at a clock value the suite chooses, for suites that play the socket layer
// by hand (zazur_run_stack, core/run_loop.h, is the stack's own pass on its own clock): receive
// and process every packet of every port in use and queue of the core, run the ARP timer on the
// master core and the TCP timers, drain the senders' lists (the global sender, then each port's),
// send, release the send queues of destroyed streams, and mark the core quiescent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/test_frames.h"

struct rte_mempool;

namespace zumet::vorn::tcpstack::stack_test {

using test_frames::Bytes;

struct SentFrame {
    Bytes bytes;
    uint32_t tag;  // transmit-queue tag
};

class TestIo {
  public:
    static const io_module_func kModule;
    // Frames recv returns next on (port, queue); `rss` is delivered as the card's hash.
    static void Inject(int port_id, int queue, const Bytes& frame);
    static void InjectHashed(int port_id, int queue, const Bytes& frame, uint32_t rss);
    // Frames sent on (port, queue) since the last call.
    static std::vector<SentFrame> TakeSent(int port_id, int queue);
    // Received frames are copied into buffers of `pool` (null: the module's own pool), e.g. a
    // pool in kwbuf memory, which the receive queue of a stream needs.
    static void SetRxPool(rte_mempool* pool);
    // Every frame queued or sent is forgotten.
    static void Reset();
};

// Writes the stack's configuration files into a fresh private directory.
class ConfDir {
  public:
    ConfDir();
    ~ConfDir();
    ConfDir(const ConfDir&) = delete;
    ConfDir& operator=(const ConfDir&) = delete;

    const std::string& path() const { return path_; }
    void Write(const std::string& name, const std::string& content) const;
    // "zazur.conf" with port range 30720-32767, max_concurrency 1024, the management socket in
    // this directory, and `extra` lines inside group "global".
    void WriteZazur(const std::string& extra = "") const;
    // "port.conf" with one element per (ifname, address, prefix).
    struct Port {
        std::string ifname;
        std::string ip;
        int prefix;
    };
    void WritePorts(const std::vector<Port>& ports) const;

  private:
    std::string path_;
};

// One pass of the core of `mctx` at `cur_ts` (ms). The number of packets received.
int RunPass(mctx_t mctx, uint32_t cur_ts);

// The pass clock (core/clock.h): milliseconds of CLOCK_MONOTONIC unless a test replaced it.
uint32_t NowMs();

struct HarnessOptions {
    std::string ip = "198.18.1.2";
    int prefix = 24;
    std::string zazur_extra;  // more lines of group "global"
    std::string route_conf;   // "route.conf" content, none when empty
    std::string arp_conf;     // "arp.conf" content, none when empty
    std::string proc_arp;     // lines of the stand-in "/proc/net/arp" at start-up
    std::string proc_route;   // lines of the stand-in "/proc/net/route" at start-up
    std::vector<int> cpus;    // CPUs of the mask; the calling thread's lcore when empty
    bool create_context = true;
};

class StackHarness {
  public:
    StackHarness() = default;
    ~StackHarness();
    StackHarness(const StackHarness&) = delete;
    StackHarness& operator=(const StackHarness&) = delete;

    // zare_init on TestIo, then (unless told not to) a context on the first CPU of the mask.
    bool Start(const HarnessOptions& options = {});
    void Stop();

    mctx_t mctx() const { return mctx_; }
    zare_manager* mgr() const { return g_zare[mctx_->cpu]; }
    int port_id() const { return 0; }
    int index() const;
    int queue() const { return mctx_->queues[0]; }
    const ConfDir& conf() const { return conf_; }
    // The harness's stand-ins for "/proc/net/arp" and "/proc/net/route".
    std::string proc_arp() const { return conf_.path() + "/proc_arp"; }
    std::string proc_route() const { return conf_.path() + "/proc_route"; }
    void WriteProcArp(const std::string& lines) const;
    void WriteProcRoute(const std::string& lines) const;

    int cpu() const { return cpu_; }

  private:
    ConfDir conf_;
    std::string arp_path_;
    std::string route_path_;
    mctx_t mctx_ = nullptr;
    int cpu_ = -1;
    bool started_ = false;
};

}  // namespace zumet::vorn::tcpstack::stack_test
