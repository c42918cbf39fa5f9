// FileSystem: the merix client's object for one mounted file system.
//
// The mount makes it, for its client, once it knows the file system's identity and has opened
// its data pool, and enters it in the client's table under its id. It owns the file system's map
// (merix::FSMap), routes paths and inode numbers by it, keeps a pool of chunks allocated in
// advance and counts the opens of each inode.
//
// Map updates, one fetch at a time, with a queue of waiters that each want at least a given map
// version:
//
//   UpdateMapAsync(waiter)  starts a fetch unless one runs, and queues the waiter; its callback
//                           runs exactly once, on the client thread: (0, map version, fs
//                           version) once a map at least as new as it wants is in force, (the
//                           fetch's error, 0, 0) when the fetch fails, (12504, 0, 0) when the
//                           file system is unmounted first. A fetch that cannot start (the
//                           client gone: 12529; the client's queue full: 12530) is returned and
//                           the waiter is not queued.
//
// A fetch asks the client's master (CoDealGetFSMap_Master) and applies the reply with
// FSMap::ApplyFsMapReply: another file system's or a malformed map is refused (every waiter gets
// 12533, the map in force stays), an older one than the map in force leaves that map (the
// waiters are woken with the versions in force), so a late answer of an earlier fetch never puts
// an older map back. When a waiter wants a newer map than the one fetched, nobody is woken and the
// next fetch starts after mrx_client_op_retry_period_ms, the fetch counting as running meanwhile.
//
// Chunk allocation, one request at a time, with a queue of waiters that each need a number of
// free chunks:
//
//   AllocChunkAsync(waiter)  starts an allocation of max(mrx_client_chunk_alloc_num, count)
//                            unless one runs, and queues the waiter; its callback runs exactly
//                            once with 0 when the free pool holds enough for it (the waiter then
//                            takes them with GetFreeChunk), with the allocation's error, or with
//                            12504 at unmount. Errors to start as for the map.
//
// An allocation's ids join the free pool; waiters are served oldest first against what is free,
// a waiter that needs more than is left is skipped (a later, smaller one may still be served),
// and when some are left waiting the next allocation asks for max(alloc num, their sum) at once.
// An allocation answered 0 without any id is 12202 ("alloc chunks Fails") for every waiter, whose
// operation retries it after its retry period instead of asking again at once.
//
// Waiter records belong to their callers, who keep them alive until the callback has run; a
// callback only stores its result and schedules its coroutine's resumption (AsyncResume): it
// runs while the queue is walked and must not call back into the file system.
//
// Unmount (UnMountFSAsync): 12505 while an inode is open (nothing changes); else every waiter
// gets 12504, the client forgets the file system, and the context completes with 0.
//
// Ownership and threads: held by shared references (the client's table, operations, contexts,
// requests in flight); it holds its client weakly. Client thread only; no lock (the map has its
// own).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "merix/client/async_context.h"
#include "merix/client/cc_wrapper/chunk_client_wrapper.h"
#include "merix/client/client.h"
#include "merix/common/fs_map.h"
#include "store/client/chunkclient/chunkclient_records.h"

namespace zumet::vorn::merix::client {

class FileSystem : public std::enable_shared_from_this<FileSystem> {
  public:
    // A caller waiting for a map update.
    struct WaitMapUpdateCtx {
        uint64_t wanted_version = 0;  // the map version needed at least; 0: any fetched map
        std::function<void(int result, uint64_t map_version, uint64_t fs_version)> callback;
    };
    // A caller waiting for free chunks.
    struct WaitChunkAllocCtx {
        std::function<void(int result)> callback;
        uint64_t count = 0;  // free chunks needed
    };
    // The opens of one inode.
    struct INodeRefCounter {
        uint32_t rw_ref = 0;
        uint32_t ro_ref = 0;
    };
    // The client, or why there is none.
    struct ClientRef {
        std::shared_ptr<Client> client;
        int error = 0;
    };

    // A file system with an empty map, no free chunks, no opens and no waiters.
    FileSystem(std::weak_ptr<Client> client, uint32_t fs_id, std::string fs_name,
               const store::cc::PoolInfo& pool_info,
               std::shared_ptr<ChunkClientWrapper> chunk_client);
    // Waiters still queued are forgotten without a callback.
    virtual ~FileSystem();
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    uint32_t fs_id() const { return fs_id_; }
    const std::string& fs_name() const { return fs_name_; }
    const merix::FSMap& fs_map() const { return fs_map_; }
    const store::cc::PoolInfo& pool_info() const { return pool_info_; }
    const std::shared_ptr<ChunkClientWrapper>& chunk_client() const { return chunk_client_; }
    uint64_t GetFsMapVersion() const { return fs_map_.GetMapVersion(); }

    // Routing. A path that is empty or only slashes is routed nowhere (false, nothing written).
    // The name shard of the full path `path`.
    bool PathMapping(const std::string& path, PathInfo* info) const;
    // The name shards a listing of directory `path` visits (trailing slashes ignored), appended.
    bool PathMapping(const std::string& path, std::vector<PathInfo>* infos) const;
    // The inode shard of `inode_no` (its high 32 bits).
    bool InodeNumMapping(inode_no_t inode_no, PathInfo* info) const;

