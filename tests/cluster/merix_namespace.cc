/*
 * Holds the namespace of a test cluster in memory and answers file-system master and metadata
 * server requests from it, with 0 for success or an error code. One mutex guards the clients with
 * their leases, the server addresses and, per file system, the shard tables, the paths and the
 * inodes; helpers that do not lock expect the caller to hold it. A client gets an id from
 * ApplyClientId and keeps it alive with Heartbeat. Its metadata operations first pass Admit or
 * AdmitList, which check client, versions and shard. Path entries refer to inodes by number, and
 * the open counts kept in an inode decide who may write or delete it.
 */
#include "cluster/merix_namespace.h"

#include <algorithm>
#include <utility>

#include "common/error_code.h"

namespace zumet::vorn::testcluster {
namespace {

using namespace error;  // the codes answered, by name

// Wall-clock seconds since the Unix epoch, the form in which new inodes store their modify_time.
uint64_t NowSeconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// A path of the file system in full-path form: its name alone, or its name, '/', and non-empty
// components other than "." and ".." joined by single slashes.
bool IsFullPath(const std::string& fs_name, const std::string& path) {
    if (path == fs_name)
        return true;
    // The slash is part of the prefix, so for file system "a" the path "ab/x" is refused although
    // it starts with "a".
    if (!path.starts_with(fs_name + "/"))
        return false;
    size_t begin = fs_name.size() + 1;
    while (true) {
        // At the last component find returns npos, which min turns into the path's size. For
        // "a/d/f" in "a", begin 2 and end 3 give "d", then begin 4 and end 5 give "f", and 5 is
        // the size, so the path is accepted.
        const size_t end = std::min(path.find('/', begin), path.size());
        const std::string_view component(path.data() + begin, end - begin);
        // An empty component comes from a double slash, as in "a//x", or from a trailing one, as
        // in "a/", where begin equals the size. Paths are compared as plain strings, so such
        // spellings would let one entry be reached under several keys.
        if (component.empty() || component == "." || component == "..")
            return false;
        if (end == path.size())
            return true;
        begin = end + 1;
    }
}

// "a/d/f" gives "a/d" and "a/d" gives "a". A path without a slash is returned whole, so the root
// would be its own parent; callers deal with the root's existing entry before they get here.
std::string ParentOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// Strictly below, at any depth: "a/d/f" is below "a/d", but "a/d" itself, "a/d/" and "a/dx" are
// not. The size is tested first so that the index of the slash is within the path.
bool IsBelow(const std::string& path, const std::string& directory) {
    return path.size() > directory.size() + 1 && path.starts_with(directory) &&
           path[directory.size()] == '/';
}

}  // namespace

// Expects a completed description, with name shards sorted by start and at least one inode shard
// per file system. Takes no lock, as no other thread can use the object before it is built.
MerixNamespace::MerixNamespace(const MerixDescription& description)
    : fs_master_addresses_(description.fs_masters), lease_s_(description.lease_s) {
    for (const MdsSpec& mds : description.mds)
        mds_addresses_[mds.mds_id] = mds.address;
    for (const FileSystemSpec& spec : description.file_systems) {
        FileSystem& fs = file_systems_[spec.fs_id];
        // The versions in this copy are live: map_version is raised here later on. The shard lists
        // in it are not; moves and version changes go to fs.name_shards and fs.inode_shards, which
        // are what requests are checked against.
        fs.spec = spec;
        for (size_t i = 0; i < spec.name_shards.size(); ++i) {
            const NameShardSpec& shard = spec.name_shards[i];
            // A shard ends where its successor starts, and an empty end stands for unbounded.
            // Starts "fs2" and "fs2/z" become the ranges from "fs2" up to but not including
            // "fs2/z", and from "fs2/z" on.
            const std::string end =
                i + 1 < spec.name_shards.size() ? spec.name_shards[i + 1].start : std::string();
            fs.name_shards.push_back({shard.start, end, shard.mds_id, shard.version});
        }
        for (const InodeShardSpec& shard : spec.inode_shards)
            fs.inode_shards[shard.prefix_id] = shard;
        // The root must exist from the start, because CheckParent looks up the parent of each new
        // path among the entries. Directories carry inode number 0.
        fs.entries[spec.name] = Entry{true, 0};
    }
}

std::vector<std::string> MerixNamespace::FsMasterAddresses() const {
    std::lock_guard lock(mutex_);
    return fs_master_addresses_;
}

// The index follows the configuration order of the masters; one past the end throws
// std::out_of_range instead of adding an address.
void MerixNamespace::SetFsMasterAddress(size_t index, const std::string& address) {
    std::lock_guard lock(mutex_);
    fs_master_addresses_.at(index) = address;
}

std::string MerixNamespace::MdsAddress(uint32_t mds_id) const {
    std::lock_guard lock(mutex_);
    const auto found = mds_addresses_.find(mds_id);
    return found == mds_addresses_.end() ? std::string() : found->second;
}

// An id not seen before is added, after which FillMap lists it and shards can be moved to it.
void MerixNamespace::SetMdsAddress(uint32_t mds_id, const std::string& address) {
    std::lock_guard lock(mutex_);
    mds_addresses_[mds_id] = address;
}

std::vector<uint32_t> MerixNamespace::MdsIds() const {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> ids;
    for (const auto& [mds_id, address] : mds_addresses_)
        ids.push_back(mds_id);
    return ids;
}

// Runs at the start of Heartbeat and of AdmitHeader, so a lapsed client is gone before its request
// is looked at. The caller holds the mutex.
void MerixNamespace::ExpireLeases() {
    const Clock::time_point now = Clock::now();
    // The ids are collected first because DropClient erases from clients_, which must not happen
    // while this loop walks it.
    std::vector<uint64_t> expired;
    for (const auto& [client_id, client] : clients_) {
        // With a lease of 3 s, a client renewed exactly 3 s ago is still alive. Pinned clients
        // have no end to their lease.
        if (!client.pinned && now - client.renewed > std::chrono::seconds(lease_s_))
            expired.push_back(client_id);
    }
    for (uint64_t client_id : expired)
        DropClient(client_id);
}

// Removing the client's open counts in every file system is what frees its files: others can then
// open them for writing or delete them.
void MerixNamespace::DropClient(uint64_t client_id) {
    clients_.erase(client_id);
    for (auto& [fs_id, fs] : file_systems_) {
        for (auto& [inode_no, inode] : fs.inodes)
            inode.refs.erase(client_id);
    }
}

// Ends a lease at once without waiting for the clock. Pinned clients are not exempt here, so this
// can also release the files held by the foreign writer. False means the id is unknown or already
// expired.
bool MerixNamespace::ExpireClient(uint64_t client_id) {
    std::lock_guard lock(mutex_);
    if (!clients_.contains(client_id))
        return false;
    DropClient(client_id);
    return true;
}

// Finds the file system by the path's first component and checks that the path is free and its
// parent is a directory. Returns null with the reason in code, or the file system with code 0.
// Seeding has no client, shard or version to check, so it uses this in place of Admit.
MerixNamespace::FileSystem* MerixNamespace::SeedTarget(const std::string& path, int* code) {
    FileSystem* target = nullptr;
    for (auto& [fs_id, fs] : file_systems_) {
        if (fs.spec.name == path.substr(0, path.find('/')))
            target = &fs;
    }
    if (target == nullptr) {
        *code = kFsMasterFilesysteIsNotExist;
        return nullptr;
    }
    // The root has an entry too, so seeding the bare file-system name is reported as an existing
    // directory.
    const auto existing = target->entries.find(path);
    *code = existing != target->entries.end()
                ? (existing->second.directory ? kMdsDiretoryIsAlreadyExist : kMdsFileIsExist)
                : CheckParent(*target, path);
    return *code == 0 ? target : nullptr;
}

int MerixNamespace::SeedDirectory(const std::string& path) {
    std::lock_guard lock(mutex_);
    int code = 0;
    FileSystem* fs = SeedTarget(path, &code);
    if (fs != nullptr)
        fs->entries[path] = Entry{true, 0};
    return code;
}

// Entries must be seeded parents first, as the parent is looked up among those already present.
// The chunks are only recorded here, in file order; their bytes are not this object's concern.
int MerixNamespace::SeedFile(const std::string& path,
                             const std::vector<::merix::MetaChunkInfo>& chunks, bool held) {
    std::lock_guard lock(mutex_);
    int code = 0;
    FileSystem* fs = SeedTarget(path, &code);
    if (fs == nullptr)
        return code;
    const uint64_t inode_no = NewInodeNumber(fs);
    fs->entries[path] = Entry{false, inode_no};
    Inode& inode = fs->inodes[inode_no];
    inode.info.set_i_no(inode_no);
    inode.info.set_modify_time(NowSeconds());
    for (const ::merix::MetaChunkInfo& chunk : chunks)
        *inode.info.add_data_map() = chunk;
    if (held) {
        // One foreign client is created at the first held file and shared by later ones. Its id
        // comes from the same counter as real clients, so the two cannot meet, and it is pinned so
        // that ExpireLeases passes over it.
        if (foreign_client_id_ == 0) {
            foreign_client_id_ = ++last_client_id_;
            clients_[foreign_client_id_] = Client{"foreign-writer", Clock::now(), true};
        }
        // One read-write open is enough to make OpenInode refuse other writers and DeleteFile
        // refuse removal, while read-only opens still succeed.
        inode.refs[foreign_client_id_].rw = 1;
    }
    return 0;
}

uint64_t MerixNamespace::ForeignClientId() const {
    std::lock_guard lock(mutex_);
    return foreign_client_id_;
}

// Null for an unknown id. The caller holds the mutex for as long as it uses the returned pointer,
// since the file system it points to is shared state.
MerixNamespace::FileSystem* MerixNamespace::FindFs(uint32_t fs_id) {
    const auto found = file_systems_.find(fs_id);
    return found == file_systems_.end() ? nullptr : &found->second;
}

const MerixNamespace::FileSystem* MerixNamespace::FindFs(uint32_t fs_id) const {
    const auto found = file_systems_.find(fs_id);
    return found == file_systems_.end() ? nullptr : &found->second;
}

int MerixNamespace::ApplyClientId(const std::string& wwn,
                                  ::merix::ApplyClientIDResponse* response) {
    if (wwn.empty())
        return kFsMasterParameterIsError;
    std::lock_guard lock(mutex_);
    // Applying twice with the same wwn gives two separate clients, since nothing looks for an
    // earlier one. The counter is raised before use, so a number is not handed out again when its
    // client expires.
    const uint32_t client_id = ++last_client_id_;
    clients_[client_id] = Client{wwn, Clock::now()};
    response->set_client_id(client_id);
    response->set_lease_length(lease_s_);
    response->set_wwn(wwn);
    return 0;
}

int MerixNamespace::Heartbeat(const ::merix::ClientHeartbeatRequest& request,
                              ::merix::ClientHeartbeatResponse* response) {
    std::lock_guard lock(mutex_);
    // Expiry comes before the renewal below, so a heartbeat that arrives too late cannot revive a
    // lease: the client is told that its id does not exist and has to apply for a new one.
    ExpireLeases();
    const auto client = clients_.find(request.client_id());
    if (client == clients_.end())
        return kFsMasterClientIsNotExist;
    client->second.renewed = Clock::now();
    std::vector<uint32_t> reported;
    for (uint32_t fs_id : request.fsid_list()) {
        const FileSystem* fs = FindFs(fs_id);
        // Unknown file systems are left out of the answer without an error, and one listed twice
        // is reported once, so its locked inodes are not repeated either.
        if (fs == nullptr || std::find(reported.begin(), reported.end(), fs_id) != reported.end())
            continue;
        reported.push_back(fs_id);
        ::merix::FsVersion* version = response->add_fsversion_list();
        version->set_fs_id(fs_id);
        // A number above the one the client has tells it that its map is out of date.
        version->set_version(fs->spec.map_version);
        for (const auto& [inode_no, inode] : fs->inodes) {
            const auto refs = inode.refs.find(request.client_id());
            // Read-only opens are not reported; a locked inode is one this client has open for
            // writing.
            if (refs != inode.refs.end() && refs->second.rw > 0)
                response->add_locked_inodes(inode_no);
        }
    }
    return 0;
}

int MerixNamespace::FillMap(uint32_t fs_id, ::merix::FsMapInfo* info) const {
    std::lock_guard lock(mutex_);
    const FileSystem* fs = FindFs(fs_id);
    if (fs == nullptr)
        return kFsMasterFilesysteIsNotExist;
    info->set_fs_name(fs->spec.name);
    info->set_fs_id(fs->spec.fs_id);
    info->set_data_pool_id(fs->spec.data_pool_id);
    info->set_meta_pool_id(fs->spec.meta_pool_id);
    info->set_fs_version(fs->spec.fs_version);
    info->set_map_version(fs->spec.map_version);
    info->set_is_invalid(fs->invalid);
    // Sent in start order, with the empty end of the last range passed on as it is.
    for (const NameShard& shard : fs->name_shards) {
        ::merix::ShardRangeInFsMap* out = info->add_shardrange_list();
        out->set_start(shard.start);
        out->set_end(shard.end);
        out->set_version(shard.version);
        out->set_mds_id(shard.mds_id);
    }
    for (const auto& [prefix_id, shard] : fs->inode_shards) {
        ::merix::InodePrefixInFsMap* out = info->add_inodeprefix_list();
        out->set_inode_prefix_id(prefix_id);
        out->set_mds_id(shard.mds_id);
        out->set_version(shard.version);
    }
    // Lists the whole cluster's servers, including those without a shard of this file system.
    for (const auto& [mds_id, address] : mds_addresses_) {
        ::merix::MdsAddrInFsMap* out = info->add_mds_addr_list();
        out->set_mds_id(mds_id);
        out->set_addr(address);
    }
    return 0;
}

int MerixNamespace::FillFsInfo(const std::string& fs_name,
                               ::merix::GetFSInfoResponse* response) const {
    if (fs_name.empty())
        return kFsMasterParameterIsError;
    std::lock_guard lock(mutex_);
    // The map is keyed by id, so a name needs a walk over all file systems.
    for (const auto& [fs_id, fs] : file_systems_) {
        if (fs.spec.name != fs_name)
            continue;
        response->set_fs_name(fs.spec.name);
        response->set_fs_id(fs_id);
        response->set_data_pool_id(fs.spec.data_pool_id);
        response->set_meta_pool_id(fs.spec.meta_pool_id);
        response->set_fs_version(fs.spec.fs_version);
        response->set_map_version(fs.spec.map_version);
        return 0;
    }
    return kFsMasterFilesysteIsNotExist;
}

// Keys compare as bytes and the start is inclusive. With starts "fs2" and "fs2/z", the key "fs2/a"
// falls in the first shard and "fs2/z" in the second. Null if the key sorts before the first
// start. The pointer refers into fs.name_shards, which AdmitList uses to work out its index.
const MerixNamespace::NameShard* MerixNamespace::ShardOf(const FileSystem& fs,
                                                         const std::string& key) {
    const NameShard* holder = nullptr;
    for (const NameShard& shard : fs.name_shards) {
        if (shard.start <= key && (shard.end.empty() || key < shard.end))
            holder = &shard;
    }
    return holder;
}

// The checks shared by name, inode and list operations. Their order decides which code a request
// with several problems gets: client first, then file system, server and versions. It sets
// admission->fs only on success, and it does not renew the lease; that takes a heartbeat.
int MerixNamespace::AdmitHeader(uint32_t mds_id, const ::merix::MetaOPCommon& info, ShardKind kind,
                                Admission* admission) {
    ExpireLeases();
    if (!clients_.contains(info.client_id()))
        return kMdsGetAClientIdNotExitInTheClientMap;
    FileSystem* fs = FindFs(info.fs_id());
    if (fs == nullptr)
        return kMdsFilesystemIsDeleted;
    // The request says which server it is meant for; one that reaches another server is answered
    // as if the shard were not there.
    if (info.mds_id() != mds_id)
        return kMdsShardIsNotExistInMds;
    if (info.fs_ver() > fs->spec.fs_version)
        return kMdsClientFsVersionIsLargerThanMdsFsVersionImpossible;
    if (info.fs_ver() < fs->spec.fs_version)
        return kMdsLocalFsVersionIsLargerThanReceived;
    const ::merix::VersionType expected =
        kind == ShardKind::kName ? ::merix::NAME_SHARD_VERSION : ::merix::INODE_SHARD_VERSION;
    // A map version ahead of this one cannot come from here and is refused. An older one passes:
    // with the map at 6, version 5 is accepted and 7 is not. Whether the old map still serves for
    // this request is settled by the shard version afterwards.
    if (info.fsmap_ver() > fs->spec.map_version || info.shard_ver().type() != expected)
        return kMdsOpIsNotSupportIlleagalParameter;
    admission->fs = fs;
    return 0;
}

// Adds the shard check to AdmitHeader: the shard must be on this server and have the version the
// client sent. Name operations pass a path and 0 as inode number, inode operations an empty path.
// On code 0 fs is set, and for names name_shard as well.
MerixNamespace::Admission MerixNamespace::Admit(uint32_t mds_id, const ::merix::MetaOPCommon& info,
                                                ShardKind kind, const std::string& path,
                                                uint64_t inode_no) {
    Admission admission;
    if ((admission.code = AdmitHeader(mds_id, info, kind, &admission)) != 0)
        return admission;
    FileSystem& fs = *admission.fs;
    if (kind == ShardKind::kInode) {
        // The high half of an inode number is its shard's prefix: 4294967297 is (1 << 32) + 1, so
        // it belongs to prefix 1.
        const auto shard = fs.inode_shards.find(static_cast<uint32_t>(inode_no >> 32));
        if (shard == fs.inode_shards.end() || shard->second.mds_id != mds_id) {
            admission.code = kMdsShardIsNotExistInMds;
        } else if (shard->second.version != info.shard_ver().ver()) {
            admission.code = kMdsClientInodeShardVersionIsDifferentMdsShardVerRetry;
        }
        return admission;
    }
    // Must come before the shard lookup, which would find a range for a malformed path just as
    // well.
    if (!IsFullPath(fs.spec.name, path)) {
        admission.code = kMdsTryToCreateAIlleagalPathName;
        return admission;
    }
    admission.name_shard = ShardOf(fs, path);
    if (admission.name_shard == nullptr || admission.name_shard->mds_id != mds_id) {
        admission.code = kMdsShardIsNotExistInMds;
    } else if (admission.name_shard->version != info.shard_ver().ver()) {
        admission.code = kMdsReceiveShardVersionIsDifferentMdsShardVerRetry;
    }
    return admission;
}

// A listing can span several shards, so unlike Admit this accepts a shard other than the
// directory's own. The client picks one by sending its version, and the shard found in name_shard
// then bounds what List returns.
MerixNamespace::Admission MerixNamespace::AdmitList(uint32_t mds_id,
                                                    const ::merix::ListRequest& request) {
    Admission admission;
    if ((admission.code = AdmitHeader(mds_id, request.info(), ShardKind::kName, &admission)) != 0)
        return admission;
    const FileSystem& fs = *admission.fs;
    const std::string& directory = request.dir_path();
    if (!IsFullPath(fs.spec.name, directory)) {
        admission.code = kMdsTryToCreateAIlleagalPathName;
        return admission;
    }
    // The listing's shards, as the client finds them: the directory's own, then every following
    // shard whose start begins with the directory's bytes.
    const NameShard* own = ShardOf(fs, directory);
    bool on_this_server = false;
    // Starts at the index of the directory's own shard, derived from its position in the vector.
    // Without an own shard the loop is skipped and the answer is that the shard is not here.
    for (size_t i = own == nullptr ? fs.name_shards.size()
                                   : static_cast<size_t>(own - fs.name_shards.data());
         i < fs.name_shards.size(); ++i) {
        // The comparison is on bytes and does not ask for a slash after the directory. For "a/d",
        // a shard from "a/d-" to "a/d/m" holds the child "a/d/b" though its start is not below
        // "a/d"; stopping there would lose that child and the shards after it.
        const NameShard& shard = fs.name_shards[i];
        if (&shard != own &&
            (shard.start.size() <= directory.size() || !shard.start.starts_with(directory)))
            break;
        if (shard.mds_id != mds_id)
            continue;
        on_this_server = true;
        if (shard.version == request.info().shard_ver().ver()) {
            admission.name_shard = &shard;
            return admission;
        }
    }
    // Having a shard of the listing here but with another version calls for a retry with a new
    // map; having none means the client asked the wrong server.
    admission.code = on_this_server ? kMdsReceiveShardVersionIsDifferentMdsShardVerRetry
                                    : kMdsShardIsNotExistInMds;
    return admission;
}

// Tells a missing parent from one that is a file. Just the direct parent is looked up, since an
// entry is not created without its own parent being present.
int MerixNamespace::CheckParent(const FileSystem& fs, const std::string& path) {
    const auto parent = fs.entries.find(ParentOf(path));
    if (parent == fs.entries.end())
        return kMdsDiretoryIsNotExist;
    return parent->second.directory ? 0 : kMdsThePathIsNotADirectory;
}

// Spreads new files over the inode shards in turn. With prefixes 1 and 2 and fresh counters, the
// numbers have high and low halves 1:1, 2:1, 1:2, 2:2. There must be at least one inode shard, or
// the modulo divides by zero.
uint64_t MerixNamespace::NewInodeNumber(FileSystem* fs) {
    auto shard = fs->inode_shards.begin();
    std::advance(shard, fs->next_inode_shard % fs->inode_shards.size());
    ++fs->next_inode_shard;
    // The counter belongs to the prefix and starts at 0, so the first low half is 1. It is not
    // lowered by a delete, so a new file does not take over a deleted one's number.
    const uint32_t low = ++fs->last_inode_low[shard->first];
    return (uint64_t{shard->first} << 32) | low;
}

int MerixNamespace::CreateDir(uint32_t mds_id, const ::merix::CreateDirRequest& request) {
    std::lock_guard lock(mutex_);
    const Admission admission = Admit(mds_id, request.info(), ShardKind::kName, request.path(), 0);
    if (admission.code != 0)
        return admission.code;
    FileSystem& fs = *admission.fs;
    const auto existing = fs.entries.find(request.path());
    // An existing directory and an existing file get different codes. This also catches the root,
    // which is why CheckParent is not asked about it.
    if (existing != fs.entries.end())
        return existing->second.directory ? kMdsDiretoryIsAlreadyExist
                                          : kMdsNameIsExistInFilesystem;
    if (int code = CheckParent(fs, request.path()); code != 0)
        return code;
    fs.entries[request.path()] = Entry{true, 0};
    return 0;
}

int MerixNamespace::CreateFile(uint32_t mds_id, const ::merix::CreateFileRequest& request) {
    std::lock_guard lock(mutex_);
    const Admission admission = Admit(mds_id, request.info(), ShardKind::kName, request.path(), 0);
    if (admission.code != 0)
        return admission.code;
    FileSystem& fs = *admission.fs;
    const auto existing = fs.entries.find(request.path());
    if (existing != fs.entries.end())
        return existing->second.directory ? kMdsNameIsExistInFilesystem : kMdsFileIsExist;
    if (int code = CheckParent(fs, request.path()); code != 0)
        return code;
    // Taken after the checks, so a refused create uses up no number and leaves the turn of the
    // inode shards unchanged.
    const uint64_t inode_no = NewInodeNumber(&fs);
    fs.entries[request.path()] = Entry{false, inode_no};
    // The new inode has no chunks and no open counts: creating a file does not open it, and the
    // client has to look up the number and call OpenInode to write.
    Inode& inode = fs.inodes[inode_no];
    inode.info.set_i_no(inode_no);
    inode.info.set_modify_time(NowSeconds());
    return 0;
}

int MerixNamespace::DeleteFile(uint32_t mds_id, const ::merix::DeleteFileRequest& request) {
    std::lock_guard lock(mutex_);
    const Admission admission = Admit(mds_id, request.info(), ShardKind::kName, request.path(), 0);
    if (admission.code != 0)
        return admission.code;
    FileSystem& fs = *admission.fs;
    const auto entry = fs.entries.find(request.path());
    if (entry == fs.entries.end())
        return kMdsFileIsNotExist;
    if (entry->second.directory)
        return kMdsThePathIsNotAFile;
    const auto inode = fs.inodes.find(entry->second.inode_no);
    // An open of any mode blocks the delete, including one by the calling client. This works
    // because CloseFile removes a client's record once its counts reach zero, so a non-empty refs
    // means that somebody has the file open.
    if (inode != fs.inodes.end() && !inode->second.refs.empty())
        return kMdsFileIsOpenedByOtherClientid;
    // The inode goes first, as its number is read through the entry that the next line destroys.
    fs.inodes.erase(entry->second.inode_no);
    fs.entries.erase(entry);
    return 0;
}

int MerixNamespace::DeleteDir(uint32_t mds_id, const ::merix::DeleteDirRequest& request) {
    std::lock_guard lock(mutex_);
    const Admission admission = Admit(mds_id, request.info(), ShardKind::kName, request.path(), 0);
    if (admission.code != 0)
        return admission.code;
    FileSystem& fs = *admission.fs;
    const auto entry = fs.entries.find(request.path());
    if (entry == fs.entries.end())
        return kMdsDiretoryIsNotExist;
    if (!entry->second.directory)
        return kMdsThePathIsNotADirectory;
    const auto next = std::next(entry);
    if (request.path() == fs.spec.name ||
        (next != fs.entries.end() && IsBelow(next->first, request.path()))) {
        return kMdsOpIsNotSupportIlleagalParameter;  // the root, or not empty
    }
    fs.entries.erase(entry);
    return 0;
}

// The header and the shard version in it apply to the old path. The new path is checked for its
// form, for being free and for its parent. Renaming a file to its own name is refused, since that
// name exists.
int MerixNamespace::RenameFile(uint32_t mds_id, const ::merix::RenameFileRequest& request) {
    std::lock_guard lock(mutex_);
    const Admission admission =
        Admit(mds_id, request.info(), ShardKind::kName, request.old_path(), 0);
    if (admission.code != 0)
        return admission.code;
    FileSystem& fs = *admission.fs;
    if (!IsFullPath(fs.spec.name, request.new_path()))
        return kMdsTryToCreateAIlleagalPathName;
    const auto entry = fs.entries.find(request.old_path());
    if (entry == fs.entries.end() || entry->second.directory)
        return entry == fs.entries.end() ? kMdsFileIsNotExist : kMdsThePathIsNotAFile;
    if (fs.entries.contains(request.new_path()))
        return kMdsNameIsExistInFilesystem;
    if (int code = CheckParent(fs, request.new_path()); code != 0)
        return code;
    // Copied before the erase makes the iterator invalid. The inode keeps its number, so clients
    // that have the file open carry on under the new name.
    const Entry moved = entry->second;
    fs.entries.erase(entry);
    fs.entries[request.new_path()] = moved;
    return 0;
}

int MerixNamespace::RenameDir(uint32_t mds_id, const ::merix::RenameDirRequest& request) {
    std::lock_guard lock(mutex_);
    const Admission admission =
        Admit(mds_id, request.info(), ShardKind::kName, request.old_path(), 0);
    if (admission.code != 0)
        return admission.code;
    FileSystem& fs = *admission.fs;
    const std::string& from = request.old_path();
    const std::string& to = request.new_path();
    if (!IsFullPath(fs.spec.name, to))
        return kMdsTryToCreateAIlleagalPathName;
    const auto entry = fs.entries.find(from);
    if (entry == fs.entries.end() || !entry->second.directory)
        return kMdsDiretoryIsNotExist;
    if (fs.entries.contains(to))
        return kMdsNameIsExistInFilesystem;
    // The parent check below would not catch a move into the own subtree: for "a/x" to "a/x/y" the
    // parent "a/x" does exist, but it is about to be moved away itself.
    if (from == fs.spec.name || IsBelow(to, from))
        return kMdsOpIsNotSupportIlleagalParameter;  // the root, or into its own subtree
    if (int code = CheckParent(fs, to); code != 0)
        return code;
    std::vector<std::pair<std::string, Entry>> moved;
    for (auto it = fs.entries.find(from);
         it != fs.entries.end() && (it->first == from || IsBelow(it->first, from));) {
        // Swaps the leading part of the path: moving "a/x" to "a/z" turns "a/x/f" into "a/z" +
        // "/f". For the directory itself the rest is empty, which leaves just the new path.
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = fs.entries.erase(it);
    }
    for (auto& [path, moved_entry] : moved)
        fs.entries[path] = moved_entry;
    return 0;
}

int MerixNamespace::QueryPath(uint32_t mds_id, const ::merix::QueryPathRequest& request,
                              ::merix::QueryPathResponse* response) {
    std::lock_guard lock(mutex_);
    const Admission admission = Admit(mds_id, request.info(), ShardKind::kName, request.path(), 0);
    if (admission.code != 0)
        return admission.code;
    const auto entry = admission.fs->entries.find(request.path());
    // A missing path is a successful answer with is_exist false and no type, where QueryInodeNo
    // returns an error for it.
    response->set_is_exist(entry != admission.fs->entries.end());
    if (entry != admission.fs->entries.end())
        response->set_type(entry->second.directory ? ::merix::DIR : ::merix::FILE);
    return 0;
}

// The step from the name side to the inode side: the number returned is what OpenInode,
// UpdateInode and CloseFile take, and its high half tells the client which inode shard to address.
int MerixNamespace::QueryInodeNo(uint32_t mds_id, const ::merix::QueryInodeNoRequest& request,
                                 ::merix::QueryInodeNoResponse* response) {
    std::lock_guard lock(mutex_);
    const Admission admission = Admit(mds_id, request.info(), ShardKind::kName, request.path(), 0);
    if (admission.code != 0)
        return admission.code;
    const auto entry = admission.fs->entries.find(request.path());
    if (entry == admission.fs->entries.end())
        return kMdsFileIsNotExist;
    if (entry->second.directory)
        return kMdsThePathIsNotAFile;
    response->set_inode_no(entry->second.inode_no);
    return 0;
}

// Returns one page of one shard. The client goes on by sending the last path it got as the start
// key, and turns to the next shard when this one has no more.
int MerixNamespace::List(uint32_t mds_id, const ::merix::ListRequest& request,
                         ::merix::ListResponse* response) {
    std::lock_guard lock(mutex_);
    const Admission admission = AdmitList(mds_id, request);
    if (admission.code != 0)
        return admission.code;
    const FileSystem& fs = *admission.fs;
    const std::string& directory = request.dir_path();
    const auto entry = fs.entries.find(directory);
    if (entry == fs.entries.end())
        return kMdsDiretoryIsNotExist;
    if (!entry->second.directory)
        return kMdsThePathIsNotADirectory;
    // A page of size 0 could hold nothing and would look like the end of the listing.
    if (request.max_count() == 0)
        return kMdsOpIsNotSupportIlleagalParameter;
    // Direct children inside the addressed shard, strictly after the start key, in byte order.
    const NameShard& shard = *admission.name_shard;
    // The later of the directory's first possible child and the shard's start. For directory
    // "Merix" that is "Merix/" in the shard starting at "Merix", and "Merix/g" in the one starting
    // there.
    const std::string first = std::max({directory + "/", shard.start});
    // A start key inside the range is skipped by upper_bound, so the last path of one page does
    // not open the next. A key before the range falls back to lower_bound, which keeps an entry
    // equal to the shard's start.
    auto it = request.start().empty() || request.start() < first
                  ? fs.entries.lower_bound(first)
                  : fs.entries.upper_bound(request.start());
    uint32_t count = 0;
    for (; it != fs.entries.end() && IsBelow(it->first, directory) &&
           (shard.end.empty() || it->first < shard.end) && count < request.max_count();
         ++it) {
        // Entries of deeper levels lie between the children and do not count towards the page.
        // With a/d, a/d/f and a/g, a page of 1 gives a/d; the next one, from a/d, passes over
        // a/d/f and gives a/g.
        if (it->first.find('/', directory.size() + 1) != std::string::npos)
            continue;  // below a child
        ::merix::MetaInfo* out = response->add_entrys();
        out->set_type(it->second.directory ? ::merix::DIR : ::merix::FILE);
        out->set_path(it->first);
        ++count;
    }
    return 0;
}

// Opens are counted per client and mode, so each successful read-write or read-only open needs its
// own CloseFile. The answer carries the inode with its chunk list as it is now.
int MerixNamespace::OpenInode(uint32_t mds_id, const ::merix::OpenInodeRequest& request,
                              ::merix::OpenInodeResponse* response) {
    std::lock_guard lock(mutex_);
    const Admission admission =
        Admit(mds_id, request.info(), ShardKind::kInode, {}, request.i_no());
    if (admission.code != 0)
        return admission.code;
    const auto found = admission.fs->inodes.find(request.i_no());
    if (found == admission.fs->inodes.end())
        return kMdsInodeIsNotExist;
    Inode& inode = found->second;
    const uint64_t client_id = request.info().client_id();
    switch (request.mode()) {
        case ::merix::MODE_RW:
            // One client at a time may write, though it may open the file for writing more than
            // once. The check is done before the count is touched, so a refused open leaves no
            // empty record that would block a delete.
            for (const auto& [holder, refs] : inode.refs) {
                if (holder != client_id && refs.rw > 0)
                    return kMdsInodeIsWritingByOtherClient;
            }
            ++inode.refs[client_id].rw;
            break;
        case ::merix::MODE_RO:
            // Reading is allowed while another client writes.
            ++inode.refs[client_id].ro;
            break;
        // Returns the inode without counting an open, so there is nothing to close afterwards.
        case ::merix::MODE_QUERY:
            break;
        default:
            return kMdsOpIsNotSupportIlleagalParameter;
    }
    *response->mutable_inode_info() = inode.info;
    return 0;
}

// Takes back one open of the given mode. Closing for reading does not use up an open for writing,
// and a client whose lease ran out has no counts left to close.
int MerixNamespace::CloseFile(uint32_t mds_id, const ::merix::CloseFileRequest& request) {
    std::lock_guard lock(mutex_);
    const Admission admission =
        Admit(mds_id, request.info(), ShardKind::kInode, {}, request.inode_no());
    if (admission.code != 0)
        return admission.code;
    const auto found = admission.fs->inodes.find(request.inode_no());
    if (found == admission.fs->inodes.end())
        return kMdsInodeIsNotExist;
    if (request.mode() != ::merix::MODE_RW && request.mode() != ::merix::MODE_RO)
        return kMdsOpIsNotSupportIlleagalParameter;
    Inode& inode = found->second;
    const auto refs = inode.refs.find(request.info().client_id());
    // Stays null when the client has no record here, so that case and a count of zero get the same
    // answer, and the unsigned count is not taken below zero.
    uint32_t* count = nullptr;
    if (refs != inode.refs.end())
        count = request.mode() == ::merix::MODE_RW ? &refs->second.rw : &refs->second.ro;
    if (count == nullptr || *count == 0)
        return kMdsTheClientIdIsNotInTheRefsOfInode;
    --*count;
    // DeleteFile treats the presence of a record as an open file, so a record with both counts at
    // zero must not stay.
    if (refs->second.rw == 0 && refs->second.ro == 0)
        inode.refs.erase(refs);
    return 0;
}

// Replaces the whole inode with the one sent, after checking that the sender has it open for
// writing and that the chunk list is a continuation of the stored one. A refused update changes
// nothing.
int MerixNamespace::UpdateInode(uint32_t mds_id, const ::merix::UpdateInodeRequest& request) {
    std::lock_guard lock(mutex_);
    const Admission admission =
        Admit(mds_id, request.info(), ShardKind::kInode, {}, request.inode_no());
    if (admission.code != 0)
        return admission.code;
    const auto found = admission.fs->inodes.find(request.inode_no());
    if (found == admission.fs->inodes.end())
        return kMdsInodeIsNotExist;
    const ::merix::MetaInodeInfo& update = request.inode_info();
    // Without this the stored inode could end up with a number other than the key it is kept
    // under.
    if (update.i_no() != request.inode_no())
        return kMdsOpIsNotSupportIlleagalParameter;
    Inode& inode = found->second;
    const uint64_t client_id = request.info().client_id();
    // Asked before the caller's own right to write, so a client that has not opened the file hears
    // about the current writer if there is one.
    for (const auto& [holder, refs] : inode.refs) {
        if (holder != client_id && refs.rw > 0)
            return kMdsInodeIsWritingByOtherClient;
    }
    const auto refs = inode.refs.find(client_id);
    if (refs == inode.refs.end() || refs->second.rw == 0)
        return kMdsTheClientIdIsNotInTheRefsOfInode;
    // The chunk list only grows: the chunks held keep their places, and no chunk repeats.
    const auto& held = inode.info.data_map();
    const auto& sent = update.data_map();
    if (sent.size() < held.size())
        return kMdsTryToModifyChunkInInodeButInodeMetaDifferent;
    std::vector<uint64_t> ids;
    // With chunks 11 and 12 held, 11, 12, 13 passes; 11 alone is too short, and 11, 13 changes the
    // second place. Ids alone are compared, so the other fields of a held chunk may change.
    for (int i = 0; i < sent.size(); ++i) {
        if (i < held.size() && sent[i].chunk_id() != held[i].chunk_id())
            return kMdsTryToModifyChunkInInodeButInodeMetaDifferent;
        ids.push_back(sent[i].chunk_id());
    }
    // Sorting brings equal ids together for adjacent_find, so 11, 12, 11 is caught. It is done on
    // a copy of the ids because the order in the message is the order of the file's data.
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
        return kMdsTryToModifyChunkInInodeButInodeMetaDifferent;
    inode.info = update;
    return 0;
}

// Makes the clients' maps look old without changing a shard; requests with the older map version
// are still admitted.
int MerixNamespace::BumpMapVersion(uint32_t fs_id) {
    std::lock_guard lock(mutex_);
    FileSystem* fs = FindFs(fs_id);
    if (fs == nullptr)
        return kFsMasterFilesysteIsNotExist;
    ++fs->spec.map_version;
    return 0;
}

// Finds a shard by its exact start or by its prefix, depending on kind, and raises its version.
// With to_mds it also moves the shard; a null to_mds leaves it where it is. The unused key of the
// other kind is ignored.
int MerixNamespace::SetShardMds(uint32_t fs_id, ShardKind kind, const std::string& start,
                                uint32_t prefix_id, const uint32_t* to_mds) {
    std::lock_guard lock(mutex_);
    FileSystem* fs = FindFs(fs_id);
    if (fs == nullptr)
        return kFsMasterFilesysteIsNotExist;
    // Checked before anything changes, so a failed move leaves both versions as they were.
    if (to_mds != nullptr && !mds_addresses_.contains(*to_mds))
        return kFsMasterMdsIsNotExist;
    // Both pointers are set together when the shard is found, so a null version below means there
    // is no such shard.
    uint32_t* mds_id = nullptr;
    uint64_t* version = nullptr;
    if (kind == ShardKind::kName) {
        const auto shard = std::find_if(fs->name_shards.begin(), fs->name_shards.end(),
                                        [&](const NameShard& s) { return s.start == start; });
        if (shard != fs->name_shards.end()) {
            mds_id = &shard->mds_id;
            version = &shard->version;
        }
    } else if (auto shard = fs->inode_shards.find(prefix_id); shard != fs->inode_shards.end()) {
        mds_id = &shard->second.mds_id;
        version = &shard->second.version;
    }
    if (version == nullptr)
        return kFsMasterKeyIsNotExist;
    if (to_mds != nullptr)
        *mds_id = *to_mds;
    // The shard version makes requests based on the old map fail with a retry code, and the map
    // version lets the next heartbeat show that a new map is there. Raising one without the other
    // would leave clients either unaware of the change or without a reason to fetch the map.
    ++*version;
    ++fs->spec.map_version;
    return 0;
}

// SetShardMds takes the mutex, so this and the three wrappers after it do not.
int MerixNamespace::BumpNameShardVersion(uint32_t fs_id, const std::string& start) {
    return SetShardMds(fs_id, ShardKind::kName, start, 0, nullptr);
}

int MerixNamespace::BumpInodeShardVersion(uint32_t fs_id, uint32_t prefix_id) {
    return SetShardMds(fs_id, ShardKind::kInode, {}, prefix_id, nullptr);
}

// The address of the parameter is enough, as it is used during the call and not kept. Moving a
// shard to the server it is already on still raises the versions.
int MerixNamespace::MoveNameShard(uint32_t fs_id, const std::string& start, uint32_t to_mds) {
    return SetShardMds(fs_id, ShardKind::kName, start, 0, &to_mds);
}

int MerixNamespace::MoveInodeShard(uint32_t fs_id, uint32_t prefix_id, uint32_t to_mds) {
    return SetShardMds(fs_id, ShardKind::kInode, {}, prefix_id, &to_mds);
}

// The flag goes out with the map in FillMap; operations are admitted as before. The map version
// rises even if the flag already had this value.
int MerixNamespace::SetMapInvalid(uint32_t fs_id, bool invalid) {
    std::lock_guard lock(mutex_);
    FileSystem* fs = FindFs(fs_id);
    if (fs == nullptr)
        return kFsMasterFilesysteIsNotExist;
    fs->invalid = invalid;
    ++fs->spec.map_version;
    return 0;
}

// 0 stands for an unknown file system.
uint64_t MerixNamespace::MapVersion(uint32_t fs_id) const {
    std::lock_guard lock(mutex_);
    const FileSystem* fs = FindFs(fs_id);
    return fs == nullptr ? 0 : fs->spec.map_version;
}

// Directories get a trailing slash to tell them from files, so the root of "a" appears as "a/". An
// unknown file system gives an empty list.
std::vector<std::string> MerixNamespace::Paths(uint32_t fs_id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    if (const FileSystem* fs = FindFs(fs_id); fs != nullptr) {
        for (const auto& [path, entry] : fs->entries)
            paths.push_back(entry.directory ? path + "/" : path);
    }
    return paths;
}

// 0 means no such file system, no such path, or a directory, since directories have no inode.
uint64_t MerixNamespace::InodeOf(uint32_t fs_id, const std::string& path) const {
    std::lock_guard lock(mutex_);
    const FileSystem* fs = FindFs(fs_id);
    if (fs == nullptr)
        return 0;
    const auto entry = fs->entries.find(path);
    return entry == fs->entries.end() ? 0 : entry->second.inode_no;
}

// A client that has nothing open has no record, so it gets the same empty Refs as an unknown inode
// or file system.
MerixNamespace::Refs MerixNamespace::RefsOf(uint32_t fs_id, uint64_t inode_no,
                                            uint64_t client_id) const {
    std::lock_guard lock(mutex_);
    const FileSystem* fs = FindFs(fs_id);
    if (fs == nullptr)
        return {};
    const auto inode = fs->inodes.find(inode_no);
    if (inode == fs->inodes.end())
        return {};
    const auto refs = inode->second.refs.find(client_id);
    return refs == inode->second.refs.end() ? Refs{} : refs->second;
}

// Copies the inode out under the lock, so the caller's copy does not follow later updates. When it
// returns false, the output is left untouched.
bool MerixNamespace::GetInode(uint32_t fs_id, uint64_t inode_no,
                              ::merix::MetaInodeInfo* inode) const {
    std::lock_guard lock(mutex_);
    const FileSystem* fs = FindFs(fs_id);
    if (fs == nullptr)
        return false;
    const auto found = fs->inodes.find(inode_no);
    if (found == fs->inodes.end())
        return false;
    *inode = found->second.info;
    return true;
}

// Overwrites an existing inode without the checks of UpdateInode: no open is needed, and chunks
// may be dropped, reordered or repeated. It does not create an inode.
bool MerixNamespace::SetInode(uint32_t fs_id, uint64_t inode_no,
                              const ::merix::MetaInodeInfo& inode) {
    std::lock_guard lock(mutex_);
    FileSystem* fs = FindFs(fs_id);
    if (fs == nullptr)
        return false;
    const auto found = fs->inodes.find(inode_no);
    if (found == fs->inodes.end())
        return false;
    found->second.info = inode;
    // Set again after the copy, so the number stays equal to the key whatever the caller's message
    // holds.
    found->second.info.set_i_no(inode_no);
    return true;
}

// Goes by the inodes, not the paths, and a chunk used by several files appears once. An unknown
// file system gives an empty set, the same as one whose files have no chunks.
std::set<uint64_t> MerixNamespace::ReferencedChunks(uint32_t fs_id) const {
    std::lock_guard lock(mutex_);
    std::set<uint64_t> referenced;
    if (const FileSystem* fs = FindFs(fs_id)) {
        for (const auto& [inode_no, inode] : fs->inodes) {
            for (const ::merix::MetaChunkInfo& chunk : inode.info.data_map()) {
                referenced.insert(chunk.chunk_id());
            }
        }
    }
    return referenced;
}

}  // namespace zumet::vorn::testcluster
