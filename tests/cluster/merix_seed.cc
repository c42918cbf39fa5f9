/*
 * Takes the seed entries in the description's order and stops at the first problem, which it
 * returns with the entry's path in front. A directory goes straight to the namespace. For a file,
 * each chunk gets an id from the cluster state, its disks are looked up in the pool's distribution
 * map, and its bytes are written to each of them. The file enters the namespace last, so it never
 * lists a chunk whose write failed.
 */
#include "cluster/merix_seed.h"

#include <vector>

#include "base/iobuf.h"
#include "store/chunk_distribution_map.pb.h"

namespace zumet::vorn::testcluster {
namespace {

constexpr uint64_t kSequenceMask = (uint64_t{1} << 56) - 1;

// The replicas of a new chunk of `pool`: its id and the disks of its placement group.
std::string NewChunk(ClusterState* state, uint32_t pool, uint64_t* chunk_id,
                     std::vector<uint32_t>* disks) {
    google::protobuf::RepeatedField<uint64_t> ids;
    ::store::ChunkDistributionMap map;
    if (const int r = state->AllocateChunks(pool, 1, &ids); r != 0 || ids.empty())
        return "no chunk of pool " + std::to_string(pool) + ": " + std::to_string(r);
    if (const int r = state->FillMap(pool, &map); r != 0)
        return "no map of pool " + std::to_string(pool) + ": " + std::to_string(r);
    *chunk_id = ids[0];
    // The top 8 bits of the id take no part in the placement. With 128 groups, an id whose low 56
    // bits hold 130 belongs to index 130 % 128 = 2.
    const uint64_t pg_index = (*chunk_id & kSequenceMask) % map.pool().total_pg_cnt();
    for (const ::store::ChunkProtectGroup& pg : map.pgs_set().pgs()) {
        // Only the low 24 bits of a group's id are compared with the index.
        if ((pg.pg_id() & 0xFFFFFF) != pg_index)
            continue;
        for (const ::store::ShardInfo& shard : pg.init_set())
            disks->push_back(shard.vdisk_id());
    }
    // No disks means that no group matched or that it had no shards. Without this error the caller
    // would write nothing and still report success.
    return disks->empty() ? "chunk " + std::to_string(*chunk_id) + " without disks" : "";
}

// One request of the seed to the chunk store holding `vdisk_id`: the answer's code, or -1 when
// no server holds the disk.
int Send(const StoreOfDisk& store_of, ::store::ChunkIORequest request, uint32_t vdisk_id,
         const std::string& payload) {
    ChunkStore* store = store_of(vdisk_id);
    if (store == nullptr)
        return -1;
    request.set_disk_id(vdisk_id);
    request.set_shard_ver(1);
    request.set_is_client(true);
    rpc::IOBuf attachment;
    attachment.append(payload);
    rpc::IOBuf reply;
    ::store::ChunkIOResponse response;
    store->Serve(request, attachment, &response, &reply);
    return static_cast<int>(response.r());
}

// Writes one chunk of a seeded file; its record in *chunk.
std::string WriteChunk(ClusterState* state, const StoreOfDisk& store_of, uint32_t pool,
                       uint64_t file_offset, const SeedChunkSpec& spec,
                       ::merix::MetaChunkInfo* chunk) {
    uint64_t chunk_id = 0;
    std::vector<uint32_t> disks;
    if (std::string problem = NewChunk(state, pool, &chunk_id, &disks); !problem.empty())
        return problem;
    const std::string bytes = SeedContent(file_offset, spec.length);
    // Each replica is written and, if the seed asks for it, sealed before the next disk is
    // touched. The seal repeats the length of the write and goes out only after the write was
    // answered with 0.
    for (uint32_t disk : disks) {
        ::store::ChunkIORequest write;
        write.set_chunk_id(chunk_id);
        write.set_type(::store::WRITE);
        write.set_data_length(spec.length);
        write.mutable_lc()->set_chunk_size(spec.length);
        write.mutable_lc()->set_shard_idx(kNoShardIndex);
        ::store::ChunkIORequest seal;
        seal.set_chunk_id(chunk_id);
        seal.set_type(::store::SEAL);
        seal.set_data_length(spec.length);
        seal.mutable_lc()->set_shard_idx(kNoShardIndex);
        int r = Send(store_of, write, disk, bytes);
        if (r == 0 && spec.sealed)
            r = Send(store_of, seal, disk, "");
        if (r != 0)
            return "chunk " + std::to_string(chunk_id) + " on disk " + std::to_string(disk) + ": " +
                   std::to_string(r);
    }
    chunk->set_chunk_id(chunk_id);
    chunk->set_chunk_len(spec.length);
    chunk->set_is_seal(spec.sealed);
    return {};
}

}  // namespace

std::string SeedMerix(const ClusterDescription& description, ClusterState* state,
                      const StoreOfDisk& store_of, MerixNamespace* merix) {
    // A directory must be listed before its children, since the namespace refuses an entry whose
    // parent does not exist yet.
    for (const SeedEntrySpec& entry : description.merix.seed) {
        const std::string name = "seed entry '" + entry.path + "': ";
        if (entry.directory) {
            if (const int r = merix->SeedDirectory(entry.path); r != 0)
                return name + std::to_string(r);
            continue;
        }
        // "Merix/a/b" gives "Merix"; for a path without a slash, find returns npos and substr
        // keeps the whole path.
        const FileSystemSpec* fs =
            description.merix.FindFileSystem(entry.path.substr(0, entry.path.find('/')));
        const auto found =
            fs == nullptr ? description.pools.end() : description.pools.find(fs->data_pool_id);
        const PoolSpec* pool = found == description.pools.end() ? nullptr : &found->second;
        // A file without chunks passes even when no pool was found. Whenever the loop below runs,
        // this check has made sure that pool is not null.
        if (!entry.chunks.empty() && (pool == nullptr || pool->erasure_coded))
            return name + "chunks need a replicated data pool";
        std::vector<::merix::MetaChunkInfo> chunks(entry.chunks.size());
        // Chunks follow each other without gaps: lengths 4096 and 100 start at 0 and 4096, and a
        // third would start at 4196.
        uint64_t file_offset = 0;
        for (size_t i = 0; i < entry.chunks.size(); ++i) {
            const SeedChunkSpec& spec = entry.chunks[i];
            if (spec.length == 0 || spec.length > pool->chunk_size)
                return name + "a chunk length outside 1.." + std::to_string(pool->chunk_size);
            if (std::string problem =
                    WriteChunk(state, store_of, pool->pool_id, file_offset, spec, &chunks[i]);
                !problem.empty())
                return name + problem;
            file_offset += spec.length;
        }
        if (const int r = merix->SeedFile(entry.path, chunks, entry.held); r != 0)
            return name + std::to_string(r);
    }
    return {};
}

}  // namespace zumet::vorn::testcluster
