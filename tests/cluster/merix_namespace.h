// The live state of the file-system side of a loopback test cluster, shared by its fake
// file-system masters and metadata servers (MDS): client ids with their leases, and per file
// system its map (versions, name shards, inode shards, MDS addresses) and its namespace
// (directories and files by full path, inodes with their chunk lists and open references).
//
// Built from a completed MerixDescription. Every path is a full path as the client builds it,
// "<fs name>/a/b"; the root directory is "<fs name>" and always exists. A new file's inode
// number takes its high 32 bits from the file system's inode shards in turn (ascending prefix
// ids) and its low 32 bits from that shard's counter, from 1.
//
// Leases. A client id is granted with the lease of the description; a heartbeat renews it. A
// client whose last grant or heartbeat lies more than a lease ago has expired: its id is
// unknown from then on and every open reference it held is dropped, so that other clients may
// write the inodes it held.
//
// Results are 0 or a positive code of the error table, as the services answer them in `r`; the
// checks and codes of each request are tabled in fake_fs_master.h and fake_mds.h.
// Thread-safe: every method may be called from any thread (RPC workers and the test thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cluster/merix_description.h"
#include "merix/common/master_client.pb.h"
#include "merix/common/mds_client.pb.h"
#include "merix/common/merix_type.pb.h"

namespace zumet::vorn::testcluster {

// How a request addresses its MDS: by a path's name shard, or by an inode number's shard.
enum class ShardKind { kName, kInode };

class MerixNamespace {
  public:
    explicit MerixNamespace(const MerixDescription& description);
    MerixNamespace(const MerixNamespace&) = delete;
    MerixNamespace& operator=(const MerixNamespace&) = delete;

    // Endpoints, as bound.
    std::vector<std::string> FsMasterAddresses() const;
    void SetFsMasterAddress(size_t index, const std::string& address);
    std::string MdsAddress(uint32_t mds_id) const;  // empty for an unknown MDS
    void SetMdsAddress(uint32_t mds_id, const std::string& address);
    std::vector<uint32_t> MdsIds() const;

    // File-system master answers.
    int ApplyClientId(const std::string& wwn, ::merix::ApplyClientIDResponse* response);
    int Heartbeat(const ::merix::ClientHeartbeatRequest& request,
                  ::merix::ClientHeartbeatResponse* response);
    int FillMap(uint32_t fs_id, ::merix::FsMapInfo* info) const;
    int FillFsInfo(const std::string& fs_name, ::merix::GetFSInfoResponse* response) const;

    // MDS answers; `mds_id` is the serving MDS. Each checks the request's header and routing
    // first (fake_mds.h).
    int CreateDir(uint32_t mds_id, const ::merix::CreateDirRequest& request);
    int CreateFile(uint32_t mds_id, const ::merix::CreateFileRequest& request);
    int DeleteFile(uint32_t mds_id, const ::merix::DeleteFileRequest& request);
    int DeleteDir(uint32_t mds_id, const ::merix::DeleteDirRequest& request);
    int RenameFile(uint32_t mds_id, const ::merix::RenameFileRequest& request);
    int RenameDir(uint32_t mds_id, const ::merix::RenameDirRequest& request);
    int QueryPath(uint32_t mds_id, const ::merix::QueryPathRequest& request,
                  ::merix::QueryPathResponse* response);
    int QueryInodeNo(uint32_t mds_id, const ::merix::QueryInodeNoRequest& request,
                     ::merix::QueryInodeNoResponse* response);
    int List(uint32_t mds_id, const ::merix::ListRequest& request, ::merix::ListResponse* response);
    int OpenInode(uint32_t mds_id, const ::merix::OpenInodeRequest& request,
                  ::merix::OpenInodeResponse* response);
    int CloseFile(uint32_t mds_id, const ::merix::CloseFileRequest& request);
    int UpdateInode(uint32_t mds_id, const ::merix::UpdateInodeRequest& request);

    // Map knobs. Each raises the file system's map version by one, as a file-system master
    // would; a moved or bumped shard also gets a new version. 12422 for an unknown file system,
    // 12424 for an unknown shard, 12423 for an unknown MDS.
    int BumpMapVersion(uint32_t fs_id);
    int BumpNameShardVersion(uint32_t fs_id, const std::string& start);
    int BumpInodeShardVersion(uint32_t fs_id, uint32_t prefix_id);
    int MoveNameShard(uint32_t fs_id, const std::string& start, uint32_t to_mds);
    int MoveInodeShard(uint32_t fs_id, uint32_t prefix_id, uint32_t to_mds);
    int SetMapInvalid(uint32_t fs_id, bool invalid);
    uint64_t MapVersion(uint32_t fs_id) const;  // 0 for an unknown file system

    // Lease knobs: ends a client's lease now (its references go); false for an unknown id.
    bool ExpireClient(uint64_t client_id);

