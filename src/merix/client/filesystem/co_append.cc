// One attempt of an append: for each piece, find or make a chunk with room for it, append it at
// the chunk's known length and grow that length; a full chunk, or one the append failed on, is
// switched (sealed at its known length, never written again) and the next piece goes to a new
// one. Failures end the attempt with a code the retrying loop understands; the context's
// bytes_written tells the next attempt where to go on.
#include "merix/client/filesystem/co_append.h"

#include <algorithm>
#include <chrono>

#include "merix/client/client_configs.h"
#include "merix/client/client_coroutine_env.h"
#include "merix/client/coroutines/co_mds.h"
#include "merix/client/coroutines/co_store.h"

namespace zumet::vorn::merix::client {
namespace {

using Clock = std::chrono::steady_clock;

// Covers the time a piece's append call is suspended, but not the search for its chunk; exactly 50
// ms is not logged.
constexpr int64_t kSlowPieceMs = 50;

const common::Configs& Configs() {
    return *ClientConfigs::GetInstance()->configs;
}

// Saturates where a plain cast would wrap: 2^32 becomes 4294967295 and not 0, which as a piece
// size would never reduce what remains.
uint32_t ClampToU32(uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

// The metadata server may or may not have taken an update that ended so.
bool UpdateOutcomeUnknown(int r) {
    return r == error::kChunkClientConnectFail || r == error::kMdsFsIsBusyPleaseTryLater ||
           r == error::kMdsFsIsLoadingRedoLater;
}

}  // namespace

// Works through the bytes that ctx_->bytes_written does not count yet, one piece per round. A
// round ends in one of three ways: the chunk has room left and is used again, it is full and gets
// sealed, or the piece failed and the attempt ends after the chunk is sealed.
int CoAppend::OpEntry(std::weak_ptr<common::coroutine::CoroutineBase>) {
    const Inode& inode = file_->inode();
    CHANNEL_LOG(merixclient_logger, debug) << "Start to append inode(id=" << inode.i_no << ").";
    if (file_->open_mode() != FileOpenMode::RW) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Error open mode found when appending inode(id=" << inode.i_no << ").";
        return error::kMerixClientNoWriteAuth;
    }
    const uint32_t length = ctx_->length;
    // With length 100 and 30 bytes written by an earlier attempt, 70 remain and the first piece
    // starts at offset 30 of the data.
    uint32_t remaining = length - ctx_->bytes_written;
    // Widened to 64 bits before the addition, as a 32-bit sum could wrap and pass the check.
    if (uint64_t{file_->GetFileLength()} + remaining > UINT32_MAX) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Appending " << remaining << " bytes to inode(id=" << inode.i_no << ") of length "
            << file_->GetFileLength() << " would pass 2^32-1 bytes.";
        return error::kChunkClientWrongParameters;
    }
    // The pool's chunk size bounds the piece too, so that each piece fits an empty chunk;
    // GetWriteAbleChunk asserts this.
    const uint32_t max_piece =
        std::min(ClampToU32(Configs().mrx_client_max_append_io_size), file_->PoolMaxChunkSize());
    const uint32_t max_streak = ClampToU32(Configs().mrx_client_max_cont_retry_of_append);
    while (remaining != 0) {
        const uint32_t piece = std::min(remaining, max_piece);
        const uint32_t ofs = length - remaining;
        FileChunkInfo* chunk = nullptr;
        if (const int r = GetWriteAbleChunk(&chunk, piece); r != 0) {
            return r;
        }
        const Clock::time_point noted = Clock::now();
        const FsRef ref = GetFsRef();
        // Without a file system the call is skipped and ref.error stands as the piece's result.
        int r = ref.error;
        if (ref.fs != nullptr) {
            // The chunk's known length is the offset the append expects, so it grows only after a
            // success; a failed append leaves it as the length to seal at.
            r = Call<CoAppendChunk_Store>(client_->cc_wrapper(), "AppendChunk", chunk->chunk_id,
                                          chunk->chunk_len, piece, BufSeek(ctx_->data, ofs));
            if (r == 0) {
                chunk->chunk_len += piece;
            } else if (r == error::kChunkServerChunkIsAlreadySealed) {
                chunk->is_sealed = true;
            }
        }
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - noted).count();
        if (ms > kSlowPieceMs) {
            CHANNEL_LOG_LIMITED(merixclient_logger, warning, 10, 1)
                << ms << "ms was costed for APPEND. inode_no = " << inode.i_no
                << " data_length = " << piece << " ret = " << r;
        }
        // Stays 0 when the piece was written, which tells a chunk that is merely full from a
        // failed one after the sealing below.
        int outcome = 0;
        if (r == 0) {
            CHANNEL_LOG(merixclient_logger, trace) << "Append " << piece << " bytes of data to "
                                                   << inode << ". ofs=" << ofs << ", " << *chunk;
            remaining -= piece;
            file_->inode().UpdateModifyTime();
            // Counted piece by piece, so that a later failure does not make the next attempt send
            // these bytes again.
            ctx_->bytes_written += piece;
            failure_streak_ = 1;
            if (chunk->chunk_len < file_->PoolMaxChunkSize()) {
                continue;
            }
        } else {
            // The code may also have come from ref.error, with no file system to call, hence the
            // second test.
            if (r == error::kChunkClientNoChunkToBeAppended && ref.fs != nullptr) {
                ref.fs->CleanFreeChunks();
            }
            // A success sets the count to 1. With a max_streak of 3, a failure right after one
            // makes it 2 and asks for an immediate retry; a count of 3 asks for an ordinary one.
            ++failure_streak_;
            outcome = failure_streak_ < max_streak ? error::kMerixClientOpNeedToBeRetriedImmediately
                                                   : error::kMerixClientOpNeedToBeRetried;
        }
        // The chunk is full, or failed: it is given up and sealed at its known length.
        CHANNEL_LOG(merixclient_logger, trace)
            << "Append " << piece << " bytes of data to " << inode << " returns r=" << r
            << ". We need to switch another one to append file data."
            << " ofs=" << ofs << ", " << *chunk;
        // Set before the sealing, which can fail: GetWriteAbleChunk then still refuses the chunk
        // for new data and tries to seal it again.
        chunk->switched = true;
        // A sealing error replaces the outcome, even when the piece itself was written. Those
        // bytes are already in bytes_written, so a further attempt does not repeat them.
        if (const int sealed = SealChunk(client_->cc_wrapper(), chunk, false); sealed != 0) {
            return sealed;
        }
        if (outcome != 0) {
            CHANNEL_LOG(merixclient_logger, warning)
                << "Failed to append " << piece << " bytes of data to " << inode
                << " returns r=" << r << ". ofs=" << ofs << ", " << *chunk;
            return outcome;
        }
    }
    CHANNEL_LOG(merixclient_logger, trace)
        << "Appending " << length << " bytes to inode(id=" << inode.i_no << ") finished.";
    return 0;
}

