// The completion records of the merix client's operations (the AsyncContext family) and the
// bridge that lets a caller thread wait for one (SyncToAsyncHelper).
//
// A context is made by the caller with std::make_shared, shared with the operation, and
// completed exactly once: Complete stores the result (0 or a positive code), then calls the
// completion callback with the context and its user argument. A second Complete does nothing and
// answers false: the client's thread completes every context still pending with 12530 when it
// ends (client.h), and a context completed by its operation in the same instant keeps its result.
//
//   context                       in                              out
//   MountFSAsyncContext           fs_name                         fs_id (only on success)
//   UnMountFSAsyncContext         -                               -
//   CreateDir/DeleteDir/
//   CreateFile/DeleteFile         path                            -
//   ListDirAsyncContext           path                            entries
//   RenameFile/RenameDir          src_path, dst_path              -
//   AccessAsyncContext            path                            exists
//   StatFileAsyncContext          path                            stat
//   OpenFileAsyncContext          path, mode                      file_id
//   CloseFileAsyncContext         file_id                         -
//   PReadAsyncContext             offset, length, buffer          bytes_read
//   ReadAsyncContext              length, buffer                  bytes_read
//   AppendAsyncContext            length, data                    bytes_written
//   SeekAsyncContext              offset                          -
//   TellAsyncContext              -                               position
//
// Buffers stay the caller's and must stay valid until the context is completed.
//
// Threads: a context is filled by its caller before it is submitted and read by it after the
// wake-up; in between only the client thread touches it. SyncToAsyncHelper: Resume from any
// thread, WaitCond on the waiting caller's; the done flag is read and written under its mutex, so
// the caller cannot miss the wake-up nor destroy the bridge before Resume has let go of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "merix/client/fs_client_records.h"

namespace zumet::vorn::merix::client {

class Client;
class File;
class FileSystem;

class AsyncContext {
  public:
    using Callback = std::function<void(AsyncContext*, void*)>;

    explicit AsyncContext(std::shared_ptr<Client> owner) : client(std::move(owner)) {}
    virtual ~AsyncContext() = default;
    AsyncContext(const AsyncContext&) = delete;
    AsyncContext& operator=(const AsyncContext&) = delete;

    // The first call stores `r` and runs the callback (when set) and answers true; later calls
    // change nothing and answer false.
    bool Complete(int r);
    bool completed() const { return completed_.load(); }

    void* user_arg = nullptr;
    Callback callback;
    int result = 0;
    std::shared_ptr<Client> client;

  private:
    std::atomic<bool> completed_{false};
};

class FileSystemOpAsyncContext : public AsyncContext {
  public:
    using AsyncContext::AsyncContext;
    std::shared_ptr<FileSystem> fs;  // set by the FileSystem operation it runs on
};

class FileOpAsyncContext : public AsyncContext {
  public:
    using AsyncContext::AsyncContext;
    std::shared_ptr<File> file;  // set by the Client::FileOp job before the operation runs
};

class MountFSAsyncContext final : public AsyncContext {
  public:
    using AsyncContext::AsyncContext;
    std::string fs_name;
    uint32_t fs_id = 0;
};

class UnMountFSAsyncContext final : public FileSystemOpAsyncContext {
  public:
    using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
};

// An operation on one path.
class PathOpAsyncContext : public FileSystemOpAsyncContext {
  public:
    using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
    std::string path;
};

class CreateDirAsyncContext final : public PathOpAsyncContext {
  public:
    using PathOpAsyncContext::PathOpAsyncContext;
};
class DeleteDirAsyncContext final : public PathOpAsyncContext {
  public:
    using PathOpAsyncContext::PathOpAsyncContext;
};
class CreateFileAsyncContext final : public PathOpAsyncContext {
  public:
    using PathOpAsyncContext::PathOpAsyncContext;
};
class DeleteFileAsyncContext final : public PathOpAsyncContext {
  public:
    using PathOpAsyncContext::PathOpAsyncContext;
};

class ListDirAsyncContext final : public PathOpAsyncContext {
  public:
    using PathOpAsyncContext::PathOpAsyncContext;
    std::vector<DirEntry> entries;
};

// A rename: from one path to another.
class RenameOpAsyncContext : public FileSystemOpAsyncContext {
  public:
    using FileSystemOpAsyncContext::FileSystemOpAsyncContext;
    std::string src_path;
    std::string dst_path;
};

class RenameFileAsyncContext final : public RenameOpAsyncContext {
  public:
    using RenameOpAsyncContext::RenameOpAsyncContext;
};
class RenameDirAsyncContext final : public RenameOpAsyncContext {
  public:
    using RenameOpAsyncContext::RenameOpAsyncContext;
};

class AccessAsyncContext final : public PathOpAsyncContext {
  public:
    using PathOpAsyncContext::PathOpAsyncContext;
    bool exists = false;
};

struct FileStat {
    uint32_t file_len = 0;
    uint64_t last_modify = 0;  // seconds since the epoch
};

class StatFileAsyncContext final : public PathOpAsyncContext {
  public:
    using PathOpAsyncContext::PathOpAsyncContext;
    FileStat stat;
};

class OpenFileAsyncContext final : public PathOpAsyncContext {
  public:
    using PathOpAsyncContext::PathOpAsyncContext;
    uint32_t mode = static_cast<uint32_t>(FileOpenMode::RO);  // a FileOpenMode
    uint32_t file_id = 0;
};

class CloseFileAsyncContext final : public FileOpAsyncContext {
  public:
    using FileOpAsyncContext::FileOpAsyncContext;
    uint32_t file_id = 0;
};

class PReadAsyncContext final : public FileOpAsyncContext {
  public:
    using FileOpAsyncContext::FileOpAsyncContext;
    uint32_t offset = 0;
    uint32_t length = 0;
    void* buffer = nullptr;
    uint32_t bytes_read = 0;
};

class ReadAsyncContext final : public FileOpAsyncContext {
  public:
    using FileOpAsyncContext::FileOpAsyncContext;

    // Fills `pread` as a read of this context's length into its buffer at `offset`, for the
    // same client and file, with a copy of the user argument, callback and result.
    void ToPReadCtx(PReadAsyncContext* pread, uint32_t offset) const;

    uint32_t length = 0;
    void* buffer = nullptr;
    uint32_t bytes_read = 0;
};

class AppendAsyncContext final : public FileOpAsyncContext {
  public:
    using FileOpAsyncContext::FileOpAsyncContext;
    uint32_t length = 0;
    const void* data = nullptr;
    uint32_t bytes_written = 0;
};

class SeekAsyncContext final : public FileOpAsyncContext {
  public:
    using FileOpAsyncContext::FileOpAsyncContext;
    uint32_t offset = 0;
};

class TellAsyncContext final : public FileOpAsyncContext {
  public:
    using FileOpAsyncContext::FileOpAsyncContext;
    uint32_t position = 0;
};

// One caller's wait for one context, on the caller's stack.
class SyncToAsyncHelper {
  public:
    // Clears done and makes the context's callback a Resume of this bridge.
    void SetResumeCBToAsyncCtx(AsyncContext* ctx);
    // Blocks until Resume has run (at once when it has already).
    void WaitCond();
    // Sets done and wakes the waiter.
    void Resume();

  private:
    std::condition_variable cond_;
    std::mutex mutex_;
    bool done_ = false;  // guarded by mutex_
};

}  // namespace zumet::vorn::merix::client
