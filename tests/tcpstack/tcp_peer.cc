/*
 * Builds TCP segments as a remote host would and exchanges them with the stack under test. Both
 * Send overloads end in SendRaw, which wraps the TCP bytes in IPv4 and Ethernet and injects them
 * on the harness's port and queue. Pass then runs the core and filters what was transmitted, so a
 * test sends first and calls Pass afterwards.
 */
#include "tcpstack/tcp_peer.h"

#include "tcpstack/config/config.h"
#include "tcpstack/tcp_test_util.h"

namespace zumet::vorn::tcpstack::tcp_test {

using namespace test_frames;

Bytes MssOption(uint16_t mss) {
    return {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
}

Bytes WscaleOption(uint8_t shift) {
    return {1, 3, 3, shift};
}

// Both words go out most significant byte first, so a value of 2000 becomes 0, 0, 0x07, 0xD0. The
// shift is signed because the loop ends when it drops below 0.
Bytes TimestampOption(uint32_t value, uint32_t echo) {
    Bytes bytes = {1, 1, 8, 10};
    for (uint32_t word : {value, echo}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<uint8_t>(word >> shift));
        }
    }
    return bytes;
}

Bytes SackPermitOption() {
    return {1, 1, 4, 2};
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

Mac PeerMac(int host) {
    return {0x02, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(host)};
}

std::string PeerArpConf(int host) {
    return "arp = ( { ip = \"" + Dotted(PeerAddr(host)) + "\"; prefix = 32; mac = \"" +
           MacText(PeerMac(host)) + "\"; } );\n";
}

ScriptedPeer::ScriptedPeer(stack_test::StackHarness* stack, int host, uint16_t port,
                           uint16_t local_port)
    : stack_(stack),
      addr_(PeerAddr(host)),
      mac_(PeerMac(host)),
      port_(port),
      local_port_(local_port) {}

// Taken by value, so overwriting the ports leaves the caller's fields unchanged.
void ScriptedPeer::Send(TcpFields fields) {
    fields.sport = port_;
    fields.dport = local_port_;
    SendRaw(Tcp(fields, addr_, LocalAddr()));
}

void ScriptedPeer::Send(uint8_t flags, uint32_t seq, uint32_t ack, const Bytes& options,
                        const Bytes& payload, uint16_t window) {
    TcpFields fields;
    fields.flags = flags;
    fields.seq = seq;
    fields.ack = ack;
    fields.options = options;
    fields.payload = payload;
    fields.window = window;
    Send(fields);
}

// Takes the TCP header and payload only, and the bytes go out unaltered, so a malformed segment
// still travels inside normal outer headers.
void ScriptedPeer::SendRaw(const Bytes& tcp_bytes) {
    stack_test::TestIo::Inject(stack_->port_id(), stack_->queue(), Frame(tcp_bytes));
}

Bytes ScriptedPeer::Frame(const Bytes& tcp_bytes) const {
    Ipv4Fields ip = Between(addr_, LocalAddr());
    ip.protocol = 6;
    return Ethernet(MacOf(CONFIG.ports[stack_->index()].mac), mac_, 0x0800, Ipv4(ip, tcp_bytes));
}

// Matches on destination address and port only; the source port is not compared, so segments from
// another local port to this peer are returned too.
std::vector<ParsedTcp> ScriptedPeer::Pass(uint32_t cur_ts) {
    stack_test::RunPass(stack_->mctx(), cur_ts);
    std::vector<ParsedTcp> to_peer;
    for (const stack_test::SentFrame& sent :
         stack_test::TestIo::TakeSent(stack_->port_id(), stack_->queue())) {
        ParsedTcp parsed = ParseTcp(sent.bytes);
        if (parsed.ok && parsed.ip_dst == addr_ && parsed.fields.dport == port_) {
            to_peer.push_back(std::move(parsed));
        }
    }
    return to_peer;
}

}  // namespace zumet::vorn::tcpstack::tcp_test
