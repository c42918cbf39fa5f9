// Frames a peer may send that the stack must reject, each with the counters it moves: the unit
// tests inject them one by one, the net_pcap replay plays them all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tcpstack/core/zare_manager.h"
#include "tcpstack/test_frames.h"

namespace zumet::vorn::tcpstack::stack_test {

using Counter = uint64_t zare_net_stats::*;

struct MalformedFrame {
    std::string name;
    test_frames::Bytes frame;
    std::vector<Counter> counters;  // each moves by one (eth_in too, unless shorter than 14 bytes)
};

// Frames to `our_ip` (and our MAC) from a peer.
std::vector<MalformedFrame> MalformedFrames(uint32_t our_ip, const test_frames::Mac& our_mac,
                                            uint32_t peer_ip, const test_frames::Mac& peer_mac);

// Every counter of zare_net_stats, for comparing before and after.
std::vector<uint64_t> Counters(const zare_net_stats& stats);

}  // namespace zumet::vorn::tcpstack::stack_test
