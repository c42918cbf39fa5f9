#include "merix/client/filesystem/file_system.h"

#include <utility>

#include "common/error_code.h"
#include "merix/client/client_coroutine_env.h"
#include "merix/client/coroutines/co_master.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {

FileSystem::FileSystem(std::weak_ptr<Client> client, uint32_t fs_id, std::string fs_name,
                       const store::cc::PoolInfo& pool_info,
                       std::shared_ptr<ChunkClientWrapper> chunk_client)
    : client_(std::move(client)),
      fs_id_(fs_id),
      fs_name_(std::move(fs_name)),
      pool_info_(pool_info),
      chunk_client_(std::move(chunk_client)) {}

FileSystem::~FileSystem() = default;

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
            self->UpdateMapCB(result, &static_cast<CoDealGetFSMap_Master*>(done)->response());
        });
    if (r != 0) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Cannot start GetFsMap for fs(" << fs_name_ << "). r=" << r;
        return r;
    }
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
    if (!UpdateMapWaitQueueWakeUp(map_version, fs_map_.GetFSVersion())) {
        return;
    }
    if (const int r = SubmitUpdateMapAsync(); r != 0) {
        DrainUpdateMapWaitQueue(r);
    }
}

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

FileSystem::ClientRef FileSystem::GetClientRef() const {
    std::shared_ptr<Client> client = client_.lock();
    if (client == nullptr) {
        CHANNEL_LOG(merixclient_logger, error)
            << "[BUG] client is already release. It's unexpected.";
        return {nullptr, error::kMerixClientClientIsAlreadyReleased};
    }
    return {std::move(client), 0};
}

}  // namespace zumet::vorn::merix::client
