// Client: the file-system client of a process.
//
// One Client owns one thread, the client thread ("fsclient:<instance>"), on which every
// file-system operation runs as a coroutine (common/coroutine.h) driven by the client's work
// queue (work_queue.h) through its coroutine environment (client_coroutine_env.h), and the only
// chunk client of the merix side, reached through a ChunkClientWrapper that the client thread
// itself makes, initialises and polls. The client also holds its view of the world: the file
// systems mounted by this process, the open files and their ids, the opens in progress, the
// lease (client_lease.h) and the addresses of the file-system masters (fm_addr_list).
//
// Life cycle (caller thread): GlobalInit once per process, CreateInstance, Start (returns at
// once), wait for state() kIdHeld, operations, Stop, release of the last reference. The client
// thread first makes and Inits the wrapper: a failure ends the thread at once with
// start_error() set to the wrapper's code made positive, the state never reaching kIdHeld. Then
// it renames the client "<name>_<pid>_<tid>" (the name the lease applies with) and loops without
// sleeping: one poll of the chunk client's completions (mrx_client_polling_count_cc), one pass of
// the work queue (mrx_client_polling_count_wq), each warned about at most once per 10 s when it
// took more than 50 ms. Stop sets the stop flag and joins the thread; jobs still queued never
// run (the queue is closed and drops them, with what they hold, when the thread ends) and
// suspended operations never continue. Before it ends, the thread lets its lease work return
// (its sleep cut short, a call in flight awaited for at most 5 s), lets the chunk-store requests
// in flight end (at most 5 s), unwinds every coroutine still suspended (its stack's objects are
// destroyed; an RPC call in flight keeps only its call object until the call ends), and then
// frees its timers and the chunk client, on itself.
//
// Synchronous API (caller threads, never the client thread): each call makes its context, posts
// a job (priority 1; the mount spawns its coroutine instead) and blocks until the context is
// completed; the results are 0 or a positive code: 12530 when the queue refuses the job, 12504
// for a file system that is not mounted, 12506 for a file that is not open, else the operation's
// own. A call that would otherwise wait for good does not: when the client thread ends (Stop, or
// a wrapper that failed to start) every context still waited for is completed with 12530, and a
// later call answers 12530 at once.
//
// Tables, on the client thread: file ids are the lowest free first (fd_bitmap.h), a file id is
// in use exactly while it names an open file; an open in progress is kept by path:
//   OpenFilePrepare(path)   0; 12507 while another open of it began < 5 s ago; 12528 when the
//                           opens in progress would reach the room left by the open files
//   OpenFileFinish(...)     0 and the new File under the lowest free id; 12531 when none is free
//   OpenFileAbort(path)     forgets the open in progress
//   RemoveOpenedFile(id)    frees the id; an id not open changes nothing
//   AddMountedFS(id, fs)    an id already mounted keeps its first FileSystem
//
// Ownership: CreateInstance returns the caller's reference; operations in flight hold further
// ones (their contexts, the retrying base). When the last reference goes on the client thread
// (an operation ending after its caller let go) the client is destroyed on a thread of its own,
// since the client thread cannot join itself. The client owns its thread, work queue,
// environment, lease work, wrapper, mounted file systems and open files, which hold it weakly.
//
// Threads: state(), start_error(), the life cycle and the synchronous API from any caller
// thread; everything else belongs to the client thread and is not locked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "merix/client/async_context.h"
#include "merix/client/fd_bitmap.h"
#include "merix/client/fs_client_records.h"

namespace zumet::vorn::merix::client {

class ChunkClientWrapper;
class WorkQueue;

class Client : public std::enable_shared_from_this<Client> {
  public:
    class CoroutineEnvImpl;
    class CoClientBackendWork;

    enum State : uint32_t {
        kCreated = 0,
        kApplyingForId = 1,
        kIdHeld = 2,
    };

    // An open in progress.
    struct OpeningFile {
        std::string path;
        std::chrono::steady_clock::time_point start_time;  // began, or last renewed
    };

    // Makes the wrapper the client thread uses; by default a new ChunkClientProxy.
    using WrapperFactory = std::function<std::shared_ptr<ChunkClientWrapper>()>;

