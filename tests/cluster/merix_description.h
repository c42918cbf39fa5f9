// The file-system side of a loopback test cluster's description: file-system masters, metadata
// servers (MDS) and file systems with their name shards and inode shards. Part of
// ClusterDescription (cluster_description.h), checked and completed by ClusterBuilder::Build.
//
// Name shards are given by their start, in the full-path form the client routes with:
// "<fs name>" for the root, "<fs name>/a/b" below it. Each shard ends where the next one starts;
// the last one is unbounded. The first must start at or below the file system's name (so that
// every path of the file system has a shard), every other one in the file system's full-path
// form. A file system without name shards gets one at its name on the first MDS, one without
// inode shards gets inode shard 1 on the first MDS.
//
// Seed entries are the namespace a cluster starts with: directories, and files with their chunks
// (written to the chunk servers of the file system's data pool, which must be replicated, before
// the services start). A seeded file's bytes are SeedContent from offset 0 on, cut into its
// chunks in order. A held file is open read-write, from the start and for as long as the
// cluster runs, by a foreign client whose lease never ends: other clients cannot write it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zumet::vorn::testcluster {

struct MdsSpec {
    uint32_t mds_id = 0;
    std::string address;  // "ip:port"; port 0: any free port
};

struct NameShardSpec {
    std::string start;
    uint32_t mds_id = 0;
    uint64_t version = 0;  // 0: Build numbers the shards of a file system 1, 2, ... in order
};

struct InodeShardSpec {
    uint32_t prefix_id = 0;  // the high 32 bits of the shard's inode numbers
    uint32_t mds_id = 0;
    uint64_t version = 1;
};

struct FileSystemSpec {
    std::string name;           // no '/'
    uint32_t fs_id = 0;         // 1..65535 (the client keeps 16 bits)
    uint32_t data_pool_id = 0;  // a pool of the description
    uint32_t meta_pool_id = 0;  // 0: the data pool
    uint64_t fs_version = 1;
    uint64_t map_version = 1;
    std::vector<NameShardSpec> name_shards;  // Build sorts them by start
    std::vector<InodeShardSpec> inode_shards;
};

struct SeedChunkSpec {
    uint32_t length = 0;  // bytes of the file in this chunk
    bool sealed = false;
};

struct SeedEntrySpec {
    std::string path;  // full-path form "<fs name>/a/b"; its parent is the root or seeded before
    bool directory = false;
    std::vector<SeedChunkSpec> chunks;  // files
    bool held = false;                  // files
};

// `length` bytes of seeded file content from file offset `offset`: printable text lines.
std::string SeedContent(uint64_t offset, size_t length);

struct MerixDescription {
    std::vector<std::string> fs_masters;  // addresses, in configuration order
    std::vector<MdsSpec> mds;
    std::vector<FileSystemSpec> file_systems;
    uint32_t lease_s = 10;            // the lease granted with a client id, in seconds
    std::vector<SeedEntrySpec> seed;  // in creation order

    bool empty() const {
        return fs_masters.empty() && mds.empty() && file_systems.empty() && seed.empty();
    }
    const MdsSpec* FindMds(uint32_t mds_id) const;
    const FileSystemSpec* FindFileSystem(const std::string& name) const;
};

// Checks and completes the file-system side. `used_addresses` holds the chunk side's addresses
// (port-0 addresses may repeat). Empty, or the first problem in one line.
std::string CompleteMerix(const std::vector<uint32_t>& pool_ids,
                          std::vector<std::string> used_addresses, MerixDescription* merix);

}  // namespace zumet::vorn::testcluster
