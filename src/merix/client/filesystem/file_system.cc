/*
 * Keeps a mounted file system supplied with a current map and free chunks, and parks callers until
 * a supply arrives. Both supplies run alike: an Async call starts a coroutine unless a flag says
 * one is under way, then queues the waiter. The coroutine's callback clears the flag, takes in the
 * result, and wakes the waiters, fails them or asks again. The flags, queues and tables are
 * touched without a lock, so all of this has to run on the client thread. Unmounting depends on
 * the table of opened inodes being empty, then ends both queues.
 */
#include "merix/client/filesystem/file_system.h"

#include <algorithm>
#include <utility>

#include "common/error_code.h"
#include "merix/client/client_configs.h"
#include "merix/client/client_coroutine_env.h"
#include "merix/client/coroutines/co_master.h"
#include "merix/client/coroutines/co_store.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {
namespace {

const common::Configs& Configs() {
    return *ClientConfigs::GetInstance()->configs;
}

// Saturates where a plain cast would wrap: 4294967296 becomes 4294967295, not 0, so a huge period
// or count never turns into none at all.
uint32_t ToU32(uint64_t value) {
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// `path` without its trailing slashes; empty for a path of slashes only.
std::string TrimTrailingSlashes(const std::string& path) {
    const size_t end = path.find_last_not_of('/');
    return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

}  // namespace

FileSystem::FileSystem(std::weak_ptr<Client> client, uint32_t fs_id, std::string fs_name,
                       const store::cc::PoolInfo& pool_info,
                       std::shared_ptr<ChunkClientWrapper> chunk_client)
    : client_(std::move(client)),
      fs_id_(fs_id),
      fs_name_(std::move(fs_name)),
      pool_info_(pool_info),
      chunk_client_(std::move(chunk_client)) {}

FileSystem::~FileSystem() = default;

bool FileSystem::PathMapping(const std::string& path, PathInfo* info) const {
    // Trimming only serves to turn away "" and "///" here. The map is asked with the path as
    // given, trailing slashes included, unlike the list overload below.
    if (TrimTrailingSlashes(path).empty()) {
        return false;
    }
    return fs_map_.QueryMdsByPath(path, info);
}

bool FileSystem::PathMapping(const std::string& path, std::vector<PathInfo>* infos) const {
    const std::string trimmed = TrimTrailingSlashes(path);
    return !trimmed.empty() && fs_map_.QueryMdsByPathForList(trimmed, infos);
}

bool FileSystem::InodeNumMapping(inode_no_t inode_no, PathInfo* info) const {
    return fs_map_.QueryMdsByInode(inode_no, info);
}

// Starts the fetch before queueing, so a waiter whose fetch cannot start learns it from the return
// value alone. This order relies on Spawn not running the callback before it returns, or the
// waiter would join a queue that was already served.
int FileSystem::UpdateMapAsync(WaitMapUpdateCtx* waiter) {
    if (!updating_) {
        if (const int r = SubmitUpdateMapAsync(); r != 0) {
            return r;
        }
    } else {
        CHANNEL_LOG(merixclient_logger, trace)
            << "FSMap of fs with id:" << fs_id_ << " is updating. Add CTX to queue";
    }
    update_waiters_.push_back(waiter);
    return 0;
}

int FileSystem::SubmitUpdateMapAsync() {
    ClientRef ref = GetClientRef();
    if (ref.client == nullptr) {
        return ref.error;
    }
    auto fetch = std::make_shared<CoDealGetFSMap_Master>(ref.client->master_addr(), fs_id_);
    // The callback keeps the file system alive until its fetch has ended.
    const int r = ref.client->co_env().Spawn(
        fetch, [self = shared_from_this()](common::coroutine::CoroutineBase* done, int result) {
            // The unchecked cast holds because this callback is bound to the coroutine spawned
            // with it. The reply lives inside that coroutine, so UpdateMapCB must not keep the
            // pointer.
            self->UpdateMapCB(result, &static_cast<CoDealGetFSMap_Master*>(done)->response());
        });
    if (r != 0) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Cannot start GetFsMap for fs(" << fs_name_ << "). r=" << r;
        return r;
    }
    // Set only once the spawn has succeeded. Set earlier, a failed start would leave the flag up
    // with no callback to clear it, and later waiters would queue behind nothing.
    updating_ = true;
    CHANNEL_LOG(merixclient_logger, debug) << "Submit GetFsMap for fs(" << fs_name_ << ").";
    return 0;
}

void FileSystem::UpdateMapCB(int result, const ::merix::GetFsMapResponse* reply) {
    updating_ = false;
    if (result != 0) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Update fsmap for fs with id:" << fs_id_ << " failed. r=" << result;
        DrainUpdateMapWaitQueue(result);
        return;
    }
    if (fs_map_.ApplyFsMapReply(*reply, fs_id_) == merix::FsMapApplyResult::kRefused) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Update fsmap for fs with id:" << fs_id_ << " failed: the map was refused.";
        DrainUpdateMapWaitQueue(error::kMerixClientGetMdsInfoForParticularNameShardFailed);
        return;
    }
    // The map in force: the reply's, or a newer one that an older reply left in place.
    const uint64_t map_version = fs_map_.GetMapVersion();
    CHANNEL_LOG(merixclient_logger, info)
        << "Update fsmap for fs with id:" << fs_id_ << " succeed. fsmap_ver=" << map_version;
    // False covers both an empty queue and a queue just woken; neither needs another fetch.
    if (!UpdateMapWaitQueueWakeUp(map_version, fs_map_.GetFSVersion())) {
        return;
    }
    ClientRef ref = GetClientRef();
    if (ref.client == nullptr) {
        // With the client gone no fetch can follow, so waiters left in the queue would never hear
        // back.
        DrainUpdateMapWaitQueue(ref.error);
        return;
    }
    ScheduleRefetch(*ref.client);
}

