/*
 * Runs one close attempt: find the inode's shard, deal with unsealed chunks when the file was
 * opened RW, tell the metadata server, and only then drop the client's own records of the file. An
 * early return leaves final_state_ at kIdle, so the base's SetStateFinish makes the file idle and
 * a further attempt passes the state check.
 */
#include "merix/client/filesystem/co_close.h"

#include <algorithm>

#include "merix/client/client_configs.h"
#include "merix/client/client_coroutine_env.h"
#include "merix/client/coroutines/co_mds.h"
#include "merix/client/coroutines/co_store.h"

namespace zumet::vorn::merix::client {
namespace {

const common::Configs& Configs() {
    return *ClientConfigs::GetInstance()->configs;
}

}  // namespace

// Clamped rather than just cast: a setting of 4294967296 would become 0, which means no limit.
uint32_t CoClose::MaxRetries() {
    return static_cast<uint32_t>(
        std::min<uint64_t>(Configs().mrx_client_max_close_retry, UINT32_MAX));
}

void CoClose::OnReachedMaxRetry(int result) {
    CHANNEL_LOG(merixclient_logger, error)
        << "Close inode: " << file_->inode() << " gave up with r=" << result
        << ". The mds may still count it as opened by this client.";
}

int CoClose::OpEntry(std::weak_ptr<common::coroutine::CoroutineBase>) {
    const uint32_t file_id = ctx_->file_id;
    const inode_no_t inode_no = file_->inode().i_no;
    const FsRef ref = GetFsRef();
    if (ref.fs == nullptr) {
        return ref.error;
    }
    InodesShardInfo shard;
    if (const int r = GetInodeShardInfo(*ref.fs, inode_no, &shard); r != 0) {
        return r;
    }
    const FileOpenMode mode = file_->open_mode();
    if (mode == FileOpenMode::RW) {
        if (Configs().mrx_client_seal_at_close) {
            if (const int r = SealAllUnsealedChunks(client_->cc_wrapper(), file_->inode(), true);
                r != 0) {
                return r;
            }
            if (const int r = Call<CoDealUpdateInodeRequestBRPC_MDS>(shard, file_->inode());
                r != 0) {
                return r;
            }
        } else {
            SpawnDetachedSeals();
        }
    }
    const int r = Call<CoDealCloseFileBRPC_MDS>(shard, file_->inode(), mode);
    // Both codes let a repeated close succeed: if an earlier attempt took effect but its reply was
    // lost, the next one gets such a code and still reaches the cleanup below.
    if (r != 0 && r != error::kMdsInodeIsNotExist &&
        r != error::kMdsTheClientIdIsNotInTheRefsOfInode) {
        return r;
    }
    // SetStateFinish stores this value once OpEntry has returned, so it must be set before the
    // return.
    final_state_ = FileState::kClosed;
    client_->RemoveOpenedFile(file_id);
    if (std::shared_ptr<FileSystem> fs = file_->fs()) {
        fs->RemoveOpenedInode(inode_no, mode);
    }
    CHANNEL_LOG(merixclient_logger, info) << "Close inode: " << file_->inode() << " finished.";
    return 0;
}

// Spawn's result is dropped, so a refused start does not fail the close. The loop marks no chunk
// as sealed itself.
void CoClose::SpawnDetachedSeals() {
    for (const FileChunkInfo& chunk : file_->inode().chunks) {
        if (chunk.is_sealed) {
            continue;
        }
        (void)client_->co_env().Spawn(std::make_shared<CoSealChunk_Store>(
            client_->cc_wrapper(), "SealChunk", chunk.chunk_id, 0, nullptr));
    }
}

}  // namespace zumet::vorn::merix::client
