// FSMap: the file-system map of one mounted file system. It says which metadata server (MDS)
// serves a path or an inode, and with which versions every metadata request is stamped.
//
// Routing. Paths are divided among the MDSs by name shards, ranges [start, end) of path keys
// compared as byte strings (an empty `end` has no upper bound); a key is the full path as the
// client builds it, "fsname/a/b", with the file system's name as first component. Inodes are
// divided by inode shards, selected by the inode number's high 32 bits. Every lookup copies its
// result out (PathInfo, shard copies, strings): nothing a caller keeps points into the map.
//
// What a lookup refuses (false, with one record on the "common" channel; the operation then
// reports 12533 or 12532): an invalid map, a path without components or whose first component
// is not the file system's name, a map without name shards, a key that lies in a gap between two
// shards or below the first one, and every path key of a map whose name shards are out of order
// (unsorted, overlapping, empty ranges, or a bounded last shard). A map with one name shard
// routes every key to it. Nothing here ends the process on a malformed map.
//
// Addresses. A shard whose MDS has no address is routed with an empty `addr`. An address that
// is not "host:port" (a host of letters, digits, '.', '-' or '_', and a decimal port of 1 to
// 65535) is kept as text for the dump and the encoders, warned about once when it enters the
// map, and handed out by the lookups as an empty `addr`: calls to that MDS then find no channel
// and fail with 12308, as for a missing address.
//
// Updates. A map fetch replaces the whole content at once (DecodeFsMap, or ApplyFsMapReply,
// which also refuses a map of another file system, a malformed map, and a map older than the one
// in force). The maintenance operations (Insert/Update/Delete of shards and addresses, CopyFrom)
// keep the same invariants and have no caller in the client.
//
// Threads. One reader-writer lock per map, a spin lock that never sleeps (a pthread
// reader-writer lock made a lookup at 4,096 shards about a third slower): lookups, accessors,
// encoders and the dump hold it shared, so that lookups from several threads run side by side;
// decoding and maintenance hold it exclusive, so that a lookup sees either the old or the new
// content, never a mixture. A decoder builds the new content outside the lock and holds it
// exclusive only to swap it in, so readers never wait for a whole decode. No operation holds the
// lock of a second map. A path lookup costs one shared lock, a binary search over the name
// shards (O(log n) byte-string comparisons) and one hash probe for the address; it
// allocates only when the address is longer than the string's inline capacity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/shared_spin_lock.h"
#include "merix/common/fs_map_types.h"

namespace merix {
class FsMapInfo;
class GetFsMapResponse;
}  // namespace merix

namespace zumet::vorn::merix {

// One name shard: every key k with start <= k < end; an empty end has no upper bound.
struct NamesShard {
    std::string start;
    std::string end;
    uint64_t version = 0;
    uint32_t mds_id = 0;
};

// One inode shard: the inode numbers whose high 32 bits equal `id`.
struct InodesShard {
    uint32_t id = 0;
    uint32_t mds_id = 0;
    uint64_t version = 0;
};

// What ApplyFsMapReply did with a fetched map.
enum class FsMapApplyResult {
    kApplied,    // the reply's map is in force
    kOlderKept,  // its map version is below the one in force, which stays
    kRefused,    // another file system's map, or a malformed one; the map in force stays
};

class FSMap {
  public:
    FSMap() = default;
    FSMap(const FSMap&) = delete;
    FSMap& operator=(const FSMap&) = delete;

