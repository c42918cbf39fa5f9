/*
 * Works out where the shards of placement groups go. The constructor does the shared work once: it
 * interleaves the candidate disks by server and finds the per-server bound. The placement methods
 * then only walk those results and change nothing, so a group's disks depend on its index alone.
 * Disk ids are looked up with at(), which throws for an id that is not in the description.
 */
#include "cluster/placement.h"

#include <algorithm>

namespace zumet::vorn::testcluster {

PoolPlacement::PoolPlacement(const std::map<uint32_t, DiskSpec>& disks,
                             const std::vector<uint32_t>& candidates, uint32_t shards)
    : disks_(disks), candidates_(candidates), shards_(shards) {
    // Candidate disks per server, the servers in the order the candidates first name them.
    std::vector<std::string> server_order;
    // Sorted by server name, which is why server_order keeps the order of first mention
    // separately.
    std::map<std::string, std::vector<uint32_t>> by_server;
    for (uint32_t vdisk_id : candidates_) {
        const std::string& server = disks_.at(vdisk_id).server;
        std::vector<uint32_t>& on_server = by_server[server];
        if (on_server.empty())
            server_order.push_back(server);
        on_server.push_back(vdisk_id);
    }
    // Round `rank` takes the disk at that position from every server that has one. With disks 1,
    // 2, 3 on one server and 4 on another the order becomes 1, 4, 2, 3.
    for (size_t rank = 0; interleaved_.size() < candidates_.size(); ++rank) {
        for (const std::string& server : server_order) {
            const std::vector<uint32_t>& on_server = by_server[server];
            if (rank < on_server.size())
                interleaved_.push_back(on_server[rank]);
        }
    }
    for (const auto& [server, on_server] : by_server)
        server_disk_counts_[server] = static_cast<uint32_t>(on_server.size());

    // The smallest per-server bound under which the servers' disks still hold every shard.
    shards_per_server_ = shards_;
    // For 6 shards on servers with 4, 2 and 1 disks, bound 1 holds 3, bound 2 holds 5 and bound 3
    // holds 6, so the result is 3. If no smaller bound suffices, it stays at the shard count.
    for (uint32_t bound = 1; bound < shards_; ++bound) {
        uint64_t holdable = 0;
        for (const auto& [server, count] : server_disk_counts_)
            holdable += std::min(bound, count);
        if (holdable >= shards_) {
            shards_per_server_ = bound;
            break;
        }
    }
}

std::vector<uint32_t> PoolPlacement::SpreadOverServers(uint32_t index) const {
    std::vector<uint32_t> group;
    std::map<std::string, uint32_t> taken;  // shards of this group per server
    const size_t count = interleaved_.size();
    // Goes round the order at most once, so no disk appears twice in a group.
    for (size_t step = 0; step < count && group.size() < shards_; ++step) {
        const uint32_t vdisk_id = interleaved_[(index + step) % count];
        uint32_t& on_server = taken[disks_.at(vdisk_id).server];
        if (on_server < shards_per_server_) {
            ++on_server;
            group.push_back(vdisk_id);
        }
    }
    return group;
}

std::vector<uint32_t> PoolPlacement::InListedOrder(uint32_t index) const {
    std::vector<uint32_t> group;
    // Wraps at the end of the list: with 4 candidates and 3 shards, group 3 uses positions 3, 0
    // and 1. The per-server bound plays no part here.
    for (uint32_t shard = 0; shard < shards_; ++shard)
        group.push_back(candidates_[(index + shard) % candidates_.size()]);
    return group;
}

uint32_t PoolPlacement::MostOnOneServer(const std::vector<uint32_t>& group_disks) const {
    std::map<std::string, uint32_t> on_server;
    uint32_t most = 0;
    for (uint32_t vdisk_id : group_disks)
        most = std::max(most, ++on_server[disks_.at(vdisk_id).server]);
    return most;
}

std::vector<std::string> DescribePlacement(const ClusterDescription& description) {
    std::vector<std::string> lines;
    for (const auto& [pool_id, pool] : description.pools) {
        for (const auto& [index, pg] : pool.pgs) {
            std::string disks;
            std::string servers;
            for (uint32_t vdisk_id : pg.disks) {
                // Chosen before `disks` grows, so both lists get the same separator.
                const char* separator = disks.empty() ? "" : ",";
                disks += separator + std::to_string(vdisk_id);
                servers += separator + description.disks.at(vdisk_id).server;
            }
            lines.push_back("pool " + std::to_string(pool_id) + " pg " + std::to_string(index) +
                            " -> disks " + disks + " -> servers " + servers);
        }
    }
    return lines;
}

}  // namespace zumet::vorn::testcluster
