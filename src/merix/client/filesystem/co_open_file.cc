/*
 * Opens a file in two phases split by what a failure has to undo. Entry checks the mode, marks the
 * path in the client, finds the inode number and its shard; until then only the mark needs
 * dropping. OpenInode then opens the inode on its server, settles the chunk lengths and hands the
 * inode to the client, and from that point a failure must also close the inode. The two shard
 * members carry the routing from one phase to the next.
 */
#include "merix/client/filesystem/co_open_file.h"

#include <algorithm>

#include "common/error_code.h"
#include "merix/client/client_configs.h"
#include "merix/client/coroutines/co_mds.h"
#include "merix/client/filesystem/file.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {
namespace {

const common::Configs& Configs() {
    return *ClientConfigs::GetInstance()->configs;
}

// Tells whether a close reply means there is nothing left to close. If an earlier close took
// effect but its reply was lost, the repeat is answered with one of the two error codes; counting
// them as failures would keep the close loop running for nothing.
bool NoLongerHeld(int r) {
    return r == 0 || r == error::kMdsInodeIsNotExist ||
           r == error::kMdsTheClientIdIsNotInTheRefsOfInode;
}

}  // namespace

int FileSystem::OpenFileAsync(const std::shared_ptr<OpenFileAsyncContext>& ctx) {
    return SpawnFileSystemOp<CoOpenFile>(*this, ctx);
}

int CoOpenFile::Entry(std::weak_ptr<common::coroutine::CoroutineBase>) {
    // Checked on the raw number before the cast. QUERY is refused as well, since it takes no open
    // reference and so cannot back an open file.
    if (ctx_->mode != static_cast<uint32_t>(FileOpenMode::RO) &&
        ctx_->mode != static_cast<uint32_t>(FileOpenMode::RW)) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Cannot open '" << ctx_->path << "' in mode " << ctx_->mode << ".";
        return error::kChunkClientWrongParameters;
    }
    const auto mode = static_cast<FileOpenMode>(ctx_->mode);
    const std::string full_path = FullPath(ctx_->path);
    if (const int r = GetNameShardInfo(full_path, &names_shard_); r != 0) {
        return r;
    }
    // Once this succeeds, each failing exit below has to undo the mark. The shard lookup comes
    // first so that its failure needs no undo.
    if (const int r = client_->OpenFilePrepare(full_path); r != 0) {
        return r;
    }
    inode_no_t inode_no = 0;
    int r = QueryInodeNo(full_path, mode, &inode_no);
    if (r == 0) {
        CHANNEL_LOG(merixclient_logger, trace)
            << "INode number of file: " << full_path << " is " << inode_no << ".";
        // The count is kept per inode, so this check has to wait until the path has been resolved
        // to a number.
        if (mode == FileOpenMode::RW && filesystem_->GetInodeRWRefCount(inode_no) != 0) {
            CHANNEL_LOG(merixclient_logger, warning)
                << "Inode(id:" << inode_no << ") is already opened with RW mode.";
            r = error::kMerixClientCanNotOpenAInodeWithRwModeMoreThanOneTimes;
        } else {
            r = GetInodesShardInfo(inode_no, &inodes_shard_);
        }
    }
    // Covers a failed query, a refused second RW open and a missing inode shard. The server has
    // not been asked to open anything yet, so no close is needed.
    if (r != 0) {
        client_->OpenFileAbort(full_path);
        return r;
    }
    return OpenInode(full_path, inode_no, mode);
}

int CoOpenFile::QueryInodeNo(const std::string& full_path, FileOpenMode mode,
                             inode_no_t* inode_no) {
    // For an absent file opened RW, round 0 gets "not exist" and creates it, and round 1 normally
    // returns its number. The bound matters when the file keeps vanishing between create and
    // query. A create in the last round is not queried here; the retried attempt finds that file.
    for (int round = 0; round < kMaxQueryRounds; ++round) {
        auto query =
            std::make_shared<CoDealQueryInodeNoBRPC_MDS>(names_shard_, full_path, inode_no);
        query->set_quiet_failure(true);
        const int r = Call(query);
        if (r != error::kMdsFileIsNotExist || mode != FileOpenMode::RW) {
            return r;
        }
        const int created = Call<CoDealCreateFileBRPC_MDS>(names_shard_, full_path);
        if (created != 0 && created != error::kMdsFileIsExist) {
            return created;
        }
    }
    CHANNEL_LOG(merixclient_logger, warning)
        << "File: " << full_path << " was neither found nor created in " << kMaxQueryRounds
        << " rounds.";
    return error::kMerixClientOpNeedToBeRetried;
}