    // ChunkClientWrapper::GlobalInit / GlobalFinit: the chunk-client library of the process, and
    // the options (fm_addr_list among them) that CreateInstance copies.
    static int GlobalInit(uint32_t sub_queues);
    static void GlobalFinit();
    // A new client named `name` (the host name), with its work queue, environment and lease
    // work; the masters are copied from the chunk-client options.
    static std::shared_ptr<Client> CreateInstance(const std::string& name,
                                                  WrapperFactory make_wrapper = {});
    // Stop, then everything the client owns is released.
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // State kApplyingForId, the lease work spawned, the client thread started; returns at once.
    // Not again before Stop.
    void Start();
    // Sets the stop flag and joins the client thread; harmless when repeated or before Start.
    // Not on the client thread.
    void Stop();

    // --- Synchronous API (see the top of the file) ---
    // Mounts the file system named `fs_name`; its id is stored in *fs_id only on success.
    int MountFS(const std::string& fs_name, uint32_t* fs_id);
    // 0; 12504 not mounted; 12505 a file of it is open.
    int UnMountFS(uint32_t fs_id);
    int Seek(uint32_t file_id, uint32_t offset);
    // *position is written also on failure (0 then).
    int Tell(int32_t file_id, uint32_t* position);
    // Namespace operations of the mounted file system `fs_id` (client_namespace_ops.cc), on
    // paths relative to its root; outputs are written only on success.
    int CreateDir(uint32_t fs_id, const std::string& path);
    int DeleteDir(uint32_t fs_id, const std::string& path);
    int CreateFile(uint32_t fs_id, const std::string& path);
    int DeleteFile(uint32_t fs_id, const std::string& path);
    int RenameFile(uint32_t fs_id, const std::string& src_path, const std::string& dst_path);
    int RenameDir(uint32_t fs_id, const std::string& src_path, const std::string& dst_path);
    // 0 with *exists, whether the path exists as a file or directory.
    int Access(uint32_t fs_id, const std::string& path, bool* exists);
    int Stat(uint32_t fs_id, const std::string& path, FileStat* stat);
    // 0 with the directory's entries in *entries (replaced), sorted by name.
    int ListDir(uint32_t fs_id, const std::string& path, std::vector<DirEntry>* entries);

    // Runs `Op` of the mounted file system `fs_id` with a new context of type Ctx, filled by
    // `fill` and read back by `extract` (either may be empty). Caller threads only.
    template <auto Op, class Ctx>
    int FileSystemOp(uint32_t fs_id, const std::function<void(FileSystemOpAsyncContext*)>& fill,
                     const std::function<void(FileSystemOpAsyncContext*)>& extract);
    // The same for `Op` of the open file `file_id`.
    template <auto Op, class Ctx>
    int FileOp(uint32_t file_id, const std::function<void(FileOpAsyncContext*)>& fill,
               const std::function<void(FileOpAsyncContext*)>& extract);

    // File operations (client_file_ops.cc). OpenFile opens `path` of the mounted file system
    // `fs_id` in `mode` (RO or RW; another mode: 12305) and writes the new file id only on
    // success. Offsets and lengths are 32-bit values below this API: 2^32 or more is refused
    // with 12305 before anything runs. The byte counts are written whatever the result: how far
    // the operation got.
    int OpenFile(uint32_t fs_id, const std::string& path, FileOpenMode mode, uint32_t* file_id);
    int CloseFile(uint32_t file_id);
    int PRead(uint32_t file_id, uint64_t offset, uint64_t length, void* buffer,
              uint32_t* bytes_read);
    int Read(uint32_t file_id, uint64_t length, void* buffer, uint32_t* bytes_read);
    int Append(uint32_t file_id, const void* data, uint64_t length, uint32_t* bytes_written);

    // --- Client thread ---
    std::shared_ptr<FileSystem> GetMountedFS(uint32_t fs_id) const;
    void AddMountedFS(uint32_t fs_id, std::shared_ptr<FileSystem> fs);
    // Forgets the mounted file system `fs_id`; an id not mounted changes nothing.
    void ReleaseFileSystem(uint32_t fs_id);
    std::shared_ptr<File> GetOpenedFile(uint32_t file_id) const;
    int OpenFilePrepare(const std::string& path);
    // `file_id` and `file` may be null.
    int OpenFileFinish(const std::string& path, const Inode& inode,
                       const std::shared_ptr<FileSystem>& fs, FileOpenMode mode, uint32_t* file_id,
                       std::weak_ptr<File>* file);
    void OpenFileAbort(const std::string& path);
    void RemoveOpenedFile(uint32_t file_id);

    // The lease (client_lease.h). A master granted `lease`: kept with the time of the grant and
    // the granting master's address, which the client deals with from then on; kIdHeld.
    void OnNewIDApplied(const ClientLeaseInfo& lease, const std::string& master_addr);
    void LeaseRefresh();
    // More whole milliseconds than the lease's length have passed since the last refresh.
    bool IsHeartBeatExpired() const;
    // Once the lease is lost: set for good, and every operation then ends with 12537.
    bool IsDead() const { return dead_; }
    void SetDead() { dead_ = true; }

