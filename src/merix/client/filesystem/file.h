// File: one file opened by the merix client.
//
// Client::OpenFileFinish makes it for a successful open, from the inode the metadata server
// answered, and keeps it in the client's table of open files under its file id; the open mode is
// set right after. A file keeps its own read position (32 bits), which Seek sets and Tell reports;
// both complete their context at once, without a coroutine.
//
// Ownership and threads: held by shared references (the client's table, operations in flight);
// it holds its client weakly and its file system strongly. Client thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "merix/client/async_context.h"
#include "merix/client/fs_client_records.h"

namespace zumet::vorn::merix::client {

class File {
  public:
    File(std::weak_ptr<Client> client, std::shared_ptr<FileSystem> fs, Inode inode);
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    FileOpenMode open_mode() const { return open_mode_; }
    void set_open_mode(FileOpenMode mode) { open_mode_ = mode; }
    const std::shared_ptr<FileSystem>& fs() const { return fs_; }
    const Inode& inode() const { return inode_; }
    uint32_t position() const { return position_; }

    // position = ctx->offset; completes the context with 0; returns 0.
    int Seek(const std::shared_ptr<SeekAsyncContext>& ctx);
    // ctx->position = position; completes the context with 0; returns 0.
    int Tell(const std::shared_ptr<TellAsyncContext>& ctx);

  private:
    const std::weak_ptr<Client> client_;
    const std::shared_ptr<FileSystem> fs_;
    Inode inode_;
    FileOpenMode open_mode_ = FileOpenMode::RO;
    uint32_t position_ = 0;  // bytes from the start of the file
};

}  // namespace zumet::vorn::merix::client
