// CoAppend: appends the bytes of an AppendAsyncContext to the end of an open file.
//
// An attempt cuts what is still to be written into pieces of at most
// mrx_client_max_append_io_size bytes and the pool's chunk size, and writes each piece with one
// chunk-store append into the file's writable chunk, at that chunk's known length (one copy, into
// the request). Progress (bytes_written) lives in the context across attempts: bytes a chunk
// accepted are never sent again, and the caller reads how far it got even on failure.
//
// Writable chunk (GetWriteAbleChunk): the first chunk that is neither sealed nor full; one whose
// room is smaller than the piece, or that an append failed on (switched), is sealed at its known
// length and the next is tried. With none left a free chunk is taken from the file system's pool
// (waiting, file state kAllocating, while an allocation runs), the whole inode with the new chunk
// is written to its metadata server (TyingUpdateInode), and only then does the chunk join the
// file's list and take data: a chunk never holds bytes the metadata server cannot name.
//
//   open mode not RW                         12520, final
//   file length + bytes to write >= 2^32     12305, final (a file length is 32 bits)
//   a piece's append fails with r            the chunk is switched and sealed; 12538 while the
//                                            failure streak is below
//                                            mrx_client_max_cont_retry_of_append, then 12535;
//                                            12115 marks the chunk sealed first, 12302 empties
//                                            the file system's free pool first
//   sealing a chunk fails                    the seal's code (12535 or 12141)
//   the allocation fails                     its code
//   the inode update fails                   its code; the taken chunk is dropped (neither in the
//                                            file nor back in the pool: it leaks, see below)
//   the file system unmounted                12504 where a chunk is needed; a piece it stops is a
//                                            failed piece
//
// The failure streak is 0 at the start, 1 after every written piece, +1 after every failed one,
// and kept across the attempts of the operation. The metadata server hears of the file's chunks
// only when one is added (with the lengths known then); other clients learn the lengths of
// unsealed chunks from the chunk store.
//
// Chunks taken from the pool and never named by an inode (an update refused or left uncertain)
// are not given back: the chunk store reclaims chunks no inode references, not this client.
//
// Client thread only (co_file_op.h); the allocation waiter's callback runs there too and only
// stores its result and schedules the resumption.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "merix/client/filesystem/co_file_op.h"

namespace zumet::vorn::merix::client {

class CoAppend final : public CoFileOp<AppendAsyncContext> {
  public:
    using CoFileOp::CoFileOp;

  protected:
    int OpEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
    void SetStateStart() override { file_->set_state(FileState::kAppending); }

  private:
    // A chunk with room for `write_len` more bytes into *out: 0, or why there is none.
    int GetWriteAbleChunk(FileChunkInfo** out, uint32_t write_len);
    // Moves `n` free chunk ids of `fs` into `ids`, waiting for allocations while too few are free.
    int GetFreeChunks(const std::shared_ptr<FileSystem>& fs, std::set<uint64_t>* ids, uint32_t n);
    // Arms the waiter for `n` chunks and queues it with `fs`: 0 when queued.
    int AllocChunk(const std::shared_ptr<FileSystem>& fs, uint32_t n);
    // Writes `inode` to its metadata server; 12308, 12657 and 12647 are tried again after the
    // retry period, 1 + mrx_client_op_max_retry attempts in all.
    int TyingUpdateInode(const Inode& inode);

    FileSystem::WaitChunkAllocCtx alloc_waiter_;
    uint32_t resume_sign_ = 0;
    int alloc_result_ = 0;  // delivered by the waiter's callback
    uint32_t failure_streak_ = 0;
};

}  // namespace zumet::vorn::merix::client
