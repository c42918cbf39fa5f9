// The io_address of a virtual disk, as the chunk masters publish it:
//
//     data_address[@sub_queue][,control_address]
//
// a list separated by ","; runs of "," count as one separator and leading or trailing "," are
// ignored. Entry 1 is the data address (target of the own protocol), optionally followed by "@"
// and the chunk server's sub-queue in decimal; entry 2, when present, is the control address
// (target of RPC). Addresses are "ip:port" and are not validated here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zumet::vorn::store::cc {

struct IoAddress {
    // Entry 2 when there are exactly two entries; entry 1 unchanged ("@" suffix included) when
    // there is exactly one; empty for none or more than two.
    std::string control_address;
    // The first "@"-separated piece of entry 1 (runs of "@" count as one, empty pieces
    // dropped); empty without entry 1 or when it is made only of "@".
    std::string data_address;
    // Whether entry 1 has a second "@" piece, and that piece read like strtol with base 10
    // (leading white space and a sign allowed, stopping at the first non-digit, 0 without a
    // leading digit), of which the low 32 bits are kept.
    bool has_sub_queue = false;
    uint32_t sub_queue = 0;
    std::string sub_queue_text;  // that piece as written
};

// Splits `io_address` as described above. Never fails: any text, malformed or empty, gives the
// fields their documented values. Keeps no state; any thread.
IoAddress ParseIoAddress(std::string_view io_address);

// Whether the own protocol may open a connection to the parsed address: the data address is a
// numeric IPv4 address and a decimal port from 1 to 65535 ("a.b.c.d:port"), and the sub-queue,
// when given, is decimal digits only with a value from 0 to 255 (it travels in one byte). Host
// names, signs, spaces and values that would be cut are refused.
bool IsOwnProtocolTarget(const IoAddress& parsed);

}  // namespace zumet::vorn::store::cc
