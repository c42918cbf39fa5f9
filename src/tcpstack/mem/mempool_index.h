// The index from an address to the kwbuf mbuf pool whose memory holds it (kwbuf_mempool.h keeps
// the pools; this finds them). One 16-bit slot per 64 KiB kwbuf page names:
//   - the only pool over the page (a pool in a large buffer, or a pool that is no single element);
//   - or the carved span whose elements hold pools: a table of the span, indexed by element number,
//     names the pool of each element (a pool made by zazur_kwbuf_mempool_create is one element);
//   - or "search": several pools share the page in ways neither covers, and the pools are
//     searched by address in a sorted copy of the table.
// So a lookup costs a few loads and two multiplications whatever the number of pools.
//
// Everything is only ever extended, never rewritten in place: slots and element tables change
// from empty to a pool to "search", and every sorted copy stays valid for readers that still
// hold it. Adds run under the table's lock; lookups take none.
#pragma once

#include <cstdint>

#include "tcpstack/mem/kwbuf_mempool.h"

namespace zumet::vorn::tcpstack {

// True when [start, start + length) overlaps an indexed pool. The table is locked.
bool kwbuf_mp_index_overlaps(uint64_t start, uint64_t length);
// Indexes g_kwbuf_mp.entry[index], complete and not yet counted. False when out of memory
// (nothing changed). The table is locked.
bool kwbuf_mp_index_add(uint16_t index);
// The indexed pool whose memory holds `address`, or null.
const kwbuf_mp_entry* kwbuf_mp_index_find(uint64_t address);

// floor(2^64 / divisor) + 1: for n below 2^32, (n * magic) >> 64 == n / divisor.
inline uint64_t kwbuf_div_magic(uint32_t divisor) {
    return UINT64_MAX / divisor + 1;
}
inline uint64_t kwbuf_div_by_magic(uint64_t n, uint64_t magic) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(n) * magic) >> 64);
}

}  // namespace zumet::vorn::tcpstack
