/*
 * Validates a description of file systems, metadata servers and seed entries, and fills in the
 * values it leaves open. CompleteMerix checks addresses and server ids first, then passes each
 * file system to CompleteFileSystem and each seed entry to CheckSeedEntry, which rely on what was
 * checked before them. Problems come back as text, with an empty string for success, and the first
 * one ends the run. Defaults are written in place, so a description that is refused may already be
 * partly completed.
 */
#include "cluster/merix_description.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

namespace zumet::vorn::testcluster {
namespace {

constexpr uint32_t kMaxFsId = 65535;

// Port 0 lets the system choose a free port at bind time, so several servers may share such an
// address without a clash.
bool IsAnyPortAddress(const std::string& address) {
    return address.ends_with(":0");
}

std::string CompleteFileSystem(const MerixDescription& merix, const std::set<uint32_t>& pools,
                               FileSystemSpec* fs) {
    const std::string name = "file system " + fs->name;
    if (fs->name.empty() || fs->name.find('/') != std::string::npos)
        return "file system '" + fs->name + "': a name is non-empty and has no '/'";
    if (fs->fs_id == 0 || fs->fs_id > kMaxFsId)
        return name + ": id " + std::to_string(fs->fs_id) + " outside 1..65535";
    // Filled in before the loop below, so that the fallback is checked against the known pools
    // like a given id.
    if (fs->meta_pool_id == 0)
        fs->meta_pool_id = fs->data_pool_id;
    for (uint32_t pool : {fs->data_pool_id, fs->meta_pool_id}) {
        if (!pools.contains(pool))
            return name + ": unknown pool " + std::to_string(pool);
    }
    if (merix.mds.empty())
        return name + ": no metadata server";
    // The check above guarantees that there is a first server; it receives the default shards.
    const uint32_t first_mds = merix.mds.front().mds_id;
    if (fs->name_shards.empty())
        fs->name_shards.push_back({fs->name, first_mds, 0});
    if (fs->inode_shards.empty())
        fs->inode_shards.push_back({1, first_mds, 1});

    // Sorting comes first because the loop below depends on it: equal starts become neighbours,
    // and index 0 is the lowest start.
    std::sort(fs->name_shards.begin(), fs->name_shards.end(),
              [](const NameShardSpec& a, const NameShardSpec& b) { return a.start < b.start; });
    const std::string below = fs->name + "/";
    for (size_t i = 0; i < fs->name_shards.size(); ++i) {
        NameShardSpec& shard = fs->name_shards[i];
        if (merix.FindMds(shard.mds_id) == nullptr)
            return name + ": name shard " + shard.start + " on unknown mds " +
                   std::to_string(shard.mds_id);
        if (i > 0 && shard.start == fs->name_shards[i - 1].start)
            return name + ": two name shards start at " + shard.start;
        // The first shard must start at or before the file system's name, so that no path of the
        // file system sorts ahead of it; later shards must start below the name. For "vol", the
        // starts "vol" and "vol/m" pass, while "vol" and "vol2" are refused because "vol2" does
        // not begin with "vol/".
        if (i == 0 ? shard.start > fs->name : !shard.start.starts_with(below))
            return name + ": name shard '" + shard.start +
                   "' is not in the file system's full-path form";
        // A version of 0 means not given. The default follows the sorted position, not the order
        // in the description: the third shard gets 3.
        if (shard.version == 0)
            shard.version = i + 1;
    }
    std::set<uint32_t> prefixes;
    for (const InodeShardSpec& shard : fs->inode_shards) {
        if (merix.FindMds(shard.mds_id) == nullptr)
            return name + ": inode shard " + std::to_string(shard.prefix_id) + " on unknown mds " +
                   std::to_string(shard.mds_id);
        if (!prefixes.insert(shard.prefix_id).second)
            return name + ": inode shard " + std::to_string(shard.prefix_id) + " given twice";
    }
    std::sort(
        fs->inode_shards.begin(), fs->inode_shards.end(),
        [](const InodeShardSpec& a, const InodeShardSpec& b) { return a.prefix_id < b.prefix_id; });
    return {};
}

// A seed entry's path: a file system's name, then non-empty components other than "." and "..",
// below a directory seeded before it (or the root), and not seeded twice.
std::string CheckSeedEntry(const MerixDescription& merix, const std::set<std::string>& directories,
                           const std::set<std::string>& seeded, const SeedEntrySpec& entry) {
    const std::string name = "seed entry '" + entry.path + "'";
    const size_t slash = entry.path.find('/');
    if (slash == std::string::npos || merix.FindFileSystem(entry.path.substr(0, slash)) == nullptr)
        return name + ": not below a file system's name";
    for (size_t start = slash + 1;;) {
        // Without a further slash, find returns npos, which min cuts to the path's length.
        // "vol/a/b" yields "a" and then "b"; "vol/a/" yields "a" and then an empty component,
        // which is refused.
        const size_t end = std::min(entry.path.find('/', start), entry.path.size());
        const std::string component = entry.path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..")
            return name + ": an empty, '.' or '..' component";
        if (end == entry.path.size())
            break;
        start = end + 1;
    }
    // The last slash exists, as the first check required one. For "vol/a" the parent is "vol",
    // which the caller has put into the set as a root.
    if (!directories.contains(entry.path.substr(0, entry.path.rfind('/'))))
        return name + ": its parent is not a directory seeded before it";
    if (seeded.contains(entry.path))
        return name + ": given twice";
    if (entry.directory && (!entry.chunks.empty() || entry.held))
        return name + ": a directory has no chunks and is not held";
    return {};
}

}  // namespace

// Each byte depends only on its position in the file, so pieces made separately fit together and
// any range can be compared without the rest. The line has 39 bytes: offset 39 starts it again,
// and offset 40 with length 3 gives "orn".
std::string SeedContent(uint64_t offset, size_t length) {
    static constexpr std::string_view kLine = "vorn loopback seed, merix file content\n";
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = kLine[(offset + i) % kLine.size()];
    return bytes;
}

// The pointer refers into the vector mds and holds only until that vector changes.
const MdsSpec* MerixDescription::FindMds(uint32_t mds_id) const {
    for (const MdsSpec& spec : mds) {
        if (spec.mds_id == mds_id)
            return &spec;
    }
    return nullptr;
}

const FileSystemSpec* MerixDescription::FindFileSystem(const std::string& name) const {
    for (const FileSystemSpec& fs : file_systems) {
        if (fs.name == name)
            return &fs;
    }
    return nullptr;
}

std::string CompleteMerix(const std::vector<uint32_t>& pool_ids,
                          std::vector<std::string> used_addresses, MerixDescription* merix) {
    // An empty description succeeds at once, before the lease or anything else is checked.
    if (merix->empty())
        return {};
    std::set<std::string> addresses;
    for (std::string& address : used_addresses) {
        if (!IsAnyPortAddress(address))
            addresses.insert(std::move(address));
    }
    // Reserves an address and returns false if it is already taken, be it by used_addresses, a
    // file-system master or an mds. Addresses with port 0 pass without being recorded.
    auto claim = [&addresses](const std::string& address) {
        return IsAnyPortAddress(address) || addresses.insert(address).second;
    };
    if (!merix->file_systems.empty() && merix->fs_masters.empty())
        return "file systems without a file-system master";
    for (const std::string& address : merix->fs_masters) {
        if (address.empty())
            return "a file-system master without address";
        if (!claim(address))
            return "address " + address + " used twice";
    }
    std::set<uint32_t> mds_ids;
    for (const MdsSpec& spec : merix->mds) {
        if (!mds_ids.insert(spec.mds_id).second)
            return "mds " + std::to_string(spec.mds_id) + " given twice";
        if (spec.address.empty())
            return "mds " + std::to_string(spec.mds_id) + ": no address";
        if (!claim(spec.address))
            return "address " + spec.address + " used twice";
    }
    if (merix->lease_s == 0)
        return "a client lease of 0 seconds";
    const std::set<uint32_t> pools(pool_ids.begin(), pool_ids.end());
    std::set<std::string> names;
    std::set<uint32_t> ids;
    // Taken by reference, because CompleteFileSystem stores its defaults in the description
    // itself.
    for (FileSystemSpec& fs : merix->file_systems) {
        if (!names.insert(fs.name).second)
            return "file system " + fs.name + " given twice";
        if (!ids.insert(fs.fs_id).second)
            return "file system id " + std::to_string(fs.fs_id) + " given twice";
        if (std::string problem = CompleteFileSystem(*merix, pools, &fs); !problem.empty())
            return problem;
    }
    std::set<std::string> directories;
    std::set<std::string> seeded;
    // The roots count as directories from the start, so entries directly below them need no seeded
    // parent.
    for (const FileSystemSpec& fs : merix->file_systems)
        directories.insert(fs.name);
    for (const SeedEntrySpec& entry : merix->seed) {
        if (std::string problem = CheckSeedEntry(*merix, directories, seeded, entry);
            !problem.empty())
            return problem;
        // Recorded only after its own check, so the order of the seed matters: "vol/d" must come
        // before "vol/d/f". A file goes into seeded alone and therefore cannot serve as a parent.
        seeded.insert(entry.path);
        if (entry.directory)
            directories.insert(entry.path);
    }
    return {};
}

}  // namespace zumet::vorn::testcluster
