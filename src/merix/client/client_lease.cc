/*
 * Keeps the client's id alive by looping between applying for one and sending heartbeats, each
 * through calls that the coroutine waits for. A cycle's bool tells CoEntry whether to sleep: it is
 * false after a granted id, so the loop goes straight on, and after death, when the loop condition
 * fails. The failure counter links one heartbeat to the next, choosing between a direct call to
 * the known master and a broadcast. Both fan-outs share one helper, which reports the deciding
 * call as an index into their per-master records.
 */
#include "merix/client/client_lease.h"

#include <utility>

#include "common/error_code.h"
#include "merix/client/client_configs.h"
#include "merix/client/filesystem/file_system.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {
namespace {

using common::coroutine::Collector;
using common::coroutine::CoroutineBase;

// Clamps instead of casting: a plain cast would turn 4294967296 into 0, which Sleep takes as no
// pause at all, so the loop would retry without a break.
uint32_t ConfigMs(uint64_t value) {
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

const common::Configs& Configs() {
    return *ClientConfigs::GetInstance()->configs;
}

// Takes the fan-out's answers in completion order: the first that is not 12308 is returned with
// the index of its call; 12308 when every call answered 12308 or there was none.
int FirstDecidingAnswer(Collector<size_t>& collector, size_t* index) {
    // With answers arriving as 12308, 0, 12308, the second is returned and the third is not waited
    // for. When the result is 12308, the index is either untouched or that of a failed call, so
    // callers must not use it.
    while (collector.Remaining() > 0) {
        const int r = collector.Collect(index);
        if (r != error::kChunkClientConnectFail) {
            return r;
        }
    }
    return error::kChunkClientConnectFail;
}

// One call to each master at once, made by make_call(i) for masters[i]; the deciding answer
// (FirstDecidingAnswer) with the index of its master, logged as the lease logs its fan-outs.
template <class MakeCall>
int FanOutToMasters(const std::weak_ptr<CoroutineBase>& self,
                    const std::vector<std::string>& masters, const char* interface,
                    MakeCall make_call, size_t* index) {
    auto collector = std::make_shared<Collector<size_t>>(self);
    // The position in the list is the tag of each call, so an answer can be traced to its master
    // whatever the order of completion.
    for (size_t i = 0; i < masters.size(); ++i) {
        auto call = make_call(i);
        call->set_quiet_no_channel(true);
        (void)collector->AddTarget(std::move(call), i);
    }
    const int r = FirstDecidingAnswer(*collector, index);
    if (r == error::kChunkClientConnectFail) {
        CHANNEL_LOG(merixclient_logger, debug)
            << "All masters can not be connected when Calling " << interface << ".";
    } else {
        CHANNEL_LOG(merixclient_logger, debug)
            << "Calling " << interface << " returns r=" << r << ". master_addr=" << masters[*index];
    }
    return r;
}

}  // namespace

Client::CoClientBackendWork::CoClientBackendWork(Client* client)
    : client_(client), sleep_ms_(ConfigMs(Configs().mrx_client_apply_id_retry_msec)) {}

int Client::CoClientBackendWork::CoEntry(std::weak_ptr<CoroutineBase>) {
    while (!client_->stop_.load() && !stop_) {
        bool sleep = false;
        switch (client_->state()) {
            case kApplyingForId:
                // The delay is read from the configuration in every cycle and set before the work,
                // because the two states wait for different times and share one field.
                sleep_ms_ = ConfigMs(Configs().mrx_client_apply_id_retry_msec);
                sleep = ApplyClientID();
                break;
            case kIdHeld:
                sleep_ms_ = ConfigMs(Configs().mrx_client_heartbeat_retry_interval_msec);
                sleep = SendHeartBeat();
                break;
            default:
                ASSERTION(!"Unexpected state of client!");
        }
        if (sleep) {
            Sleep();
        }
    }
    return 0;
}

bool Client::CoClientBackendWork::ApplyClientID() {
    CoApplyClientIDParallel::ApplyIDResp granted;
    auto apply = std::make_shared<CoApplyClientIDParallel>(client_->fsmaster_addrs_, client_->name_,
                                                           &granted);
    // The call object is kept in a local variable so that its deciding master can still be read
    // once the call has ended.
    const int r = Call(apply);
    if (r == 0) {
        CHANNEL_LOG(merixclient_logger, info)
            << "Call Apply Client Id succeed for Client(" << client_->name_
            << "). client_id=" << granted.lease.client_id
            << ", lease_timeout=" << granted.lease.lease_length;
        client_->OnNewIDApplied(granted.lease, granted.master_addr);
        return false;
    }
    // An empty name means that no master gave a deciding answer, so there is no address to log.
    if (apply->deciding_master().empty()) {
        CHANNEL_LOG(merixclient_logger, warning) << "Call Apply Client Id returns r=" << r << ".";
    } else {
        CHANNEL_LOG(merixclient_logger, warning) << "Call Apply Client Id returns r=" << r
                                                 << ". master_addr=" << apply->deciding_master();
    }
    return true;
}

bool Client::CoClientBackendWork::SendHeartBeat() {
    // The list is rebuilt for every heartbeat, so file systems mounted or unmounted since the last
    // one are taken into account.
    std::vector<uint32_t> fs_ids;
    fs_ids.reserve(client_->mounted_fs_.size());
    for (const auto& [fs_id, fs] : client_->mounted_fs_) {
        fs_ids.push_back(fs_id);
    }
    FsVersionMap versions;
    const int r = SendHeartBeatToMaster(fs_ids, &versions);
    if (r == 0) {
        // Clearing the counter sends the next heartbeat to the client's master alone again.
        heartbeat_failures_ = 0;
        client_->LeaseRefresh();
        CheckFSVer(versions);
        return true;
    }
    // Counted before the outcome is judged: if this failure is tolerated, the non-zero count makes
    // the next heartbeat a broadcast.
    ++heartbeat_failures_;
    // Both conditions are needed to go on: an error answered by a master is final even while the
    // lease still runs, and a connection failure is final once it has expired.
    if (r == error::kChunkClientConnectFail && !client_->IsHeartBeatExpired()) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "SendHeartBeat got connecttion errors. master_addr=" << client_->master_addr_;
        sleep_ms_ = ConfigMs(Configs().mrx_client_heartbeat_retry_interval_msec);
        return true;
    }
    if (r == error::kChunkClientConnectFail) {
        CHANNEL_LOG(merixclient_logger, fatal) << "Renewal failed! Mark client to death.";
    } else {
        CHANNEL_LOG(merixclient_logger, fatal)
            << "SendHeartBeat got an return r=" << r
            << ", mark client to death. master_addr=" << client_->master_addr_;
    }
    Dead();
    return false;
}

