// FSMap's outside forms: the FsMapInfo of the file-system master's map reply (decoded whole,
// under the exclusive lock, so that no lookup sees half a map), its binary string form, and the
// text dump. The checked apply validates a fetched map completely before it touches the map in
// force, so a refused reply changes nothing.
#include <cstdio>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <utility>

#include "merix/common/fs_map.h"
#include "merix/common/merix_type.pb.h"
#include "vorn_log.h"

namespace zumet::vorn::merix {
namespace {

// `bytes` with every byte outside printable ASCII, and the backslash, written as \xNN.
std::string Escaped(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    // The byte is taken as unsigned, so that 0xff is written as \xff; a signed char would reach
    // snprintf as a negative int and print as ffffffff, cut short by the buffer.
    for (const unsigned char c : bytes) {
        // The backslash is escaped too, so that a line break, written \x0a, can be told from those
        // four characters standing in the input.
        if (c >= ' ' && c <= '~' && c != '\\') {
            text.push_back(static_cast<char>(c));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            text += hex;
        }
    }
    return text;
}

// Why a fetched map is malformed; empty when it is not.
std::string MapFault(const ::merix::FsMapInfo& info) {
    // Filled before either shard loop runs, because both look their mds_id up here. The order of
    // the entries does not matter, and the same mds_id may appear more than once.
    std::set<uint32_t> addressed;
    for (const ::merix::MdsAddrInFsMap& addr : info.mds_addr_list()) {
        if (addr.addr().empty())
            return "mds " + std::to_string(addr.mds_id()) + " has an empty address";
        addressed.insert(addr.mds_id());
    }
    const auto& shards = info.shardrange_list();
    for (int i = 0; i < shards.size(); ++i) {
        const ::merix::ShardRangeInFsMap& shard = shards[i];
        if (!addressed.contains(shard.mds_id())) {
            return "name shard " + shard.start() + " on mds " + std::to_string(shard.mds_id()) +
                   " without address";
        }
        // A lone name shard has no neighbour to be checked against, so its bounds are accepted as
        // they are; it has still had to pass the address check above.
        if (shards.size() < 2)
            continue;
        // The last shard must have an empty end, which leaves it open upwards. Each earlier one
        // needs an end greater than its start and not beyond the next start. So a..m, m..(empty)
        // passes, and so does a..k, m..(empty), since a gap is allowed, but a..n, m..(empty) is
        // refused because "m" < "n". The index i + 1 is used only when the shard is not the last,
        // which keeps it in range.
        const bool last = i + 1 == shards.size();
        if (last ? !shard.end().empty()
                 : shard.end().empty() || shard.end() <= shard.start() ||
                       shards[i + 1].start() < shard.end()) {
            return "name shard " + shard.start() + " out of order";
        }
    }
    for (const ::merix::InodePrefixInFsMap& shard : info.inodeprefix_list()) {
        if (!addressed.contains(shard.mds_id())) {
            return "inode shard " + std::to_string(shard.inode_prefix_id()) + " on mds " +
                   std::to_string(shard.mds_id()) + " without address";
        }
    }
    return {};
}

}  // namespace

// Takes no lock. Callers fill a local FSMap that no other thread can see and then exchange it for
// the map in force with SwapContent, so the copying and allocating here never hold up a lookup.
void FSMap::ReplaceFrom(const ::merix::FsMapInfo& info) {
    fs_name_ = info.fs_name();
    fs_id_ = static_cast<uint16_t>(info.fs_id());
    data_pool_id_ = static_cast<uint8_t>(info.data_pool_id());
    meta_pool_id_ = static_cast<uint8_t>(info.meta_pool_id());
    fs_version_ = info.fs_version();
    map_version_ = info.map_version();
    invalid_ = info.is_invalid();
    name_shards_.clear();
    name_shards_.reserve(info.shardrange_list_size());
    for (const ::merix::ShardRangeInFsMap& shard : info.shardrange_list())
        name_shards_.push_back({shard.start(), shard.end(), shard.version(), shard.mds_id()});
    // Must follow the loop above: it gets no argument and can work only from what the map already
    // holds.
    Reindex();
    inode_shards_.clear();
    for (const ::merix::InodePrefixInFsMap& shard : info.inodeprefix_list()) {
        // try_emplace keeps the first entry of a repeated inode_prefix_id: prefix 7 on mds 1
        // followed by prefix 7 on mds 2 leaves mds 1.
        inode_shards_.try_emplace(
            shard.inode_prefix_id(),
            InodesShard{shard.inode_prefix_id(), shard.mds_id(), shard.version()});
    }
    mds_addrs_.clear();
    for (const ::merix::MdsAddrInFsMap& addr : info.mds_addr_list())
        AddMdsAddress(addr.mds_id(), addr.addr());
}

// The caller holds this map's lock_ exclusively, while `other` is a local map that needs no lock;
// lock_ itself stays with its object. Every field that ReplaceFrom sets has to be exchanged here,
// since one left out would mix the old map into the new. Nothing is parsed or copied entry by
// entry, which keeps the exclusive section short.
void FSMap::SwapContent(FSMap* other) {
    std::swap(invalid_, other->invalid_);
    std::swap(map_version_, other->map_version_);
    std::swap(fs_version_, other->fs_version_);
    fs_name_.swap(other->fs_name_);
    std::swap(fs_id_, other->fs_id_);
    std::swap(data_pool_id_, other->data_pool_id_);
    std::swap(meta_pool_id_, other->meta_pool_id_);
    name_shards_.swap(other->name_shards_);
    std::swap(name_order_, other->name_order_);
    inode_shards_.swap(other->inode_shards_);
    mds_addrs_.swap(other->mds_addrs_);
}

// Takes no lock; the callers hold lock_ shared around it. The plain fields are overwritten but the
// three lists are appended to, so entries already in *info stay in front of those of the map.
void FSMap::FillInfo(::merix::FsMapInfo* info) const {
    info->set_fs_name(fs_name_);
    info->set_fs_id(fs_id_);
    info->set_data_pool_id(data_pool_id_);
    info->set_meta_pool_id(meta_pool_id_);
    info->set_fs_version(fs_version_);
    info->set_map_version(map_version_);
    info->set_is_invalid(invalid_);
    for (const NamesShard& shard : name_shards_) {
        ::merix::ShardRangeInFsMap* out = info->add_shardrange_list();
        out->set_start(shard.start);
        out->set_end(shard.end);
        out->set_version(shard.version);
        out->set_mds_id(shard.mds_id);
    }
    for (const auto& [id, shard] : inode_shards_) {
        ::merix::InodePrefixInFsMap* out = info->add_inodeprefix_list();
        out->set_inode_prefix_id(shard.id);
        out->set_mds_id(shard.mds_id);
        out->set_version(shard.version);
    }
    for (const auto& [mds_id, addr] : mds_addrs_) {
        ::merix::MdsAddrInFsMap* out = info->add_mds_addr_list();
        out->set_mds_id(mds_id);
        out->set_addr(addr.text);
    }
}

// Puts the reply in force whatever its version and without the MapFault checks; ApplyFsMapReply is
// the form that makes both tests.
void FSMap::DecodeFsMap(const ::merix::GetFsMapResponse* response) {
    if (response == nullptr) {
        CHANNEL_LOG(common_logger, error) << "respone is null";
        return;
    }
    FSMap fresh;  // destroyed after the lock is released, with the old content
    fresh.ReplaceFrom(response->fsmap_info());
    std::unique_lock lock(lock_);
    SwapContent(&fresh);
}

// Works in three steps: checks on the reply alone, a private build of the new map, then the
// version test and swap under the lock. The first two need no lock because they do not read the
// map in force.
FsMapApplyResult FSMap::ApplyFsMapReply(const ::merix::GetFsMapResponse& response,
                                        uint32_t asked_fs_id) {
    const ::merix::FsMapInfo& info = response.fsmap_info();
    // The file system id is compared first, and MapFault runs only when it matches. An empty text
    // means that the reply passed.
    std::string fault =
        info.fs_id() != asked_fs_id
            ? "fs_id " + std::to_string(info.fs_id()) + " instead of " + std::to_string(asked_fs_id)
            : MapFault(info);
    if (!fault.empty()) {
        CHANNEL_LOG(common_logger, error)
            << "fsmap refused, " << fault << ", fs_name=" << info.fs_name()
            << ", fsmap_version=" << info.map_version();
        return FsMapApplyResult::kRefused;
    }
    FSMap fresh;
    fresh.ReplaceFrom(info);
    // Copied out under the lock so that the log line for an older reply can be written after the
    // lock is released.
    uint64_t in_force = 0;
    {
        std::unique_lock lock(lock_);
        in_force = map_version_;
        // An equal version is applied as well: with 7 in force, 7 and 8 replace the map and 6 is
        // dropped. Test and swap share one exclusive section, so of two replies applied at the
        // same time the older cannot end up in force.
        if (info.map_version() >= in_force) {
            SwapContent(&fresh);
            return FsMapApplyResult::kApplied;
        }
    }
    CHANNEL_LOG(common_logger, info) << "fsmap version " << info.map_version() << " is older than "
                                     << in_force << " in force, name=" << info.fs_name();
    return FsMapApplyResult::kOlderKept;
}

void FSMap::EncodeFsMap(::merix::GetFsMapResponse* response) const {
    if (response == nullptr) {
        CHANNEL_LOG(common_logger, error) << "respone is null";
        return;
    }
    // Shared mode lets other readers go on, while a swap waits until the whole map has been copied
    // out.
    std::shared_lock lock(lock_);
    FillInfo(response->mutable_fsmap_info());
}

bool FSMap::FsMapEncodeToString(std::string* out) const {
    out->clear();
    ::merix::FsMapInfo info;
    {
        // Only the copy into the local message needs the lock; the serialising follows after its
        // release.
        std::shared_lock lock(lock_);
        FillInfo(&info);
    }
    return info.SerializeToString(out);
}

// Parses into a local message, so a text that fails to parse leaves the map in force unchanged. A
// text that parses replaces it without a version test or MapFault.
bool FSMap::FsMapDecodeFromString(const std::string& text) {
    ::merix::FsMapInfo info;
    if (!info.ParseFromString(text)) {
        // The bytes came from outside: escaped, so that they cannot forge log lines.
        CHANNEL_LOG(common_logger, error) << "ParseFromString error: " << Escaped(text);
        return false;
    }
    FSMap fresh;
    fresh.ReplaceFrom(info);
    std::unique_lock lock(lock_);
    SwapContent(&fresh);
    return true;
}

// The text is gathered in a local stream, and `out` is replaced, not appended to, once the lock is
// released.
void FSMap::DumpFsMap(std::string& out) const {
    std::ostringstream text;
    {
        std::shared_lock lock(lock_);
        // The pool ids are widened below because a uint8_t would be streamed as a character: pool
        // 65 would show as A.
        text << "Version=" << map_version_ << "\n"
             << "fs_name=" << fs_name_ << ", fs_id=" << fs_id_ << ", fs_version=" << fs_version_
             << "\n"
             << "data_poolid=" << static_cast<uint32_t>(data_pool_id_)
             << ", meta_poolid=" << static_cast<uint32_t>(meta_pool_id_)
             << ", invalid=" << (invalid_ ? 1 : 0) << "\n";
        for (const NamesShard& shard : name_shards_) {
            text << "(NamesShard: start=" << shard.start << ", end=" << shard.end
                 << ", v=" << shard.version << ", mds_id=" << shard.mds_id << ")\n";
        }
        for (const auto& [id, shard] : inode_shards_) {
            text << "(InodesShard: id=" << shard.id << ", mds_id=" << shard.mds_id
                 << ", v=" << shard.version << ")\n";
        }
        for (const auto& [mds_id, addr] : mds_addrs_)
            text << "mdsid=" << mds_id << ", addr=" << addr.text << "\n";
    }
    out = text.str();
}

}  // namespace zumet::vorn::merix