    // Lookups. false leaves `info` (or `list`) as it was.
    //
    // The MDS of the name shard holding `path`, the path taken as the key exactly as passed.
    bool QueryMdsByPath(std::string_view path, PathInfo* info) const;
    // For listing the directory `path`: appends the record of the shard holding it, then of each
    // following shard whose start is longer than `path` and begins with its bytes (no check for
    // a '/' after them: listing "fs/dir1" also takes in a shard starting at "fs/dir10"), each
    // carrying the map's versions. `list` is not cleared.
    bool QueryMdsByPathForList(std::string_view path, std::vector<PathInfo>* list) const;
    // The MDS of the inode shard `id`; answers also on a map marked invalid.
    bool QueryMdsByInode(uint32_t id, PathInfo* info) const;
    // The same for the shard of the inode number's high 32 bits.
    bool QueryMdsByInode(inode_no_t inode_no, PathInfo* info) const;

    // Splits `path` into its non-empty components: leading characters that occur in
    // `delimiter` are skipped, then the path is cut at every occurrence of the whole delimiter.
    // "/fs1//a/b/" gives fs1, a, b; "///" and "" give nothing. `out` is cleared first.
    static void ParsePath(const std::string& path, const std::string& delimiter,
                          std::vector<std::string>* out);

    // Accessors: copies of one field or a count.
    bool GetInvalid() const;
    uint64_t GetMapVersion() const;
    uint64_t GetFSVersion() const;
    uint16_t GetFsID() const;
    uint8_t GetDataPoolID() const;
    uint8_t GetMetaPoolID() const;
    std::string GetFsName() const;
    uint32_t GetNameShardSize() const;
    uint32_t GetInodeShardSize() const;
    // The largest inode-shard id (unsigned), 0 without inode shards.
    uint32_t GetInodeShardMaxID() const;

    // Shard and address reads; each copies out. The "First" inode-shard read and the listing
    // of inode shards and MDS ids follow the hash maps' iteration order.
    bool GetNameShard(std::string_view start, NamesShard* out) const;
    bool GetFirstNameShard(NamesShard* out) const;
    bool IsExistNameShard(std::string_view start) const;
    bool GetInodeShard(uint32_t id, InodesShard* out) const;
    bool GetFirstInodeShard(InodesShard* out) const;
    bool IsExistInodeShard(uint32_t id) const;
    bool IsExistMds(uint32_t mds_id) const;
    // The address text as the map holds it (usable or not); empty when absent.
    std::string GetAddrByMdsid(uint32_t mds_id) const;
    void GetAllNameShard(std::vector<NamesShard>* out) const;  // cleared, then filled
    void GetAllInodeShard(std::vector<InodesShard>* out) const;
    void FindNameShardByMdsid(uint32_t mds_id, std::vector<NamesShard>* out) const;  // appends
    void FindInodeShardByMdsid(uint32_t mds_id, std::vector<InodesShard>* out) const;
    void GetMdsidList(std::vector<uint32_t>* out) const;  // cleared, then filled

    // Maintenance.
    void SetMapVersion(uint64_t version);
    void SetInvalid(bool invalid);
    // Into an empty map: appended. A shard with the same start (else the same end) as `shard`
    // is replaced by it. Else it goes right after the shard that ends where it starts, and must
    // then end where the shard after that one starts (or be unbounded when there is none).
    // false, the map unchanged, when it fits nowhere.
    bool InsertNameShard(const NamesShard& shard);
    // The first shard with the same start takes `shard`'s end, version and MDS; false if none.
    bool UpdateNameShard(const NamesShard& shard);
    void DeleteNameShard(const NamesShard& shard);
    void InsertInodeShard(const InodesShard& shard);  // an existing id is left unchanged
    void UpdateInodeShard(const InodesShard& shard);  // replaces or adds
    void DeleteInodeShard(const InodesShard& shard);
    void InsertMdsAddr(uint32_t mds_id, std::string addr);  // an existing id is left unchanged
    void DeleteMdsAddr(uint32_t mds_id);
    // Copies the other map's scalars, appends its name shards after this map's own, and adds
    // its inode shards and addresses where this map has none with the same key. `other` is read
    // without its lock: the caller keeps it unchanged meanwhile, and gives an empty target.
    void CopyFrom(const FSMap* other);

