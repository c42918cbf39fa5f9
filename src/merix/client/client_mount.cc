/*
 * Mounts a file system by name for a blocked caller. The caller's thread hands a context to a
 * coroutine on the client's environment and sleeps in RunAndWait until the spawn callback
 * completes that context. The coroutine carries data forward step by step: the name yields the
 * file-system record, its data pool yields the chunk parameters, and both build the FileSystem.
 * That object is entered in the client's table only once its first map has arrived.
 */
#include "merix/client/client_mount.h"

#include <utility>

#include "common/error_code.h"
#include "merix/client/client_coroutine_env.h"
#include "merix/client/client_sync_ops.h"
#include "merix/client/coroutines/co_master.h"
#include "merix/client/coroutines/co_store.h"
#include "merix/client/filesystem/file_system.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {

int Client::MountFS(const std::string& fs_name, uint32_t* fs_id) {
    SyncToAsyncHelper bridge;
    auto ctx = std::make_shared<MountFSAsyncContext>(shared_from_this());
    ctx->fs_name = fs_name;
    const int r = RunAndWait(ctx, bridge, [this, &ctx] {
        return co_env_->Spawn(
            std::make_shared<CoMountFS>(ctx),
            [ctx](common::coroutine::CoroutineBase*, int result) { ctx->Complete(result); });
    });
    // Written on success only, so a failed mount leaves the caller's *fs_id as it was.
    if (r == 0) {
        *fs_id = ctx->fs_id;
    }
    return r;
}

// The base gets an empty file-system pointer because the FileSystem does not exist yet. Bases are
// initialised before members, so ctx->client is read before ctx is moved away.
CoMountFS::CoMountFS(std::shared_ptr<MountFSAsyncContext> ctx)
    : CoClientOP({}, ctx->client), ctx_(std::move(ctx)) {}

CoMountFS::~CoMountFS() = default;

int CoMountFS::Entry(std::weak_ptr<common::coroutine::CoroutineBase>) {
    FsInfo info;
    int r = Call<CoDealGetFSInfo_Master>(client_->master_addr(), ctx_->fs_name, &info);
    if (r == 0 && info.name != ctx_->fs_name) {
        CHANNEL_LOG(merixclient_logger, error) << "The master answered for fs_name=" << info.name
                                               << " when asked for " << ctx_->fs_name << ".";
        r = error::kChunkClientWrongParameters;
    }
    if (r != 0) {
        CHANNEL_LOG(merixclient_logger, error)
            << "Failed to get fs info for fs_name=" << ctx_->fs_name << ". r=" << r;
        return r;
    }
    CHANNEL_LOG(merixclient_logger, trace) << "Got fs_info. " << info << ".";

    store::cc::PoolInfo pool_info;
    r = Call<CoOpenPool_Store>(client_->cc_wrapper(), "OpenPool", info.data_pool, &pool_info);
    if (r == 0 && pool_info.chunk_size == 0) {
        CHANNEL_LOG(merixclient_logger, error)
            << "The data pool of " << info << " has chunks of size 0.";
        r = error::kChunkClientWrongParameters;
    }
    if (r != 0) {
        CHANNEL_LOG(merixclient_logger, error)
            << "Failed to open data_pool for " << info << ". r=" << r;
        return r;
    }

    auto fs = std::make_shared<FileSystem>(client_, info.fsid, info.name, pool_info,
                                           client_->cc_wrapper());
    // The new FileSystem is passed in directly, since fs_ is empty here. The local shared_ptr
    // keeps it alive while the coroutine is suspended.
    r = WaitMapUpdate(*fs, info.map_ver);
    if (r != 0) {
        CHANNEL_LOG(merixclient_logger, error)
            << "Failed to update fs map for " << info << ". r=" << r;
        return r;
    }
    // fs is null after this move, so the lines below take the id from info.
    client_->AddMountedFS(info.fsid, std::move(fs));
    ctx_->fs_id = info.fsid;
    CHANNEL_LOG(merixclient_logger, debug) << "Filesystem with fs_name=" << ctx_->fs_name
                                           << " and fsid=" << info.fsid << " was mounted.";
    return 0;
}

}  // namespace zumet::vorn::merix::client