int Client::CoClientBackendWork::SendHeartBeatToMaster(const std::vector<uint32_t>& fs_ids,
                                                       FsVersionMap* versions) {
    const uint64_t client_id = client_->lease_info_.client_id;
    if (heartbeat_failures_ == 0) {
        return Call<CoDealClientHeartbeat_Master>(client_->master_addr_, client_id, fs_ids,
                                                  *versions);
    }
    CHANNEL_LOG(merixclient_logger, warning)
        << "Sending heartbeat failed " << heartbeat_failures_ << " times. Use broadcast.";
    auto broadcast = std::make_shared<CoSendHeartbeatParallel>(client_id, client_->fsmaster_addrs_,
                                                               fs_ids, versions);
    const int r = Call(broadcast);
    // An answer with an error also moves the client to that master, so the fatal message in
    // SendHeartBeat names the master that really answered.
    if (r != error::kChunkClientConnectFail) {
        CHANNEL_LOG(merixclient_logger, info)
            << "Found alived fsmaster. add= " << broadcast->deciding_master();
        client_->master_addr_ = broadcast->deciding_master();
    }
    return r;
}

void Client::CoClientBackendWork::CheckFSVer(const FsVersionMap& versions) {
    for (const auto& [fs_id, version] : versions) {
        // An id from the answer may have no mounted file system here, as the lookup is made only
        // after the wait for the master.
        std::shared_ptr<FileSystem> fs = client_->GetMountedFS(fs_id);
        if (fs == nullptr) {
            continue;
        }
        // Any difference counts, not just an older local map: local 7 against 5 on the master also
        // starts a fetch.
        const uint64_t local = fs->GetFsMapVersion();
        if (local == version) {
            continue;
        }
        CHANNEL_LOG(merixclient_logger, info)
            << "Fsmap version " << version << " on fsmaster of fs:" << fs->fs_name()
            << " is inconsistent with local fsmap version " << local
            << ". Submit update map request.";
        (void)fs->SubmitUpdateMapAsync();
    }
}

