/*
 * Builds Ethernet, ARP, IPv4, ICMP and TCP data as byte vectors and parses frames back into
 * host-order fields, with IP addresses kept in network order throughout. Builders nest from the
 * inside out: a TCP segment or ICMP message becomes the payload of Ipv4, whose result goes into
 * Ethernet. Builders and parsers share OnesSum: a builder stores its complement, a parser expects
 * 0xFFFF over the received bytes. The savefile functions write such frames to disk and read them
 * back through libpcap.
 */
#include "tcpstack/test_frames.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>

namespace zumet::vorn::tcpstack::test_frames {
namespace {

// High byte first whatever the host's order: 0x0800 becomes 08 00.
void Put16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void Put32(Bytes& out, uint32_t value) {
    Put16(out, static_cast<uint16_t>(value >> 16));
    Put16(out, static_cast<uint16_t>(value));
}

// The value already lies in memory in network order, so its bytes are copied as they are; the
// shifts of Put32 would reverse them on a little-endian host.
void Put32Raw(Bytes& out, uint32_t network_order) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&network_order);
    out.insert(out.end(), bytes, bytes + 4);
}

uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// memcpy because a field inside a frame need not be aligned for a 32-bit load.
uint32_t Get32Raw(const uint8_t* p) {
    uint32_t value = 0;
    memcpy(&value, p, 4);
    return value;
}

void PutMac(Bytes& out, const Mac& mac) {
    out.insert(out.end(), mac.begin(), mac.end());
}

}  // namespace

// inet_addr returns INADDR_NONE for malformed text, the same value as for 255.255.255.255.
uint32_t Ip(const char* dotted) {
    return inet_addr(dotted);
}

std::string Dotted(uint32_t ip) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ip, text, sizeof(text));
    return text;
}

Mac MacOf(const uint8_t* bytes) {
    Mac mac{};
    memcpy(mac.data(), bytes, mac.size());
    return mac;
}

std::string MacText(const Mac& mac) {
    // Six pairs of digits, five colons and the terminating zero.
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return text;
}

// Adds big-endian 16-bit words. The 32-bit sum has room for 65537 words of 0xFFFF, more than an
// IPv4 packet can hold.
uint16_t OnesSum(const uint8_t* bytes, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    }
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (length % 2 != 0) {
        sum += static_cast<uint32_t>(bytes[length - 1] << 8);
    }
    // One fold may carry again, hence the loop: 0x1FFFF gives 0x10000, which gives 1.
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

