// Writes a description's seed namespace (merix_description.h) into a test cluster before its
// file-system services start: every seeded directory and file into the namespace, and each
// seeded chunk's bytes (SeedContent at the chunk's file offset) into every replica of a new chunk
// of the file system's data pool, sealed where the seed says so.
//
// Runs on the thread that starts the cluster, while no service answers yet.
#pragma once

#include <functional>
#include <string>

#include "cluster/chunk_store.h"
#include "cluster/cluster_description.h"
#include "cluster/cluster_state.h"
#include "cluster/merix_namespace.h"

namespace zumet::vorn::testcluster {

// The chunk store of the server holding `vdisk_id`, or null.
using StoreOfDisk = std::function<ChunkStore*(uint32_t vdisk_id)>;

// Empty, or the first problem in one line (a data pool that is not replicated, a chunk of length
// 0, a write or seal a chunk server refused, a path the namespace refused).
std::string SeedMerix(const ClusterDescription& description, ClusterState* state,
                      const StoreOfDisk& store_of, MerixNamespace* merix);

}  // namespace zumet::vorn::testcluster
