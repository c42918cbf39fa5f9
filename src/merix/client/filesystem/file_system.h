// FileSystem: the merix client's object for one mounted file system.
//
// The mount makes it, for its client, once it knows the file system's identity and has opened
// its data pool. It owns the file system's map (merix::FSMap) and keeps it up to date from the
// file-system master, one fetch at a time, with a queue of waiters that each want at least a
// given map version:
//
//   UpdateMapAsync(waiter)  starts a fetch unless one runs, and queues the waiter; its callback
//                           runs exactly once, on the client thread: (0, map version, fs
//                           version) once a map at least as new as it wants is in force, (the
//                           fetch's error, 0, 0) when the fetch fails, (12504, 0, 0) when the
//                           file system is unmounted first. A fetch that cannot start (the
//                           client gone: 12529; the client's queue full: 12530) is returned and
//                           the waiter is not queued.
//
// A fetch asks the master that granted the client its id (CoDealGetFSMap_Master) and applies the
// reply with FSMap::ApplyFsMapReply: another file system's or a malformed map is refused (every
// waiter gets 12533, the map in force stays), an older one than the map in force leaves that map
// (the waiters are woken with the versions in force). When a waiter wants a newer map than the
// one fetched, nobody is woken and the next fetch starts at once.
//
// Waiter records belong to their callers, who keep them alive until the callback has run; a
// callback only stores its result and schedules its coroutine's resumption (AsyncResume): it
// runs while the queue is walked and must not call back into the file system.
//
// The rest of a mounted file system (path lookups, chunk allocation, open counts, namespace
// operations, unmount) joins this class with those operations.
//
// Ownership and threads: held by shared references (the client's table, operations, contexts,
// fetches in flight); it holds its client weakly. Client thread only; no lock (the map has its
// own).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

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
    // The client, or why there is none.
    struct ClientRef {
        std::shared_ptr<Client> client;
        int error = 0;
    };

    // A file system with an empty map and no waiters.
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
    uint64_t GetFsMapVersion() const { return fs_map_.GetMapVersion(); }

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

    // {client, 0}, or {null, 12529} (logged) when the client is gone.
    ClientRef GetClientRef() const;

  private:
    const std::weak_ptr<Client> client_;
    const uint32_t fs_id_;
    const std::string fs_name_;
    merix::FSMap fs_map_;
    const store::cc::PoolInfo pool_info_;  // the data pool, as opened at mount
    const std::shared_ptr<ChunkClientWrapper> chunk_client_;
    std::list<WaitMapUpdateCtx*> update_waiters_;  // first in, first out
    bool updating_ = false;                        // a fetch started through the waiters runs
};

}  // namespace zumet::vorn::merix::client
