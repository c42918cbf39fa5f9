/*
 * Serves chunk requests from memory, holding one shard for each pair of chunk and disk. Serve
 * checks the disk, asks the cluster map for the shard's geometry and passes the request to one
 * handler, whose result code goes into the response. Handlers find the shard under shards_mutex_,
 * let that go, and then work under the shard's own mutex. drop_order_mutex_ guards the two drop
 * queues and may be taken while a shard is locked, but no code waits for a shard while holding it.
 * When the extent pool runs out, a write takes memory from other shards, sealed ones first, and
 * those shards then answer reads with an error.
 */
#include "cluster/chunk_store.h"

#include <algorithm>
#include <string_view>

#include "common/error_code.h"
#include "vorn_log.h"

namespace zumet::vorn::testcluster {
namespace {

constexpr int kNotExist = error::kChunkServerChunkIsNotExist;
constexpr int kInvalidParameter = error::kChunkServerChunkInvalidParameter;
// Returned for bytes that were given up to save memory, so the client sees them as an I/O error
// and not as a missing chunk.
constexpr int kBytesDropped = error::kChunkServerChunkReadOrWriteIoError;
// A used-up memory budget is reported to the client as a full disk.
constexpr int kNoMemory = error::kChunkServerChunkDiskIsFull;

// EC requests carry the shard's index; it must be the one the map puts on the disk.
bool ShardIndexAgrees(const ::store::ChunkIORequest& request, const ShardGeometry& geometry) {
    if (geometry.role == ShardGeometry::Role::kReplica)
        return true;
    const uint32_t index = request.lc().shard_idx();
    // A request may leave the index open with kNoShardIndex. Only a stated index that differs from
    // the map's is refused.
    return index == kNoShardIndex || index == geometry.shard_index;
}

// Writes `count` meta bytes at `to` of `out`, taken from `meta` at `from`; bytes the shard does
// not have are zero.
void CopyMeta(const ShardBytes& meta, uint64_t from, uint64_t count, std::string* out,
              uint64_t to) {
    // Growing with zeros first means that whatever the copy below cannot supply already has its
    // final value. With 10 meta bytes, from = 8 and count = 4, two bytes are copied and two stay
    // zero.
    if (out->size() < to + count)
        out->resize(to + count, '\0');
    // Also keeps the unsigned subtraction below from wrapping.
    if (from >= meta.size())
        return;
    const uint64_t available = std::min<uint64_t>(count, meta.size() - from);
    meta.CopyTo(from, available, out->data() + to);
}

// Scratch of the thread serving a write: extents taken for it and extents it frees. Reused, so
// that an append allocates nothing.
struct ExtentScratch {
    std::vector<char*> spare;
    std::vector<char*> freed;
};
// Being per thread, the lists need no lock, but whatever one request leaves in them would be seen
// by the next request on that thread.
thread_local ExtentScratch tls_extents;

// Reports the length of the logical chunk, which for an EC shard is not the number of bytes the
// shard itself stores. Replicas answer with kNoShardIndex.
void FillLogicalChunk(uint32_t chunk_length, const ShardGeometry& geometry,
                      ::store::ChunkIOResponse* response) {
    response->mutable_lc()->set_chunk_size(chunk_length);
    response->mutable_lc()->set_shard_idx(
        geometry.role == ShardGeometry::Role::kReplica ? kNoShardIndex : geometry.shard_index);
}

}  // namespace

ChunkStore::ChunkStore(const ClusterState* cluster, std::vector<uint32_t> disks,
                       uint64_t memory_budget)
    : cluster_(cluster), disks_(disks.begin(), disks.end()), pool_(memory_budget) {}

void ChunkStore::Serve(const ::store::ChunkIORequest& request, const rpc::IOBuf& payload,
                       ::store::ChunkIOResponse* response, rpc::IOBuf* reply_bytes) {
    // Set before any check, so that refusals carry a map version too. The map is chosen by the top
    // byte of the chunk id: 0x0300000000000001 selects 3.
    response->set_cdmap_ver(cluster_->MapVersion(static_cast<uint32_t>(request.chunk_id() >> 56)));
    ShardLocation location;
    int result = 0;
    // A disk that this store does not serve is refused without looking at the map.
    if (disks_.count(request.disk_id()) == 0) {
        result = error::kChunkServerChunkDiskLocationIsError;
    } else {
        result = cluster_->LocateShard(request.chunk_id(), request.disk_id(), &location);
    }
    if (result == 0) {
        // Replaces the first version with the one the geometry came from, since the map may have
        // changed between the two calls.
        response->set_cdmap_ver(location.map_version);
        switch (request.type()) {
            case ::store::WRITE:
                result = Write(request, location, payload, response);
                break;
            case ::store::READ:
                result = Read(request, location, response, reply_bytes);
                break;
            case ::store::SPARSE_READ:
                result = SparseRead(request, location, response, reply_bytes);
                break;
            case ::store::SEAL:
                result = Seal(request, location, response);
                break;
            case ::store::QUERY:
                result = Query(request, location, response);
                break;
            case ::store::PURGE:
                // Purge and Attr make no use of the location, yet they too are reached only when
                // the map places the shard on this disk.
                result = Purge(request, response);
                break;
            case ::store::ATTR:
                result = Attr(request, response);
                break;
            default:
                result = kInvalidParameter;
                break;
        }
    }
    if (result != 0) {
        CHANNEL_LOG(chunkserver_logger, info)
            << "refused " << ::store::ChunkIORequestType_Name(request.type())
            << " chunk_id=" << request.chunk_id() << " disk_id=" << request.disk_id()
            << " offset=" << request.offset() << " data_length=" << request.data_length()
            << " r=" << result;
    }
    // Set last and on every path. A handler may have filled in other fields before it refused, as
    // Seal does for a shard that is already sealed.
    response->set_r(result);
}

// Returns false for a shard that was never written. A deleted shard gives true with empty bytes,
// and so does one with dropped bytes, so callers must look at the flags before they trust an empty
// string.
bool ChunkStore::Snapshot(uint64_t chunk_id, uint32_t vdisk_id, ShardSnapshot* snapshot) const {
    std::shared_ptr<Shard> shard = Find({chunk_id, vdisk_id});
    if (shard == nullptr)
        return false;
    std::lock_guard lock(shard->mutex);
    if (!shard->present)
        return false;
    // Bytes are held from held_from onward, so anything but 0 means that the front is gone even if
    // later appends are still there.
    snapshot->dropped =
        !shard->deleted && (shard->data.held_from() != 0 || shard->meta.held_from() != 0);
    const bool whole = !snapshot->dropped && !shard->deleted;
    snapshot->data = whole ? shard->data.HeldBytes() : std::string();
    snapshot->meta = whole ? shard->meta.HeldBytes() : std::string();
    snapshot->logical_length = shard->logical_length;
    snapshot->sealed = shard->sealed;
    snapshot->deleted = shard->deleted;
    snapshot->code_content = shard->code_content;
    return true;
}

// The returned pointer shares ownership, so the shard stays valid after the map lock is released.
// Callers then lock the shard itself and check present and deleted.
std::shared_ptr<ChunkStore::Shard> ChunkStore::Find(const ShardKey& key) const {
    std::lock_guard lock(shards_mutex_);
    auto it = shards_.find(key);
    return it == shards_.end() ? nullptr : it->second;
}

std::shared_ptr<ChunkStore::Shard> ChunkStore::FindOrAdd(const ShardKey& key) {
    std::lock_guard lock(shards_mutex_);
    // The lookup inserts an empty pointer for a new key. It is filled under the same lock, so Find
    // cannot hand it out as a null entry.
    std::shared_ptr<Shard>& shard = shards_[key];
    if (shard == nullptr)
        shard = std::make_shared<Shard>();
    // A write that is refused later leaves this new shard behind with present unset, which is why
    // the other handlers test that flag besides the pointer.
    return shard;
}

// Tells whether the range's data and the meta that exists for it are both still in memory. One
// meta byte covers 64 data bytes, hence the shifts by 6.
bool ChunkStore::Holds(const Shard& shard, uint64_t offset, uint64_t length) {
    // Clamped to the stored meta, because a shard may have less meta than data. For offset 4096,
    // length 8192 and 100 meta bytes, the end is 100 instead of 192 and 36 bytes from 64 are
    // checked.
    const uint64_t meta_end = std::min<uint64_t>(shard.meta.size(), (offset + length) >> 6);
    // Limited by meta_end so that the difference below cannot go negative: a shard without meta
    // checks zero bytes at 0.
    const uint64_t meta_offset = std::min(offset >> 6, meta_end);
    return shard.data.Holds(offset, length) &&
           shard.meta.Holds(meta_offset, meta_end - meta_offset);
}

// Gets count extents for writer, whose mutex the caller holds, and drops other shards' bytes until
// the pool can supply them. Returns false when there is nothing more to drop.
bool ChunkStore::TakeExtents(size_t count, const Shard* writer, std::vector<char*>* out) {
    if (pool_.budget_extents() != 0 && count > pool_.budget_extents())
        return false;  // would never fit: drop nothing for it
    // Tried again after each drop, since one shard may free too little and other threads may take
    // what it freed.
    while (!pool_.Take(count, out)) {
        if (!DropOldestSealed() && !DropOldestWritten(writer))
            return false;
    }
    return true;
}

// Frees the bytes of the sealed shard that has waited longest. Entries leave the queue for good,
// because a sealed shard cannot gain bytes again.
bool ChunkStore::DropOldestSealed() {
    while (true) {
        std::shared_ptr<Shard> victim;
        {
            std::lock_guard lock(drop_order_mutex_);
            if (sealed_order_.empty())
                return false;
            // Moved out and popped under one lock, so two threads cannot choose the same entry.
            victim = std::move(sealed_order_.front());
            sealed_order_.pop_front();
        }
        // Sealed shards are never written again, so no writer holds this lock while it waits
        // for extents: waiting for it cannot close a cycle.
        std::lock_guard lock(victim->mutex);
        // Purged or empty shards would free nothing, so the search goes on to the next entry.
        if (victim->deleted || victim->data.held_bytes() + victim->meta.held_bytes() == 0)
            continue;
        ReleaseBytes(victim.get());
        CHANNEL_LOG_LIMITED(chunkserver_logger, info, 10, 1)
            << "dropped the bytes of a sealed shard (" << victim->data.size()
            << " bytes) to stay within " << pool_.budget_bytes() << " bytes of memory";
        return true;
    }
}

// Frees the bytes of one shard from the write queue, passing over the writer and shards that are
// locked by others. Returns false when a full pass finds no bytes to free.
bool ChunkStore::DropOldestWritten(const Shard* writer) {
    size_t candidates = 0;
    {
        std::lock_guard lock(drop_order_mutex_);
        // Entries are put back at the end as the loop goes, so the length at the start limits it
        // to one pass. Three entries mean at most three tries, even if all three are busy.
        candidates = written_order_.size();
    }
    for (size_t i = 0; i < candidates; ++i) {
        // Declared before the lock, so the mutex is unlocked before this reference is given up.
        std::shared_ptr<Shard> victim;
        {
            std::lock_guard lock(drop_order_mutex_);
            // Other threads pop from the same queue, so it may run empty before the counted tries
            // are used up.
            if (written_order_.empty())
                return false;
            victim = std::move(written_order_.front());
            written_order_.pop_front();
        }
        // Another writer may hold this lock while it waits for extents itself: only try it.
        std::unique_lock lock(victim->mutex, std::defer_lock);
        // The writer test must come first: this thread already holds that shard's mutex and must
        // not try to lock it again.
        if (victim.get() == writer || !lock.try_lock()) {
            std::lock_guard order_lock(drop_order_mutex_);
            written_order_.push_back(std::move(victim));
            continue;
        }
        if (victim->deleted)
            continue;  // leaves the order for good
        // Noted before the release, because a shard without bytes goes back into the queue but
        // does not count as a success.
        const bool holds_bytes = victim->data.held_bytes() + victim->meta.held_bytes() != 0;
        if (holds_bytes) {
            ReleaseBytes(victim.get());
            CHANNEL_LOG_LIMITED(chunkserver_logger, info, 10, 1)
                << "dropped the bytes of an unsealed shard (" << victim->data.size()
                << " bytes) to stay within " << pool_.budget_bytes() << " bytes of memory";
        }
        // It takes further appends and may hold bytes again.
        std::lock_guard order_lock(drop_order_mutex_);
        written_order_.push_back(std::move(victim));
        if (holds_bytes)
            return true;
    }
    return false;
}

// Gives the extents of data and meta back to the pool. The caller holds the shard's mutex. Flags
// and logical length stay untouched, so Query can still describe the shard.
void ChunkStore::ReleaseBytes(Shard* shard) {
    // Write uses the same list, but it gets here only through TakeExtents, before its own Rewrite
    // calls put anything in it.
    std::vector<char*>& freed = tls_extents.freed;
    shard->data.Release(&freed);
    shard->meta.Release(&freed);
    pool_.Give(&freed);
}

// Appends the payload, data first and meta behind it, at the position PlanAppend chooses. Checks
// and memory come before the first change, and the shard stays locked throughout.
int ChunkStore::Write(const ::store::ChunkIORequest& request, const ShardLocation& location,
                      const rpc::IOBuf& payload, ::store::ChunkIOResponse* response) {
    const uint32_t data_length = request.data_length();
    const uint32_t meta_length = request.meta_length();
    // Meta is either absent or exactly one byte for 64 data bytes: 4096 data bytes go with 0 or
    // 64. The sum is taken in 64 bits so that two large 32-bit lengths cannot wrap to the
    // payload's size.
    if (payload.size() != uint64_t{data_length} + meta_length ||
        (meta_length != 0 && meta_length != data_length >> 6) ||
        !ShardIndexAgrees(request, location.geometry)) {
        return kInvalidParameter;
    }
    // Comes after the checks above, so a malformed request creates no entry.
    std::shared_ptr<Shard> shard = FindOrAdd({request.chunk_id(), request.disk_id()});
    std::lock_guard lock(shard->mutex);
    // A purged shard stays in the map with this flag, so its chunk id cannot be written again on
    // this disk.
    if (shard->deleted)
        return error::kChunkServerChunkIsAlreadyDeleted;
    if (shard->sealed)
        return error::kChunkServerSealAlreadySealed;

    AppendRequest append;
    append.offset = request.offset();
    append.data_length = data_length;
    append.chunk_length_after = request.lc().chunk_size();
    // An absent tx reads as default values, so this flag has to tell a missing extent from one
    // with zero fields.
    append.has_extent = request.has_tx();
    append.extent_chunk_offset = request.tx().chunk_offset();
    append.extent_length = request.tx().length();
    AppendPlan plan;
    const int result = PlanAppend(location.geometry, static_cast<uint32_t>(shard->data.size()),
                                  shard->code_content, append, &plan);
    if (result != 0)
        return result;

    // Every extent the append needs is taken before anything changes, so that a refusal leaves
    // the shard as it was.
    const uint64_t meta_position = plan.write_position >> 6;
    const size_t needed =
        shard->data.ExtentsToRewrite(plan.write_position, data_length) +
        (meta_length == 0 ? 0 : shard->meta.ExtentsToRewrite(meta_position, meta_length));
    ExtentScratch& scratch = tls_extents;
    // The shard is passed along so that the search for memory does not drop the very bytes this
    // write builds on.
    if (!TakeExtents(needed, shard.get(), &scratch.spare)) {
        CHANNEL_LOG_LIMITED(chunkserver_logger, warning, 10, 1)
            << "no memory left for " << data_length << " bytes within the budget of "
            << pool_.budget_bytes() << " bytes: nothing is left to drop";
        return kNoMemory;
    }
    shard->data.Rewrite(plan.write_position, payload, 0, data_length, &scratch.spare,
                        &scratch.freed);
    // Without new meta, whatever lies from this position on would describe overwritten data, so it
    // is cut off. A write at 8192 keeps at most 128 meta bytes, and readers must therefore expect
    // meta shorter than the data.
    if (meta_length == 0) {
        shard->meta.Truncate(meta_position, &scratch.freed);
    } else {
        shard->meta.Rewrite(meta_position, payload, data_length, meta_length, &scratch.spare,
                            &scratch.freed);
    }
    // The count computed above must be exact. A leftover extent would stay in this thread's
    // scratch and upset the next write.
    ASSERTION(scratch.spare.empty());
    pool_.Give(&scratch.freed);
    shard->code_content = plan.code_content;
    // The logical length only grows here. An append that reports a smaller length than is already
    // known leaves it alone.
    shard->logical_length = std::max(shard->logical_length, plan.logical_length);
    // present is still false only on the first successful write, so a shard enters the queue once
    // and is ordered by that write, not by its latest. No queue is kept without a budget.
    if (!shard->present && pool_.budget_bytes() != 0) {
        std::lock_guard order_lock(drop_order_mutex_);
        written_order_.push_back(shard);
    }
    shard->present = true;
    response->set_data_length(data_length);
    response->set_meta_length(meta_length);
    return 0;
}

// Puts the data and then its meta into reply_bytes. With kMetaOnlyFlag it sends meta alone and
// leaves data_length unset.
int ChunkStore::Read(const ::store::ChunkIORequest& request, const ShardLocation& location,
                     ::store::ChunkIOResponse* response, rpc::IOBuf* reply_bytes) {
    if (!ShardIndexAgrees(request, location.geometry))
        return kInvalidParameter;
    std::shared_ptr<Shard> shard = Find({request.chunk_id(), request.disk_id()});
    if (shard == nullptr)
        return kNotExist;
    std::lock_guard lock(shard->mutex);
    if (!shard->present || shard->deleted)
        return kNotExist;
    const uint64_t size = shard->data.size();
    const uint64_t offset = request.offset();
    // An offset equal to the size is allowed. Only one beyond it is an error.
    if (offset > size)
        return error::kChunkServerReadExceedsTheLengthOfChunk;
    const uint64_t length =
        ReadLength(location.geometry, shard->code_content, size, offset, request.data_length());
    // Checked before anything is appended, so this refusal leaves reply_bytes untouched.
    if (!Holds(*shard, offset, length))
        return kBytesDropped;

    // A read returns the meta the shard holds for the bytes returned, never more.
    const uint64_t meta_offset = offset >> 6;
    // The test keeps the unsigned subtraction from wrapping when meta ends before the offset.
    const uint64_t meta_held =
        meta_offset < shard->meta.size() ? shard->meta.size() - meta_offset : 0;
    uint64_t meta_count = 0;
    if ((request.io_flag() & kMetaOnlyFlag) != 0) {
        // Limited by what exists: 8192 bytes read at 4096 ask for 128 meta bytes from 64, but with
        // 100 stored only 36 are returned.
        meta_count = std::min(length >> 6, meta_held);
    } else {
        shard->data.AppendTo(offset, length, reply_bytes);
        response->set_data_length(static_cast<uint32_t>(length));
        if (request.meta_length() != 0) {
            meta_count = std::min(length >> 6, meta_held);
        }
    }
    if (meta_count != 0)
        shard->meta.AppendTo(meta_offset, meta_count, reply_bytes);
    response->set_meta_length(static_cast<uint32_t>(meta_count));
    if (location.geometry.role == ShardGeometry::Role::kCodeShard) {
        response->set_ex_length(TailBytesWithin(shard->code_content, offset, length));
    }
    FillLogicalChunk(shard->logical_length, location.geometry, response);
    return 0;
}

// Returns several ranges in one reply, all data first and all meta behind it. Meta is collected in
// a string on the side, because it can be appended only once the last data is in place.
int ChunkStore::SparseRead(const ::store::ChunkIORequest& request, const ShardLocation& location,
                           ::store::ChunkIOResponse* response, rpc::IOBuf* reply_bytes) {
    if (request.read_segs_size() == 0 || !ShardIndexAgrees(request, location.geometry)) {
        return kInvalidParameter;
    }
    // Summed in 64 bits and checked before the shard is locked, so the size of a reply is limited
    // by the request alone.
    uint64_t asked = 0;
    for (const ::store::ReadSegment& segment : request.read_segs())
        asked += segment.length();
    if (asked > kMaxSparseReplyBytes)
        return kInvalidParameter;
    std::shared_ptr<Shard> shard = Find({request.chunk_id(), request.disk_id()});
    if (shard == nullptr)
        return kNotExist;
    std::lock_guard lock(shard->mutex);
    if (!shard->present || shard->deleted)
        return kNotExist;

    const bool meta_only = (request.io_flag() & kMetaOnlyFlag) != 0;
    const uint64_t size = shard->data.size();
    // The buffer may hold bytes already. This mark lets a refusal remove only what this call added
    // and lets the data length be measured.
    const size_t data_start = reply_bytes->size();
    std::string meta;
    uint64_t stream_position = 0;  // data bytes returned before this segment
    uint64_t tail_bytes = 0;
    for (const ::store::ReadSegment& segment : request.read_segs()) {
        const uint64_t offset = segment.offset();
        // A segment at or past the end counts as empty here and is no error, unlike an offset past
        // the end in Read.
        const uint64_t length = offset < size ? ReadLength(location.geometry, shard->code_content,
                                                           size, offset, segment.length())
                                              : 0;
        if (length != 0 && !Holds(*shard, offset, length)) {
            // Takes back the data of earlier segments, so an error reply carries no partial bytes.
            reply_bytes->pop_back(reply_bytes->size() - data_start);
            return kBytesDropped;
        }
        if (meta_only) {
            // Without data in the reply there is no stream position to match, so each segment's
            // meta follows directly on the one before.
            CopyMeta(shard->meta, offset >> 6, length >> 6, &meta, meta.size());
        } else {
            if (length != 0)
                shard->data.AppendTo(offset, length, reply_bytes);
            // Placed by position in the returned data, so the meta byte at k belongs to the 64
            // reply bytes from 64 * k. Segments of 4096 and 8192 bytes put their meta at 0 and at
            // 64, and gaps in the stored meta become zeros.
            CopyMeta(shard->meta, offset >> 6, length >> 6, &meta, stream_position >> 6);
            stream_position += length;
        }
        if (location.geometry.role == ShardGeometry::Role::kCodeShard) {
            tail_bytes += TailBytesWithin(shard->code_content, offset, length);
        }
        // The client fills segments in order: after a short one it would take later segments'
        // bytes for this one's. A segment that returned a code shard's whole tail copy reached
        // the shard's last stripe: nothing follows it.
        if (length != segment.length())
            break;
    }
    // Rounding down in each segment can lose a byte. Two segments of 100 bytes copy 1 meta byte
    // each, but 200 bytes need 3, so one zero is added.
    if (!meta_only)
        meta.resize(stream_position >> 6, '\0');
    // Measured before the meta is appended, so it counts data only and is 0 for a meta-only read.
    response->set_data_length(static_cast<uint32_t>(reply_bytes->size() - data_start));
    reply_bytes->append(meta);
    response->set_meta_length(static_cast<uint32_t>(meta.size()));
    response->set_ex_length(static_cast<uint32_t>(tail_bytes));
    FillLogicalChunk(shard->logical_length, location.geometry, response);
    return 0;
}

// Fixes the chunk's final length and cuts this shard to its share of it. The shard changes only
// after PlanSeal has accepted the length.
int ChunkStore::Seal(const ::store::ChunkIORequest& request, const ShardLocation& location,
                     ::store::ChunkIOResponse* response) {
    if (!ShardIndexAgrees(request, location.geometry))
        return kInvalidParameter;
    std::shared_ptr<Shard> shard = Find({request.chunk_id(), request.disk_id()});
    if (shard == nullptr)
        return kNotExist;
    std::lock_guard lock(shard->mutex);
    if (!shard->present || shard->deleted)
        return kNotExist;
    // The error comes with the length the shard was sealed at, so a repeated seal learns the
    // earlier outcome. Returning here also keeps the shard from entering the sealed queue twice.
    if (shard->sealed) {
        response->set_data_length(shard->logical_length);
        response->set_is_sealed(true);
        FillLogicalChunk(shard->logical_length, location.geometry, response);
        return error::kChunkServerSealAlreadySealed;
    }
    // A length of 0 in the request means sealing at the logical length the shard knows.
    const uint32_t seal_length =
        request.data_length() != 0 ? request.data_length() : shard->logical_length;
    uint32_t new_length = 0;
    CodeShardContent new_content;
    const int result = PlanSeal(location.geometry, static_cast<uint32_t>(shard->data.size()),
                                shard->code_content, seal_length, &new_length, &new_content);
    if (result != 0)
        return result;
    std::vector<char*>& freed = tls_extents.freed;
    shard->data.Truncate(new_length, &freed);
    // Meta is cut in step with the data: 12288 data bytes leave at most 192 meta bytes.
    shard->meta.Truncate(new_length >> 6, &freed);
    pool_.Give(&freed);
    shard->code_content = new_content;
    // Set directly and not through a maximum as in Write, because sealing may settle on a shorter
    // length.
    shard->logical_length = seal_length;
    shard->sealed = true;
    if (pool_.budget_bytes() != 0) {
        std::lock_guard order_lock(drop_order_mutex_);
        // From here on the shard is among the first to lose its bytes when a write needs memory.
        sealed_order_.push_back(shard);
    }
    response->set_data_length(seal_length);
    response->set_is_sealed(true);
    FillLogicalChunk(seal_length, location.geometry, response);
    return 0;
}

// Answers from the recorded sizes without asking whether the bytes are held, so it also succeeds
// for a shard whose bytes were dropped.
int ChunkStore::Query(const ::store::ChunkIORequest& request, const ShardLocation& location,
                      ::store::ChunkIOResponse* response) {
    std::shared_ptr<Shard> shard = Find({request.chunk_id(), request.disk_id()});
    if (shard == nullptr)
        return kNotExist;
    std::lock_guard lock(shard->mutex);
    if (!shard->present || shard->deleted)
        return kNotExist;
    response->set_data_length(static_cast<uint32_t>(shard->data.size()));
    response->set_meta_length(static_cast<uint32_t>(shard->meta.size()));
    response->set_is_sealed(shard->sealed);
    FillLogicalChunk(shard->logical_length, location.geometry, response);
    return 0;
}

// Frees the shard's bytes but leaves its entry in the map, marked deleted. A shard that was never
// written gets the same answer as one already purged, not kNotExist.
int ChunkStore::Purge(const ::store::ChunkIORequest& request, ::store::ChunkIOResponse* response) {
    std::shared_ptr<Shard> shard = Find({request.chunk_id(), request.disk_id()});
    if (shard == nullptr)
        return error::kChunkServerChunkIsAlreadyDeleted;
    std::lock_guard lock(shard->mutex);
    if (!shard->present || shard->deleted)
        return error::kChunkServerChunkIsAlreadyDeleted;
    // Read before the release, so the reply tells how long the purged shard was.
    response->set_data_length(static_cast<uint32_t>(shard->data.size()));
    ReleaseBytes(shard.get());
    shard->code_content = {};
    shard->sealed = false;
    // Queue entries may still point at this shard. The drop functions see the flag and discard
    // them.
    shard->deleted = true;
    return 0;
}

// Gives only the two stored sizes. Unlike Query it reports neither the seal state nor the logical
// chunk.
int ChunkStore::Attr(const ::store::ChunkIORequest& request, ::store::ChunkIOResponse* response) {
    std::shared_ptr<Shard> shard = Find({request.chunk_id(), request.disk_id()});
    if (shard == nullptr)
        return kNotExist;
    std::lock_guard lock(shard->mutex);
    if (!shard->present || shard->deleted)
        return kNotExist;
    response->set_data_length(static_cast<uint32_t>(shard->data.size()));
    response->set_meta_length(static_cast<uint32_t>(shard->meta.size()));
    return 0;
}

}  // namespace zumet::vorn::testcluster