void FileSystem::ScheduleRefetch(Client& client) {
    // The master's map is older than a waiter wants: ask again after a pause rather than at once,
    // counting as fetching meanwhile so that new waiters queue behind.
    updating_ = true;
    // The captured reference keeps the file system alive through the pause.
    client.co_env().AddTimer(
        [self = shared_from_this()] {
            self->updating_ = false;
            // The queue can empty during the pause, for example by an unmount, and then no fetch
            // is due.
            if (self->update_waiters_.empty()) {
                return;
            }
            if (const int r = self->SubmitUpdateMapAsync(); r != 0) {
                // These waiters were told 0 when they queued, so a failed start can reach them
                // only through their callbacks.
                self->DrainUpdateMapWaitQueue(r);
            }
        },
        ToU32(Configs().mrx_client_op_retry_period_ms));
}

// Checks the whole queue before calling anyone, so one demanding waiter holds back the rest. With
// map version 7 and waiters wanting 0, 5 and 8, the 8 makes it return true and nobody is woken.
bool FileSystem::UpdateMapWaitQueueWakeUp(uint64_t map_version, uint64_t fs_version) {
    if (update_waiters_.empty()) {
        return false;
    }
    for (const WaitMapUpdateCtx* waiter : update_waiters_) {
        if (waiter->wanted_version != 0 && waiter->wanted_version > map_version) {
            CHANNEL_LOG(merixclient_logger, debug)
                << "A Newer version of fsmap for fs with id:" << fs_id_
                << " found. We need retry update fsmap.";
            return true;
        }
    }
    // Detached before the walk, so the member queue no longer points at a record whose owner may
    // drop it once its callback has run.
    std::list<WaitMapUpdateCtx*> woken;
    woken.swap(update_waiters_);
    for (WaitMapUpdateCtx* waiter : woken) {
        waiter->callback(0, map_version, fs_version);
    }
    return false;
}

void FileSystem::DrainUpdateMapWaitQueue(int error) {
    std::list<WaitMapUpdateCtx*> drained;
    drained.swap(update_waiters_);
    for (WaitMapUpdateCtx* waiter : drained) {
        waiter->callback(error, 0, 0);
    }
}

