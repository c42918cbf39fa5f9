/*
 * Collects a test cluster's description call by call in ClusterBuilder, then checks and completes
 * it in Build. The adding methods never fail: they note duplicates in problems_, and Build reports
 * the first of them. Build works on a copy, checks addresses, servers and disks, and has
 * CompletePool fill each pool's defaults and place its groups before CompleteMerix runs.
 * Placements that are valid but crowd shards onto one server become notices, not errors.
 */
#include "cluster/cluster_description.h"

#include <algorithm>
#include <set>
#include <utility>

#include "cluster/placement.h"

namespace zumet::vorn::testcluster {
namespace {

bool IsPowerOfTwo(uint32_t value) {
    // Subtracting 1 flips the lowest set bit and all below it, so the AND is 0 only for a single
    // bit: 8 & 7 is 0, 12 & 11 is 8. Zero would pass that test and is excluded first.
    return value != 0 && (value & (value - 1)) == 0;
}

// Port 0 asks for any free port, so several endpoints may share such an address.
bool IsAnyPortAddress(const std::string& address) {
    // The colon matters: "host:0" matches, "host:10" does not.
    return address.ends_with(":0");
}

std::string PoolName(const PoolSpec& pool) {
    return "pool " + std::to_string(pool.pool_id);
}

// Checks the pool's own numbers; placement is checked by CompletePool.
std::string CheckPoolShape(const PoolSpec& pool) {
    const std::string name = PoolName(pool);
    if (pool.pool_id > kMaxPoolId)
        return name + ": pool id above 255";
    if (pool.erasure_coded) {
        if (pool.data_shards == 0 || pool.code_shards == 0) {
            return name + ": an erasure-coded pool needs at least one data and one code shard";
        }
        if (pool.stripe_unit == 0 || pool.stripe_unit % 64 != 0) {
            return name + ": the stripe unit must be a positive multiple of 64 bytes";
        }
        // Widened to 64 bits because the product of two 32-bit numbers can wrap: 65536 * 65536
        // would become 0 and pass. A unit of 65536 with 4 data shards needs a chunk of at least
        // 262144 bytes.
        if (uint64_t{pool.stripe_unit} * pool.data_shards > pool.chunk_size) {
            return name + ": the stripe width exceeds the chunk size";
        }
    } else if (pool.replicas == 0) {
        return name + ": a replicated pool needs at least one replica";
    }
    if (pool.chunk_size == 0)
        return name + ": chunk size 0";
    if (!IsPowerOfTwo(pool.total_pg_count) || pool.total_pg_count > kMaxTotalPgCount) {
        return name + ": the placement-group count must be a power of two up to 2^24";
    }
    if (pool.available_pg_count > pool.total_pg_count ||
        pool.available_pg_count > kMaxAvailablePgCount) {
        return name + ": more available placement groups than the pool has (or than 65536)";
    }
    if (pool.min_shards > pool.ShardCount()) {
        return name + ": the minimum shard count exceeds the shard count";
    }
    return {};
}

// One line when the pool's servers are too few for a shard per server, and one when groups put
// more shards on one server than that bound (only listed disks can).
void NoteNarrowPlacement(const PoolSpec& pool, const PoolPlacement& placement,
                         std::vector<std::string>* notices) {
    const std::string name = PoolName(pool);
    // The bound is what the pool's server count makes unavoidable; above 1, even the best spread
    // puts several shards of a group on one server.
    const uint32_t bound = placement.shards_per_server();
    if (bound > 1) {
        notices->push_back(name + ": more shards (" + std::to_string(pool.ShardCount()) +
                           ") than chunk servers (" + std::to_string(placement.server_count()) +
                           "): a placement group puts up to " + std::to_string(bound) +
                           " shards on one server");
    }
    std::string crowded;
    uint32_t most = 0;
    // Needs the disks of every group, so it runs after CompletePool has placed them all. Groups
    // above the bound are gathered into one notice, such as "0,3", with the highest count found
    // among them.
    for (const auto& [index, pg] : pool.pgs) {
        const uint32_t on_one_server = placement.MostOnOneServer(pg.disks);
        if (on_one_server > bound) {
            crowded += (crowded.empty() ? "" : ",") + std::to_string(index);
            most = std::max(most, on_one_server);
        }
    }
    if (!crowded.empty()) {
        notices->push_back(name + ": listed disks put up to " + std::to_string(most) +
                           " shards of a placement group on one chunk server (groups " + crowded +
                           "), where " + std::to_string(bound) + " would do");
    }
}

// Fills defaults and the placement of every available placement group; notes what spreads less
// than it could.
std::string CompletePool(const ClusterDescription& cluster, PoolSpec* pool,
                         std::vector<std::string>* notices) {
    const std::string name = PoolName(*pool);
    // Zero means "not set" for both counts. A pool with 4 data and 2 code shards gets a minimum of
    // 4, a replicated one a minimum of 1. Left at 0, the available count would make the placement
    // loop below run zero times.
    if (pool->available_pg_count == 0)
        pool->available_pg_count = pool->total_pg_count;
    if (pool->min_shards == 0)
        pool->min_shards = pool->erasure_coded ? pool->data_shards : 1;
    if (std::string problem = CheckPoolShape(*pool); !problem.empty())
        return problem;

    // Candidates listed by the pool are placed as written; otherwise every disk of the cluster,
    // spread over the servers.
    const bool listed = !pool->candidate_disks.empty();
    std::vector<uint32_t> candidates = pool->candidate_disks;
    if (!listed) {
        for (const auto& [vdisk_id, disk] : cluster.disks)
            candidates.push_back(vdisk_id);
    }
    // Checked before PoolPlacement is built from the candidates, so that it is given only disks
    // the cluster has.
    for (uint32_t vdisk_id : candidates) {
        if (cluster.disks.count(vdisk_id) == 0) {
            return name + ": unknown disk " + std::to_string(vdisk_id);
        }
    }
    const uint32_t shards = pool->ShardCount();
    // Must come before the loop below, which visits only indexes under the available count: with 4
    // available groups, an entry for group 4 would otherwise stay unplaced and unchecked.
    for (const auto& [index, pg] : pool->pgs) {
        if (index >= pool->available_pg_count) {
            return name + ": placement group " + std::to_string(index) +
                   " is beyond the available count";
        }
    }
    const PoolPlacement placement(cluster.disks, candidates, shards);
    for (uint32_t index = 0; index < pool->available_pg_count; ++index) {
        // Indexing creates an entry for a group the caller did not describe, so afterwards the
        // pool has one for every available group. Entries that exist keep their disks and status.
        PgSpec& pg = pool->pgs[index];
        const std::string pg_name = name + " placement group " + std::to_string(index);
        // Only groups without disks draw on the candidates, so the candidate count matters only
        // here: a pool whose groups all list their own disks may have fewer.
        if (pg.disks.empty()) {
            if (candidates.size() < shards) {
                return name + ": " + std::to_string(shards) + " shards need as many disks, " +
                       std::to_string(candidates.size()) + " available";
            }
            pg.disks = listed ? placement.InListedOrder(index) : placement.SpreadOverServers(index);
        }
        // From here on the checks cover listed and computed disks alike. A candidate named twice
        // is therefore caught when both its places fall into one group.
        if (pg.disks.size() != shards) {
            return pg_name + ": " + std::to_string(pg.disks.size()) + " disks for " +
                   std::to_string(shards) + " shards";
        }
        std::set<uint32_t> distinct;
        for (uint32_t vdisk_id : pg.disks) {
            if (cluster.disks.count(vdisk_id) == 0) {
                return pg_name + ": unknown disk " + std::to_string(vdisk_id);
            }
            // insert reports false for an id already in the set: disks 1, 2, 1 fail at the third.
            // Two shards on one disk would be lost together.
            if (!distinct.insert(vdisk_id).second) {
                return pg_name + ": disk " + std::to_string(vdisk_id) + " holds two shards";
            }
        }
        if (!::store::ChunkProtectGroupStatus_IsValid(pg.status)) {
            return pg_name + ": invalid status";
        }
    }
    NoteNarrowPlacement(*pool, placement, notices);
    return {};
}

}  // namespace

// Returns a pointer into `servers`, or null for an unknown name; adding a server may move the
// elements and leave the pointer dangling.
const ChunkServerSpec* ClusterDescription::FindServer(const std::string& name) const {
    for (const ChunkServerSpec& server : servers) {
        if (server.name == name)
            return &server;
    }
    return nullptr;
}

// The first server with a data address decides for the cluster, and Build holds the others to it.
// Without any such server the answer is kTcp.
DataTransport ClusterDescription::OwnProtocolTransport() const {
    for (const ChunkServerSpec& server : servers) {
        if (!server.data_address.empty())
            return server.data_transport;
    }
    return DataTransport::kTcp;
}

ClusterBuilder& ClusterBuilder::Wwn(std::string wwn) {
    description_.wwn = std::move(wwn);
    return *this;
}

ClusterBuilder& ClusterBuilder::Master(std::string address, bool leader) {
    // The leader is stored as an index, taken before the address is appended and so equal to its
    // position. A second leader does not replace the first; it is noted as a problem and makes
    // Build fail.
    if (leader && !leader_marked_) {
        description_.leader = description_.masters.size();
        leader_marked_ = true;
    } else if (leader) {
        problems_.push_back("two chunk masters marked leader");
    }
    description_.masters.push_back(std::move(address));
    return *this;
}

ClusterBuilder& ClusterBuilder::ChunkServer(std::string name, std::string address,
                                            std::string data_address,
                                            DataTransport data_transport) {
    // The lookup must come before the name is moved into the list. A duplicate is still appended,
    // which does no harm as Build stops at the noted problem.
    if (description_.FindServer(name) != nullptr) {
        problems_.push_back("chunk server " + name + " added twice");
    }
    description_.servers.push_back(
        {std::move(name), std::move(address), std::move(data_address), data_transport});
    return *this;
}

ClusterBuilder& ClusterBuilder::ChunkServerMemory(uint64_t bytes) {
    description_.chunk_server_memory = bytes;
    return *this;
}

ClusterBuilder& ClusterBuilder::Disk(uint32_t vdisk_id, std::string server,
                                     std::string io_address) {
    DiskSpec disk;
    disk.vdisk_id = vdisk_id;
    disk.server = std::move(server);
    disk.io_address = std::move(io_address);
    // emplace keeps the disk that was there first and reports false for the second, which Build
    // then refuses.
    if (!description_.disks.emplace(vdisk_id, std::move(disk)).second) {
        problems_.push_back("disk " + std::to_string(vdisk_id) + " added twice");
    }
    return *this;
}

ClusterBuilder& ClusterBuilder::Disks(const std::string& server,
                                      const std::vector<uint32_t>& vdisk_ids) {
    for (uint32_t vdisk_id : vdisk_ids)
        Disk(vdisk_id, server);
    return *this;
}

// Returns the stored pool itself, so the caller can set further fields, such as candidate_disks,
// min_shards or pgs, before Build. A repeated id resets the pool and returns it all the same, so
// the chain of calls goes on until Build reports it.
PoolSpec& ClusterBuilder::ReplicatedPool(uint32_t pool_id, uint32_t replicas, uint32_t pg_count) {
    auto [it, added] = description_.pools.try_emplace(pool_id);
    if (!added)
        problems_.push_back("pool " + std::to_string(pool_id) + " added twice");
    PoolSpec& pool = it->second;
    pool = PoolSpec{};
    pool.pool_id = pool_id;
    pool.name = "pool" + std::to_string(pool_id);
    pool.replicas = replicas;
    pool.total_pg_count = pg_count;
    return pool;
}

PoolSpec& ClusterBuilder::ErasureCodedPool(uint32_t pool_id, uint32_t data_shards,
                                           uint32_t code_shards, uint32_t stripe_unit,
                                           uint32_t pg_count) {
    // Reuses the replicated pool's duplicate check, naming and group count. The 0 replicas are
    // accepted because CheckPoolShape asks for replicas only when erasure_coded is false.
    PoolSpec& pool = ReplicatedPool(pool_id, 0, pg_count);
    pool.erasure_coded = true;
    pool.data_shards = data_shards;
    pool.code_shards = code_shards;
    pool.stripe_unit = stripe_unit;
    return pool;
}

// Leaves the builder unchanged, so more can be added and Build called again. On failure *error
// holds the first problem found and *out is untouched.
bool ClusterBuilder::Build(ClusterDescription* out, std::string* error) const {
    auto fail = [error](std::string reason) {
        *error = std::move(reason);
        return false;
    };
    if (!problems_.empty())
        return fail(problems_.front());
    ClusterDescription cluster = description_;
    if (cluster.masters.empty())
        return fail("no chunk master");
    // One set for masters, chunk servers and data addresses, so a clash between different kinds is
    // found as well.
    std::set<std::string> addresses;
    for (const std::string& address : cluster.masters) {
        if (address.empty())
            return fail("a chunk master without address");
        // insert runs even for a port-0 address; only its "already there" answer is ignored for
        // those.
        if (!addresses.insert(address).second && !IsAnyPortAddress(address)) {
            return fail("address " + address + " used twice");
        }
    }
    for (const ChunkServerSpec& server : cluster.servers) {
        if (server.name.empty())
            return fail("a chunk server without name");
        if (server.address.empty())
            return fail("chunk server " + server.name + ": no address");
        if (!addresses.insert(server.address).second && !IsAnyPortAddress(server.address)) {
            return fail("address " + server.address + " used twice");
        }
        // An empty data address means the server has no own-protocol endpoint and is skipped, as
        // many servers may leave it empty. A repeated one is refused even with port 0.
        if (!server.data_address.empty() && !addresses.insert(server.data_address).second) {
            return fail("address " + server.data_address + " used twice");
        }
        if (server.data_address.empty() && server.data_transport != DataTransport::kTcp) {
            return fail("chunk server " + server.name + ": a data transport without data address");
        }
        // The client configuration names a single data transport, so a cluster cannot mix them.
        // The first server with a data address compares equal to itself; a later one that differs
        // fails here.
        if (!server.data_address.empty() &&
            server.data_transport != cluster.OwnProtocolTransport()) {
            return fail("chunk server " + server.name +
                        ": another data transport than the servers before it");
        }
    }
    // Checked here and not in Disk, so a disk may be added before its server.
    for (const auto& [vdisk_id, disk] : cluster.disks) {
        if (cluster.FindServer(disk.server) == nullptr) {
            return fail("disk " + std::to_string(vdisk_id) + ": unknown chunk server " +
                        disk.server);
        }
    }
    std::vector<std::string> notices;
    // Taken by reference because CompletePool writes defaults and placements into the copy. It
    // also needs the disks checked above, as it places shards by them.
    for (auto& [pool_id, pool] : cluster.pools) {
        if (std::string problem = CompletePool(cluster, &pool, &notices); !problem.empty()) {
            return fail(problem);
        }
    }
    std::vector<uint32_t> pool_ids;
    for (const auto& [pool_id, pool] : cluster.pools)
        pool_ids.push_back(pool_id);
    std::vector<std::string> used(cluster.masters);
    for (const ChunkServerSpec& server : cluster.servers)
        used.push_back(server.address);
    if (std::string problem = CompleteMerix(pool_ids, std::move(used), &cluster.merix);
        !problem.empty()) {
        return fail(problem);
    }
    // Nothing can fail any more, so this is the first point at which results leave the local copy.
    cluster.notices = std::move(notices);
    *out = std::move(cluster);
    return true;
}

}  // namespace zumet::vorn::testcluster
