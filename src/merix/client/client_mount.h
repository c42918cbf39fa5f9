// CoMountFS: mounting a file system by name, run by Client::MountFS (client.h) as a retrying
// operation (co_client_op.h) on the client thread. One attempt:
//
//   1. the file system's identity from the client's master (CoDealGetFSInfo_Master); an answer
//      naming another file system than the one asked for is refused with 12305
//   2. its data pool opened in the chunk store (CoOpenPool_Store); a pool of chunk size 0 is
//      refused with 12305, before anything could allocate chunks of no size
//   3. a new FileSystem with an empty map, and its first map (FileSystem::UpdateMapAsync wanting
//      at least the version the master named)
//   4. entered in the client's table under its id (an id already mounted keeps its first
//      FileSystem and the new one is dropped); the id goes into the context
//
// A failed step logs at error and ends the attempt with its code, which the retry rules judge
// (12308, a master not reachable yet or no master known yet, is retried); an attempt leaves
// nothing behind. The coroutine's result is the final attempt's.
//
// Ownership: the coroutine holds its context; Client::MountFS's done callback completes it.
// Threads: client thread.
#pragma once

#include <cstdint>
#include <memory>

#include "merix/client/async_context.h"
#include "merix/client/coroutines/co_client_op.h"

namespace zumet::vorn::merix::client {

class CoMountFS final : public CoClientOP {
  public:
    explicit CoMountFS(std::shared_ptr<MountFSAsyncContext> ctx);
    ~CoMountFS() override;

  protected:
    int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

  private:
    const std::shared_ptr<MountFSAsyncContext> ctx_;
};

}  // namespace zumet::vorn::merix::client
