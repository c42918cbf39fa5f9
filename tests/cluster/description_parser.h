// The text form of a cluster description, read by vorn_testcluster. One item per line; '#'
// starts a comment; words are separated by blanks; numbers are decimal, sizes may end in K, M or
// G (binary units).
//
//   wwn <text>
//   master <ip:port> [leader]
//   server <name> <ip:port> [data=<ip:port> [transport=rc|xrc]]
//                                  data=: the server's own-protocol chunk I/O endpoint
//                                  (own_protocol_endpoint.h), on the sandbox's 198.18.0.x;
//                                  transport=: RDMA over RC or XRC queue pairs instead of kernel
//                                  TCP, the same for every server
//   chunk_server_memory <size>     bytes of shards each chunk server keeps (0, the default: no
//                                  limit); beyond it the bytes of the shards sealed longest ago
//                                  are dropped (chunk_store.h)
//   disk <vdisk id>[,<vdisk id>...] <server name> [io_address=<text>]
//   pool <id> replicated <copies> pgs=<count> [option=value ...]
//   pool <id> ec <k>+<m> unit=<size> pgs=<count> [option=value ...]
//       options: name, chunk_size, avail_pgs, min_shards, ec_type (van | cauchy),
//                disks (vdisk ids, comma-separated), map_version, pool_version, capacity,
//                available, topo, sla, uncertain_read
//   pg <pool id>.<index> [status=active|degrade|uncertain|reconstruction|invalid]
//                        [disks=<vdisk id>,...]
//   fsmaster <ip:port>
//   mds <mds id> <ip:port>
//   lease <seconds>                    (the lease of a client id; default 10)
//   fs <name> id=<fs id> data_pool=<pool id> [meta_pool=<pool id>] [fs_version=<n>]
//                        [map_version=<n>]
//   name_shard <start> mds=<mds id> [version=<n>]
//       start in full-path form: "<fs name>" or "<fs name>/a/b"; its first component names the
//       file system
//   inode_shard <fs name> <prefix id> mds=<mds id> [version=<n>]
//
// A pg line refers to a pool line above it, a name_shard or inode_shard line to an fs line above
// it (merix_description.h says how shards are completed). The description is then built and checked
// as ClusterBuilder::Build does: a pool without disks= is spread over the chunk servers, a disks=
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