// Does not look at the free pool: even when enough ids are free, the waiter is served only at the
// end of an allocation. If one already runs, its size stays as it is, and AllocChunkCB asks for
// what is still short.
int FileSystem::AllocChunkAsync(WaitChunkAllocCtx* waiter) {
    if (!allocating_) {
        // Asks for at least the waiter's own need: with 16 configured, a count of 40 requests 40
        // and a count of 4 requests 16.
        const uint64_t count =
            std::max<uint64_t>(Configs().mrx_client_chunk_alloc_num, waiter->count);
        if (const int r = SubmitAllocChunkReq(count); r != 0) {
            return r;
        }
    } else {
        CHANNEL_LOG(merixclient_logger, trace)
            << "Free chunks of fs with id:" << fs_id_ << " is allocing. Add CTX to queue";
    }
    alloc_waiters_.push_back(waiter);
    return 0;
}

int FileSystem::SubmitAllocChunkReq(uint64_t count) {
    ClientRef ref = GetClientRef();
    if (ref.client == nullptr) {
        return ref.error;
    }
    auto alloc = std::make_shared<CoAllocChunk_Store>(chunk_client_, "AllocChunk",
                                                      pool_info_.pool_id, ToU32(count));
    // The callback keeps the file system alive until its allocation has ended.
    const int r = ref.client->co_env().Spawn(
        alloc, [self = shared_from_this()](common::coroutine::CoroutineBase* done, int result) {
            self->AllocChunkCB(result, static_cast<CoAllocChunk_Store*>(done)->chunk_ids());
        });
    if (r != 0) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Cannot start alloc chunk for fs with id:" << fs_id_ << ". r=" << r;
        return r;
    }
    allocating_ = true;
    CHANNEL_LOG(merixclient_logger, debug)
        << "Submit alloc chunk for fs with id:" << fs_id_ << ". count=" << count;
    return 0;
}

void FileSystem::AllocChunkCB(int result, const std::vector<uint64_t>& ids) {
    allocating_ = false;
    if (result == 0 && ids.empty()) {
        // Asking again at once would spin on a chunk master that gives nothing.
        result = error::kChunkMasterAllocChunksFails;
    }
    if (result != 0) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Alloc chunks for fs with id:" << fs_id_ << " failed. r=" << result;
        DrainAllocWaitQueue(result);
        return;
    }
    CHANNEL_LOG(merixclient_logger, debug)
        << "Alloced " << ids.size() << " chunks for fs with id:" << fs_id_ << ".";
    free_chunks_.insert(ids.begin(), ids.end());
    // Offers the whole pool, not just the new ids: 3 left over and 10 new ones make 13 available.
    const uint64_t shortfall = AllocWaitQueueWakeUp(free_chunks_.size());
    if (shortfall == 0) {
        return;
    }
    const uint64_t count = std::max<uint64_t>(Configs().mrx_client_chunk_alloc_num, shortfall);
    if (const int r = SubmitAllocChunkReq(count); r != 0) {
        // No allocation is left to serve the remaining waiters, so they get the start error now.
        DrainAllocWaitQueue(r);
    }
}

// With 13 available and waiters needing 8, 6 and 4, the 8 leaves 5, the 6 is skipped, the 4 leaves
// 1, and 6 is returned. The deduction is only a tally within this call: ids stay in the pool until
// GetFreeChunk takes them.
uint64_t FileSystem::AllocWaitQueueWakeUp(uint64_t available) {
    uint64_t shortfall = 0;
    std::vector<WaitChunkAllocCtx*> woken;
    for (auto it = alloc_waiters_.begin(); it != alloc_waiters_.end();) {
        if ((*it)->count <= available) {
            available -= (*it)->count;
            woken.push_back(*it);
            it = alloc_waiters_.erase(it);
        } else {
            shortfall += (*it)->count;
            ++it;
        }
    }
    // Callbacks wait until the queue has its final shape, so none runs while an iterator into it
    // is in use.
    for (WaitChunkAllocCtx* waiter : woken) {
        waiter->callback(0);
    }
    return shortfall;
}

void FileSystem::DrainAllocWaitQueue(int error) {
    std::list<WaitChunkAllocCtx*> drained;
    drained.swap(alloc_waiters_);
    for (WaitChunkAllocCtx* waiter : drained) {
        waiter->callback(error);
    }
}

