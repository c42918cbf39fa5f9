// The client's lease with the file-system masters: Client::CoClientBackendWork, one coroutine per
// client, spawned by Client::Start and run on the client thread until the client stops or dies.
//
// The loop, one cycle at a time (the stop flags are looked at before every cycle):
//
//   state kApplyingForId  apply for a client id under the client's name at every master at once
//                         (CoApplyClientIDParallel); granted: OnNewIDApplied (state kIdHeld,
//                         the granting master becomes the client's master) and a heartbeat at
//                         once; else the next cycle after mrx_client_apply_id_retry_msec
//   state kIdHeld         heartbeat (CoDealClientHeartbeat_Master) to the client's master with the
//                         ids of the mounted file systems, ascending; after a failed heartbeat to
//                         every master at once (CoSendHeartbeatParallel), the first to answer
//                         becoming the client's master. 0: lease refreshed, and every mounted file
//                         system whose map version differs from the master's starts a map fetch;
//                         12308 within the lease: tolerated; 12308 past the lease, or any other
//                         answer: the client is dead (12537 for every operation from then on) and
//                         the loop ends. Next cycle after mrx_client_heartbeat_retry_interval_msec
//
// Fan-outs: one call per master (quiet when a master has no channel); 12308 answers are passed
// over while other calls are out, the first other answer decides (its master is the deciding
// one); all 12308, or no master at all, is 12308. Answers that arrive after the decision land in
// the fan-out's own per-master records, which live as long as its last call (the collector's
// callbacks hold the fan-out), and are never copied out.
//
// Threads: client thread only. The lease work holds its client by a plain pointer: the client
// owns it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/coroutine.h"
#include "merix/client/client.h"
#include "merix/client/coroutines/co_master.h"

namespace zumet::vorn::merix::client {

class Client::CoClientBackendWork final : public common::coroutine::CoroutineBase {
  public:
    explicit CoClientBackendWork(Client* client);

    // Client thread, once the client loop has ended: a sleep between cycles ends now, so that
    // the loop sees the stop flag and returns. Nothing while a call is in flight.
    void Wake();

  protected:
    int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

  private:
    // One cycle; true when the loop must sleep before the next.
    bool ApplyClientID();
    bool SendHeartBeat();
    // To the client's master after a success, else to all; 0 or the deciding answer.
    int SendHeartBeatToMaster(const std::vector<uint32_t>& fs_ids, FsVersionMap* versions);
    // Starts a map fetch for every mounted file system whose map version differs.
    void CheckFSVer(const FsVersionMap& versions);
    // The lease is lost: the loop ends and the client is dead.
    void Dead();
    // As SleepMs(sleep_ms_), with the sign kept for Wake; none once the client is stopping.
    void Sleep();

    Client* const client_;
    uint32_t sleep_ms_;
    uint32_t heartbeat_failures_ = 0;  // consecutive
    bool stop_ = false;
    uint32_t sleep_sign_ = 0;  // of the sleep in progress; 0 when not asleep
};

// Applies for a client id at every master of the list at once.
class CoApplyClientIDParallel final : public common::coroutine::CoroutineBase {
  public:
    struct ApplyIDResp {
        std::string master_addr;
        ClientLeaseInfo lease;
    };

    // `result` (the caller's) receives the granting master and its lease, on 0 only.
    CoApplyClientIDParallel(std::vector<std::string> masters, std::string name,
                            ApplyIDResp* result);
    // The master whose answer decided; empty when none did.
    const std::string& deciding_master() const { return deciding_master_; }

  protected:
    int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

  private:
    const std::vector<std::string> masters_;
    const std::string name_;
    ApplyIDResp* const result_;
    std::string deciding_master_;
    std::vector<ApplyIDResp> responses_;  // one per master, in list order
};

// A heartbeat to every master of the list at once.
class CoSendHeartbeatParallel final : public common::coroutine::CoroutineBase {
  public:
    struct SendHeartBeatCtx {
        std::string master_addr;
        FsVersionMap versions;
    };

    // On 0 the deciding master's versions replace the content of `versions` (the caller's).
    CoSendHeartbeatParallel(uint64_t client_id, std::vector<std::string> masters,
                            std::vector<uint32_t> fs_ids, FsVersionMap* versions);
    const std::string& deciding_master() const { return deciding_master_; }

  protected:
    int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

  private:
    const uint64_t client_id_;
    const std::vector<std::string> masters_;
    const std::vector<uint32_t> fs_ids_;
    std::string deciding_master_;
    std::vector<SendHeartBeatCtx> responses_;  // one per master, in list order
    FsVersionMap* const versions_;
};

}  // namespace zumet::vorn::merix::client
