// The text form of a cluster description, read by vorn_testcluster. One item per line; '#'
// starts a comment; words are separated by blanks; numbers are decimal, sizes may end in K, M or
// G (binary units).
//
//   wwn <text>
//   master <ip:port> [leader]
//   server <name> <ip:port>
//   disk <vdisk id>[,<vdisk id>...] <server name> [io_address=<text>]
//   pool <id> replicated <copies> pgs=<count> [option=value ...]
//   pool <id> ec <k>+<m> unit=<size> pgs=<count> [option=value ...]
//       options: name, chunk_size, avail_pgs, min_shards, ec_type (van | cauchy),
//                disks (vdisk ids, comma-separated), map_version, pool_version, capacity,
//                available, topo, sla, uncertain_read
//   pg <pool id>.<index> [status=active|degrade|uncertain|reconstruction|invalid]
//                        [disks=<vdisk id>,...]
//
// A pg line refers to a pool line above it. The description is then built and checked as
// ClusterBuilder::Build does: a pool without disks= is spread over the chunk servers, a disks=
// list is kept as written (placement.h), and `notices` says in one line per pool where a group
// must or does put more than one shard on a server.
#pragma once

#include <string>
#include <string_view>

#include "cluster/cluster_description.h"

namespace zumet::vorn::testcluster {

// false with "line <n>: <reason>" (or Build's reason) when the text is not a valid description;
// `out` is then untouched.
bool ParseClusterDescription(std::string_view text, ClusterDescription* out, std::string* error);

}  // namespace zumet::vorn::testcluster
