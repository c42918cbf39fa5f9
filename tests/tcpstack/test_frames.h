// Frames for the stack's tests, built byte by byte as a peer would send them (network order,
// checksums computed here, independently of the stack's own code), and read back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zumet::vorn::tcpstack::test_frames {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Network-order address of dotted text.
uint32_t Ip(const char* dotted);
std::string Dotted(uint32_t ip);
Mac MacOf(const uint8_t* bytes);
std::string MacText(const Mac& mac);

// RFC 1071 one's-complement sum of `bytes` folded to 16 bits, not complemented (0xFFFF over a
// message with a correct checksum).
uint16_t OnesSum(const uint8_t* bytes, size_t length);

Bytes Ethernet(const Mac& dst, const Mac& src, uint16_t type, const Bytes& payload);

struct Ipv4Fields {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint8_t protocol = 1;
    uint16_t id = 0;
    uint16_t frag = 0x4000;  // flags and offset, host order
    uint8_t ttl = 64;
    Bytes options;  // a multiple of 4 bytes
};
// The default fields of a packet from `src` to `dst`.
Ipv4Fields Between(uint32_t src, uint32_t dst);
// A header (with a correct checksum) and `payload`.
Bytes Ipv4(const Ipv4Fields& fields, const Bytes& payload);

// An ICMP echo request (type 8) or reply (0) with a correct checksum.
Bytes IcmpEcho(uint8_t type, uint16_t id, uint16_t seq, const Bytes& data);
// `n` bytes of a recognisable pattern.
Bytes Pattern(size_t n, uint8_t seed = 0);

// An ARP body (28 bytes) for Ethernet and IPv4; `padding` zero bytes follow it.
Bytes Arp(uint16_t op, const Mac& sha, uint32_t sip, const Mac& tha, uint32_t tip,
          size_t padding = 18);

// A TCP segment (addresses network order, the rest host order).
struct TcpFields {
    uint16_t sport = 0;
    uint16_t dport = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;
    uint16_t window = 0;
    Bytes options;  // a multiple of 4 bytes
    Bytes payload;
};
// Header, options and payload with a correct checksum over the pseudo header of (src, dst).
Bytes Tcp(const TcpFields& fields, uint32_t src, uint32_t dst);

// A TCP segment read back from an Ethernet frame.
struct ParsedTcp {
    bool ok = false;  // an IPv4 packet of protocol 6 with a sound data offset
    uint32_t ip_src = 0;
    uint32_t ip_dst = 0;
    bool ip_checksum_ok = false;
    bool checksum_ok = false;  // over the pseudo header and the whole segment
    uint8_t data_off = 0;      // header length in 32-bit words
    TcpFields fields;
    Bytes header;  // the 20-byte header and its options as sent
};
ParsedTcp ParseTcp(const Bytes& frame);

// The parts of a frame a test checks.
struct Parsed {
    Mac dst{};
    Mac src{};
    uint16_t type = 0;
    // IPv4
    uint32_t ip_src = 0;
    uint32_t ip_dst = 0;
    uint8_t protocol = 0;
    uint16_t ip_total = 0;
    bool ip_checksum_ok = false;
    // ICMP (within the IPv4 total length)
    uint8_t icmp_type = 0;
    uint16_t icmp_id = 0;   // host order
    uint16_t icmp_seq = 0;  // host order
    Bytes icmp_data;
    bool icmp_checksum_ok = false;
    // ARP
    uint16_t arp_op = 0;
    Mac arp_sha{};
    uint32_t arp_sip = 0;
    Mac arp_tha{};
    uint32_t arp_tip = 0;
};
Parsed Parse(const Bytes& frame);

// Writes `frames` as a libpcap savefile (Ethernet, snap length 65535).
bool WritePcap(const std::string& path, const std::vector<Bytes>& frames);

// A savefile read back with libpcap.
struct Savefile {
    bool opened = false;  // pcap_open_offline took it; `error` says why not
    std::string error;
    int linktype = -1;
    int snaplen = -1;
    std::vector<Bytes> packets;  // the captured bytes of each record
    bool whole = true;           // caplen == len for every record
};
Savefile ReadPcap(const std::string& path);

}  // namespace zumet::vorn::tcpstack::test_frames
