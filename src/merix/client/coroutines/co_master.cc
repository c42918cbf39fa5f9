/*
 * Turns values kept since construction into requests to the master, and its replies into results
 * and caller records. SetRequestParam copies the arguments in, and DealRespons stores the reply's
 * code in ret_ before it touches an output. Two calls fill an optional record on code 0 only, one
 * leaves its payload in the reply, and the heartbeat merges versions whatever the code.
 */
#include "merix/client/coroutines/co_master.h"

#include <utility>

namespace zumet::vorn::merix::client {

CoDealGetFSInfo_Master::CoDealGetFSInfo_Master(const std::string& address, std::string fs_name,
                                               FsInfo* info)
    : CoMasterServiceCallBase(address, "DealGetFSInfo"),
      fs_name_(std::move(fs_name)),
      info_(info) {}

void CoDealGetFSInfo_Master::SetRequestParam(::merix::GetFSInfoRequest* request) {
    request->set_fs_name(fs_name_);
}

void CoDealGetFSInfo_Master::DealRespons(::merix::GetFSInfoResponse* response) {
    ret_ = response->r();
    // A refusal leaves the record as it was, old values included, so the caller must check the
    // result before reading it.
    if (ret_ != 0 || info_ == nullptr) {
        return;
    }
    info_->name = response->fs_name();
    info_->fsid = response->fs_id();
    info_->data_pool = response->data_pool_id();
    info_->meta_pool = response->meta_pool_id();
    info_->fs_ver = response->fs_version();
    info_->map_ver = response->map_version();
}

std::string CoDealGetFSInfo_Master::LogArguments() {
    return "fs_name=" + fs_name_;
}

CoDealGetFSMap_Master::CoDealGetFSMap_Master(const std::string& address, uint32_t fs_id)
    : CoMasterServiceCallBase(address, "DealGetFSMap"), fs_id_(fs_id) {}

void CoDealGetFSMap_Master::SetRequestParam(::merix::GetFsMapRequest* request) {
    request->set_fs_id(fs_id_);
}

// Copies nothing but the code, so whoever needs the map must keep this object until it has been
// read through response().
void CoDealGetFSMap_Master::DealRespons(::merix::GetFsMapResponse* response) {
    ret_ = response->r();
}

std::string CoDealGetFSMap_Master::LogArguments() {
    return "fsid=" + std::to_string(fs_id_);
}

CoDealApplyClientID_Master::CoDealApplyClientID_Master(const std::string& address, std::string wwn,
                                                       ClientLeaseInfo* lease)
    : CoMasterServiceCallBase(address, "DealApplyClientID"), wwn_(std::move(wwn)), lease_(lease) {}

void CoDealApplyClientID_Master::SetRequestParam(::merix::ApplyClientIDRequest* request) {
    request->set_wwn(wwn_);
}

void CoDealApplyClientID_Master::DealRespons(::merix::ApplyClientIDResponse* response) {
    ret_ = response->r();
    // Both lease fields change together or not at all, so a refusal cannot pair a new id with an
    // old length.
    if (ret_ != 0 || lease_ == nullptr) {
        return;
    }
    lease_->client_id = response->client_id();
    lease_->lease_length = response->lease_length();
}

std::string CoDealApplyClientID_Master::LogArguments() {
    return "wwn=" + wwn_;
}

CoDealClientHeartbeat_Master::CoDealClientHeartbeat_Master(const std::string& address,
                                                           uint64_t client_id,
                                                           std::vector<uint32_t> fs_ids,
                                                           FsVersionMap& versions)
    : CoMasterServiceCallBase(address, "DealClientHeartbeat"),
      client_id_(client_id),
      fs_ids_(std::move(fs_ids)),
      versions_(versions) {}

// An id above 4294967295 loses its high bits on the wire: 4294967301 goes out as 5, while
// LogArguments still prints the full number.
void CoDealClientHeartbeat_Master::SetRequestParam(::merix::ClientHeartbeatRequest* request) {
    // The master grants 32-bit ids; the client keeps them in 64 bits.
    request->set_client_id(static_cast<uint32_t>(client_id_));
    for (uint32_t fs_id : fs_ids_) {
        request->add_fsid_list(fs_id);
    }
}

void CoDealClientHeartbeat_Master::DealRespons(::merix::ClientHeartbeatResponse* response) {
    ret_ = response->r();
    for (const ::merix::FsVersion& fs : response->fsversion_list()) {
        // emplace never overwrites: with {7: 3} in the map, a reply of 7 -> 5 and 9 -> 2 leaves
        // {7: 3, 9: 2}. To receive the reported versions, pass a map without those ids.
        versions_.emplace(fs.fs_id(), fs.version());
    }
}

std::string CoDealClientHeartbeat_Master::LogArguments() {
    return "client_id=" + std::to_string(client_id_);
}

}  // namespace zumet::vorn::merix::client
