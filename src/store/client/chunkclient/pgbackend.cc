// What every placement-group backend shares: the active-shard list and its lookups, and the
// making of an erasure-coded level's codec.
#include "store/client/chunkclient/pgbackend.h"

#include <string>

#include "common/error_code.h"
#include "store/chunk_distribution_map.pb.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pool.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

// The top 8 bits of a PG id are its pool id: 0x05000012 belongs to pool 5. Reachable shards are
// first sorted into one slot per shard index, then the filled slots are copied out, which gives
// the ascending order without a sort. With 3 shards and reachable indexes 2 and 0, the list
// becomes 0, 2.
void PGBackend::UpdateActiveShardInfo(uint32_t pg_id) {
    ASSERTION((pg_id >> 24) == pool_->GetPoolID());
    ChunkDistributionMap* cdmap = pool_->client()->cdmap();
    const uint32_t shard_count = cdmap->GetShardCntByPGId(pg_id);
    std::vector<ShardInfoS> slots(shard_count);
    std::vector<ShardInfoS>* reachable = nullptr;
    const uint32_t reachable_count = cdmap->GetAddrsByPGId(pg_id, &reachable);
    for (uint32_t i = 0; i < reachable_count; ++i) {
        const ShardInfoS& shard = (*reachable)[i];
        if (shard.shard_idx >= shard_count) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << "pg_id=" << pg_id << " shard_idx=" << static_cast<uint32_t>(shard.shard_idx)
                << " out of shard count " << shard_count << ", shard skipped";
            continue;
        }
        // If the map lists a shard index twice, the later entry wins.
        slots[shard.shard_idx] = shard;
    }
    // Entries are rebuilt in place, so pointers from GetShardInfoById and references into
    // active_shards() do not survive this call.
    active_shards_.clear();
    for (const ShardInfoS& slot : slots) {
        if (slot.vdisk_id != 0) {
            active_shards_.push_back(slot);
        }
    }
}

const ShardInfoS* PGBackend::GetShardInfoById(uint8_t shard_idx) const {
    for (const ShardInfoS& shard : active_shards_) {
        if (shard.shard_idx == shard_idx) {
            return &shard;
        }
        // The ascending order allows an early stop: in the list 0, 2 a search for 1 ends at 2.
        if (shard.shard_idx > shard_idx) {
            break;
        }
    }
    return nullptr;
}

// The caller's codec is assigned only after init succeeds, so a failure leaves it as it was.
int MakeECCodec(const ProtectLevel& level, common::ErasureCodeInterfaceRef* codec) {
    std::string plugin;
    std::string technique;
    switch (level.ec_type) {
        case ::store::EC_REED_SOL_VAN:
            plugin = "isa";
            technique = "reed_sol_van";
            break;
        case ::store::EC_CAUCHY:
            plugin = "isa";
            technique = "cauchy";
            break;
        case ::store::EC_VXC:
            plugin = "pxl";
            technique = "vxc";
            break;
        default:
            CHANNEL_LOG(chunkclient_logger, warning)
                << "unknown ec_type=" << static_cast<uint32_t>(level.ec_type);
            return -error::kChunkServerCdmapCheckError;
    }
    common::ErasureCodeInterfaceRef made;
    int ret = common::ErasureCodePluginRegistry::instance()->factory(
        plugin, technique, level.data_shard_cnt, level.parity_shard_cnt, &made);
    if (ret == 0 && made != nullptr) {
        ret = made->init();
    }
    // The null test stands beside the code because a factory that returns 0 without a codec must
    // fail too.
    if (ret != 0 || made == nullptr) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "no codec for ec_type=" << static_cast<uint32_t>(level.ec_type)
            << " k=" << static_cast<uint32_t>(level.data_shard_cnt)
            << " m=" << static_cast<uint32_t>(level.parity_shard_cnt) << ", ret=" << ret;
        // Callers get one code for every failure here; the plugin's own code appears only in the
        // log line.
        return -error::kChunkServerCdmapCheckError;
    }
    *codec = std::move(made);
    return 0;
}

}  // namespace zumet::vorn::store::cc