int CoOpenFile::OpenInode(const std::string& full_path, inode_no_t inode_no, FileOpenMode mode) {
    Inode inode;
    int r = Call<CoDealOpenInodeBRPC_MDS>(inodes_shard_, inode_no, mode, &inode);
    // A failed connection does not prove that the server missed the request, so it falls through
    // to the closing path below. Other errors are the server's refusal, and only the mark is
    // dropped.
    if (r != 0 && r != error::kChunkClientConnectFail) {
        client_->OpenFileAbort(full_path);
        return r;
    }
    // From here on the metadata server may hold the inode open for this client.
    if (r == 0) {
        uint32_t file_len = 0;
        if (inode.i_no != inode_no) {
            CHANNEL_LOG(merixclient_logger, error)
                << "Opening inode " << inode_no << " answered " << inode << ".";
            // The length is checked twice: first as the server reported it, so that a bad inode
            // never reaches the chunk store, then again because sealing or querying may have
            // changed the chunk lengths.
            r = error::kMerixClientInternalError;
        } else if (r = CheckedFileLength(inode, &file_len); r == 0) {
            r = mode == FileOpenMode::RW ? SealAllUnsealedChunks(client_->cc_wrapper(), inode, true)
                                         : QueryMetaForUnsealedChunks(client_->cc_wrapper(), inode);
            if (r == 0) {
                r = CheckedFileLength(inode, &file_len);
            }
        }
    }
    if (r != 0) {
        // A failed close replaces the original error, because the inode may still be held. After a
        // clean close the original code goes back, so a lost open reply can still be retried.
        const int closed = TyingCloseInode(inode_no, mode, inodes_shard_);
        client_->OpenFileAbort(full_path);
        return closed == 0 ? r : closed;
    }
    std::weak_ptr<File> file;
    r = client_->OpenFileFinish(full_path, inode, filesystem_, mode, &ctx_->file_id, &file);
    if (r != 0) {
        const int closed = TyingCloseInode(inode_no, mode, inodes_shard_);
        return closed == 0 ? r : closed;
    }
    CHANNEL_LOG(merixclient_logger, info)
        << "Open file: " << full_path << " finished. inode:" << inode << ", mode"
        << static_cast<uint32_t>(mode);
    // Counted only after the File exists, so the failing exits above have no count to take back.
    filesystem_->AddOpenedInode(inode_no, mode);
    return 0;
}

int CoOpenFile::TyingCloseInode(inode_no_t inode_no, FileOpenMode mode,
                                const InodesShardInfo& shard) {
    InodesShardInfo working = shard;
    const uint64_t max_attempts = Configs().mrx_client_max_close_retry;
    // Clamped before narrowing: a configured 2^32 + 5 ms would otherwise wrap to a 5 ms pause.
    const uint32_t pause_ms = static_cast<uint32_t>(
        std::min<uint64_t>(Configs().mrx_client_op_retry_period_ms, UINT32_MAX));
    for (uint64_t attempt = 0; max_attempts == 0 || attempt < max_attempts; ++attempt) {
        // Tested before each attempt; with an unlimited retry count this is the only way out
        // besides a successful close.
        if (client_->IsDead()) {
            return error::kMerixClientClientIsAlreadyDead;
        }
        // Looked up into a scratch value so that a failed lookup leaves the last usable route in
        // place, starting with the caller's shard.
        InodesShardInfo scratch;
        if (GetInodesShardInfo(inode_no, &scratch) == 0) {
            working = scratch;
        }
        if (NoLongerHeld(Call<CoDealCloseInodeByNumBRPC_MDS>(working, inode_no, mode))) {
            return 0;
        }
        SleepMs(pause_ms);
    }
    CHANNEL_LOG(common_logger, fatal) << "Inode lock may be legacied.";
    return error::kMerixClientInternalError;
}

}  // namespace zumet::vorn::merix::client
