/*
 * Carries the client's shard, chunk, inode and directory entry records to and from protobuf
 * messages, and prints them as text. A route found in the map is copied into a shard record
 * together with the file system and client ids, and that record later fills the common header of a
 * request. Inodes convert their chunks one by one through the chunk record's own conversion.
 * Values are copied without checks, and pointer arguments must not be null.
 */
#include "merix/client/fs_client_records.h"

#include <chrono>

namespace zumet::vorn::merix::client {
namespace {

// The fields of a chunk after "FileChunk" (alone) or without it (in a list).
void PrintChunkFields(std::ostream& os, const FileChunkInfo& chunk) {
    // Prints is_sealed as true or false instead of 1 or 0; the setting stays on the stream
    // afterwards.
    os << "(chunk_id=" << chunk.chunk_id << ", len=" << chunk.chunk_len
       << ", is_sealed=" << std::boolalpha << chunk.is_sealed << ")";
}

// Name and inode shard versions travel in the same header field, so the type has to go with the
// number. The mutable accessor creates the submessage, which makes it present even when the
// version is 0.
void StampShardVersion(::merix::MetaOPCommon* header, ::merix::VersionType type, uint64_t ver) {
    ::merix::ShardVersion* shard_ver = header->mutable_shard_ver();
    shard_ver->set_type(type);
    shard_ver->set_ver(ver);
}

// "(mds_id=.., fs_ver=.., map_ver=.., client_id=.., shard_ver=..)" after the kind's name.
std::ostream& PrintShard(std::ostream& os, const char* kind, const MDSShardInfo& shard,
                         uint64_t shard_ver) {
    // The shard version is a separate argument because the derived records each set their own. The
    // server address and fs_id are not printed.
    return os << kind << "(mds_id=" << shard.mds_id << ", fs_ver=" << shard.fs_ver
              << ", map_ver=" << shard.map_ver << ", client_id=" << shard.client_id
              << ", shard_ver=" << shard_ver << ")";
}

}  // namespace

// The versions are those of the map that gave the route. A later map update does not reach a
// record already filled, so it has to be filled again from a new lookup.
void MDSShardInfo::FromMapPathInfo(const PathInfo* path_info, uint32_t fs, uint64_t client) {
    mds_id = path_info->mds_id;
    map_ver = path_info->map_version;
    fs_ver = path_info->fs_version;
    mds_addr = path_info->addr;
    fs_id = fs;
    client_id = client;
}

// Leaves the shard version to the derived records; mds_addr is not put in the header.
void MDSShardInfo::ToProtoOpComm(::merix::MetaOPCommon* header) const {
    header->set_client_id(client_id);
    header->set_mds_id(mds_id);
    header->set_fs_id(fs_id);
    header->set_fs_ver(fs_ver);
    header->set_fsmap_ver(map_ver);
}

void NamesShardInfo::FromMapPathInfo(const PathInfo* path_info, uint32_t fs, uint64_t client) {
    // The class name is needed: an unqualified call would find this method again and recurse
    // without end.
    MDSShardInfo::FromMapPathInfo(path_info, fs, client);
    shard_ver = path_info->shard_version;
}

void NamesShardInfo::ToProtoOpComm(::merix::MetaOPCommon* header) const {
    MDSShardInfo::ToProtoOpComm(header);
    StampShardVersion(header, ::merix::NAME_SHARD_VERSION, shard_ver);
}

void InodesShardInfo::FromMapPathInfo(const PathInfo* path_info, uint32_t fs, uint64_t client) {
    MDSShardInfo::FromMapPathInfo(path_info, fs, client);
    shard_ver = path_info->shard_version;
}

void InodesShardInfo::ToProtoOpComm(::merix::MetaOPCommon* header) const {
    MDSShardInfo::ToProtoOpComm(header);
    StampShardVersion(header, ::merix::INODE_SHARD_VERSION, shard_ver);
}

void FileChunkInfo::FromProto(const ::merix::MetaChunkInfo* chunk) {
    chunk_id = chunk->chunk_id();
    chunk_len = chunk->chunk_len();
    is_sealed = chunk->is_seal();
}

void FileChunkInfo::ToProto(::merix::MetaChunkInfo* chunk) const {
    chunk->set_chunk_id(chunk_id);
    chunk->set_chunk_len(chunk_len);
    chunk->set_is_seal(is_sealed);
}

// Adds up the chunks on every call, as the inode conversions carry no total: lengths 4096, 4096
// and 100 give 8292, and no chunks give 0. The sum is 32 bits wide, so the total has to stay below
// 4294967296.
uint32_t Inode::FileLen() const {
    uint32_t length = 0;
    for (const FileChunkInfo& chunk : chunks) {
        length += chunk.chunk_len;
    }
    return length;
}

void Inode::UpdateModifyTime() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // The cast drops the fraction, so two changes within one second can carry the same time.
    modify_time = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// The set yields ids in ascending order, so {9, 4} is appended as 4, then 9, behind the chunks
// already there. Ids are not compared with those chunks.
void Inode::AppendChunks(const std::set<uint64_t>& chunk_ids) {
    for (uint64_t id : chunk_ids) {
        chunks.push_back(FileChunkInfo{.chunk_id = id});
    }
}

void Inode::FromProto(const ::merix::MetaInodeInfo* inode) {
    i_no = inode->i_no();
    modify_time = inode->modify_time();
    // Chunks are added to those already held, not put in their place: reading 3 into an inode that
    // has 2 gives 5. Start from an inode without chunks to get an exact copy.
    chunks.reserve(chunks.size() + static_cast<size_t>(inode->data_map_size()));
    for (const ::merix::MetaChunkInfo& wire : inode->data_map()) {
        FileChunkInfo chunk;
        chunk.FromProto(&wire);
        chunks.push_back(chunk);
    }
}

void Inode::ToProto(::merix::MetaInodeInfo* inode) const {
    inode->set_i_no(i_no);
    inode->set_modify_time(modify_time);
    // Keeps the chunk order, and appends to the message likewise, so the message should hold no
    // chunks beforehand.
    for (const FileChunkInfo& chunk : chunks) {
        chunk.ToProto(inode->add_data_map());
    }
}

void DirEntry::FromProto(const ::merix::MetaInfo* entry) {
    type = entry->type();
    // The name is the message's path field as it stands; no leading directories are cut off here.
    name = entry->path();
}

std::ostream& operator<<(std::ostream& os, const NamesShardInfo& shard) {
    return PrintShard(os, "NamesShard", shard, shard.shard_ver);
}

std::ostream& operator<<(std::ostream& os, const InodesShardInfo& shard) {
    return PrintShard(os, "InodesShard", shard, shard.shard_ver);
}

std::ostream& operator<<(std::ostream& os, const FsInfo& info) {
    return os << "FsInfo(name=" << info.name << ", fsid=" << info.fsid
              << ", data_pool=" << info.data_pool << ", meta_pool=" << info.meta_pool
              << ", fs_ver=" << info.fs_ver << ", map_ver=" << info.map_ver << ")";
}

std::ostream& operator<<(std::ostream& os, const FileChunkInfo& chunk) {
    os << "FileChunk";
    PrintChunkFields(os, chunk);
    return os;
}

std::ostream& operator<<(std::ostream& os, const std::vector<FileChunkInfo>& chunks) {
    os << "[";
    // Empty before the first chunk only, so no comma leads or trails, and an empty list prints as
    // [].
    const char* separator = "";
    for (const FileChunkInfo& chunk : chunks) {
        os << separator;
        PrintChunkFields(os, chunk);
        separator = ", ";
    }
    return os << "]";
}

// Prints every chunk, so the text grows with the file's chunk count.
std::ostream& operator<<(std::ostream& os, const Inode& inode) {
    return os << "Inode(i_no=" << inode.i_no << ", file_len=" << inode.FileLen()
              << ", modify_time=" << inode.modify_time << ", chunks=" << inode.chunks << ")";
}

}  // namespace zumet::vorn::merix::client
