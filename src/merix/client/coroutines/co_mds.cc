/*
 * Supplies the request fields and reply outputs that differ between the metadata calls. The shard
 * layer stamps the routing header before it calls FillRequest, and stores the reply's code in ret_
 * before it calls TakeReply, which is why the outputs here can test ret_. Calls without outputs
 * leave TakeReply at its empty default.
 */
#include "merix/client/coroutines/co_mds.h"

#include <sstream>

namespace zumet::vorn::merix::client {
namespace {

::merix::INodeOpenMode ToWire(FileOpenMode mode) {
    // Converts by number, not by name, so both enums must keep equal values for equal modes; a
    // change on one side alone still compiles and sends a different mode.
    return static_cast<::merix::INodeOpenMode>(static_cast<uint32_t>(mode));
}

// "i_no=<i_no>, mode=<mode number>"
std::string InodeAndMode(inode_no_t i_no, FileOpenMode mode) {
    return "i_no=" + std::to_string(i_no) + ", mode=" + std::to_string(static_cast<uint32_t>(mode));
}

std::string InodeText(const Inode& inode) {
    std::ostringstream text;
    text << "inode=" << inode;
    return text.str();
}

}  // namespace

void CoDealQueryPathBRPC_MDS::TakeReply(const ::merix::QueryPathResponse& response) {
    // After a failure the flag keeps its earlier value, so false there does not prove that the
    // path is missing.
    if (ret_ == 0 && exists_ != nullptr) {
        *exists_ = response.is_exist();
    }
}

void CoDealQueryInodeNoBRPC_MDS::TakeReply(const ::merix::QueryInodeNoResponse& response) {
    if (ret_ == 0 && inode_no_ != nullptr) {
        *inode_no_ = response.inode_no();
    }
}

CoDealListBRPC_MDS::CoDealListBRPC_MDS(const NamesShardInfo& shard, std::string dir_path,
                                       std::string start, uint32_t max_count,
                                       std::vector<DirEntry>* entries)
    : CoMDSNamesShardOp(shard, "DealList"),
      dir_path_(std::move(dir_path)),
      start_(std::move(start)),
      max_count_(max_count),
      entries_(entries) {}

void CoDealListBRPC_MDS::FillRequest(::merix::ListRequest* request) {
    request->set_dir_path(dir_path_);
    request->set_start(start_);
    request->set_max_count(max_count_);
}

void CoDealListBRPC_MDS::TakeReply(const ::merix::ListResponse& response) {
    // Unlike the optional outputs, the vector must not be null. With 100 entries held and 50 in
    // the reply, room is made for 150 at once; growth may invalidate references to the earlier
    // entries.
    entries_->reserve(entries_->size() + static_cast<size_t>(response.entrys_size()));
    for (const ::merix::MetaInfo& wire : response.entrys()) {
        entries_->emplace_back().FromProto(&wire);
    }
}

CoDealOpenInodeBRPC_MDS::CoDealOpenInodeBRPC_MDS(const InodesShardInfo& shard, inode_no_t i_no,
                                                 FileOpenMode mode, Inode* inode)
    : CoMDSInodesShardOp(shard, "DealOpenInode"), i_no_(i_no), mode_(mode), inode_(inode) {}

void CoDealOpenInodeBRPC_MDS::FillRequest(::merix::OpenInodeRequest* request) {
    request->set_i_no(i_no_);
    request->set_mode(ToWire(mode_));
}

void CoDealOpenInodeBRPC_MDS::TakeReply(const ::merix::OpenInodeResponse& response) {
    if (ret_ == 0 && inode_ != nullptr) {
        inode_->FromProto(&response.inode_info());
    }
}

std::string CoDealOpenInodeBRPC_MDS::LogArguments() {
    return InodeAndMode(i_no_, mode_);
}

void CoDealCloseFileBRPC_MDS::FillRequest(::merix::CloseFileRequest* request) {
    request->set_inode_no(inode_.i_no);
    request->set_mode(ToWire(mode_));
}

std::string CoDealCloseFileBRPC_MDS::LogArguments() {
    return InodeText(inode_) + ", mode=" + std::to_string(static_cast<uint32_t>(mode_));
}

// Uses the same stub method and request type as CoDealCloseFileBRPC_MDS, but holds the number by
// value, so no Inode has to outlive the call.
void CoDealCloseInodeByNumBRPC_MDS::FillRequest(::merix::CloseFileRequest* request) {
    request->set_inode_no(i_no_);
    request->set_mode(ToWire(mode_));
}

std::string CoDealCloseInodeByNumBRPC_MDS::LogArguments() {
    return InodeAndMode(i_no_, mode_);
}

void CoDealUpdateInodeRequestBRPC_MDS::FillRequest(::merix::UpdateInodeRequest* request) {
    request->set_inode_no(inode_.i_no);
    // The number and the record come from one const copy, so later changes to the caller's inode
    // cannot make them disagree.
    inode_.ToProto(request->mutable_inode_info());
}

std::string CoDealUpdateInodeRequestBRPC_MDS::LogArguments() {
    return InodeText(inode_);
}

}  // namespace zumet::vorn::merix::client
