/*
 * Builds a table of frames that are broken, unsupported or not meant for us, each with a name and
 * the zare_net_stats counters it is expected to move. Many are a sound echo or ARP request with
 * one thing changed, so a failing row points at one check. Counters flattens the whole statistics
 * struct into a list, which lets a test also notice counters that a row does not name.
 */
#include "tcpstack/malformed_frames.h"

namespace zumet::vorn::tcpstack::stack_test {

using test_frames::Bytes;
using test_frames::Ethernet;
using test_frames::Ipv4;
using test_frames::Ipv4Fields;

std::vector<MalformedFrame> MalformedFrames(uint32_t our_ip, const test_frames::Mac& our_mac,
                                            uint32_t peer_ip, const test_frames::Mac& peer_mac) {
    const auto frame = [&](uint16_t type, const Bytes& payload) {
        return Ethernet(our_mac, peer_mac, type, payload);
    };
    const Ipv4Fields to_us = test_frames::Between(peer_ip, our_ip);
    const Bytes echo = test_frames::IcmpEcho(8, 7, 1, test_frames::Pattern(56));
    const Bytes ping = Ipv4(to_us, echo);
    // A sound header with one field changed and its checksum computed again.
    const auto with = [&](size_t offset, uint8_t value) {
        Bytes packet = ping;
        packet[offset] = value;
        packet[10] = packet[11] = 0;
        const uint16_t sum = static_cast<uint16_t>(~test_frames::OnesSum(packet.data(), 20));
        packet[10] = static_cast<uint8_t>(sum >> 8);
        packet[11] = static_cast<uint8_t>(sum);
        return packet;
    };
    // 0x4F means version 4 and a header of 15 words, or 60 bytes; the table cuts the packet to 40,
    // so the header runs past its end.
    const Bytes ihl15 = with(0, 0x4F);
    Bytes bad_checksum = ping;
    bad_checksum[10] ^= 0x5A;
    Bytes bad_icmp_checksum = ping;
    // The ICMP checksum starts 2 bytes after the 20-byte IP header, whose own checksum does not
    // cover it and stays valid.
    bad_icmp_checksum[20 + 2] ^= 0x01;
    Ipv4Fields fragment = to_us;
    fragment.frag = 0x2000;  // more fragments
    Ipv4Fields later_fragment = to_us;
    // Offset 16 in units of 8 bytes, so 128, without the more-fragments flag: the shape of a last
    // fragment.
    later_fragment.frag = 0x0010;
    Ipv4Fields udp = to_us;
    udp.protocol = 17;
    Ipv4Fields udp_with_options = udp;
    udp_with_options.options = {0x94, 0x04, 0, 0};  // router alert
    Ipv4Fields short_icmp = to_us;
    const Bytes request = test_frames::Arp(1, peer_mac, peer_ip, {}, our_ip);
    const Bytes arp = frame(0x0806, request);
    // An ARP packet starts with the hardware type in bytes 0 and 1, the protocol type in 2 and 3
    // and the hardware address length in 4.
    Bytes bad_hlen = request;
    bad_hlen[4] = 8;
    Bytes bad_ptype = request;
    bad_ptype[2] = 0x86;
    Bytes bad_htype = request;
    bad_htype[1] = 6;

    using S = zare_net_stats;
    // The counters show how far a frame gets. 13 bytes are one short of an Ethernet header and
    // count nowhere, while a UDP packet passes eth_in and ipv4_in before it is unknown.
    return {
        {"truncated ethernet", Bytes(13, 0xAB), {}},
        {"ipv6", frame(0x86DD, Bytes(40, 0)), {&S::eth_in, &S::unknown_l3_pkts}},
        {"vlan tagged", frame(0x8100, Bytes(46, 0)), {&S::eth_in, &S::unknown_l3_pkts}},
        {"ipv4 shorter than its header",
         frame(0x0800, Bytes(ping.begin(), ping.begin() + 19)),
         {&S::eth_in, &S::invalid_ipv4_hdr}},
        {"version 6", frame(0x0800, with(0, 0x65)), {&S::eth_in, &S::invalid_ipv4_hdr}},
        {"ihl 4", frame(0x0800, with(0, 0x44)), {&S::eth_in, &S::invalid_ipv4_hdr}},
        {"ihl beyond the frame",
         frame(0x0800, Bytes(ihl15.begin(), ihl15.begin() + 40)),
         {&S::eth_in, &S::invalid_ipv4_hdr}},
        {"header checksum", frame(0x0800, bad_checksum), {&S::eth_in, &S::invalid_ipv4_cksum}},
        {"total length below the header",
         frame(0x0800, with(3, 12)),
         {&S::eth_in, &S::invalid_ipv4_hdr}},
        {"total length beyond the frame",
         frame(0x0800, with(2, 0x10)),
         {&S::eth_in, &S::invalid_ipv4_hdr}},
        {"more fragments", frame(0x0800, Ipv4(fragment, echo)), {&S::eth_in, &S::ipv4_frag}},
        {"fragment offset", frame(0x0800, Ipv4(later_fragment, echo)), {&S::eth_in, &S::ipv4_frag}},
        {"not our address",
         frame(0x0800, Ipv4(test_frames::Between(peer_ip, peer_ip), echo)),
         {&S::eth_in}},
        {"udp",
         frame(0x0800, Ipv4(udp, Bytes(8, 0))),
         {&S::eth_in, &S::ipv4_in, &S::unknown_l4_pkts}},
        {"udp with options",
         frame(0x0800, Ipv4(udp_with_options, Bytes(8, 0))),
         {&S::eth_in, &S::ipv4_in, &S::unknown_l4_pkts}},
        {"icmp shorter than its header",
         frame(0x0800, Ipv4(short_icmp, {8, 0, 0, 0})),
         {&S::eth_in, &S::ipv4_in, &S::invalid_icmp}},
        {"icmp checksum", frame(0x0800, bad_icmp_checksum), {&S::eth_in, &S::ipv4_in}},
        {"arp of 41 bytes", Bytes(arp.begin(), arp.begin() + 41), {&S::eth_in, &S::invalid_arp}},
        {"arp hardware length 8", frame(0x0806, bad_hlen), {&S::eth_in, &S::invalid_arp}},
        {"arp protocol type", frame(0x0806, bad_ptype), {&S::eth_in, &S::invalid_arp}},
        {"arp hardware type", frame(0x0806, bad_htype), {&S::eth_in, &S::invalid_arp}},
        {"arp for another address",
         frame(0x0806, test_frames::Arp(1, peer_mac, peer_ip, {}, peer_ip)),
         {&S::eth_in, &S::arp_in}},
    };
}

// Reads the struct as plain 64-bit words, so every member of zare_net_stats has to be a uint64_t.
std::vector<uint64_t> Counters(const zare_net_stats& stats) {
    const auto* words = reinterpret_cast<const uint64_t*>(&stats);
    return std::vector<uint64_t>(words, words + sizeof(stats) / sizeof(uint64_t));
}

}  // namespace zumet::vorn::tcpstack::stack_test
