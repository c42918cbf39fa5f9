// Helpers of the TCP suites: a stack on the test I/O module (stack_test_util.h) with one context,
// streams made on it to peers of the port's subnet, and an event sink that records what the TCP
// code raises towards event polling.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

struct rte_mempool;

#include "tcpstack/socket/stack_socket.h"
#include "tcpstack/stack_test_util.h"
#include "tcpstack/tcp/tcp_stream.h"

namespace zumet::vorn::tcpstack::tcp_test {

// The harness's address and a peer on its subnet, network order.
inline uint32_t LocalAddr() {
    return inet_addr("198.18.1.2");
}
inline uint32_t PeerAddr(int host = 9) {
    return htonl((198u << 24) | (18u << 16) | (1u << 8) | static_cast<uint32_t>(host));
}

struct RaisedEvent {
    int ep_id;
    int queue_kind;
    stack_socket* socket;
    uint32_t event;
};

// Installs itself as the event sink while it lives; one at a time.
class EventRecorder {
  public:
    EventRecorder();
    ~EventRecorder();
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    const std::vector<RaisedEvent>& events() const;
    // The events raised since the last call, forgotten.
    std::vector<uint32_t> TakeEvents();
};

// For the zero-copy suites, once per process (a ctest entry of their own): the process moves to a
// private /var/run, kwbuf starts on it, then the EAL without hugepages, and 256 mbufs of 2 KiB
// are laid in kwbuf memory. Null when any step failed.
rte_mempool* PrivateKwbufMbufPool();

// A pool of receive-segment records installed as the core's (pktmbuf_rx_rcv_seg_pool[cpu]) while
// it lives: the test I/O module makes a core's send pools but not this one. Destroy it after the
// stack stopped.
class RcvSegPool {
  public:
    explicit RcvSegPool(int cpu, unsigned records = 8192);
    ~RcvSegPool();
    RcvSegPool(const RcvSegPool&) = delete;
    RcvSegPool& operator=(const RcvSegPool&) = delete;

    rte_mempool* pool() const { return pool_; }

  private:
    int cpu_;
    rte_mempool* pool_;
};

// A stack with one context, and streams on it that the fixture destroys at the end unless a test
// destroyed them (Forget).
class TcpFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Start options; a derived fixture may change them before SetUp.
    stack_test::HarnessOptions options_;

    zare_manager* mgr() const { return stack_.mgr(); }
    // A stream from the harness's address, local port `sport`, to peer `host` port 80 (host
    // order), or null; with `socket` linked.
    tcp_stream* MakeStream(uint16_t sport, int host = 9, stack_socket* socket = nullptr);
    // A socket registered with polling instance 7 for `events`.
    stack_socket* MakeSocket(uint32_t events);
    // The stream is gone (destroyed by the stack): the fixture leaves it alone.
    void Forget(tcp_stream* stream);
    // DestroyTCPStream, then Forget.
    void Destroy(tcp_stream* stream);

    stack_test::StackHarness stack_;
    std::vector<tcp_stream*> streams_;
    std::vector<std::unique_ptr<stack_socket>> sockets_;
};

}  // namespace zumet::vorn::tcpstack::tcp_test
