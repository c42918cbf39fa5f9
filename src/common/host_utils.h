// Host address helpers: IPv4 addresses between text and numbers, "address:port" and
// "address/prefix" texts, and the local machine's host name, main IPv4 address and own address
// inside a given subnet.
//
// Addresses are 32-bit values in network byte order, exactly as in in_addr; ports are 16-bit
// values in network byte order wherever they cross this interface. No function reports errors
// or throws: parse failures give 0, 0xFFFFFFFF, an empty string or false, as stated for each.
//
// Threads: every function may be called from any thread. The host facts (name, main address)
// are fixed on first use; subnet answers are cached per (network, prefix) on first success and
// never refreshed, so interface changes after that are not seen for that subnet. Misses are not
// cached: a subnet with no local address is looked up again on every call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ifaddrs;

namespace zumet::vorn::common {

// The answer of the subnet lookups when no local address lies in the subnet.
inline constexpr uint32_t kNoLocalAddress = 0xFFFFFFFFu;

// Dotted decimal text of `addr`.
std::string InAddrToStr(uint32_t addr);
// "<address>:<port in decimal>".
std::string InAddrToStr(uint32_t addr, uint16_t port);

// The address of `text` after leading white space; 0 for empty or invalid text (trailing
// characters included).
uint32_t StrToInAddr(const std::string& text);
// The address of the text before the first ':' (as above). *port becomes the number after the
// ':' in network byte order when it reads (as std::stoi reads: leading blanks and a sign
// accepted, trailing characters ignored) as 1..65534; else 0. `port` must not be null.
uint32_t StrToInAddr(const std::string& text, uint16_t* port);
// Appends one (address, port) pair per item of `text` split at every ',' and ';' (empty items
// included, as (0, 0)); *out is not cleared first. Returns 0.
int StrToInAddrs(const std::string& text, std::vector<std::pair<uint32_t, uint16_t>>* out);

// The first local IPv4 interface address inside net/prefix_len (prefix 0: any address; 32 or
// more: exactly `net`), walking the interface list in its order. 127.0.0.1 is skipped unless
// `net` is exactly 127.0.0.1. kNoLocalAddress when none matches.
uint32_t GetLocalInAddr(uint32_t net, uint8_t prefix_len);

// Host facts, fixed on first use: the host name (empty when gethostname fails), the first
// local IPv4 address other than 127.0.0.1 (kNoLocalAddress when there is none, 0 when the host
// name is unknown) and that address as text.
const std::string& GetHostname();
const std::string& GetHostIPStr();
uint32_t GetHostIP();

// GetLocalInAddr through the cache. The text form is empty when no local address lies in the
// subnet, and at once for net 0.
uint32_t GetSubnetIP(uint32_t net, uint8_t prefix_len);
std::string GetSubnetIPStr(uint32_t net, uint8_t prefix_len);

// Parses "address/prefix". The non-null outputs are first set to 0 and 32. True when the text
// has exactly one '/' and the prefix reads as std::stoi reads (kept modulo 256, unchecked); the
// address part goes through StrToInAddr (an invalid address gives 0 and is no failure). On a
// bad prefix the address may already have been written.
bool ParseSubnetMask(const std::string& text, uint32_t* net, uint8_t* prefix_len);
// The local address inside the subnet `text` names; `fallback` when the text is empty or does
// not parse (but kNoLocalAddress when it parses and no local address lies in the subnet).
uint32_t GetSubnetIP(const std::string& text, uint32_t fallback);

// Where the lookups get the local interface list: getifaddrs/freeifaddrs unless replaced.
// Tests install their own list; install before any other thread looks up addresses.
struct InterfaceListSource {
    int (*get)(ifaddrs** list);  // 0 on success, as getifaddrs
    void (*release)(ifaddrs* list);
};
// Installs `source` and returns the one it replaces.
InterfaceListSource SetInterfaceListSource(InterfaceListSource source);

}  // namespace zumet::vorn::common
