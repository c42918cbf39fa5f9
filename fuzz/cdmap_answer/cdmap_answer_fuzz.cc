// Feeds arbitrary bytes as a chunk master's distribution-map answer: whatever the answer holds,
// applying it must either succeed or be refused whole, and every lookup over the resulting map
// must stay in bounds.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/chunk_distribution_map.pb.h"

namespace {

using zumet::vorn::store::ChunkDistributionMap;
using zumet::vorn::store::ShardInfoS;

void QueryChunk(ChunkDistributionMap& map, uint64_t chunk_id) {
    const uint32_t pg_id = map.GetPGIdByChunkId(chunk_id);
    map.CanChunkBeWriten(chunk_id);
    map.CanChunkBeReaded(chunk_id);
    map.CanChunkBeDelete(chunk_id);
    map.GetShardCntByPGId(pg_id);
    std::vector<zumet::vorn::store::ProtectLevel>* levels = nullptr;
    map.GetProtectInfoByPGId(pg_id, &levels);
    std::vector<ShardInfoS>* shards = nullptr;
    int32_t error_no = 0;
    map.GetAddrsByChunkId(chunk_id, &shards, &error_no);
    std::vector<ShardInfoS> fixed(3);
    map.GetAddrsByPGId(pg_id, fixed);
    std::vector<const std::string*> addrs(8, nullptr);
    map.GetAddrsByPGId(pg_id, addrs);
    std::vector<uint32_t> vdisk_ids;
    map.GetVdiskIdSetByPGId(pg_id, vdisk_ids);
    if (chunk_id != 0) {
        std::vector<ShardInfoS> init, recov, migra;
        map.GetAllShardsByChunkId(chunk_id, &init, &recov, &migra);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ::store::ChunkDistributionMapResponse answer;
    if (!answer.ParseFromArray(data, static_cast<int>(size))) {
        return 0;
    }
    ChunkDistributionMap map;
    map.Init();
    map.NotifyCDMapChanged(answer);
    // Apply it twice: a second answer rewrites the pool in place over the first.
    map.NotifyCDMapChanged(answer);

    const uint64_t pool = static_cast<uint64_t>(answer.cdmap().pool().pool_id() & 0xFF);
    for (uint64_t low = 0; low < 64; ++low) {
        QueryChunk(map, (pool << 56) | low);
    }
    std::ostringstream dump;
    dump << map;
    return 0;
}
