// CoClientOP: the retrying base of every operation of the merix client (the mount, and every
// file-system and file operation), run as a coroutine on the client thread.
//
// CoEntry runs the operation's body, Entry, again and again until it succeeds, fails for good or
// uses up its attempts, and ends through Done, whose value is the coroutine's result. By the
// result of an attempt:
//
//   0                          Done(0)
//   12607, 12613, 12615        the map is stale: wait RetryPeriodMs(), bring the file system's
//                              map up to date (that wait is not an attempt), try again
//   12538                      try again at once
//   12141                      try again after cma_seal_txn_timeout_ms
//   12202 12210 12308 12535    try again after RetryPeriodMs()
//   12609 12610 12619 12647
//   12657 12664
//   anything else              final
//
// Attempts end at MaxRetries() (mrx_client_op_max_retry; 0: no limit); a retryable result on the
// last attempt is still followed by its delay. A map update that fails counts as an attempt and
// its code is classified like a body's (12504 when the file system is gone: final). Before every
// attempt, map updates included, a dead client ends the operation with 12537. OnReachedMaxRetry
// runs before Done when the loop ends on an error with the count at the limit, and for every final
// error when there is no limit.
//
// The chunk routines seal or query the unsealed chunks of an inode in parallel (chunk-store calls
// collected in order of completion) and must be called from inside the operation's coroutine:
//
//   SealChunkParallel   0 when every seal answered 0 or 12132 ("already sealed"), each chunk then
//                       marked sealed (and given the sealed length when asked); the first other
//                       answer ends it at once with 12141 if it was 12141, else 12535, both
//                       retried by the loop
//   QueryChunkParallel  0 when every query answered; each chunk takes its answer's length and
//                       sealed flag, and 0 and unsealed for 12102 ("chunk is not exist"); the
//                       first other answer ends it at once with that code
//
// A chunk call that could not be started counts as an answer with the environment's code (12530).
// A fan-out that returns early leaves its other calls running: their answers land in records that
// the fan-out shares with them and are never copied into the inode, which may be gone by then.
//
// Ownership: owned by a std::shared_ptr and spawned on the client's environment; it holds the
// client strongly and the file system weakly. Threads: client thread only; the map update's
// callback only stores its result and resumes the operation through AsyncResume.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/coroutine.h"
#include "merix/client/cc_wrapper/chunk_client_wrapper.h"
#include "merix/client/client.h"
#include "merix/client/filesystem/file_system.h"
#include "merix/client/fs_client_records.h"

namespace zumet::vorn::merix::client {

// One chunk being sealed by the seal fan-out, and the length its seal reports.
struct SealChunkCtx {
    FileChunkInfo* chunk = nullptr;
    uint32_t sealed_len = 0;
};

class CoClientOP : public common::coroutine::CoroutineBase {
  public:
    // `client` must not be null; `fs` may be empty for an operation bound to no file system.
    CoClientOP(std::weak_ptr<FileSystem> fs, std::shared_ptr<Client> client);
    ~CoClientOP() override;

    // 12607, 12613 and 12615.
    static bool NeedUpdateMapAndRetry(int result);
    // Whether `result` is retried, and after how many milliseconds (the table above).
    std::pair<bool, uint32_t> NeedRetry(int result);

  protected:
    // The retry loop; returns Done's value.
    int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

    // One attempt: 0 or an error code.
    virtual int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) = 0;
    // Called once with the final result, which it returns; subclasses complete their context.
    virtual int Done(int result) { return result; }
    // The map version a map update waits for; 0: any newer map.
    virtual uint64_t WantMapVer() { return 0; }
    virtual uint32_t RetryPeriodMs();
    virtual uint32_t MaxRetries();
    virtual void OnReachedMaxRetry(int result) { (void)result; }

    // Brings the file system's map up to date, suspended meanwhile: 0, 12504 when the file
    // system is gone, or the update's error.
    int SubmitUpdateMapAndWait();
    // Waits, suspended, for a map of `fs` at least as new as `wanted_version` (0: any new
    // fetch): 0 or the update's error.
    int WaitMapUpdate(FileSystem& fs, uint64_t wanted_version);

    int SealChunk(const std::shared_ptr<ChunkClientWrapper>& wrapper, FileChunkInfo* chunk,
                  bool update_length);
    int SealAllUnsealedChunks(const std::shared_ptr<ChunkClientWrapper>& wrapper, Inode& inode,
                              bool update_length);
    int SealChunkParallel(const std::shared_ptr<ChunkClientWrapper>& wrapper,
                          const std::vector<FileChunkInfo*>& chunks, bool update_length);
    int QueryMetaForUnsealedChunks(const std::shared_ptr<ChunkClientWrapper>& wrapper,
                                   Inode& inode);
    int QueryChunkParallel(const std::shared_ptr<ChunkClientWrapper>& wrapper,
                           const std::vector<FileChunkInfo*>& chunks);

    std::weak_ptr<FileSystem> fs_;
    uint32_t wait_sign_ = 0;               // of the map update being waited for
    FileSystem::WaitMapUpdateCtx waiter_;  // reused by every map update of the run
    std::shared_ptr<Client> client_;
    bool update_map_ = false;  // a result said the map is stale

  private:
    int map_update_result_ = 0;  // written by the waiter's callback
};

}  // namespace zumet::vorn::merix::client
