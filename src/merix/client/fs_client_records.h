// File-system client records: the plain values that the merix client passes between its
// operations, its RPC calls and its log lines.
//
// Routing: MDSShardInfo and its two kinds say which metadata server a call goes to and with which
// versions it is stamped. One is built from a file-system map lookup (PathInfo) plus the mounted
// file system's id and the client's id, copied into the call, and fills the call's MetaOPCommon
// header; the shard version it carries lets the server refuse a request routed by a stale map.
// Identity and content: FsInfo (a mounted file system as the file-system master reports it),
// Inode with its FileChunkInfo list, and DirEntry (one entry of a directory listing).
//
// Every record is a copyable value owned by its holder. Conversions to and from the `merix` wire
// messages overwrite what they write and read absent fields as proto3 defaults (0, false, empty).
// Printers write unsigned decimal numbers; printing a FileChunkInfo (alone, in a list or in an
// Inode) leaves the stream in std::boolalpha. No lock anywhere: records are used on the client
// thread or handed over whole.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "merix/common/fs_map_types.h"
#include "merix/common/mds_client.pb.h"

namespace zumet::vorn::merix::client {

using merix::inode_no_t;

class MDSShardInfo {
  public:
    virtual ~MDSShardInfo() = default;

    // Copies the metadata server, map version, fs version and address of `path_info` and takes
    // `fs_id` and `client_id` as given.
    virtual void FromMapPathInfo(const PathInfo* path_info, uint32_t fs_id, uint64_t client_id);
    // Sets client_id, mds_id, fs_id, fs_ver and fsmap_ver of `header`.
    virtual void ToProtoOpComm(::merix::MetaOPCommon* header) const;

    uint32_t mds_id = 0;
    uint64_t fs_ver = 0;
    uint64_t map_ver = 0;
    std::string mds_addr;
    uint64_t client_id = 0;
    uint32_t fs_id = 0;
};

// Routing of a call on a path: stamped with the name shard's version (NAME_SHARD_VERSION).
class NamesShardInfo : public MDSShardInfo {
  public:
    void FromMapPathInfo(const PathInfo* path_info, uint32_t fs_id, uint64_t client_id) override;
    // As the base, then shard_ver = {NAME_SHARD_VERSION, shard_ver} (created when absent).
    void ToProtoOpComm(::merix::MetaOPCommon* header) const override;

    uint64_t shard_ver = 0;
};

// Routing of a call on an inode: stamped with the inode shard's version (INODE_SHARD_VERSION).
class InodesShardInfo : public MDSShardInfo {
  public:
    void FromMapPathInfo(const PathInfo* path_info, uint32_t fs_id, uint64_t client_id) override;
    // As the base, then shard_ver = {INODE_SHARD_VERSION, shard_ver} (created when absent).
    void ToProtoOpComm(::merix::MetaOPCommon* header) const override;

    uint64_t shard_ver = 0;
};

// How a file is opened; the numbers of the wire's INodeOpenMode.
enum class FileOpenMode : uint32_t {
    RO = 0,
    RW = 1,
    QUERY = 2,
};

// The lease a file-system master granted: its length and the client id (32 bits on the wire).
struct ClientLeaseInfo {
    uint32_t lease_length = 0;  // seconds
    uint64_t client_id = 0;
};

struct FsInfo {
    std::string name;
    uint32_t fsid = 0;
    uint32_t data_pool = 0;  // chunk-store pool of file data
    uint32_t meta_pool = 0;
    uint64_t fs_ver = 0;
    uint64_t map_ver = 0;
};

// One chunk of a file: the file holds the first chunk_len bytes of the chunk.
struct FileChunkInfo {
    // Takes chunk_id, chunk_len and is_sealed; `switched` stays as it was.
    void FromProto(const ::merix::MetaChunkInfo* chunk);
    // Writes chunk_id, chunk_len and is_seal; `switched` never goes on the wire.
    void ToProto(::merix::MetaChunkInfo* chunk) const;

    uint64_t chunk_id = 0;
    uint32_t chunk_len = 0;
    bool is_sealed = false;
    // Client side only: the appender gave this chunk up after a failed append; it is never
    // chosen again as the chunk to append to.
    bool switched = false;
};

struct Inode {
    // The sum of the chunks' lengths in 32 bits (it wraps modulo 2^32); 0 without chunks.
    uint32_t FileLen() const;
    // modify_time = the wall clock now, in whole seconds since the epoch.
    void UpdateModifyTime();
    // Appends one chunk {id, length 0, not sealed, not switched} per id, in ascending order.
    void AppendChunks(const std::set<uint64_t>& chunk_ids);
    // Takes i_no and modify_time and appends the message's chunks behind those already held.
    void FromProto(const ::merix::MetaInodeInfo* inode);
    // Sets i_no and modify_time and appends one data_map entry per chunk, in order.
    void ToProto(::merix::MetaInodeInfo* inode) const;

    inode_no_t i_no = 0;
    uint64_t modify_time = 0;           // seconds since the epoch
    std::vector<FileChunkInfo> chunks;  // in file order
};

// One entry of a directory listing. Entries order by name alone, byte-wise.
struct DirEntry {
    // type = the entry's type as sent; name = the path the metadata server returned.
    void FromProto(const ::merix::MetaInfo* entry);
    bool operator<(const DirEntry& other) const { return name < other.name; }

    ::merix::FSMetaType type = ::merix::FILE;
    std::string name;
};

// "NamesShard(mds_id=1, fs_ver=2, map_ver=3, client_id=4, shard_ver=5)"
std::ostream& operator<<(std::ostream& os, const NamesShardInfo& shard);
// "InodesShard(mds_id=1, fs_ver=2, map_ver=3, client_id=4, shard_ver=5)"
std::ostream& operator<<(std::ostream& os, const InodesShardInfo& shard);
// "FsInfo(name=a, fsid=1, data_pool=2, meta_pool=3, fs_ver=4, map_ver=5)"
std::ostream& operator<<(std::ostream& os, const FsInfo& info);
// "FileChunk(chunk_id=7, len=8, is_sealed=true)"
std::ostream& operator<<(std::ostream& os, const FileChunkInfo& chunk);
// "[(chunk_id=7, len=8, is_sealed=true), (chunk_id=9, len=0, is_sealed=false)]"
std::ostream& operator<<(std::ostream& os, const std::vector<FileChunkInfo>& chunks);
// "Inode(i_no=1, file_len=8, modify_time=2, chunks=[...])"
std::ostream& operator<<(std::ostream& os, const Inode& inode);

}  // namespace zumet::vorn::merix::client