    // Seeding, before the services start (merix_description.h says what a seed holds): the
    // directory at full path `path`, or the file with `chunks`, held read-write by the foreign
    // client (wwn "foreign-writer", granted an id on the first held file, never expiring) when
    // `held`. The path must be new in an existing file system below an existing directory:
    // 12422 unknown file system; else the codes of a create (12626, 12618, 12627, 12635).
    int SeedDirectory(const std::string& path);
    int SeedFile(const std::string& path, const std::vector<::merix::MetaChunkInfo>& chunks,
                 bool held);
    // The foreign client's id; 0 before it holds a file.
    uint64_t ForeignClientId() const;

    // Reads for tests. Entries of the file system in byte order of their full paths, each
    // directory with a trailing '/'; 0 for an unknown path or a directory.
    std::vector<std::string> Paths(uint32_t fs_id) const;
    uint64_t InodeOf(uint32_t fs_id, const std::string& path) const;
    // Open references of one client on an inode; both 0 when it holds none.
    struct Refs {
        uint32_t rw = 0;
        uint32_t ro = 0;
    };
    Refs RefsOf(uint32_t fs_id, uint64_t inode_no, uint64_t client_id) const;
    // The inode as an open would return it; false when it does not exist.
    bool GetInode(uint32_t fs_id, uint64_t inode_no, ::merix::MetaInodeInfo* inode) const;
    // Write for tests: replaces the inode's content by `inode` (its i_no aside) without the
    // checks of an update; false when it does not exist.
    bool SetInode(uint32_t fs_id, uint64_t inode_no, const ::merix::MetaInodeInfo& inode);
    // Every chunk id some inode of the file system lists, ascending.
    std::set<uint64_t> ReferencedChunks(uint32_t fs_id) const;

  private:
    using Clock = std::chrono::steady_clock;

    struct Client {
        std::string wwn;
        Clock::time_point renewed;
        bool pinned = false;  // the foreign client of held seed files: its lease never ends
    };
    struct Entry {
        bool directory = false;
        uint64_t inode_no = 0;  // files only
    };
    struct Inode {
        ::merix::MetaInodeInfo info;
        std::map<uint64_t, Refs> refs;  // by client id; entries with a count above 0
    };
    struct NameShard {
        std::string start;
        std::string end;  // the next shard's start; empty for the last one
        uint32_t mds_id = 0;
        uint64_t version = 0;
    };
    struct FileSystem {
        FileSystemSpec spec;
        bool invalid = false;
        std::vector<NameShard> name_shards;  // ascending start
        std::map<uint32_t, InodeShardSpec> inode_shards;
        std::map<uint32_t, uint32_t> last_inode_low;  // by prefix id
        size_t next_inode_shard = 0;                  // index in ascending prefix order
        std::map<std::string, Entry> entries;         // by full path
        std::map<uint64_t, Inode> inodes;
    };
    // What a request's header and routing check found.
    struct Admission {
        int code = 0;
        FileSystem* fs = nullptr;
        const NameShard* name_shard = nullptr;  // name calls
    };

    // Under mutex_: drops the clients whose lease has run out, and their references.
    void ExpireLeases();
    void DropClient(uint64_t client_id);
    FileSystem* FindFs(uint32_t fs_id);
    const FileSystem* FindFs(uint32_t fs_id) const;
    // The header checks, then the routing of `path` (name calls) or `inode_no` (inode calls)
    // to `mds_id`.
    Admission Admit(uint32_t mds_id, const ::merix::MetaOPCommon& info, ShardKind kind,
                    const std::string& path, uint64_t inode_no);
    // For a listing: the shard on `mds_id` that the request's shard version names among the
    // listing's shards (the directory's own and those starting with its path).
    Admission AdmitList(uint32_t mds_id, const ::merix::ListRequest& request);
    int AdmitHeader(uint32_t mds_id, const ::merix::MetaOPCommon& info, ShardKind kind,
                    Admission* admission);
    static const NameShard* ShardOf(const FileSystem& fs, const std::string& key);
    // The parent directory must exist: 0, 12627 missing, 12635 a file.
    static int CheckParent(const FileSystem& fs, const std::string& path);
    uint64_t NewInodeNumber(FileSystem* fs);
    // The file system a full path names by its first component, and the seed's checks of a new
    // entry there; null with the code in *code.
    FileSystem* SeedTarget(const std::string& path, int* code);
    int SetShardMds(uint32_t fs_id, ShardKind kind, const std::string& start, uint32_t prefix_id,
                    const uint32_t* to_mds);

    mutable std::mutex mutex_;
    std::vector<std::string> fs_master_addresses_;
    std::map<uint32_t, std::string> mds_addresses_;
    const uint32_t lease_s_;
    uint32_t last_client_id_ = 0;
    uint64_t foreign_client_id_ = 0;
    std::map<uint64_t, Client> clients_;
    std::map<uint32_t, FileSystem> file_systems_;  // by fs id
};

}  // namespace zumet::vorn::testcluster