    // See the top of the file. 0: queued.
    int UpdateMapAsync(WaitMapUpdateCtx* waiter);
    // Starts a fetch, whether one runs or not (the heartbeat starts one when the master reports
    // another map version): 0, 12529 when the client is gone, 12530 when the fetch cannot be
    // scheduled (nothing changes then).
    int SubmitUpdateMapAsync();
    // The end of a fetch with `result` and, for 0, the master's reply.
    void UpdateMapCB(int result, const ::merix::GetFsMapResponse* reply);
    // Wakes every waiter with (0, versions) unless one wants a map newer than `map_version`:
    // then nobody is woken and the answer is true (fetch again).
    bool UpdateMapWaitQueueWakeUp(uint64_t map_version, uint64_t fs_version);
    // Every waiter's callback with (error, 0, 0), in queue order; the queue is emptied.
    void DrainUpdateMapWaitQueue(int error);

    // See the top of the file. 0: queued.
    int AllocChunkAsync(WaitChunkAllocCtx* waiter);
    // Starts an allocation of `count` chunks in the data pool: 0, 12529, 12530 as for the map.
    int SubmitAllocChunkReq(uint64_t count);
    // The end of an allocation with `result` and the ids it got.
    void AllocChunkCB(int result, const std::vector<uint64_t>& ids);
    // Wakes, oldest first, every waiter whose count fits in what is left of `available`; returns
    // the sum of the counts left waiting.
    uint64_t AllocWaitQueueWakeUp(uint64_t available);
    // Every chunk waiter's callback with `error`, in queue order; the queue is emptied.
    void DrainAllocWaitQueue(int error);
    // Moves the `n` smallest free ids into `out`: 0, or 12511 (nothing moved) when fewer are free.
    int GetFreeChunk(std::set<uint64_t>* out, uint64_t n);
    // Forgets every free chunk.
    void CleanFreeChunks() { free_chunks_.clear(); }
    size_t free_chunk_count() const { return free_chunks_.size(); }

    // Open counts; a mode other than RO or RW, or a count that would drop below 0, is a broken
    // invariant (assertion). Removing an inode that is not open changes nothing.
    void AddOpenedInode(inode_no_t inode_no, FileOpenMode mode);
    void RemoveOpenedInode(inode_no_t inode_no, FileOpenMode mode);
    uint32_t GetInodeRWRefCount(inode_no_t inode_no) const;

    // Starts the open of a file (co_open_file.h) and returns 0; the open completes the context,
    // and a start the work queue refuses completes it with 12530 at once.
    int OpenFileAsync(const std::shared_ptr<OpenFileAsyncContext>& ctx);

    // See the top of the file; returns the code the context completes with.
    int UnMountFSAsync(const std::shared_ptr<UnMountFSAsyncContext>& ctx);

    // Namespace operations (file_system_namespace.cc; the operations in co_namespace_ops.h and
    // co_list_dir.h): each stores this file system in the context, spawns the operation on the
    // client thread and returns 0; the operation completes the context, and a start the work
    // queue refuses completes it with 12530 at once.
    int CreateDirAsync(const std::shared_ptr<CreateDirAsyncContext>& ctx);
    int DeleteDirAsync(const std::shared_ptr<DeleteDirAsyncContext>& ctx);
    int CreateFileAsync(const std::shared_ptr<CreateFileAsyncContext>& ctx);
    int DeleteFileAsync(const std::shared_ptr<DeleteFileAsyncContext>& ctx);
    int RenameFileAsync(const std::shared_ptr<RenameFileAsyncContext>& ctx);
    int RenameDirAsync(const std::shared_ptr<RenameDirAsyncContext>& ctx);
    int AccessAsync(const std::shared_ptr<AccessAsyncContext>& ctx);
    int StatFileAsync(const std::shared_ptr<StatFileAsyncContext>& ctx);
    int ListDirAsync(const std::shared_ptr<ListDirAsyncContext>& ctx);

    // {client, 0}, or {null, 12529} (logged) when the client is gone.
    ClientRef GetClientRef() const;

  private:
    // The refetch a waiter wanting a newer map asks for, after the retry period.
    void ScheduleRefetch(Client& client);

    const std::weak_ptr<Client> client_;
    const uint32_t fs_id_;
    const std::string fs_name_;
    merix::FSMap fs_map_;
    const store::cc::PoolInfo pool_info_;  // the data pool, as opened at mount
    const std::shared_ptr<ChunkClientWrapper> chunk_client_;
    std::map<inode_no_t, INodeRefCounter> opened_inodes_;  // only inodes with a count above 0
    std::set<uint64_t> free_chunks_;                       // ascending
    std::list<WaitChunkAllocCtx*> alloc_waiters_;          // first in, first out
    bool allocating_ = false;                              // an allocation runs
    std::list<WaitMapUpdateCtx*> update_waiters_;          // first in, first out
    bool updating_ = false;  // a fetch started through the waiters runs, or is due
};

}  // namespace zumet::vorn::merix::client
