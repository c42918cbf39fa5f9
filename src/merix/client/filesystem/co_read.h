// CoPRead and CoRead: the reads of an open file.
//
// CoPRead reads up to `length` bytes at file offset `offset` into the caller's buffer. An attempt
// maps the offset through the file's own chunk list (File::MapFileOfs: chunks of length 0 are
// skipped) and reads stretches of at most mrx_client_max_read_io_size bytes, one chunk-store read
// at a time, none crossing a chunk's end, straight into the buffer (one copy, from the reply).
// It never asks a metadata server: what it sees is the chunk list the open settled plus what
// this client appended through the same file since.
//
//   a stretch's read fails (any code)          12535, retried after the pause; the next attempt
//                                              starts again at the offset, bytes_read reset
//   a stretch answered shorter or longer       12539 "Bad read length.", final
//   the file system unmounted                  12504, final
//   the offset at or past the end              0, bytes_read 0; a read past the end is short
//
// A positional read runs in every state of the file. It marks the file reading (12517 for an
// append, read or close meanwhile) only when it finds the file idle or already reading, and it
// hands the file back idle only when it is the last of those reads to end: a positional read
// admitted while an append or a close runs leaves their state alone.
//
// CoRead reads at the file's position and moves the position on by what it read, only on
// success. It is admitted only when the file is idle, sets no state of its own, and runs one
// attempt of a child CoPRead per attempt of its own, so that every stretch failure counts against
// the read's one budget (mrx_client_op_max_retry attempts, paused as the base says) instead of
// each child retrying on its own.
//
// Client thread only (co_file_op.h).
#pragma once

#include <cstdint>
#include <memory>

#include "merix/client/filesystem/co_file_op.h"

namespace zumet::vorn::merix::client {

class CoPRead final : public CoFileOp<PReadAsyncContext> {
  public:
    // The next chunk-store read: `length` bytes at `inner` of `chunk`; no chunk past the end.
    struct Stretch {
        uint32_t length = 0;
        uint32_t inner = 0;
        FileChunkInfo* chunk = nullptr;
    };

    // `one_attempt`: the child of a CoRead, which makes one attempt and leaves the retries (and
    // their pauses) to its parent.
    CoPRead(std::shared_ptr<PReadAsyncContext> ctx, std::shared_ptr<File> file,
            bool one_attempt = false)
        : CoFileOp(std::move(ctx), std::move(file)), one_attempt_(one_attempt) {}

    Stretch NextIO(uint32_t offset, uint32_t wanted);

  protected:
    int OpEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
    bool StateCheck(FileState) override { return true; }
    void SetStateStart() override;
    void SetStateFinish() override;
    uint32_t MaxRetries() override { return one_attempt_ ? 1 : CoFileOp::MaxRetries(); }
    uint32_t RetryPeriodMs() override { return one_attempt_ ? 0 : CoFileOp::RetryPeriodMs(); }

  private:
    const bool one_attempt_;
    bool holds_reading_ = false;  // this attempt marked the file reading
};

class CoRead final : public CoFileOp<ReadAsyncContext> {
  public:
    using CoFileOp::CoFileOp;

  protected:
    int OpEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
    void SetStateStart() override {}
    void SetStateFinish() override {}
};

}  // namespace zumet::vorn::merix::client