int FileSystem::GetFreeChunk(std::set<uint64_t>* out, uint64_t n) {
    // Tested before anything moves, so the caller gets all n ids or none.
    if (n > free_chunks_.size()) {
        return error::kMerixClientNoChunkInMetacache;
    }
    for (uint64_t i = 0; i < n; ++i) {
        // The set is ordered, so begin() is the smallest id: from {3, 7, 9} with n=2, 3 and 7 move
        // and 9 stays. Ids already in out are kept.
        out->insert(free_chunks_.extract(free_chunks_.begin()).value());
    }
    return 0;
}

void FileSystem::AddOpenedInode(inode_no_t inode_no, FileOpenMode mode) {
    CHANNEL_LOG(merixclient_logger, trace) << "inode with id:" << inode_no << " is opened.";
    // The first open creates the entry with both counts at 0.
    INodeRefCounter& counter = opened_inodes_[inode_no];
    switch (mode) {
        case FileOpenMode::RW:
            ++counter.rw_ref;
            break;
        case FileOpenMode::RO:
            ++counter.ro_ref;
            break;
        default:
            ASSERTION(!"Unknown open mode.");
    }
}

void FileSystem::RemoveOpenedInode(inode_no_t inode_no, FileOpenMode mode) {
    CHANNEL_LOG(merixclient_logger, trace) << "inode with id:" << inode_no << " is removed.";
    auto it = opened_inodes_.find(inode_no);
    if (it == opened_inodes_.end()) {
        return;
    }
    INodeRefCounter& c = it->second;
    switch (mode) {
        case FileOpenMode::RW:
            // The count is unsigned, so decrementing 0 would wrap to 4294967295 and the inode
            // would look open for good.
            ASSERTION(c.rw_ref);
            --c.rw_ref;
            break;
        case FileOpenMode::RO:
            ASSERTION(c.ro_ref);
            --c.ro_ref;
            break;
        default:
            ASSERTION(!"Unknown open mode.");
    }
    // Unmount tests only whether the table is empty, so an entry left at 0/0 would block it.
    if (c.rw_ref == 0 && c.ro_ref == 0) {
        opened_inodes_.erase(it);
    }
}

// Read-only opens do not show here: an inode opened only RO gives 0, just like one that is not
// open.
uint32_t FileSystem::GetInodeRWRefCount(inode_no_t inode_no) const {
    auto it = opened_inodes_.find(inode_no);
    return it == opened_inodes_.end() ? 0 : it->second.rw_ref;
}

int FileSystem::UnMountFSAsync(const std::shared_ptr<UnMountFSAsyncContext>& ctx) {
    // Comes before any change, so a refused unmount leaves waiters and the client's table as they
    // were.
    if (!opened_inodes_.empty()) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Opened files are found when unmount fs. fs_name=" << fs_name_
            << ", fsid=" << fs_id_;
        ctx->Complete(error::kMerixClientFileIsNotClosed);
        return error::kMerixClientFileIsNotClosed;
    }
    DrainAllocWaitQueue(error::kMerixClientFilesystemIsNotMounted);
    DrainUpdateMapWaitQueue(error::kMerixClientFilesystemIsNotMounted);
    if (ClientRef ref = GetClientRef(); ref.client != nullptr) {
        // The client's table may give up its reference here while members are still read below, so
        // the caller needs to hold one of its own.
        ref.client->ReleaseFileSystem(fs_id_);
    }
    CHANNEL_LOG(merixclient_logger, debug)
        << "Filesystem with fs_name=" << fs_name_ << " and fsid=" << fs_id_ << " was unmounted.";
    ctx->Complete(0);
    return 0;
}

FileSystem::ClientRef FileSystem::GetClientRef() const {
    // The weak reference is promoted, so the client stays alive as long as the caller keeps the
    // returned ClientRef.
    std::shared_ptr<Client> client = client_.lock();
    if (client == nullptr) {
        CHANNEL_LOG(merixclient_logger, error)
            << "[BUG] client is already release. It's unexpected.";
        return {nullptr, error::kMerixClientClientIsAlreadyReleased};
    }
    return {std::move(client), 0};
}

}  // namespace zumet::vorn::merix::client