    State state() const { return static_cast<State>(state_.load()); }
    // 0, or why the client thread could not serve (the wrapper's Init, made positive).
    int start_error() const { return start_error_.load(); }
    uint32_t instance_id() const { return instance_id_; }
    const std::string& name() const { return name_; }
    const ClientLeaseInfo& lease_info() const { return lease_info_; }
    // The master the client deals with; empty until an id is granted.
    const std::string& master_addr() const { return master_addr_; }
    const std::vector<std::string>& fsmaster_addrs() const { return fsmaster_addrs_; }
    const std::map<uint32_t, std::shared_ptr<FileSystem>>& mounted_fs() const {
        return mounted_fs_;
    }
    size_t opened_count() const { return opened_files_.size(); }
    size_t opening_count() const { return opening_files_.size(); }
    WorkQueue& work_queue() const { return *work_queue_; }
    CoroutineEnvImpl& co_env() const { return *co_env_; }
    // Null until the client thread has made it.
    const std::shared_ptr<ChunkClientWrapper>& cc_wrapper() const { return cc_wrapper_; }

    // Live clients of the process; a new client takes the count as its instance number.
    static inline std::atomic<uint32_t> instance_num_{0};

  private:
    Client(const std::string& name, WrapperFactory make_wrapper);

    // The client thread.
    void Process();
    // The client thread's last turns: the lease work is woken and given coroutine turns until it
    // returns (bounded), so that its coroutine and what its stack holds are freed.
    void FinishLeaseWork();
    // The client thread's last steps, after its loop or a failed start: EndService, then
    // DrainStoreCalls, then every coroutine still waiting is unwound (nothing would resume it), the
    // queue's timers are dropped and the chunk client and the thread's timer set go, on this
    // thread.
    void EndClientThread();
    // Ends the synchronous service when the client thread ends: every pending context completes
    // with 12530 and later calls answer 12530 at once.
    void EndService();
    // Polls the chunk client until the requests in flight have ended (their resumes then find the
    // queue closed), for at most 5 s.
    void DrainStoreCalls();
    // Registers `ctx` as pending, arms `bridge` on it and runs `submit` (0, or the refusal code);
    // then waits for the context and returns its result. 12530 at once when the client thread
    // has ended.
    int RunAndWait(const std::shared_ptr<AsyncContext>& ctx, SyncToAsyncHelper& bridge,
                   const std::function<int()>& submit);
    // Runs `body(ctx)` as a job with priority 1 on the client thread and waits for `ctx`.
    template <class Ctx, class Body>
    int PostAndWait(const std::shared_ptr<Ctx>& ctx, Body body);
    // Submits `job` with priority 1; 0 or 12530 (" Client is busy!" logged).
    int SubmitOperation(std::function<void()> job);

    std::atomic<bool> stop_{false};
    std::unique_ptr<std::thread> thread_;
    std::atomic<std::thread::id> thread_id_{};  // of the client thread, once it runs
    bool dead_ = false;
    ClientLeaseInfo lease_info_;
    std::chrono::steady_clock::time_point last_refresh_;
    std::atomic<uint32_t> state_{kCreated};  // written sequentially consistent
    std::atomic<int> start_error_{0};
    std::shared_ptr<CoClientBackendWork> backend_;
    std::vector<std::string> fsmaster_addrs_;
    std::string master_addr_;
    const uint32_t fd_limit_ = UINT32_MAX;
    FdBitmap fd_bitmap_;
    std::map<uint32_t, std::shared_ptr<File>> opened_files_;
    std::map<std::string, OpeningFile> opening_files_;
    std::map<uint32_t, std::shared_ptr<FileSystem>> mounted_fs_;
    const uint32_t instance_id_;
    std::string name_;
    std::shared_ptr<WorkQueue> work_queue_;
    std::shared_ptr<CoroutineEnvImpl> co_env_;
    const WrapperFactory make_wrapper_;
    std::shared_ptr<ChunkClientWrapper> cc_wrapper_;

    // Contexts that caller threads wait for; any thread, under pending_mutex_.
    std::mutex pending_mutex_;
    std::unordered_set<std::shared_ptr<AsyncContext>> pending_;
    bool serving_ = true;  // false from the end of the client thread until the next Start
};

}  // namespace zumet::vorn::merix::client
