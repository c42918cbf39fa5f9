/*
 * Walks the option bytes of a TCP header and hands each option to a callback, which either records
 * it in a stream or picks out one value. Both entry points share the same walker, so the bounds
 * checks sit in one place and the callbacks read their value bytes without checking again. The SYN
 * path visits every option and then fills in defaults for those it did not see; the timestamp path
 * stops at its first hit.
 */
#include "tcpstack/tcp/tcp_options.h"

#include <algorithm>

#include "tcpstack/core/clock.h"
#include "tcpstack/tcp/tcp_stream.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr uint8_t kOptEnd = 0;
constexpr uint8_t kOptNop = 1;
constexpr uint8_t kOptMss = 2;
constexpr uint8_t kOptWscale = 3;
constexpr uint8_t kOptSackPermit = 4;
constexpr uint8_t kOptTimestamp = 8;
// The 10-byte timestamp option padded to 12, because a TCP header's length is counted in 4-byte
// words.
constexpr uint8_t kTimestampOptionBytes = 12;  // what every segment but a SYN carries

// Read byte by byte, since an option value can start at any offset and arrives in network order.
uint16_t Be16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

uint32_t Be32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// The length each known kind must have; 0 for the others (any length).
uint8_t LengthOf(uint8_t kind) {
    switch (kind) {
        case kOptMss:
            return 4;
        case kOptWscale:
            return 3;
        case kOptSackPermit:
            return 2;
        case kOptTimestamp:
            return 10;
        default:
            return 0;
    }
}

// Calls visit(kind, value) for every well-formed option until it returns true or the walk ends.
template <typename Visit>
void WalkOptions(const uint8_t* options, int len, Visit visit) {
    int i = 0;
    while (i < len) {
        const uint8_t kind = options[i];
        if (kind == kOptEnd) {
            return;
        }
        if (kind == kOptNop) {
            ++i;
            continue;
        }
        // A kind in the last byte has no length byte to read.
        if (i + 1 >= len) {
            return;
        }
        const uint8_t length = options[i + 1];
        // A length of 0 would keep the walk on the same option forever. With len 8 and i 4, a
        // length of 10 exceeds the 4 bytes left and ends the walk.
        if (length < 2 || length > len - i) {
            return;
        }
        const uint8_t expected = LengthOf(kind);
        // The exact length is what lets a callback read a fixed number of value bytes; an MSS
        // option of length 3 would hold only one of its two.
        if ((expected == 0 || length == expected) && visit(kind, options + i + 2)) {
            return;
        }
        i += length;
    }
}

// The peer's MSS within [TCP_MIN_PEER_MSS, our own], and what follows from it.
void SetPeerMss(tcp_send_vars* sndvar, uint16_t peer_mss) {
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires. With an own mss of 1460, a peer's 9000 gives 1460 (eff_mss 1448) and a peer's 0
    // gives 88 (eff_mss 76).
    const uint16_t mss =
        std::clamp<uint16_t>(peer_mss, TCP_MIN_PEER_MSS, std::max(sndvar->mss, TCP_MIN_PEER_MSS));
    sndvar->mss = mss;
    sndvar->eff_mss = static_cast<uint16_t>(mss - kTimestampOptionBytes);
    if (sndvar->tso_on == 0) {
        sndvar->tso_seg_size = sndvar->eff_mss;
    }
}

}  // namespace

void ParseTCPOptions(tcp_stream* stream, uint32_t cur_ts, const uint8_t* options, int len) {
    tcp_send_vars* sndvar = stream->sndvar;
    tcp_recv_vars* rcvvar = stream->rcvvar;
    bool saw_mss = false;
    bool saw_wscale = false;
    WalkOptions(options, len, [&](uint8_t kind, const uint8_t* value) {
        switch (kind) {
            case kOptMss:
                SetPeerMss(sndvar, Be16(value));
                saw_mss = true;
                break;
            case kOptWscale:
                sndvar->wscale_peer = std::min(value[0], TCP_MAX_WSCALE);
                saw_wscale = true;
                break;
            case kOptSackPermit:
                stream->sack_permit = 1;
                break;
            case kOptTimestamp:
                stream->saw_timestamp = 1;
                rcvvar->ts_recent = Be32(value);
                rcvvar->ts_last_ts_upd = cur_ts;
                rcvvar->ts_recent_wall = zare_wall_ms();
                break;
            default:
                break;
        }
        // Going on to the end means a repeated window scale or timestamp overwrites the earlier
        // one, while a repeated MSS can only lower the value, as it is clamped to the mss already
        // stored.
        return false;
    });
    // An MSS option of the wrong length is never visited, so it counts as absent here.
    if (!saw_mss) {
        SetPeerMss(sndvar, TCP_DEFAULT_PEER_MSS);
    }
    if (!saw_wscale) {
        sndvar->wscale_peer = 0;
        sndvar->wscale_mine = 0;
    }
}

// Leaves *ts untouched when it returns 0, so the caller must check the result before reading it.
int ParseTCPTimestamp(tcp_timestamp* ts, const uint8_t* options, int len) {
    int found = 0;
    WalkOptions(options, len, [&](uint8_t kind, const uint8_t* value) {
        if (kind != kOptTimestamp) {
            return false;
        }
        ts->ts_val = Be32(value);
        ts->ts_ref = Be32(value + 4);
        found = 1;
        return true;
    });
    return found;
}

}  // namespace zumet::vorn::tcpstack
