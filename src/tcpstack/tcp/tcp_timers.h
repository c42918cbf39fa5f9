// The TCP timers of a core: the retransmission wheel, the time-wait list and the idle time-out
// list, checked once per pass with the pass clock `cur_ts` (ms, CLOCK_MONOTONIC: core/clock.h)
// and a limit of streams per check; and the retransmission back-off and give-up rules.
//
// Wheel. 3000 slots of one millisecond (slot `rto_now_idx` stands for `rto_now_ts`) and an
// overflow slot, index 3000, for due times 3000 ms or more ahead; the overflow is re-sorted into
// the wheel every 1000 slots. A stream is put in the slot of its `ts_rto`: a due time not after
// `rto_now_ts` takes the current slot. An empty wheel restarts at the manager's pass clock.
// Expiry (HandleRTO) backs `rto` off, halves the congestion state, and hands the stream to its
// sender again (SYN, SYN|ACK, data from `snd_una`, or FIN); after 16 expiries in a row, or after
// tcp_max_syn_retry SYN expiries, the connection is given up: CLOSED with CONN_FAIL before it was
// established, afterwards an error event for the socket, or CLOSED with CONN_LOST and destroyed
// when there is none.
//
// Time-wait. Streams in TIME_WAIT in the order they entered (`ts_tw_expire` = entry +
// tcp_timewait); one expired and not on the control list any more is closed and destroyed.
//
// Idle time-out (tcp_timeout > 0). Established streams with a socket, oldest activity first; one
// idle for tcp_timeout ms is closed with TIMEDOUT (error event, or destroyed without a socket).
//
// A stream is never on the wheel and the time-wait list at once (they share one link).
// Inconsistent memberships are logged and repaired or refused, never asserted.
//
// Threads: the core that owns the manager; no locks.
#pragma once

#include <cstdint>

#include "tcpstack/tcp/stream_list.h"

namespace zumet::vorn::tcpstack {

struct zare_manager;
struct tcp_stream;

inline constexpr int RTO_HASH = 3000;  // wheel slots, ms
inline constexpr int RTO_RESORT_EVERY = 1000;
inline constexpr uint8_t TCP_MAX_RTX = 16;
inline constexpr int TCP_MAX_BACKOFF = 7;
inline constexpr int TCP_DEFAULT_MAX_SYN_RETRY = 7;

struct rto_hashstore {
    uint32_t rto_now_idx;
    uint32_t rto_now_ts;
    stream_list rto_list[RTO_HASH + 1];  // the last is the overflow slot
};

// The SYN retransmissions allowed in SYN_SENT; changeable while the cores run (management).
void zare_set_tcp_max_syn_retry(int retries);
int zare_get_tcp_max_syn_retry();

// A wheel in DPDK memory named "rto", or null after "calloc: InitHashStore".
rto_hashstore* InitRTOHashstore();
void DestroyRTOHashstore(rto_hashstore* store);

// Puts the stream in the slot of its ts_rto; nothing when it is on the wheel already; refused
// with an error line while it is on the time-wait list.
void AddtoRTOList(zare_manager* mgr, tcp_stream* stream);
void RemoveFromRTOList(zare_manager* mgr, tcp_stream* stream);
// After new data was acknowledged: nrtx 0, and the timer re-armed at cur_ts + rto while data is
// still in flight (off the wheel otherwise).
void UpdateRetransmissionTimer(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts);

// Enters or moves the stream to the tail, expiring at cur_ts + tcp_timewait; takes it off the
// wheel (error line) when it is there.
void AddtoTimewaitList(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts);
void RemoveFromTimewaitList(zare_manager* mgr, tcp_stream* stream);

void AddtoTimeoutList(zare_manager* mgr, tcp_stream* stream);
void RemoveFromTimeoutList(zare_manager* mgr, tcp_stream* stream);
// Moves a stream that is on the list to its tail (the caller sets last_active_ts).
void UpdateTimeoutList(zare_manager* mgr, tcp_stream* stream);

// The checks of one pass; each handles at most `limit` streams and leaves the rest for the next.
void CheckRtmTimeout(zare_manager* mgr, uint32_t cur_ts, int limit);
void CheckTimewaitExpire(zare_manager* mgr, uint32_t cur_ts, int limit);
void CheckConnectionTimeout(zare_manager* mgr, uint32_t cur_ts, int limit);

}  // namespace zumet::vorn::tcpstack
