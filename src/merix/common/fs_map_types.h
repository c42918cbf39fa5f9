// Records of the file-system map that its users hold: the result of a lookup and the inode number.
//
// A lookup of the file-system map (by path for namespace operations, by inode number for
// operations on an open file) fills a PathInfo with the metadata server that serves the key and
// the versions with which a request to it is stamped. The caller owns the record; nothing in it
// points into the map.
#pragma once

#include <cstdint>
#include <string>

namespace zumet::vorn::merix {

// A file's inode number; its high 32 bits are the id of the inode shard that serves it.
using inode_no_t = uint64_t;

struct PathInfo {
    uint32_t mds_id = 0;         // the shard's metadata server
    uint64_t shard_version = 0;  // the version of the name shard or inode shard found
    uint64_t map_version = 0;    // the map's version
    uint64_t fs_version = 0;     // the file system's version
    std::string addr;            // the metadata server's address; empty when the map has none
};

}  // namespace zumet::vorn::merix
