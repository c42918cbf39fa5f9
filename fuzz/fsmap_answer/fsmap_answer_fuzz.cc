// Feeds arbitrary bytes as a file-system master's GetFsMap answer. The checked apply either puts
// the answer's map in force or leaves the map in force exactly as it was; the unchecked decode
// takes anything; every lookup, listing, encoding and dump over the result stays in bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "merix/common/fs_map.h"
#include "merix/common/merix_type.pb.h"
#include "vorn_log.h"

namespace {

using zumet::vorn::merix::FSMap;
using zumet::vorn::merix::FsMapApplyResult;
using zumet::vorn::merix::inode_no_t;
using zumet::vorn::merix::PathInfo;

// A well-formed map of file system 2, "Merix", to be in force before each answer.
::merix::GetFsMapResponse MapInForce() {
    ::merix::GetFsMapResponse reply;
    ::merix::FsMapInfo* info = reply.mutable_fsmap_info();
    info->set_fs_name("Merix");
    info->set_fs_id(2);
    info->set_map_version(100);
    const char* bounds[] = {"Merix", "Merix/g", "Merix/p", ""};
    for (uint32_t i = 0; i < 3; ++i) {
        ::merix::ShardRangeInFsMap* shard = info->add_shardrange_list();
        shard->set_start(bounds[i]);
        shard->set_end(bounds[i + 1]);
        shard->set_mds_id(i + 1);
        ::merix::MdsAddrInFsMap* addr = info->add_mds_addr_list();
        addr->set_mds_id(i + 1);
        addr->set_addr("127.0.0.1:940" + std::to_string(i + 1));
    }
    ::merix::InodePrefixInFsMap* inode = info->add_inodeprefix_list();
    inode->set_inode_prefix_id(1);
    inode->set_mds_id(1);
    return reply;
}

void Route(const FSMap& map, const ::merix::FsMapInfo& info) {
    std::vector<std::string> paths = {
        "",       "/", "///", info.fs_name(), info.fs_name() + "/a", "/" + info.fs_name() + "/q/",
        "Merix/z"};
    for (const ::merix::ShardRangeInFsMap& shard : info.shardrange_list()) {
        paths.push_back(shard.start());
        paths.push_back(shard.start() + "/x");
        paths.push_back(shard.end());
    }
    PathInfo path_info;
    for (const std::string& path : paths) {
        map.QueryMdsByPath(path, &path_info);
        std::vector<PathInfo> list;
        map.QueryMdsByPathForList(path, &list);
    }
    std::vector<inode_no_t> inodes = {0, UINT64_MAX, inode_no_t{1} << 32};
    for (const ::merix::InodePrefixInFsMap& shard : info.inodeprefix_list())
        inodes.push_back((inode_no_t{shard.inode_prefix_id()} << 32) | 7);
    for (inode_no_t inode : inodes)
        map.QueryMdsByInode(inode, &path_info);
    std::string text;
    map.DumpFsMap(text);
    map.FsMapEncodeToString(&text);
    FSMap copy;
    if (!copy.FsMapDecodeFromString(text))
        __builtin_trap();  // our own encoding always parses
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refused answers and unrouted keys log one record each; keep them off the console.
    zumet::vorn::Logger::SetCoreSeverityLvl(boost::log::trivial::fatal);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ::merix::GetFsMapResponse answer;
    if (!answer.ParseFromArray(data, static_cast<int>(size)))
        return 0;
    static const ::merix::GetFsMapResponse in_force = MapInForce();

    for (uint32_t asked : {2u, answer.fsmap_info().fs_id()}) {
        FSMap map;
        map.DecodeFsMap(&in_force);
        std::string before;
        map.DumpFsMap(before);
        const FsMapApplyResult result = map.ApplyFsMapReply(answer, asked);
        std::string after;
        map.DumpFsMap(after);
        if (result != FsMapApplyResult::kApplied && after != before)
            __builtin_trap();  // a rejected map must leave the one in force
        if (result == FsMapApplyResult::kApplied &&
            map.GetMapVersion() != answer.fsmap_info().map_version())
            __builtin_trap();
        Route(map, answer.fsmap_info());
    }
    FSMap raw;
    raw.DecodeFsMap(&answer);
    Route(raw, answer.fsmap_info());
    return 0;
}
