// CoClose: closes an open file.
//
// One attempt (file state kClosing while it runs):
//   1. routes the file's inode (12504 the file system is unmounted, 12532 the map has no shard
//      for it: both final, the file stays open);
//   2. for a file opened RW: with mrx_client_seal_at_close, seals every unsealed chunk (each
//      takes the length its seal reports) and writes the inode to its metadata server, so the
//      final lengths reach it; without (the default), starts a detached seal of each unsealed
//      chunk and waits for none of them (a seal that fails leaves the chunk to the next RW open,
//      which seals it);
//   3. tells the metadata server the client no longer holds the inode (DealCloseFile in the
//      file's mode). 0, 12636 ("inode is not exist.") and 12653 ("the client id is not in the
//      refs of inode.") all mean it holds nothing any more: the file leaves the client's tables
//      and the file system's open counts, and its state becomes kClosed. Any other code ends the
//      attempt, the file staying open and idle.
//
// The retrying loop makes at most mrx_client_max_close_retry attempts (0: no limit, as for every
// other limit of the client). When it gives up, OnReachedMaxRetry logs that the metadata server
// may still count the inode as opened by this client; the context completes with the last code,
// and a later close may be asked for.
//
// Client thread only (co_file_op.h); the detached seals are coroutines of the client's own.
#pragma once

#include <cstdint>
#include <memory>

#include "merix/client/filesystem/co_file_op.h"

namespace zumet::vorn::merix::client {

class CoClose final : public CoFileOp<CloseFileAsyncContext> {
  public:
    using CoFileOp::CoFileOp;

  protected:
    int OpEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
    void SetStateStart() override { file_->set_state(FileState::kClosing); }
    void SetStateFinish() override { file_->set_state(final_state_); }
    uint32_t MaxRetries() override;
    void OnReachedMaxRetry(int result) override;

  private:
    // Detached seals of every unsealed chunk, at length 0.
    void SpawnDetachedSeals();

    FileState final_state_ = FileState::kIdle;  // kClosed once the close succeeded
};

}  // namespace zumet::vorn::merix::client
