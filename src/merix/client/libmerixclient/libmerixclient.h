// MerixClient: the synchronous, blocking interface through which tools (vorn_fc) use the merix
// file system. One facade owns one merix Client (client.h); every operation runs on the caller's
// thread, posts the matching synchronous call of the client and returns when the client thread
// has finished it.
//
// Ids. File-system ids are the client's, passed through unchanged. File ids are the client's
// file descriptors plus 1: the first file opened is 1, and 0 is never a file id.
//
// Results. 0 (or the operation's value: a file-system id, a file id, a byte count, a position)
// on success, else a negative code of the process error table: the client's positive code,
// folded by StandardizeErrCode (12625 and 12627 become 11002, 12628 becomes 12505) and negated.
// Besides the client's own codes:
//   -12534  CreateFS, DeleteFS and ReleaseFileLock, which this interface does not support
//   -12305  an offset or length of 2^32 or more (Pread, Read, Append, Seek): the client keeps
//           32-bit positions, and cutting the value would read or write somewhere else
//   -12521  Pread or Read on a file opened write-only: the right asked for at the open holds,
//           although the client opens such a file read-write
//   -11002  IsExist of an absent path
// CreateDirectory of an existing directory and CreateFile of an existing file succeed.
// GetLeaseTime is not supported either and answers -12534.
//
// Life cycle (one controlling thread): set the chunk-client options (vorn_fc sets use_brpc),
// GlobalInitOpt once per process, construct, Init, operations, UnInit, destroy. Init creates the
// client under the host name, starts it and waits until a file-system master has granted it a
// client id; after `wait_limit` without one it stops the client, logs the masters it tried and
// returns -12308, so that a tool facing no reachable master ends instead of hanging. Operations
// before a successful Init, or after UnInit, answer -12530 ("Client is busy.") without reaching
// a client.
//
// Log lines, on the "merixclient" channel: one Begin line (debug) and one End line (debug, info
// for OpenFile and CloseFile) per operation, the End line with the client's raw result and the
// duration in microseconds; a Pread, Read or Append slower than 50 ms writes a warning (those of
// Pread and Append at most once per 10 s per thread).
//
// Threads: between Init and UnInit, operations may come from several threads at once; the facade
// has no thread of its own and one small lock (the write-only file ids).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zumet::vorn::merix::client {
class Client;
}  // namespace zumet::vorn::merix::client

namespace zumet::vorn::store::fc {

// The open right asked for.
enum FileAuth : int {
    kReadOnly = 0,
    kReadWrite = 1,
    kWriteOnly = 2,
};

struct FileStat {
    uint64_t file_len = 0;
    uint64_t last_modify = 0;  // always 0: the modify time is not passed on
};

// Folds a client result of either sign: 0 stays 0, 12625 and 12627 give -11002, 12628 gives
// -12505, any other code c gives -|c| (INT_MIN stays INT_MIN).
int StandardizeErrCode(int code);

class MerixClient {
  public:
    // How long Init waits for a client id by default.
    static constexpr std::chrono::milliseconds kInitWaitLimit{10000};

    // The chunk-client library of the process, one network sub-queue (the client thread's).
    static int GlobalInitOpt();

    MerixClient();
    // Releases the client; the client stops itself when this was its last reference.
    ~MerixClient();
    MerixClient(const MerixClient&) = delete;
    MerixClient& operator=(const MerixClient&) = delete;

    // 0 once the client holds a client id (at once when it already does); -12308 after
    // `wait_limit` without one (the client is stopped and dropped; Init may be called again);
    // the negated code of the chunk client's start-up when the client thread could not serve.
    int Init(std::chrono::milliseconds wait_limit = kInitWaitLimit);
    // Stops the client thread and joins it; operations in flight are not waited for.
    void UnInit();
    // Not supported: -12534.
    int GetLeaseTime();

    int CreateFS(uint32_t pool_id, const std::string& fs_name);
    int DeleteFS(uint32_t pool_id, const std::string& fs_name);
    // The file-system id; `pool_id` is only logged.
    int MountFS(uint32_t pool_id, const std::string& fs_name);
    int UnMountFS(int fs_id);
    int CreateDirectory(int fs_id, const std::string& dir_path);
    int DeleteDirectory(int fs_id, const std::string& dir_path);
    int CreateFile(int fs_id, const std::string& file_path);
    int DeleteFile(int fs_id, const std::string& file_path);
    int RenameFile(int fs_id, const std::string& old_file_path, const std::string& new_file_path);
    int RenameDirectory(int fs_id, const std::string& old_dir_path,
                        const std::string& new_dir_path);
    // 0 when the path exists, -11002 when it does not.
    int IsExist(int fs_id, const std::string& path);
    // The file id (1 or more). Right kReadOnly opens read only, any other right read-write.
    int OpenFile(int fs_id, const std::string& file_path, FileAuth auth);
    int CloseFile(int file_id);
    int ReleaseFileLock(int file_id);
    // `stat` (may be null) is filled also on failure.
    int GetFileStat(int fs_id, const std::string& file_path, FileStat* stat);
    // Bytes read into `buffer` (at most `length`), bytes appended, or a negative code.
    int64_t Pread(int file_id, uint64_t offset, uint64_t length, void* buffer);
    int64_t Read(int file_id, uint64_t length, void* buffer);
    int64_t Append(int file_id, const void* data, uint64_t length);
    int Seek(int file_id, uint64_t offset);
    // The position, or a negative code.
    int64_t Tell(int file_id);
    // Appends to `names` (may be null; not cleared) the directory's subdirectories, each with a
    // trailing '/', then its files, each group in the client's (byte-wise) order.
    int ListDirectory(int fs_id, const std::string& dir_path, std::vector<std::string>* names);

  private:
    // The client's descriptor of `file_id`.
    static uint32_t Descriptor(int file_id) { return static_cast<uint32_t>(file_id) - 1; }
    bool WriteOnly(int file_id);

    std::shared_ptr<merix::client::Client> client_;
    // File ids opened with kWriteOnly; any thread, under write_only_mutex_.
    std::mutex write_only_mutex_;
    std::set<int> write_only_;
};

}  // namespace zumet::vorn::store::fc
