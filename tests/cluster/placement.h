// Where the shards of a pool's placement groups lie, as a chunk master places them: the shards of
// one group on distinct chunk servers whenever the pool's disks lie on at least as many servers as
// a group has shards; with fewer servers, spread as evenly as the servers' disks allow, so that no
// server holds more shards of one group than it must (the pool's `shards_per_server`).
//
// Default placement (a pool without a candidate-disk list) orders the candidate disks by server in
// turn: the first disk of every server, then the second of every server, and so on, the servers
// in the order the disk ids first name them. Placement group i walks that order from position
// i (mod the disk count) and takes every disk whose server still holds fewer than
// `shards_per_server` of the group's shards, until every shard has a disk. On three servers with
// disks 1-3, 4-6 and 7-9 the order is 1,4,7,2,5,8,3,6,9: group 0 of three replicas gets 1,4,7,
// group 3 gets 2,5,8; a 4+2 group gets two disks of every server.
//
// A pool that lists its candidate disks keeps the list as written (group i, shard s on candidate
// (i + s) mod n), and a group with listed disks keeps them: tests choose those placements on
// purpose. MostOnOneServer measures any group against the bound, whoever placed it.
//
// Not thread-safe; lives while ClusterBuilder::Build completes one pool.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cluster/cluster_description.h"

namespace zumet::vorn::testcluster {

class PoolPlacement {
  public:
    // `disks`: every disk of the cluster, each on a server of the description; `candidates`: the
    // pool's candidate disks, each one of `disks`; `shards` > 0.
    PoolPlacement(const std::map<uint32_t, DiskSpec>& disks,
                  const std::vector<uint32_t>& candidates, uint32_t shards);

    // Chunk servers that hold candidate disks.
    size_t server_count() const { return server_disk_counts_.size(); }
    // The fewest shards of one group that its busiest server can hold, given how many candidate
    // disks each server has: 1 when the candidates lie on at least as many servers as there are
    // shards. `shards` when the candidates are fewer than the shards.
    uint32_t shards_per_server() const { return shards_per_server_; }

    // Default placement of group `index`: the disk of every shard, by shard index. Needs at least
    // `shards` candidates.
    std::vector<uint32_t> SpreadOverServers(uint32_t index) const;
    // Placement of group `index` over the candidates as listed. Needs at least `shards` of them.
    std::vector<uint32_t> InListedOrder(uint32_t index) const;
    // The most shards that a group on `group_disks` (each one of the cluster's disks) puts on one
    // chunk server.
    uint32_t MostOnOneServer(const std::vector<uint32_t>& group_disks) const;

  private:
    const std::map<uint32_t, DiskSpec>& disks_;
    std::vector<uint32_t> candidates_;                    // as given
    std::vector<uint32_t> interleaved_;                   // the candidates by server in turn
    std::map<std::string, uint32_t> server_disk_counts_;  // candidate disks per server
    uint32_t shards_ = 0;
    uint32_t shards_per_server_ = 0;
};

// The placement of every available group of every pool of a built description, one line each:
// "pool 1 pg 0 -> disks 1,4,7 -> servers cs0,cs1,cs2".
std::vector<std::string> DescribePlacement(const ClusterDescription& description);

}  // namespace zumet::vorn::testcluster
