// File-system master map replies built by hand for the file-system map's tests.
//
//     FsMapAnswer answer("fs", /*fs_id=*/3);
//     answer.Shard("fs", "fs/m", /*mds_id=*/1).Shard("fs/m", "", 2).Inode(1, 1).Addr(1, "a:1");
//     answer.DecodeInto(&map);
#pragma once

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "merix/common/fs_map.h"
#include "merix/common/merix_type.pb.h"

namespace zumet::vorn::merix::testing {

struct FsMapAnswer {
    explicit FsMapAnswer(const std::string& fs_name, uint32_t fs_id = 1, uint64_t map_version = 1) {
        ::merix::FsMapInfo* info = reply.mutable_fsmap_info();
        info->set_fs_name(fs_name);
        info->set_fs_id(fs_id);
        info->set_map_version(map_version);
        info->set_fs_version(1);
    }

    FsMapAnswer& Shard(const std::string& start, const std::string& end, uint32_t mds_id,
                       uint64_t version = 1) {
        ::merix::ShardRangeInFsMap* shard = reply.mutable_fsmap_info()->add_shardrange_list();
        shard->set_start(start);
        shard->set_end(end);
        shard->set_mds_id(mds_id);
        shard->set_version(version);
        return *this;
    }
    FsMapAnswer& Inode(uint32_t id, uint32_t mds_id, uint64_t version = 1) {
        ::merix::InodePrefixInFsMap* shard = reply.mutable_fsmap_info()->add_inodeprefix_list();
        shard->set_inode_prefix_id(id);
        shard->set_mds_id(mds_id);
        shard->set_version(version);
        return *this;
    }
    FsMapAnswer& Addr(uint32_t mds_id, const std::string& addr) {
        ::merix::MdsAddrInFsMap* entry = reply.mutable_fsmap_info()->add_mds_addr_list();
        entry->set_mds_id(mds_id);
        entry->set_addr(addr);
        return *this;
    }
    ::merix::FsMapInfo& info() { return *reply.mutable_fsmap_info(); }
    // FSMap::DecodeFsMap of the reply.
    void DecodeInto(FSMap* map) const { map->DecodeFsMap(&reply); }

    ::merix::GetFsMapResponse reply;
};

// The address "127.0.0.1:<9400 + mds_id>" of MDS `mds_id`.
inline std::string MdsAddr(uint32_t mds_id) {
    return "127.0.0.1:" + std::to_string(9400 + mds_id);
}

// The map's whole content in one text, inode shards and addresses in ascending id order (the
// dump follows the hash maps' order, which differs between equal maps built in other orders).
inline std::string Content(const FSMap& map) {
    std::ostringstream text;
    text << map.GetFsName() << " " << map.GetFsID() << " " << int{map.GetDataPoolID()} << " "
         << int{map.GetMetaPoolID()} << " " << map.GetFSVersion() << " " << map.GetMapVersion()
         << " " << map.GetInvalid() << "\n";
    std::vector<NamesShard> names;
    map.GetAllNameShard(&names);
    for (const NamesShard& shard : names)
        text << shard.start << "|" << shard.end << "|" << shard.version << "|" << shard.mds_id
             << "\n";
    std::vector<InodesShard> inodes;
    map.GetAllInodeShard(&inodes);
    std::sort(inodes.begin(), inodes.end(),
              [](const InodesShard& a, const InodesShard& b) { return a.id < b.id; });
    for (const InodesShard& shard : inodes)
        text << shard.id << "|" << shard.mds_id << "|" << shard.version << "\n";
    std::vector<uint32_t> ids;
    map.GetMdsidList(&ids);
    std::sort(ids.begin(), ids.end());
    for (uint32_t id : ids)
        text << id << "=" << map.GetAddrByMdsid(id) << "\n";
    return text.str();
}

}  // namespace zumet::vorn::merix::testing