// Seals the file's writable chunks that cannot take the piece until one fits or none is left, then
// ties a new chunk to the inode and searches again. The new chunk is thus found by the same checks
// as an old one.
int CoAppend::GetWriteAbleChunk(FileChunkInfo** out, uint32_t write_len) {
    const uint32_t max_len = file_->PoolMaxChunkSize();
    // A longer piece would not fit even an empty chunk, and the loop would go on allocating.
    ASSERTION(write_len <= max_len);
    for (;;) {
        for (FileChunkInfo* c = file_->GetWriteAbleChunk(); c != nullptr;
             c = file_->GetWriteAbleChunk()) {
            // Keeps the unsigned subtraction below from wrapping. With max_len 100 and chunk_len
            // 70, a piece of 30 fits; one of 31 gets the chunk sealed with 30 bytes unused.
            ASSERTION(c->chunk_len <= max_len);
            if (max_len - c->chunk_len >= write_len && !c->switched) {
                if (out != nullptr) {
                    *out = c;
                }
                return 0;
            }
            // No room for the piece (or given up): sealed, so that it no longer qualifies.
            if (const int r = SealChunk(client_->cc_wrapper(), c, false); r != 0) {
                return r;
            }
        }
        // A copy, so that the file's own inode stays unchanged if any step before the server's
        // acceptance fails.
        Inode updated = file_->inode();
        const FsRef ref = GetFsRef();
        if (ref.fs == nullptr) {
            return ref.error;
        }
        std::set<uint64_t> ids;
        if (const int r = GetFreeChunks(ref.fs, &ids, 1); r != 0) {
            return r;
        }
        updated.AppendChunks(ids);
        const int r = TyingUpdateInode(updated);
        if (r != 0) {
            if (UpdateOutcomeUnknown(r)) {
                CHANNEL_LOG(merixclient_logger, error)
                    << "The metadata server may or may not hold " << updated << " after r=" << r
                    << ". Its new chunk is not used.";
            }
            return r;
        }
        CHANNEL_LOG(merixclient_logger, info)
            << "New chunks have appended and inode has updated to mds. inode:" << updated;
        // Done only after the metadata server took the update, so no data goes to a chunk that the
        // server's inode does not list.
        file_->AppendChunksToInode(ids);
    }
}

