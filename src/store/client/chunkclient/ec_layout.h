// The stripe model of an erasure-coded placement group, shared by every part of the EC backend.
//
// A chunk of length L lies on k data shards (indexes 0..k-1) and m code shards (k..k+m-1) in
// stripes of width W = k x U bytes (U: the stripe unit). With F = L / W full stripes and
// R = L mod W bytes in the partial last stripe:
//   - data shard j holds unit j of every stripe back to back (unit j of stripe s at shard offset
//     s x U), then the first min(U, max(0, R - j x U)) bytes of its unit of the partial stripe;
//   - code shard k + c holds the c-th code unit of every full stripe (at s x U), then a copy of
//     all R bytes of the partial stripe (its tail copy) at F x U;
//   - meta travels beside data, 1 byte per 64 (`kFooterOrder`): the meta of shard bytes
//     o..o+l-1 lies at meta offset o >> 6, length l >> 6. A code shard's meta of a full stripe is
//     the code of the k meta units of that stripe (unit length MU = U >> 6).
// An append to a code shard is addressed to F x U of the chunk's length before the append and
// carries new code units followed by new tail bytes; its extent (chunk offset, length) names the
// chunk range of the trailing tail bytes. A code-shard read that reaches the tail copy returns the
// code units asked for followed by the tail copy, whose length the reply's `ex_length` gives.
//
// Pure values and functions; no state, no threads.
#pragma once

#include <cstdint>

namespace zumet::vorn::store::cc {

// The meta of a data range is its length >> kFooterOrder bytes.
inline constexpr uint8_t kFooterOrder = 6;

// The stripe description of a backend (`sinfo_`), fixed when the backend is made.
struct ECStripeInfo {
    uint16_t data_shard_cnt = 0;          // k
    uint8_t footer_order = kFooterOrder;  // always 6
    uint32_t stripe_unit = 0;             // U, bytes
    uint32_t stripe_width = 0;            // W = k x U, bytes
    uint32_t meta_unit = 0;               // MU = U >> 6, bytes

    uint32_t get_stripe_width() const { return stripe_width; }
};

// The stripe description for k data shards of unit U. False when no chunk can be laid out in it:
// k or U is 0, or W does not fit 32 bits.
bool MakeStripeInfo(uint32_t data_shard_cnt, uint32_t stripe_unit, ECStripeInfo* sinfo);

// Bytes of a partial stripe of `partial_length` bytes that lie on data shard j (its unit's
// leading part): min(U, max(0, partial_length - j x U)).
inline uint32_t PartialStripeBytesOnShard(const ECStripeInfo& sinfo, uint64_t partial_length,
                                          uint32_t shard) {
    const uint64_t before = uint64_t{shard} * sinfo.stripe_unit;
    if (partial_length <= before)
        return 0;
    const uint64_t on_shard = partial_length - before;
    return on_shard < sinfo.stripe_unit ? static_cast<uint32_t>(on_shard) : sinfo.stripe_unit;
}

}  // namespace zumet::vorn::store::cc
