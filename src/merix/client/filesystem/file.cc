/*
 * Keeps the in-memory side of an open file and launches its operations. Offsets are resolved by
 * walking the inode's chunk list, and a reader count decides when overlapping positional reads
 * give the idle state back. Seek and Tell finish on the spot, while the other operations go
 * through Start, which turns them into coroutines.
 */
#include "merix/client/filesystem/file.h"

#include <utility>

#include "common/error_code.h"
#include "merix/client/client_coroutine_env.h"
#include "merix/client/filesystem/co_append.h"
#include "merix/client/filesystem/co_close.h"
#include "merix/client/filesystem/co_read.h"
#include "merix/client/filesystem/file_system.h"

namespace zumet::vorn::merix::client {

File::File(std::weak_ptr<Client> client, const std::shared_ptr<FileSystem>& fs, Inode inode)
    : client_(std::move(client)),
      fs_(fs),
      pool_info_(fs != nullptr ? fs->pool_info() : store::cc::PoolInfo{}),
      inode_(std::move(inode)) {}

// Walks the list, taking each passed chunk's length off the offset. With chunks of 100, 0 and 50
// bytes, offset 120 becomes 20, stays 20 past the empty chunk and lands at 20 in the third; offset
// 150 runs off the end. The subtraction cannot wrap, because it is reached only when offset is at
// least chunk_len.
File::ChunkOffset File::MapFileOfs(uint32_t offset) {
    for (FileChunkInfo& chunk : inode_.chunks) {
        if (offset < chunk.chunk_len) {
            return {offset, &chunk};
        }
        offset -= chunk.chunk_len;
    }
    return {};
}

FileChunkInfo* File::GetWriteAbleChunk() {
    for (FileChunkInfo& chunk : inode_.chunks) {
        if (chunk.chunk_len < PoolMaxChunkSize() && !chunk.is_sealed) {
            return &chunk;
        }
    }
    return nullptr;
}

int File::StateToError(FileState state) {
    switch (state) {
        case FileState::kIdle:
            return 0;
        case FileState::kAllocating:
            return error::kMerixClientInAllocatingChunks;
        case FileState::kAppending:
            return error::kMerixClientFileIsAppending;
        case FileState::kReading:
            return error::kMerixClientFileIsReading;
        case FileState::kClosing:
            return error::kMerixClientFileIsClosing;
        case FileState::kClosed:
            return error::kMerixClientFileIsNotOpened;
    }
    // Reached only by a value outside the enumerators.
    return error::kMerixClientInternalError;
}

bool File::EnterPositionalRead() {
    if (state_ != FileState::kIdle && state_ != FileState::kReading) {
        return false;
    }
    state_ = FileState::kReading;
    // With two overlapping reads the count reaches 2; the first to leave drops it to 1 and the
    // file stays reading, the second makes it idle.
    ++readers_;
    return true;
}

void File::LeavePositionalRead() {
    // The zero test keeps the unsigned count from wrapping, and the state test avoids overwriting
    // a state set by another operation.
    if (readers_ != 0 && --readers_ == 0 && state_ == FileState::kReading) {
        state_ = FileState::kIdle;
    }
}

int File::Seek(const std::shared_ptr<SeekAsyncContext>& ctx) {
    // Not checked against the file length: a later read from past the end succeeds with 0 bytes.
    position_ = ctx->offset;
    ctx->Complete(0);
    return 0;
}

int File::Tell(const std::shared_ptr<TellAsyncContext>& ctx) {
    ctx->position = position_;
    ctx->Complete(0);
    return 0;
}

template <class Op, class Ctx>
int File::Start(const std::shared_ptr<Ctx>& ctx) {
    // Set before spawning, so the context itself keeps the file alive while the operation is
    // pending.
    ctx->file = shared_from_this();
    auto op = std::make_shared<Op>(ctx, ctx->file);
    if (const int r = ctx->client->co_env().Spawn(std::move(op)); r != 0) {
        // The refusal is reported through the context alone; returning it too would tell the
        // caller twice.
        ctx->Complete(r);
    }
    return 0;
}

int File::PReadAsync(const std::shared_ptr<PReadAsyncContext>& ctx) {
    return Start<CoPRead>(ctx);
}

int File::ReadAsync(const std::shared_ptr<ReadAsyncContext>& ctx) {
    return Start<CoRead>(ctx);
}

int File::AppendAsync(const std::shared_ptr<AppendAsyncContext>& ctx) {
    return Start<CoAppend>(ctx);
}

int File::CloseAsync(const std::shared_ptr<CloseFileAsyncContext>& ctx) {
    return Start<CoClose>(ctx);
}

}  // namespace zumet::vorn::merix::client