// Adds neither padding to the minimum frame size nor a frame check sequence.
Bytes Ethernet(const Mac& dst, const Mac& src, uint16_t type, const Bytes& payload) {
    Bytes frame;
    PutMac(frame, dst);
    PutMac(frame, src);
    Put16(frame, type);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Ipv4Fields Between(uint32_t src, uint32_t dst) {
    Ipv4Fields fields;
    fields.src = src;
    fields.dst = dst;
    return fields;
}

Bytes Ipv4(const Ipv4Fields& fields, const Bytes& payload) {
    Bytes packet;
    const size_t header = 20 + fields.options.size();
    // Version 4 and the header length in 32-bit words: 0x45 without options, 0x46 with 4 bytes of
    // them. The field has four bits, so options may take at most 40 bytes.
    packet.push_back(static_cast<uint8_t>(0x40 | (header / 4)));
    packet.push_back(0);
    Put16(packet, static_cast<uint16_t>(header + payload.size()));
    Put16(packet, fields.id);
    Put16(packet, fields.frag);
    packet.push_back(fields.ttl);
    packet.push_back(fields.protocol);
    // The checksum field, at bytes 10 and 11, must be zero while the sum is taken; the result is
    // patched in below.
    Put16(packet, 0);
    Put32Raw(packet, fields.src);
    Put32Raw(packet, fields.dst);
    packet.insert(packet.end(), fields.options.begin(), fields.options.end());
    // Computed before the payload is appended, since it covers the header and its options only.
    const uint16_t checksum = static_cast<uint16_t>(~OnesSum(packet.data(), header));
    packet[10] = static_cast<uint8_t>(checksum >> 8);
    packet[11] = static_cast<uint8_t>(checksum);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

Bytes Tcp(const TcpFields& fields, uint32_t src, uint32_t dst) {
    Bytes segment;
    Put16(segment, fields.sport);
    Put16(segment, fields.dport);
    Put32(segment, fields.seq);
    Put32(segment, fields.ack);
    // The data offset sits in the upper four bits: 20 bytes give 0x50, 24 give 0x60.
    segment.push_back(static_cast<uint8_t>((20 + fields.options.size()) / 4 << 4));
    segment.push_back(fields.flags);
    Put16(segment, fields.window);
    // The checksum at bytes 16 and 17, zero until it is known; the urgent pointer follows.
    Put16(segment, 0);
    Put16(segment, 0);
    segment.insert(segment.end(), fields.options.begin(), fields.options.end());
    segment.insert(segment.end(), fields.payload.begin(), fields.payload.end());
    Bytes pseudo;
    Put32Raw(pseudo, src);
    Put32Raw(pseudo, dst);
    // Protocol 6 written as 16 bits supplies the pseudo header's zero byte as well. The pseudo
    // header is 12 bytes, an even number, so the segment's words keep their alignment in the sum.
    Put16(pseudo, 6);
    Put16(pseudo, static_cast<uint16_t>(segment.size()));
    pseudo.insert(pseudo.end(), segment.begin(), segment.end());
    const uint16_t checksum = static_cast<uint16_t>(~OnesSum(pseudo.data(), pseudo.size()));
    segment[16] = static_cast<uint8_t>(checksum >> 8);
    segment[17] = static_cast<uint8_t>(checksum);
    return segment;
}

ParsedTcp ParseTcp(const Bytes& frame) {
    ParsedTcp parsed;
    // 34 is an Ethernet header of 14 and a minimal IPv4 header of 20; byte 23 is the protocol
    // field.
    if (frame.size() < 34 || frame[12] != 0x08 || frame[13] != 0x00 || frame[23] != 6) {
        return parsed;
    }
    const uint8_t* ip = frame.data() + 14;
    const size_t ip_header = (ip[0] & 0x0F) * 4u;
    const size_t total = static_cast<size_t>(ip[2] << 8 | ip[3]);
    // The IP length decides where the segment ends, so Ethernet padding is left out: of a 60-byte
    // frame holding a 40-byte packet, the last 6 bytes are ignored.
    if (total > frame.size() - 14 || total < ip_header + 20) {
        return parsed;
    }
    memcpy(&parsed.ip_src, ip + 12, 4);
    memcpy(&parsed.ip_dst, ip + 16, 4);
    // A wrong checksum is only reported; it does not keep ok from becoming true.
    parsed.ip_checksum_ok = OnesSum(ip, ip_header) == 0xFFFF;
    const uint8_t* tcp = ip + ip_header;
    const size_t tcp_len = total - ip_header;
    parsed.data_off = tcp[12] >> 4;
    const size_t header = parsed.data_off * 4u;
    // A data offset below 5 words or past the segment's end stops here, with ok false but the
    // addresses already filled in.
    if (header < 20 || header > tcp_len) {
        return parsed;
    }
    // Starts from the source and destination addresses, which are adjacent in the IP header.
    Bytes pseudo(ip + 12, ip + 20);
    Put16(pseudo, 6);
    Put16(pseudo, static_cast<uint16_t>(tcp_len));
    pseudo.insert(pseudo.end(), tcp, tcp + tcp_len);
    parsed.checksum_ok = OnesSum(pseudo.data(), pseudo.size()) == 0xFFFF;
    TcpFields& f = parsed.fields;
    f.sport = Get16(tcp);
    f.dport = Get16(tcp + 2);
    f.seq = static_cast<uint32_t>(Get16(tcp + 4)) << 16 | Get16(tcp + 6);
    f.ack = static_cast<uint32_t>(Get16(tcp + 8)) << 16 | Get16(tcp + 10);
    f.flags = tcp[13];
    f.window = Get16(tcp + 14);
    f.options.assign(tcp + 20, tcp + header);
    f.payload.assign(tcp + header, tcp + tcp_len);
    parsed.header.assign(tcp, tcp + header);
    parsed.ok = true;
    return parsed;
}

Bytes IcmpEcho(uint8_t type, uint16_t id, uint16_t seq, const Bytes& data) {
    Bytes message = {type, 0, 0, 0};
    Put16(message, id);
    Put16(message, seq);
    message.insert(message.end(), data.begin(), data.end());
    // ICMP for IPv4 has no pseudo header, so the sum covers the message alone.
    const uint16_t checksum = static_cast<uint16_t>(~OnesSum(message.data(), message.size()));
    message[2] = static_cast<uint8_t>(checksum >> 8);
    message[3] = static_cast<uint8_t>(checksum);
    return message;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) {
        // Starts 0, 7, 14 for seed 0 and repeats after 256 bytes.
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

Bytes Arp(uint16_t op, const Mac& sha, uint32_t sip, const Mac& tha, uint32_t tip, size_t padding) {
    Bytes body;
    // Hardware type Ethernet, protocol type IPv4, then their address lengths, 6 and 4.
    Put16(body, 1);
    Put16(body, 0x0800);
    body.push_back(6);
    body.push_back(4);
    Put16(body, op);
    PutMac(body, sha);
    Put32Raw(body, sip);
    PutMac(body, tha);
    Put32Raw(body, tip);
    // The default padding of 18 brings the 28-byte body to 46, the smallest Ethernet payload.
    body.resize(body.size() + padding, 0);
    return body;
}

// Fills in as much as the frame's length allows and leaves the rest at its defaults, so a short or
// unknown frame is no error.
Parsed Parse(const Bytes& frame) {
    Parsed parsed;
    if (frame.size() < 14) {
        return parsed;
    }
    const uint8_t* p = frame.data();
    parsed.dst = MacOf(p);
    parsed.src = MacOf(p + 6);
    parsed.type = Get16(p + 12);
    const uint8_t* l3 = p + 14;
    const size_t l3_len = frame.size() - 14;
    if (parsed.type == 0x0800 && l3_len >= 20) {
        const size_t header = static_cast<size_t>(l3[0] & 0x0F) * 4;
        parsed.protocol = l3[9];
        parsed.ip_total = Get16(l3 + 2);
        parsed.ip_src = Get32Raw(l3 + 12);
        parsed.ip_dst = Get32Raw(l3 + 16);
        // The length is tested first so that the sum never reads past the frame.
        parsed.ip_checksum_ok = header <= l3_len && OnesSum(l3, header) == 0xFFFF;
        if (parsed.protocol == 1 && parsed.ip_total <= l3_len && parsed.ip_total >= header + 8) {
            const uint8_t* icmp = l3 + header;
            // Measured by the IP total length, so padding does not end up in icmp_data.
            const size_t icmp_len = parsed.ip_total - header;
            parsed.icmp_type = icmp[0];
            parsed.icmp_id = Get16(icmp + 4);
            parsed.icmp_seq = Get16(icmp + 6);
            parsed.icmp_data.assign(icmp + 8, icmp + icmp_len);
            parsed.icmp_checksum_ok = OnesSum(icmp, icmp_len) == 0xFFFF;
        }
    } else if (parsed.type == 0x0806 && l3_len >= 28) {
        parsed.arp_op = Get16(l3 + 6);
        parsed.arp_sha = MacOf(l3 + 8);
        parsed.arp_sip = Get32Raw(l3 + 14);
        parsed.arp_tha = MacOf(l3 + 18);
        parsed.arp_tip = Get32Raw(l3 + 24);
    }
    return parsed;
}

bool WritePcap(const std::string& path, const std::vector<Bytes>& frames) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    // The 24-byte file header has no gaps and is written in host order; a reader learns the byte
    // order from the magic number.
    struct {
        uint32_t magic = 0xa1b2c3d4;
        uint16_t major = 2;
        uint16_t minor = 4;
        int32_t zone = 0;
        uint32_t sigfigs = 0;
        uint32_t snaplen = 65535;
        uint32_t linktype = 1;  // DLT_EN10MB
    } header;
    bool ok = fwrite(&header, sizeof(header), 1, file) == 1;
    uint32_t second = 1;
    for (const Bytes& frame : frames) {
        // Seconds, microseconds, captured length and original length. Each frame gets the next
        // whole second.
        const uint32_t record[4] = {second++, 0, static_cast<uint32_t>(frame.size()),
                                    static_cast<uint32_t>(frame.size())};
        // After one failure nothing more is written. An empty frame skips the second fwrite, which
        // would return 0 for a size of 0.
        ok = ok && fwrite(record, sizeof(record), 1, file) == 1 &&
             (frame.empty() || fwrite(frame.data(), frame.size(), 1, file) == 1);
    }
    // fclose comes first so that the file is closed even after a failed write, and an error in its
    // final flush counts as well.
    return fclose(file) == 0 && ok;
}

Savefile ReadPcap(const std::string& path) {
    Savefile file;
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_t* pcap = pcap_open_offline(path.c_str(), error);
    if (pcap == nullptr) {
        file.error = error;
        return file;
    }
    file.opened = true;
    file.linktype = pcap_datalink(pcap);
    file.snaplen = pcap_snapshot(pcap);
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    // Any result but 1 ends the loop, the end of the file as well as a read error.
    while (pcap_next_ex(pcap, &header, &data) == 1) {
        // Copied because libpcap may reuse the packet's memory on the next call.
        file.packets.emplace_back(data, data + header->caplen);
        file.whole = file.whole && header->caplen == header->len;
    }
    pcap_close(pcap);
    return file;
}

}  // namespace zumet::vorn::tcpstack::test_frames