void Client::CoClientBackendWork::Sleep() {
    // A stop that came while a call was in flight found nothing to wake: no sleep after it.
    if (sleep_ms_ == 0 || client_->stop_.load()) {
        return;
    }
    // The sign must be generated before Suspend, which waits on it. It is cleared after waking so
    // that a later Wake does not resume on a sign already used.
    env()->AddTimer(GenResumeCallback(&sleep_sign_), sleep_ms_);
    Suspend(sleep_sign_);
    sleep_sign_ = 0;
}

void Client::CoClientBackendWork::Wake() {
    if (sleep_sign_ != 0) {
        Resume(sleep_sign_);
    }
}

void Client::CoClientBackendWork::Dead() {
    // Two flags are set because they have different readers: stop_ ends this loop, while dead_
    // belongs to the client and outlives it.
    stop_ = true;
    client_->dead_ = true;
    CHANNEL_LOG(merixclient_logger, fatal) << "Merix Client lost heartbeat.";
}

CoApplyClientIDParallel::CoApplyClientIDParallel(std::vector<std::string> masters, std::string name,
                                                 ApplyIDResp* result)
    : masters_(std::move(masters)), name_(std::move(name)), result_(result) {}

int CoApplyClientIDParallel::CoEntry(std::weak_ptr<CoroutineBase> self) {
    // Sized before the first call is made, since each call is given the address of its own element
    // and a later resize could move them.
    responses_.resize(masters_.size());
    size_t index = 0;
    const int r = FanOutToMasters(
        self, masters_, "DealApplyClientID",
        [this](size_t i) {
            responses_[i].master_addr = masters_[i];
            return std::make_shared<CoDealApplyClientID_Master>(masters_[i], name_,
                                                                &responses_[i].lease);
        },
        &index);
    if (r == error::kChunkClientConnectFail) {
        return r;
    }
    // Recorded for error answers too, so the caller can name the master that refused; the result
    // is copied only on 0.
    deciding_master_ = masters_[index];
    if (r == 0) {
        *result_ = responses_[index];
    }
    return r;
}

CoSendHeartbeatParallel::CoSendHeartbeatParallel(uint64_t client_id,
                                                 std::vector<std::string> masters,
                                                 std::vector<uint32_t> fs_ids,
                                                 FsVersionMap* versions)
    : client_id_(client_id),
      masters_(std::move(masters)),
      fs_ids_(std::move(fs_ids)),
      versions_(versions) {}

int CoSendHeartbeatParallel::CoEntry(std::weak_ptr<CoroutineBase> self) {
    // The calls write into these elements, so the vector must not grow once they are out.
    responses_.resize(masters_.size());
    size_t index = 0;
    const int r = FanOutToMasters(
        self, masters_, "DealClientHeartbeat",
        [this](size_t i) {
            responses_[i].master_addr = masters_[i];
            return std::make_shared<CoDealClientHeartbeat_Master>(masters_[i], client_id_, fs_ids_,
                                                                  responses_[i].versions);
        },
        &index);
    // Leaves before the index is used: with no master reached, or an empty list, it would name the
    // wrong entry or none, and deciding_master_ stays empty.
    if (r == error::kChunkClientConnectFail) {
        return r;
    }
    deciding_master_ = masters_[index];
    if (r == 0) {
        *versions_ = responses_[index].versions;
    }
    return r;
}

}  // namespace zumet::vorn::merix::client
