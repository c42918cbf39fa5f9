// The local ports a core hands out for active opens: its own slice [lo, hi] of the configured
// port range (the context's layout entry), each port counted by reference so that connections to
// different peers may share it as long as their four-tuples differ.
//
// When the card's hash picks the receive queue ("s_hash" passed as the hash check, or
// "quxel_hash"), a port is only granted if the flow's hash lands on the opening core's queue:
// otherwise the peer's answers would arrive on another core.
//
// Searches start at a random port of the slice (DPDK's generator, seeded with the time-stamp
// counter) and go up, wrapping from hi to lo. The first search takes a free port; when every
// acceptable port is in use, a second search shares one whose four-tuple with this peer is not
// established and on which nothing listens.
//
// Invariant: a port's bit is set exactly when its reference count is not 0, and
// num_ephemeral_used is the number of set bits.
//
// Addresses and ports are host order. Threads: the core that owns the manager (its socket calls
// and stream destruction).
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct zare_manager;
class BitArray;

struct ephemeral_port {
    int lo;
    int hi;
    int num_ephemeral_used;
    BitArray* used;    // bit p - lo: port p in use
    uint32_t* refcnt;  // hi - lo + 1 counters, after this record
};

// The record of the manager's core. 0, or -1 ("failed to create ephemeral ports") without memory.
int ephemeral_port_init(zare_manager* mgr);
// Logs ports still in use and frees the record.
void ephemeral_port_fini(zare_manager* mgr);
int get_local_ephemeral_port_num(const ephemeral_port* lp);

// A port taken for (laddr, raddr, rport) whose flow hashes to `queue` when `hash_check` (and, with
// quxel_hash, also by the multiplicative hash), or -1.
int get_ephemeral_port(zare_manager* mgr, uint32_t laddr, uint32_t raddr, uint16_t rport, int queue,
                       bool hash_check);
// A port already in the core's range is left as it is; any other is replaced by a free port of
// the range, taken. 0, or -1 when none is free.
int get_ephemeral_dport(zare_manager* mgr, uint16_t* port);
// For a socket bound to (laddr, lport): whether the flow may use it (hash as above, no established
// flow for the four-tuple, no listener on the address and port).
bool check_ephemeral_port(zare_manager* mgr, uint32_t laddr, uint32_t raddr, uint16_t lport,
                          uint16_t rport, int queue, bool hash_check);
// Drops one reference; a port outside the range or not in use is ignored.
void put_ephemeral_port(zare_manager* mgr, uint16_t port);
// 1 (logged under "lport") when any port is still in use, else 0.
int is_stream_leak(zare_manager* mgr);

}  // namespace zumet::vorn::tcpstack
