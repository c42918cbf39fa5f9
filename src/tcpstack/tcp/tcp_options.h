// The TCP options of a received segment: the walk that records a SYN's options in the stream, and
// the timestamp look-up of every later segment.
//
// The walk goes kind by kind: kind 0 ends it, kind 1 (NOP) is one byte, every other option has a
// length byte of at least 2 and must end within the options, else the walk stops there (the
// options before it count). A known kind whose length is not its own (MSS 4, window scale 3,
// SACK permitted 2, timestamp 10) is skipped unread. Values from the peer are bounded before use:
// the MSS is taken within [TCP_MIN_PEER_MSS, the stream's own mss] (TCP_DEFAULT_PEER_MSS when the
// SYN has none) and a window scale above 14 counts as 14. A SYN without the window-scale option
// turns scaling off both ways (wscale_peer and wscale_mine 0): a window is scaled only when both
// SYNs carried the option.
//
// Threads: the stream's core.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct tcp_stream;

inline constexpr uint16_t TCP_MIN_PEER_MSS = 88;
inline constexpr uint16_t TCP_DEFAULT_PEER_MSS = 536;
inline constexpr uint8_t TCP_MAX_WSCALE = 14;

// Records the options of the peer's SYN (`len` bytes at `options`): mss, eff_mss = mss - 12 (and
// tso_seg_size without segmentation offload), wscale_peer, sack_permit, and with a timestamp
// saw_timestamp, ts_recent, ts_last_ts_upd = cur_ts and ts_recent_wall.
void ParseTCPOptions(tcp_stream* stream, uint32_t cur_ts, const uint8_t* options, int len);

struct tcp_timestamp {
    uint32_t ts_val;
    uint32_t ts_ref;  // the echo
};
// 1 with the first timestamp option's values in *ts, 0 when there is none.
int ParseTCPTimestamp(tcp_timestamp* ts, const uint8_t* options, int len);

}  // namespace zumet::vorn::tcpstack
