// A scripted TCP peer for the stack's tests: it injects segments that the test writes field by
// field (its own sequence numbers, options and payload, checksums computed independently of the
// stack) into one context on the test I/O module, runs the core's pass, and reads back the
// segments the stack sent to it.
//
// The peer is a host of the harness's subnet whose MAC the stack knows from "arp.conf"
// (PeerArpConf), so that nothing waits for ARP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tcpstack/stack_test_util.h"
#include "tcpstack/test_frames.h"

namespace zumet::vorn::tcpstack::tcp_test {

using test_frames::Bytes;
using test_frames::ParsedTcp;
using test_frames::TcpFields;

// Option bytes as a peer writes them, each padded with NOPs to a multiple of 4.
Bytes MssOption(uint16_t mss);                         // 4 bytes
Bytes WscaleOption(uint8_t shift);                     // NOP, window scale: 4 bytes
Bytes TimestampOption(uint32_t value, uint32_t echo);  // NOP, NOP, timestamp: 12 bytes
Bytes SackPermitOption();                              // NOP, NOP, SACK permitted: 4 bytes
Bytes Join(std::initializer_list<Bytes> parts);

// The "arp.conf" line that makes peer `host` (PeerAddr) known with PeerMac(host).
std::string PeerArpConf(int host = 9);
test_frames::Mac PeerMac(int host = 9);

class ScriptedPeer {
  public:
    // Peer `host`, port `port`, talking to `local_port` of the harness's address (host order).
    ScriptedPeer(stack_test::StackHarness* stack, int host, uint16_t port, uint16_t local_port);

    uint32_t addr() const { return addr_; }
    uint16_t port() const { return port_; }

    // Queues a segment for the next pass; its ports are filled in.
    void Send(TcpFields fields);
    void Send(uint8_t flags, uint32_t seq, uint32_t ack, const Bytes& options = {},
              const Bytes& payload = {}, uint16_t window = 65535);
    // Queues a whole frame as it stands (a malformed one).
    void SendRaw(const Bytes& tcp_bytes);
    // One pass of the core at `cur_ts`; the TCP segments sent in it to this peer.
    std::vector<ParsedTcp> Pass(uint32_t cur_ts);

  private:
    Bytes Frame(const Bytes& tcp_bytes) const;

    stack_test::StackHarness* stack_;
    uint32_t addr_;
    test_frames::Mac mac_;
    uint16_t port_;
    uint16_t local_port_;
};

}  // namespace zumet::vorn::tcpstack::tcp_test
