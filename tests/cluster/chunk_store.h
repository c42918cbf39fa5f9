// The in-memory shards of one fake chunk server: data and meta (1 byte per 64 data bytes) per
// (chunk, disk), and the rules a chunk server enforces on them.
//
// Serve answers one ChunkIORequest the way the client expects (`r` 0 or a positive code of the
// error table, `cdmap_ver` the pool's map version):
//   WRITE        appends at the shard's end (code shards: see shard_layout.h); the attachment is
//                the data then the meta, exactly data_length + meta_length bytes, meta either
//                empty or data_length >> 6 bytes. 12101 not at the end; 12113 lengths that
//                contradict the request or the layout; 12132 sealed; 12117 deleted.
//   READ         data_length bytes from `offset`; past the end the reply is short, beyond it
//                12106; a code shard's read that reaches its tail copy returns the whole copy,
//                also past data_length (ReadLength). Meta of the returned bytes when meta_length
//                is not 0; meta only (data length 0 in the reply) when io_flag has bit value 2.
//                `ex_length`: returned bytes that are a code shard's tail copy.
//   SPARSE_READ  the segments' bytes back to back, each as READ returns it, stopping after the
//                first segment that returned fewer or more bytes than it asked for; the
//                meta of that stream (data position p has its meta at p >> 6 of the reply's
//                meta, zero where the shard has none), or per segment its length >> 6 meta
//                bytes in a meta-only read.
//   SEAL         at data_length (0: at the current length); 12132 with the sealed length when
//                sealed before; 12131 when the shard cannot be that long.
//   QUERY        is_sealed and the chunk's length in lc.chunk_size.
//   PURGE        removes the shard; 12117 when it is not there (deleted before or never written).
//   ATTR         accepted for a shard that exists.
// READ, SPARSE_READ, SEAL, QUERY and ATTR of a shard that is not there answer 12102. A disk this
// server does not hold, or that holds no shard of the chunk's placement group, answers 12108;
// a shard index that contradicts the map, or an unknown request type, 12113.
//
// Memory: shard bytes (data and meta) live in the server's extent pool (shard_memory.h), copied
// there once from the request. Without a budget the pool grows as needed. With a budget, an
// append that needs more than the pool has left drops the bytes of other shards until it fits:
// first of the shards sealed longest ago, then of those written first (a purged shard gives its
// bytes back at once). A shard keeps its lengths and state when its bytes are dropped, and takes
// further appends at its end; a READ or SPARSE_READ that would return a dropped byte answers
// 12104, never stale or zero bytes. When nothing is left to drop, the append answers 12107 and
// changes nothing.
//
// Thread-safe: RPC workers call Serve concurrently; each shard has its own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/iobuf.h"
#include "cluster/cluster_state.h"
#include "cluster/shard_layout.h"
#include "cluster/shard_memory.h"
#include "store/chunk_server.pb.h"

namespace zumet::vorn::testcluster {

// The logical shard index a replica request carries: no shard.
inline constexpr uint32_t kNoShardIndex = 0xFFFFFFFF;
// io_flag bit asking for meta only.
inline constexpr uint64_t kMetaOnlyFlag = 2;
// Largest reply a sparse read may ask for; bigger requests are refused with 12113.
inline constexpr uint64_t kMaxSparseReplyBytes = 64u << 20;

// A copy of one shard, for tests.
struct ShardSnapshot {
    std::string data;  // empty when deleted or dropped
    std::string meta;
    uint32_t logical_length = 0;
    bool sealed = false;
    bool deleted = false;
    bool dropped = false;  // bytes dropped to stay within the memory budget
    CodeShardContent code_content;
};

class ChunkStore {
  public:
    // `cluster` must outlive the store; `disks` are the vdisks this server holds;
    // `memory_budget` bytes of shard data and meta at most (0: no limit).
    ChunkStore(const ClusterState* cluster, std::vector<uint32_t> disks,
               uint64_t memory_budget = 0);
    ChunkStore(const ChunkStore&) = delete;
    ChunkStore& operator=(const ChunkStore&) = delete;

    // `payload` is the request attachment; the bytes a read returns (data, then meta) are
    // appended to `reply_bytes`, the response attachment.
    void Serve(const ::store::ChunkIORequest& request, const rpc::IOBuf& payload,
               ::store::ChunkIOResponse* response, rpc::IOBuf* reply_bytes);

    // false when the disk never held the chunk.
    bool Snapshot(uint64_t chunk_id, uint32_t vdisk_id, ShardSnapshot* snapshot) const;

  private:
    struct Shard {
        std::mutex mutex;
        bool present = false;  // written at least once (and maybe deleted since)
        bool deleted = false;
        bool sealed = false;
        ShardBytes data;
        ShardBytes meta;
        uint32_t logical_length = 0;  // the chunk's length as the shard knows it
        CodeShardContent code_content;
    };
    using ShardKey = std::pair<uint64_t, uint32_t>;  // chunk id, vdisk id

    std::shared_ptr<Shard> Find(const ShardKey& key) const;
    std::shared_ptr<Shard> FindOrAdd(const ShardKey& key);

    // Whether the shard still holds bytes [offset, offset + length) of its data and the meta of
    // them; the caller holds its lock.
    static bool Holds(const Shard& shard, uint64_t offset, uint64_t length);
    // Takes `count` extents into *out for an append to `writer` (whose lock the caller holds),
    // dropping other shards' bytes while the pool has too few; false when nothing is left to
    // drop.
    bool TakeExtents(size_t count, const Shard* writer, std::vector<char*>* out);
    // Drops the bytes of the shard sealed longest ago that still holds some; false when none.
    bool DropOldestSealed();
    // Drops the bytes of the shard written first that holds some and is free (not `writer`, its
    // lock not taken); false when none.
    bool DropOldestWritten(const Shard* writer);
    // Gives every extent of the shard back to the pool; the caller holds its lock.
    void ReleaseBytes(Shard* shard);

    int Write(const ::store::ChunkIORequest& request, const ShardLocation& location,
              const rpc::IOBuf& payload, ::store::ChunkIOResponse* response);
    int Read(const ::store::ChunkIORequest& request, const ShardLocation& location,
             ::store::ChunkIOResponse* response, rpc::IOBuf* reply_bytes);
    int SparseRead(const ::store::ChunkIORequest& request, const ShardLocation& location,
                   ::store::ChunkIOResponse* response, rpc::IOBuf* reply_bytes);
    int Seal(const ::store::ChunkIORequest& request, const ShardLocation& location,
             ::store::ChunkIOResponse* response);
    int Query(const ::store::ChunkIORequest& request, const ShardLocation& location,
              ::store::ChunkIOResponse* response);
    int Purge(const ::store::ChunkIORequest& request, ::store::ChunkIOResponse* response);
    int Attr(const ::store::ChunkIORequest& request, ::store::ChunkIOResponse* response);

    const ClusterState* const cluster_;
    const std::set<uint32_t> disks_;
    // Declared before the shards: their extents are unmapped with the pool, after them.
    ExtentPool pool_;
    mutable std::mutex shards_mutex_;  // guards the map, not the shards
    std::map<ShardKey, std::shared_ptr<Shard>> shards_;
    // The orders in which shards give up their bytes, kept only under a budget: as they were
    // sealed, and as they were first written. No shard's lock is taken while this one is held.
    std::mutex drop_order_mutex_;
    std::deque<std::shared_ptr<Shard>> sealed_order_;
    std::deque<std::shared_ptr<Shard>> written_order_;
};

}  // namespace zumet::vorn::testcluster
