// File: one file opened by the merix client.
//
// Client::OpenFileFinish makes it for a successful open, from the inode the metadata server
// answered (chunk lengths settled by the open), and keeps it in the client's table of open files
// under its file id; the open mode is set right after, before any operation can reach it. A file
// holds its own copy of the inode, whose chunk list appends extend and reads consult, the data
// pool's description (its chunk size bounds every chunk of the file), its read position and its
// state.
//
// The file's bytes are the first chunk_len bytes of each chunk, in list order; offsets, lengths
// and the file length are unsigned 32-bit values.
//
// State: the only admission control of the file's operations (co_file_op.h):
//
//   state             set by                                        StateToError
//   kIdle        0    construction; the end of every attempt        0
//   kAllocating  1    an append waiting for free chunks             12510 "in allocating chunks"
//   kAppending   2    an append attempt                             12516 "file is appending"
//   kReading     3    a positional read attempt                     12517 "file is reading"
//   kClosing     4    a close attempt                               12508 "file is closing"
//   kClosed      5    a successful close                            12506 "file is not opened"
//   other                                                           12526
//
// Seek and Tell complete their context at once, in any state. PReadAsync, ReadAsync, AppendAsync
// and CloseAsync set the context's file, spawn CoPRead, CoRead, CoAppend or CoClose on the
// client's environment and return 0; the outcome reaches the caller through the context only (a
// start the work queue refuses completes it with 12530).
//
// Ownership and threads: held by shared references (the client's table, operations in flight,
// which keep it alive until their context is completed); it holds its client and its file system
// weakly. Client thread only, no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "merix/client/async_context.h"
#include "merix/client/fs_client_records.h"
#include "store/client/chunkclient/chunkclient_records.h"

namespace zumet::vorn::merix::client {

enum class FileState : uint32_t {
    kIdle = 0,
    kAllocating = 1,
    kAppending = 2,
    kReading = 3,
    kClosing = 4,
    kClosed = 5,
};

class File : public std::enable_shared_from_this<File> {
  public:
    // Where a file offset lies: the chunk holding it (null past the end) and the offset in it.
    struct ChunkOffset {
        uint32_t inner = 0;
        FileChunkInfo* chunk = nullptr;
    };

    // Idle, position 0, a copy of `fs`'s data pool description and of `inode`. `fs` may be null
    // (a file of no file system: its operations then answer 12504).
    File(std::weak_ptr<Client> client, const std::shared_ptr<FileSystem>& fs, Inode inode);
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    FileOpenMode open_mode() const { return open_mode_; }
    void set_open_mode(FileOpenMode mode) { open_mode_ = mode; }
    FileState state() const { return state_; }
    void set_state(FileState state) { state_ = state; }
    // Null once the file system is unmounted.
    std::shared_ptr<FileSystem> fs() const { return fs_.lock(); }
    Inode& inode() { return inode_; }
    const Inode& inode() const { return inode_; }
    uint32_t position() const { return position_; }
    void set_position(uint32_t position) { position_ = position; }
    // The chunk size of the data pool: the most bytes a chunk of this file holds.
    uint32_t PoolMaxChunkSize() const { return pool_info_.chunk_size; }

    // The chunk holding the byte at `offset`; chunks of length 0 are skipped; null chunk at or
    // past the end of the file.
    ChunkOffset MapFileOfs(uint32_t offset);
    // The sum of the chunk lengths in 32 bits (wraps modulo 2^32).
    uint32_t GetFileLength() const { return inode_.FileLen(); }
    // The first chunk in list order that is neither sealed nor full (its switched flag is not
    // looked at); null when there is none.
    FileChunkInfo* GetWriteAbleChunk();
    // One chunk {id, length 0, not sealed, not switched} per id, in ascending order.
    void AppendChunksToInode(const std::set<uint64_t>& chunk_ids) {
        inode_.AppendChunks(chunk_ids);
    }

    static int StateToError(FileState state);

    // A positional read begins: from idle or reading the file is marked reading and true is
    // answered (the read then calls LeavePositionalRead at its end); in any other state nothing
    // changes and false is answered.
    bool EnterPositionalRead();
    // The last of the reads that marked the file reading hands it back idle.
    void LeavePositionalRead();

    // position = ctx->offset; completes the context with 0; returns 0.
    int Seek(const std::shared_ptr<SeekAsyncContext>& ctx);
    // ctx->position = position; completes the context with 0; returns 0.
    int Tell(const std::shared_ptr<TellAsyncContext>& ctx);
    // Start one operation (see the top of the file); always 0.
    int PReadAsync(const std::shared_ptr<PReadAsyncContext>& ctx);
    int ReadAsync(const std::shared_ptr<ReadAsyncContext>& ctx);
    int AppendAsync(const std::shared_ptr<AppendAsyncContext>& ctx);
    int CloseAsync(const std::shared_ptr<CloseFileAsyncContext>& ctx);

  private:
    // Spawns `op` for `ctx` on the context's client; a refused start completes the context.
    template <class Op, class Ctx>
    int Start(const std::shared_ptr<Ctx>& ctx);

    FileState state_ = FileState::kIdle;
    FileOpenMode open_mode_ = FileOpenMode::RO;
    const std::weak_ptr<Client> client_;
    const std::weak_ptr<FileSystem> fs_;
    const store::cc::PoolInfo pool_info_;
    Inode inode_;
    uint32_t position_ = 0;  // bytes from the start of the file
    uint32_t readers_ = 0;   // positional reads holding the reading state
};

// `buffer` advanced by `n` bytes.
inline char* BufSeek(void* buffer, uint32_t n) {
    return static_cast<char*>(buffer) + n;
}
inline const char* BufSeek(const void* buffer, uint32_t n) {
    return static_cast<const char*>(buffer) + n;
}

}  // namespace zumet::vorn::merix::client