// Takes n ids from the file system, and while it has none asks for an allocation and waits. After
// each wake-up it asks again and does not assume that the new ids are still there.
int CoAppend::GetFreeChunks(const std::shared_ptr<FileSystem>& fs, std::set<uint64_t>* ids,
                            uint32_t n) {
    int r = fs->GetFreeChunk(ids, n);
    while (r == error::kMerixClientNoChunkInMetacache) {
        if (r = AllocChunk(fs, n); r != 0) {
            return r;
        }
        // Ends when the waiter's callback resumes this sign; alloc_result_ has been written by
        // then.
        Suspend(resume_sign_);
        file_->set_state(FileState::kAppending);
        if (alloc_result_ != 0) {
            return alloc_result_;
        }
        r = fs->GetFreeChunk(ids, n);
    }
    if (r != 0) {
        CHANNEL_LOG(merixclient_logger, error) << "GetFreeChunk returns unexpected value";
    }
    return r;
}

// Registers the waiter and returns without waiting. After a nonzero result GetFreeChunks does not
// suspend.
int CoAppend::AllocChunk(const std::shared_ptr<FileSystem>& fs, uint32_t n) {
    // Taken before the callback is built, so that the callback and the Suspend in GetFreeChunks
    // use the same sign.
    resume_sign_ = common::coroutine::GetSign();
    alloc_waiter_.count = n;
    // Weak: the waiter is this operation's, and the operation is alive while it waits.
    alloc_waiter_.callback = [weak = weak_from_this(), this, sign = resume_sign_](int result) {
        // Locked before any member is touched: if the operation is gone, `this` dangles and the
        // result is dropped.
        if (std::shared_ptr<common::coroutine::CoroutineBase> op = weak.lock()) {
            alloc_result_ = result;
            env()->AsyncResume(std::move(op), sign);
        }
    };
    file_->set_state(FileState::kAllocating);
    return fs->AllocChunkAsync(&alloc_waiter_);
}

// Sends the whole inode and repeats it while the outcome is unknown; a success or a definite
// refusal returns at once. A retry setting of 3 gives at most 4 sends.
int CoAppend::TyingUpdateInode(const Inode& inode) {
    const FsRef ref = GetFsRef();
    if (ref.fs == nullptr) {
        return ref.error;
    }
    const uint64_t attempts = 1 + Configs().mrx_client_op_max_retry;
    int r = 0;
    for (uint64_t attempt = 0; attempt < attempts; ++attempt) {
        InodesShardInfo shard;
        // Looked up again in each round, so a retry goes to the shard that is current by then.
        if (r = GetInodeShardInfo(*ref.fs, inode.i_no, &shard); r != 0) {
            return r;
        }
        r = Call<CoDealUpdateInodeRequestBRPC_MDS>(shard, inode);
        if (!UpdateOutcomeUnknown(r)) {
            return r;
        }
        SleepMs(RetryPeriodMs());
    }
    return r;
}

}  // namespace zumet::vorn::merix::client