    // Wire form, string form and dump (fs_map_codec.cc).
    //
    // Replaces the whole content by the reply's fsmap_info (an absent one empties the map): ids
    // cut to their widths (fs_id 16 bits, pool ids 8 bits), name shards in wire order, the first
    // of repeated inode-shard ids and MDS ids kept. No field is checked.
    void DecodeFsMap(const ::merix::GetFsMapResponse* response);
    // The checked form a map fetch uses: the reply's map replaces the content as DecodeFsMap
    // does, unless its fs_id (as on the wire) differs from `asked_fs_id` or its name shards are
    // out of order, a shard names an MDS without an address entry, or an address entry is
    // empty (kRefused, one error record), or its map version is below the one in force
    // (kOlderKept, one info record). The map in force stays in both cases.
    FsMapApplyResult ApplyFsMapReply(const ::merix::GetFsMapResponse& response,
                                     uint32_t asked_fs_id);
    // Fills the reply's fsmap_info: scalars set, the lists appended to (not cleared).
    void EncodeFsMap(::merix::GetFsMapResponse* response) const;
    // The binary protocol-buffer encoding of one FsMapInfo; `out` is replaced.
    bool FsMapEncodeToString(std::string* out) const;
    // Parses `text` as an FsMapInfo and replaces the content as DecodeFsMap does; false, the map
    // unchanged, when it does not parse.
    bool FsMapDecodeFromString(const std::string& text);
    // The multi-line dump for people and logs; replaces `out`.
    void DumpFsMap(std::string& out) const;

  private:
    // The address of one MDS as the map holds it.
    struct MdsAddress {
        std::string text;
        bool usable = false;  // parses as host:port
    };
    // Whether the name shards can be searched.
    enum class NameOrder {
        kContiguous,   // sorted, each shard ending where the next starts, last one unbounded
        kGaps,         // the same with gaps between some shards
        kBoundedLast,  // two or more shards and the last one has an end
        kDisordered,   // unsorted, overlapping, or a shard whose range is empty
    };
    static constexpr uint32_t kNoNameShard = UINT32_MAX;

    // Under the caller's lock, with at least one name shard: the index of the shard holding
    // `key`, or kNoNameShard (logged) when the key cannot be routed.
    uint32_t FindShardRangePos(std::string_view key) const;
    // Steps common to both path lookups: checks of the map and the path, then the search.
    uint32_t RouteKey(std::string_view path) const;
    void FillPathInfo(uint32_t mds_id, uint64_t shard_version, PathInfo* info) const;
    // After every change of name_shards_: whether and how they can be searched.
    void Reindex();
    // Adds an address entry unless the id has one; warns once about an unusable address.
    void AddMdsAddress(uint32_t mds_id, const std::string& addr);
    // Fills this map, which no other thread can see yet, from a wire map.
    void ReplaceFrom(const ::merix::FsMapInfo& info);
    // Exchanges every field but the lock with `other` (the caller holds this map's lock
    // exclusive; `other` is private to the caller).
    void SwapContent(FSMap* other);
    void FillInfo(::merix::FsMapInfo* info) const;

    mutable common::SharedSpinLock lock_;
    bool invalid_ = false;
    uint64_t map_version_ = 0;
    uint64_t fs_version_ = 0;
    std::string fs_name_;
    uint16_t fs_id_ = 0;
    uint8_t data_pool_id_ = 0;
    uint8_t meta_pool_id_ = 0;
    std::vector<NamesShard> name_shards_;  // ascending start in a well-formed map
    NameOrder name_order_ = NameOrder::kContiguous;
    std::unordered_map<uint32_t, InodesShard> inode_shards_;
    std::unordered_map<uint32_t, MdsAddress> mds_addrs_;
};

// Whether `addr` is "host:port" as the map requires of a usable MDS address.
bool IsUsableMdsAddress(std::string_view addr);

}  // namespace zumet::vorn::merix
