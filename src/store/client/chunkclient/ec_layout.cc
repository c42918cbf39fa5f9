/*
 * Derives the stripe description from shard count and stripe unit, leaving the output untouched
 * when it refuses.
 */
#include "store/client/chunkclient/ec_layout.h"

namespace zumet::vorn::store::cc {

bool MakeStripeInfo(uint32_t data_shard_cnt, uint32_t stripe_unit, ECStripeInfo* sinfo) {
    // Multiplied in 64 bits, so a width beyond 32 bits is refused, not wrapped.
    const uint64_t width = uint64_t{data_shard_cnt} * stripe_unit;
    if (data_shard_cnt == 0 || data_shard_cnt > UINT16_MAX || stripe_unit == 0 ||
        width > UINT32_MAX) {
        return false;
    }
    sinfo->data_shard_cnt = static_cast<uint16_t>(data_shard_cnt);
    sinfo->footer_order = kFooterOrder;
    sinfo->stripe_unit = stripe_unit;
    sinfo->stripe_width = static_cast<uint32_t>(width);
    sinfo->meta_unit = stripe_unit >> kFooterOrder;
    return true;
}

}  // namespace zumet::vorn::store::cc
