// FSMap: the model, the lookups and the maintenance operations. The search of a path key is an
// upper bound over the shards' starts (one byte-string comparison per step) followed by one
// comparison with the found shard's end; it gives the shard whose range holds the key, and for a
// key in a gap or below the first shard names the shard after the gap in its message, as a
// search over [start, end) pairs would.
#include "merix/common/fs_map.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "vorn_log.h"

namespace zumet::vorn::merix {
namespace {

constexpr uint32_t kMaxPort = 65535;

bool IsHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// The first component of `path` with the delimiter "/", as ParsePath would give it; empty when
// the path has none.
std::string_view FirstComponent(std::string_view path) {
    // The result is a view into `path`, so nothing is allocated, and it lives only as long as
    // those bytes. For "//fs1/a", begin is 2 and end is 5, which gives "fs1".
    const size_t begin = path.find_first_not_of('/');
    if (begin == std::string_view::npos)
        return {};
    const size_t end = path.find('/', begin);
    return path.substr(begin, end == std::string_view::npos ? path.size() - begin : end - begin);
}

}  // namespace

bool IsUsableMdsAddress(std::string_view addr) {
    const size_t colon = addr.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return false;
    const std::string_view host = addr.substr(0, colon);
    const std::string_view port = addr.substr(colon + 1);
    if (!std::all_of(host.begin(), host.end(), IsHostCharacter))
        return false;
    uint32_t number = 0;
    // std::from_chars skips no blanks and reports overflow in `status`; comparing `end` with the
    // end of the text refuses a tail as in "80x". Leading zeros pass: "0080" reads as 80. Testing
    // for an empty port first keeps port.front() valid.
    const auto [end, status] = std::from_chars(port.data(), port.data() + port.size(), number);
    return !port.empty() && status == std::errc() && end == port.data() + port.size() &&
           port.front() != '+' && number >= 1 && number <= kMaxPort;
}

void FSMap::ParsePath(const std::string& path, const std::string& delimiter,
                      std::vector<std::string>* out) {
    out->clear();
    if (path.empty())
        return;
    size_t position = path.find_first_not_of(delimiter);
    if (position == std::string::npos)
        return;
    while (true) {
        // An empty delimiter makes the whole path one component; searching for it would find a
        // match at `position` each time and the loop would never advance.
        const size_t found = delimiter.empty() ? std::string::npos : path.find(delimiter, position);
        if (found == std::string::npos) {
            if (position < path.size())
                out->push_back(path.substr(position));
            return;
        }
        // Adjacent delimiters give found == position and no component. "/fs1//a" with "/" starts
        // at 1, takes "fs1" at 4, skips the match at 5 and ends with "a" from 6.
        if (found > position)
            out->push_back(path.substr(position, found - position));
        position = found + delimiter.size();
    }
}

// Classifies the shards once per change so that lookups need not. Any result but kDisordered
// implies strictly ascending starts, which the binary search relies on. The caller must hold the
// lock exclusive or be the map's only user.
void FSMap::Reindex() {
    name_order_ = NameOrder::kContiguous;
    const size_t count = name_shards_.size();
    // A lone shard counts as contiguous whatever its range, since FindShardRangePos gives it every
    // key.
    if (count < 2)
        return;
    for (size_t i = 0; i + 1 < count; ++i) {
        const NamesShard& shard = name_shards_[i];
        const NamesShard& next = name_shards_[i + 1];
        // A bounded, non-empty range that ends at or before the next start (a gap is allowed:
        // only the keys inside it are unrouted).
        if (shard.end.empty() || shard.end <= shard.start || next.start < shard.end) {
            name_order_ = NameOrder::kDisordered;
            return;
        }
        // No return here, because a later pair may still be disordered. Shards [a, b) and [c, "")
        // give kGaps; for [a, d) and [c, "") the test above has already returned kDisordered.
        if (shard.end != next.start)
            name_order_ = NameOrder::kGaps;
    }
    // Overrides kGaps as well: a bounded last shard makes every path key of a map with two or more
    // shards unroutable.
    if (!name_shards_.back().end.empty())
        name_order_ = NameOrder::kBoundedLast;
}

uint32_t FSMap::FindShardRangePos(std::string_view key) const {
    const uint32_t count = static_cast<uint32_t>(name_shards_.size());
    if (count == 1)
        return 0;
    if (name_order_ == NameOrder::kBoundedLast)
        return kNoNameShard;
    if (name_order_ == NameOrder::kDisordered) {
        CHANNEL_LOG(common_logger, error)
            << "fsmap name shards are out of order, path=" << key << ", shard_count=" << count
            << ", fsmap_version=" << fs_version_;
        return kNoNameShard;
    }
    // `above` is the first shard whose start is above the key.
    const auto above = std::upper_bound(
        name_shards_.begin(), name_shards_.end(), key,
        [](std::string_view k, const NamesShard& s) { return k < std::string_view(s.start); });
    // A start equal to the key counts as not above it, so a start belongs to its own shard. With
    // starts "fs", "fs/h" and "fs/p", key "fs/k" gives index 2 and thus shard 1, while "fs/p"
    // gives index 3, the count, and shard 2.
    const uint32_t index = static_cast<uint32_t>(above - name_shards_.begin());
    if (index == count)
        return count - 1;  // the last shard is unbounded
    // Without gaps the shard before `above` ends where `above` starts, above the key.
    if (index > 0 && (name_order_ == NameOrder::kContiguous || key < name_shards_[index - 1].end))
        return index - 1;
    // Here index is below count, so the shard exists. With [fs/a, fs/c) and an unbounded shard
    // from fs/f, key fs/d gives index 1 but is not below fs/c, so it falls in the gap and shard 1
    // is reported.
    const NamesShard& beyond = name_shards_[index];
    CHANNEL_LOG(common_logger, error)
        << "shard range is error, path=" << key << ", range_start=" << beyond.start
        << ", range_end=" << beyond.end << ", fsmap_version=" << fs_version_;
    return kNoNameShard;
}

// Returns an index into name_shards_, good only while the caller's lock is held. The checks run in
// order, and the first that fails writes its record and ends the search.
uint32_t FSMap::RouteKey(std::string_view path) const {
    if (invalid_) {
        CHANNEL_LOG(common_logger, error) << "fsmap is is invalid, name=" << fs_name_;
        return kNoNameShard;
    }
    const std::string_view first = FirstComponent(path);
    if (first.empty()) {
        CHANNEL_LOG(common_logger, error)
            << "path is error, path=" << path << ", fsmap_version=" << fs_version_;
        return kNoNameShard;
    }
    if (first != fs_name_) {
        CHANNEL_LOG(common_logger, error)
            << "fs name is error, path=" << path << ", parse_name=" << first
            << ", fs_name=" << fs_name_ << ", fsmap_version=" << fs_version_;
        return kNoNameShard;
    }
    if (name_shards_.empty()) {
        CHANNEL_LOG(common_logger, error) << "fsmap name shard is empty, name=" << fs_name_;
        return kNoNameShard;
    }
    // The key is the whole path, file-system name included. Leading slashes are skipped for the
    // name check above but still take part in the comparison with the shards' starts.
    return FindShardRangePos(path);
}

void FSMap::FillPathInfo(uint32_t mds_id, uint64_t shard_version, PathInfo* info) const {
    info->mds_id = mds_id;
    info->shard_version = shard_version;
    info->map_version = map_version_;
    info->fs_version = fs_version_;
    // An unknown MDS is no failure: the lookup succeeds with an empty address. The clear matters
    // because the caller may pass a record that still holds an earlier address.
    const auto addr = mds_addrs_.find(mds_id);
    if (addr != mds_addrs_.end() && addr->second.usable) {
        info->addr = addr->second.text;
    } else {
        info->addr.clear();
    }
}

bool FSMap::QueryMdsByPath(std::string_view path, PathInfo* info) const {
    if (info == nullptr) {
        CHANNEL_LOG(common_logger, error) << "info is null";
        return false;
    }
    // One shared lock spans the search and the copy; were it released in between, `pos` could name
    // another shard or lie past the end.
    std::shared_lock lock(lock_);
    const uint32_t pos = RouteKey(path);
    if (pos == kNoNameShard)
        return false;
    const NamesShard& shard = name_shards_[pos];
    FillPathInfo(shard.mds_id, shard.version, info);
    return true;
}

bool FSMap::QueryMdsByPathForList(std::string_view path, std::vector<PathInfo>* list) const {
    if (list == nullptr) {
        CHANNEL_LOG(common_logger, error) << "info is null";
        return false;
    }
    std::shared_lock lock(lock_);
    const uint32_t pos = RouteKey(path);
    if (pos == kNoNameShard)
        return false;
    // The shard at `pos` is taken unconditionally, since it usually starts before the directory. A
    // map that routes with several shards has ascending starts, so those beginning with `path` are
    // adjacent and the first mismatch ends the walk. For "fs/d" and starts "fs", "fs/d/m", "fs/e"
    // the list gets the first two.
    for (size_t i = pos; i < name_shards_.size(); ++i) {
        const NamesShard& shard = name_shards_[i];
        if (i != pos && (shard.start.size() <= path.size() || !shard.start.starts_with(path)))
            break;
        FillPathInfo(shard.mds_id, shard.version, &list->emplace_back());
    }
    return true;
}

bool FSMap::QueryMdsByInode(uint32_t id, PathInfo* info) const {
    if (info == nullptr) {
        CHANNEL_LOG(common_logger, error) << "info is null";
        return false;
    }
    std::shared_lock lock(lock_);
    const auto shard = inode_shards_.find(id);
    if (shard == inode_shards_.end()) {
        CHANNEL_LOG(common_logger, info) << "inode_prefix_id is not exist, id=" << id;
        return false;
    }
    FillPathInfo(shard->second.mds_id, shard->second.version, info);
    return true;
}

bool FSMap::QueryMdsByInode(inode_no_t inode_no, PathInfo* info) const {
    // The low 32 bits play no part in routing: 0x500000007 belongs to shard 5. The uint32_t type
    // also selects the other overload below, which takes the lock.
    const uint32_t id = static_cast<uint32_t>(inode_no >> 32);
    CHANNEL_LOG(common_logger, debug) << "inode_no=" << inode_no << ", inode_prefix_id=" << id;
    return QueryMdsByInode(id, info);
}

bool FSMap::GetInvalid() const {
    std::shared_lock lock(lock_);
    return invalid_;
}

// Each accessor takes the lock for itself, so values from two calls may belong to different
// contents of the map. A PathInfo carries both versions as read under one lock.
uint64_t FSMap::GetMapVersion() const {
    std::shared_lock lock(lock_);
    return map_version_;
}

uint64_t FSMap::GetFSVersion() const {
    std::shared_lock lock(lock_);
    return fs_version_;
}

uint16_t FSMap::GetFsID() const {
    std::shared_lock lock(lock_);
    return fs_id_;
}

uint8_t FSMap::GetDataPoolID() const {
    std::shared_lock lock(lock_);
    return data_pool_id_;
}

uint8_t FSMap::GetMetaPoolID() const {
    std::shared_lock lock(lock_);
    return meta_pool_id_;
}

std::string FSMap::GetFsName() const {
    std::shared_lock lock(lock_);
    return fs_name_;
}

uint32_t FSMap::GetNameShardSize() const {
    std::shared_lock lock(lock_);
    return static_cast<uint32_t>(name_shards_.size());
}

uint32_t FSMap::GetInodeShardSize() const {
    std::shared_lock lock(lock_);
    return static_cast<uint32_t>(inode_shards_.size());
}

uint32_t FSMap::GetInodeShardMaxID() const {
    std::shared_lock lock(lock_);
    // The hash map keeps no order, hence the full scan. A result of 0 means either no shards or a
    // largest id of 0.
    uint32_t largest = 0;
    for (const auto& [id, shard] : inode_shards_)
        largest = std::max(largest, id);
    return largest;
}

bool FSMap::GetNameShard(std::string_view start, NamesShard* out) const {
    std::shared_lock lock(lock_);
    for (const NamesShard& shard : name_shards_) {
        if (shard.start == start) {
            *out = shard;
            return true;
        }
    }
    return false;
}

bool FSMap::GetFirstNameShard(NamesShard* out) const {
    std::shared_lock lock(lock_);
    if (name_shards_.empty())
        return false;
    *out = name_shards_.front();
    return true;
}

bool FSMap::IsExistNameShard(std::string_view start) const {
    std::shared_lock lock(lock_);
    return std::any_of(name_shards_.begin(), name_shards_.end(),
                       [&](const NamesShard& shard) { return shard.start == start; });
}

bool FSMap::GetInodeShard(uint32_t id, InodesShard* out) const {
    std::shared_lock lock(lock_);
    const auto shard = inode_shards_.find(id);
    if (shard == inode_shards_.end())
        return false;
    *out = shard->second;
    return true;
}

bool FSMap::GetFirstInodeShard(InodesShard* out) const {
    std::shared_lock lock(lock_);
    if (inode_shards_.empty())
        return false;
    *out = inode_shards_.begin()->second;
    return true;
}

bool FSMap::IsExistInodeShard(uint32_t id) const {
    std::shared_lock lock(lock_);
    return inode_shards_.contains(id);
}

bool FSMap::IsExistMds(uint32_t mds_id) const {
    std::shared_lock lock(lock_);
    return mds_addrs_.contains(mds_id);
}

std::string FSMap::GetAddrByMdsid(uint32_t mds_id) const {
    std::shared_lock lock(lock_);
    const auto addr = mds_addrs_.find(mds_id);
    return addr == mds_addrs_.end() ? std::string() : addr->second.text;
}

void FSMap::GetAllNameShard(std::vector<NamesShard>* out) const {
    std::shared_lock lock(lock_);
    *out = name_shards_;
}

void FSMap::GetAllInodeShard(std::vector<InodesShard>* out) const {
    std::shared_lock lock(lock_);
    out->clear();
    for (const auto& [id, shard] : inode_shards_)
        out->push_back(shard);
}

void FSMap::FindNameShardByMdsid(uint32_t mds_id, std::vector<NamesShard>* out) const {
    std::shared_lock lock(lock_);
    for (const NamesShard& shard : name_shards_) {
        if (shard.mds_id == mds_id)
            out->push_back(shard);
    }
}

void FSMap::FindInodeShardByMdsid(uint32_t mds_id, std::vector<InodesShard>* out) const {
    std::shared_lock lock(lock_);
    for (const auto& [id, shard] : inode_shards_) {
        if (shard.mds_id == mds_id)
            out->push_back(shard);
    }
}

void FSMap::GetMdsidList(std::vector<uint32_t>* out) const {
    std::shared_lock lock(lock_);
    out->clear();
    for (const auto& [mds_id, addr] : mds_addrs_)
        out->push_back(mds_id);
}

void FSMap::SetMapVersion(uint64_t version) {
    std::unique_lock lock(lock_);
    map_version_ = version;
}

void FSMap::SetInvalid(bool invalid) {
    std::unique_lock lock(lock_);
    invalid_ = invalid;
}

bool FSMap::InsertNameShard(const NamesShard& shard) {
    std::unique_lock lock(lock_);
    // Compares one member, first `start`, then `end`. An empty end equals that of the unbounded
    // shard: inserting [f, "") into [a, c) [c, "") replaces [c, "") and leaves a gap from c to f.
    auto same = [&](auto member) {
        return std::find_if(name_shards_.begin(), name_shards_.end(),
                            [&](const NamesShard& s) { return s.*member == shard.*member; });
    };
    if (name_shards_.empty()) {
        name_shards_.push_back(shard);
    } else if (auto by_start = same(&NamesShard::start); by_start != name_shards_.end()) {
        *by_start = shard;
    } else if (auto by_end = same(&NamesShard::end); by_end != name_shards_.end()) {
        *by_end = shard;
    } else {
        const auto before = std::find_if(name_shards_.begin(), name_shards_.end(),
                                         [&](const NamesShard& s) { return s.end == shard.start; });
        if (before == name_shards_.end())
            return false;
        const auto after = before + 1;
        // The new shard must fill the space after `before` exactly: [c, f) fits between [a, c) and
        // [f, ""), while [c, e) is refused because it would leave a gap.
        const bool fits =
            after == name_shards_.end() ? shard.end.empty() : after->start == shard.end;
        if (!fits) {
            CHANNEL_LOG(common_logger, error)
                << "name shard does not fit, start=" << shard.start << ", end=" << shard.end;
            return false;
        }
        name_shards_.insert(after, shard);
    }
    // Needed after a replacement too, since a new start or end can open a gap or an overlap
    // without changing the count.
    Reindex();
    return true;
}

bool FSMap::UpdateNameShard(const NamesShard& shard) {
    std::unique_lock lock(lock_);
    for (NamesShard& existing : name_shards_) {
        if (existing.start == shard.start) {
            existing.end = shard.end;
            existing.version = shard.version;
            existing.mds_id = shard.mds_id;
            Reindex();
            return true;
        }
    }
    return false;
}

void FSMap::DeleteNameShard(const NamesShard& shard) {
    std::unique_lock lock(lock_);
    const auto found = std::find_if(name_shards_.begin(), name_shards_.end(),
                                    [&](const NamesShard& s) { return s.start == shard.start; });
    if (found == name_shards_.end())
        return;
    // Deleting a middle shard leaves a gap whose keys are refused. Deleting the last can leave a
    // bounded one at the end: [a, c) [c, f) [f, "") becomes kBoundedLast, and path keys stop
    // routing.
    name_shards_.erase(found);
    Reindex();
}

void FSMap::InsertInodeShard(const InodesShard& shard) {
    std::unique_lock lock(lock_);
    inode_shards_.try_emplace(shard.id, shard);
}

void FSMap::UpdateInodeShard(const InodesShard& shard) {
    std::unique_lock lock(lock_);
    inode_shards_.insert_or_assign(shard.id, shard);
}

void FSMap::DeleteInodeShard(const InodesShard& shard) {
    std::unique_lock lock(lock_);
    inode_shards_.erase(shard.id);
}

// The caller must hold the lock exclusive or be the map's only user. The address is parsed once,
// here, so lookups just read the flag; the early return also keeps a repeated id from being parsed
// and warned about again.
void FSMap::AddMdsAddress(uint32_t mds_id, const std::string& addr) {
    if (mds_addrs_.contains(mds_id))
        return;
    const bool usable = IsUsableMdsAddress(addr);
    if (!usable) {
        CHANNEL_LOG(common_logger, warning)
            << "mds address cannot be parsed, calls to it fail: mds_id=" << mds_id
            << ", addr=" << addr;
    }
    mds_addrs_.emplace(mds_id, MdsAddress{addr, usable});
}

void FSMap::InsertMdsAddr(uint32_t mds_id, std::string addr) {
    std::unique_lock lock(lock_);
    AddMdsAddress(mds_id, addr);
}

void FSMap::DeleteMdsAddr(uint32_t mds_id) {
    std::unique_lock lock(lock_);
    mds_addrs_.erase(mds_id);
}

void FSMap::CopyFrom(const FSMap* other) {
    // Not just a shortcut: inserting a vector's own range into itself is undefined behaviour.
    if (other == this)
        return;
    std::unique_lock lock(lock_);
    invalid_ = other->invalid_;
    map_version_ = other->map_version_;
    fs_version_ = other->fs_version_;
    fs_name_ = other->fs_name_;
    fs_id_ = other->fs_id_;
    data_pool_id_ = other->data_pool_id_;
    meta_pool_id_ = other->meta_pool_id_;
    // Appending is why the target should be empty: [a, "") added to a map that already holds [a,
    // "") puts an empty end before the last shard, and Reindex finds the map kDisordered.
    name_shards_.insert(name_shards_.end(), other->name_shards_.begin(), other->name_shards_.end());
    Reindex();
    for (const auto& [id, shard] : other->inode_shards_)
        inode_shards_.try_emplace(id, shard);
    for (const auto& [mds_id, addr] : other->mds_addrs_)
        mds_addrs_.try_emplace(mds_id, addr);
}

}  // namespace zumet::vorn::merix
