// One way to look at the shard replies of plain and sparse erasure-coded reads, so that the
// assembly (collection, decode, combining) is written once for both kinds of group request.
//
// A reply is a shard request that its reply path has filled: `data` and `meta` hold what the
// chunk server returned, `responded` is set once a chunk server answered and `result` is 0 or a
// negative code. Replies belong to their group; everything here only borrows them. One thread.
#pragma once

#include <cstdint>
#include <map>

#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/ec_layout.h"
#include "store/client/chunkclient/ec_slice_walker.h"

namespace zumet::vorn::store::cc {

template <class Group>
struct ECGroupTraits;

template <>
struct ECGroupTraits<ECChunkGroupIORequest> {
    using Reply = SingleChunkIORequest;
    static uint32_t Count(const ECChunkGroupIORequest& group) { return group.TotalCount(); }
    static Reply* At(const ECChunkGroupIORequest& group, uint32_t i) {
        return group.GetSingleChunkIORequest(i);
    }
    static bool HasCodeShard(const ECChunkGroupIORequest& group) { return group.HaveCodeShard(); }
};

template <>
struct ECGroupTraits<ECChunkGroupSparseIORequest> {
    using Reply = SparseChunkIORequest;
    static uint32_t Count(const ECChunkGroupSparseIORequest& group) {
        return group.SparseIORequestNum();
    }
    static Reply* At(const ECChunkGroupSparseIORequest& group, uint32_t i) {
        return group.GetSparseIORequest(i);
    }
    static bool HasCodeShard(const ECChunkGroupSparseIORequest& group) {
        return group.HaveCodeShardRequest();
    }
};

template <class Group>
using ECReplyOf = typename ECGroupTraits<Group>::Reply;

// Usable replies by shard index, ascending; borrowed from their group.
template <class Reply>
using ECResponseMap = std::map<uint32_t, Reply*>;

// The length of a code shard's tail copy at the end of its reply (0 for data shards).
inline uint32_t ExtentLengthOf(const SingleChunkIORequest& reply) {
    return reply.GetExtentLength();
}
inline uint32_t ExtentLengthOf(const SparseChunkIORequest& reply) {
    return reply.ex_length;
}

template <class Reply>
bool IsMetaOnlyReply(const Reply& reply) {
    return (reply.io_flag & kIoFlagMetaOnly) != 0;
}

// The data bytes a reply stands for: its data, or 64 per meta byte in a meta-only read.
template <class Reply>
uint64_t ReadLengthOf(const Reply& reply) {
    return IsMetaOnlyReply(reply) ? uint64_t{reply.meta.size()} << kFooterOrder
                                  : uint64_t{reply.data.size()};
}

// The bytes of a code shard's reply before its tail copy: its code units.
template <class Reply>
uint64_t CodeUnitsLengthOf(const Reply& reply) {
    const uint64_t length = ReadLengthOf(reply);
    const uint64_t tail = ExtentLengthOf(reply);
    return length > tail ? length - tail : 0;
}

template <class Reply>
bool IsUsableReply(const Reply& reply) {
    return reply.responded != 0 && reply.result == 0;
}

// Forward cursors over one reply's data and meta, for the assembly loops that take the replies'
// units stripe by stripe (front to back, so no unit costs a walk from the reply's front). Bound
// to a reply for one assembly; the reply must not change meanwhile.
struct ECReplyCursor {
    template <class Reply>
    void Bind(const Reply& reply) {
        data.Reset(&reply.data);
        meta.Reset(&reply.meta);
        meta_only = IsMetaOnlyReply(reply);
        read_length = ReadLengthOf(reply);
        chunk_id = reply.chunk_id;
        shard_idx = reply.GetShardIndex();
    }

    ECSliceWalker data;
    ECSliceWalker meta;
    bool meta_only = false;
    uint64_t read_length = 0;  // ReadLengthOf the reply
    uint64_t chunk_id = 0;     // for logs
    uint32_t shard_idx = 0;
};

}  // namespace zumet::vorn::store::cc
