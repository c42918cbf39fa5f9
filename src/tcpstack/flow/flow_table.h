// The per-core flow tables that map a received segment to its stream or listener: DPDK hash
// tables hashing the whole key with DPDK's Jenkins hash (initial value 0).
//
//   established  "tcp_flow_hash_%d"  13-byte key: remote address, local address, remote port,
//                                    local port (network order, as the source and destination
//                                    fields of a received segment), one zero byte
//   listeners    "tcp_listener_%d"   6-byte key: local address, local port (network order);
//                                    compared by zazur_listerner_cmp
//
// A listener bound to address 0 takes segments for any local address of its port: it is stored
// (and hashed) under address 0, so a lookup that misses the exact address tries address 0 next.
//
// Threads: a core's tables belong to that core (its pass and its socket calls); the management
// methods iterate them from the control thread. Errors are DPDK's negative results.
#pragma once

#include <cstddef>
#include <cstdint>

struct rte_hash;

namespace zumet::vorn::tcpstack {

struct zare_manager;
struct tcp_stream;
struct tcp_listener;

// The keys are the first 13 and 6 bytes of these records. The records are longer (padding that
// stays 0) because DPDK's Jenkins hash reads whole 32-bit words: a key must never sit at the very
// end of memory it may read.
struct zazur_flow_key {
    uint32_t raddr;
    uint32_t laddr;
    uint16_t rport;
    uint16_t lport;
    uint8_t zero;
    uint8_t pad[3];
};
static_assert(sizeof(zazur_flow_key) == 16 && offsetof(zazur_flow_key, zero) == 12);
inline constexpr uint32_t ZAZUR_FLOW_KEY_LEN = 13;

struct zazur_listener_key {
    uint32_t addr;
    uint16_t port;
    uint8_t pad[2];
};
static_assert(sizeof(zazur_listener_key) == 8 && offsetof(zazur_listener_key, port) == 4);
inline constexpr uint32_t ZAZUR_LISTENER_KEY_LEN = 6;

// Equal (0) or not: keys differ when both addresses are non-zero and unequal, else when the
// ports differ.
int zazur_listerner_cmp(const void* key1, const void* key2, size_t key_len);

using zazur_flow_cmp_fn = int (*)(const void* key1, const void* key2, size_t key_len);
// A table of `entries` keys of key_len bytes, compared byte-wise or with `cmp`; null (DPDK's
// rte_errno says why) when DPDK refuses it.
rte_hash* zazur_flow_hash_create(const char* name, uint32_t entries, uint32_t key_len,
                                 zazur_flow_cmp_fn cmp);
void zazur_flow_hash_destroy(rte_hash* table);

// The flow key of a stream: its daddr, saddr, dport, sport.
zazur_flow_key zazur_flow_key_of(const tcp_stream* stream);

// 0, -EEXIST when the four-tuple has a stream already (which keeps it), or a negative DPDK
// error (-ENOSPC when full).
int zazur_flow_insert(zare_manager* mctx, tcp_stream* stream);
// The key's former position, or a negative DPDK error (-ENOENT when absent).
int zazur_flow_remove(zare_manager* mctx, tcp_stream* stream);
// The stream of `key`, or null.
tcp_stream* zazur_flow_lookup_establish(zare_manager* mctx, const zazur_flow_key* key);

int zazur_flow_insert_listener(zare_manager* mctx, tcp_listener* listener);
int zazur_flow_remove_listener(zare_manager* mctx, tcp_listener* listener);
// The listener of (address, port), else the one of (0, port), else null.
tcp_listener* zazur_flow_lookup_listener(zare_manager* mctx, const zazur_listener_key* key);

// Calls fn(value, arg) for every entry of `table`. 0, or -1 (nothing called) for a missing table
// or function.
using zazur_flow_visit_fn = void (*)(void* value, void* arg);
int zazur_flow_for_each(rte_hash* table, zazur_flow_visit_fn fn, void* arg);
// The same over the core's listener table.
int zazur_flow_for_each_listener(zare_manager* mctx, zazur_flow_visit_fn fn, void* arg);

}  // namespace zumet::vorn::tcpstack
