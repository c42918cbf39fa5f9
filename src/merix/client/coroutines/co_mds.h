// The merix client's calls to a metadata server (MDS), one class per kind of request of
// merix.ClientToMdsMetaService, over the call layers of co_service_call_base.h.
//
// Routing. A call is built from a routing record taken from the file-system map: a
// NamesShardInfo for the calls a name shard answers, an InodesShardInfo for those an inode shard
// answers. The shard layer (CoMDSNamesShardOp, CoMDSInodesShardOp) keeps its own copy, opens the
// channel to the record's MDS address and begins every request with the record's `info` header:
// client id (64 bits), mds id, fs id, fs version, map version and the shard version with its type
// (NAME_SHARD_VERSION for a name shard, INODE_SHARD_VERSION for an inode shard), so that the
// server can refuse a request routed by a stale map (12607, 12613, 12615).
//
// Result. The reply's MetaCommonReponseInfo (`response`, or `metainfo` for open and update) holds
// `r`, the call's result; a reply without one counts as 0. Outputs, always the caller's records
// (which must outlive the call), are written only from a reply:
//
//   call                              shard  interface name           request, after info
//   CoDealCreateDirBRPC_MDS           name   "DealCreateDir"          path
//   CoDealCreateFileBRPC_MDS          name   "DealCreateFile"         path
//   CoDealDeleteFileBRPC_MDS          name   "DealDeleteFile"         path
//   CoDealDeleteDirBRPC_MDS           name   "DealDeleteDir"          path
//   CoDealRenameFileBRPC_MDS          name   "DealRenameFile"         old_path, new_path
//   CoDealRenameDirBRPC_MDS           name   "DealRenameDir"          old_path, new_path
//   CoDealListBRPC_MDS                name   "DealList"               dir_path, start, max_count;
//                                                                     whatever r, every entry
//                                                                     appended to the caller's
//                                                                     vector in reply order
//   CoDealQueryPathBRPC_MDS           name   "DealQueryPath"          path; r 0: is_exist
//   CoDealQueryInodeNoBRPC_MDS        name   "DealQueryInodeNo"       path; r 0: inode_no
//   CoDealOpenInodeBRPC_MDS           inode  "DealOpenInode"          i_no, mode; r 0: the inode
//   CoDealCloseFileBRPC_MDS           inode  "DealCloseFile"          the caller's inode's i_no
//                                                                     (read when the request is
//                                                                     built), mode
//   CoDealCloseInodeByNumBRPC_MDS     inode  "DealCloseFileWithInodeNum"  inode_no, mode
//   CoDealUpdateInodeRequestBRPC_MDS  inode  "DealUpdateInodeRequest" inode_no and inode_info of
//                                                                     the call's own copy
//
// Outputs marked r 0 are optional (a null destination is skipped). A listing keeps no position
// (the reply has none): its caller lists again from the last path while a reply brings max_count
// entries. Client thread only, as every call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "merix/client/coroutines/co_service_call_base.h"
#include "merix/client/fs_client_records.h"
#include "merix/common/mds_client.pb.h"

namespace zumet::vorn::merix::client {

using MdsStub = ::merix::ClientToMdsMetaService_Stub;

// The shard layer: routes a call by its record, stamps the header, takes `r` as the result.
// A call supplies FillRequest (the fields after `info`) and, for outputs, TakeReply.
template <auto Method, class ShardInfo>
class CoMDSShardOp : public CoMDSServiceCallBase<Method> {
  public:
    using Request = typename CoMDSServiceCallBase<Method>::Request;
    using Response = typename CoMDSServiceCallBase<Method>::Response;

    CoMDSShardOp(const ShardInfo& shard, std::string interface_name)
        : CoMDSServiceCallBase<Method>(shard.mds_addr, std::move(interface_name)), shard_(shard) {}

    const ShardInfo& shard() const { return shard_; }

  protected:
    void SetRequestParam(Request* request) final {
        shard_.ToProtoOpComm(request->mutable_info());
        FillRequest(request);
    }
    void DealRespons(Response* response) final {
        if constexpr (requires { response->metainfo(); }) {
            this->ret_ = response->metainfo().r();
        } else {
            this->ret_ = response->response().r();
        }
        TakeReply(*response);
    }

    virtual void FillRequest(Request* request) = 0;
    // Reads the outputs of a reply whose result is in ret_.
    virtual void TakeReply(const Response& response) { (void)response; }

    const ShardInfo shard_;
};

template <auto Method>
class CoMDSNamesShardOp : public CoMDSShardOp<Method, NamesShardInfo> {
  public:
    using CoMDSShardOp<Method, NamesShardInfo>::CoMDSShardOp;
};

template <auto Method>
class CoMDSInodesShardOp : public CoMDSShardOp<Method, InodesShardInfo> {
  public:
    using CoMDSShardOp<Method, InodesShardInfo>::CoMDSShardOp;
};

// A name-shard call on one path, logged as "<log_key><path>".
template <auto Method>
class CoMDSPathCall : public CoMDSNamesShardOp<Method> {
  public:
    using Request = typename CoMDSNamesShardOp<Method>::Request;

    CoMDSPathCall(const NamesShardInfo& shard, std::string interface_name, const char* log_key,
                  std::string path)
        : CoMDSNamesShardOp<Method>(shard, std::move(interface_name)),
          log_key_(log_key),
          path_(std::move(path)) {}

  protected:
    void FillRequest(Request* request) override { request->set_path(path_); }
    std::string LogArguments() override { return log_key_ + path_; }

    const std::string log_key_;
    const std::string path_;
};

class CoDealCreateDirBRPC_MDS final : public CoMDSPathCall<&MdsStub::DealCreateDirRequest> {
  public:
    CoDealCreateDirBRPC_MDS(const NamesShardInfo& shard, std::string path)
        : CoMDSPathCall(shard, "DealCreateDir", "dir_path=", std::move(path)) {}
};

class CoDealCreateFileBRPC_MDS final : public CoMDSPathCall<&MdsStub::DealCreateFileRequest> {
  public:
    CoDealCreateFileBRPC_MDS(const NamesShardInfo& shard, std::string path)
        : CoMDSPathCall(shard, "DealCreateFile", "file_path=", std::move(path)) {}
};

class CoDealDeleteFileBRPC_MDS final : public CoMDSPathCall<&MdsStub::DealDeleteFileRequest> {
  public:
    CoDealDeleteFileBRPC_MDS(const NamesShardInfo& shard, std::string path)
        : CoMDSPathCall(shard, "DealDeleteFile", "file_path=", std::move(path)) {}
};

class CoDealDeleteDirBRPC_MDS final : public CoMDSPathCall<&MdsStub::DealDeleteDirRequest> {
  public:
    CoDealDeleteDirBRPC_MDS(const NamesShardInfo& shard, std::string path)
        : CoMDSPathCall(shard, "DealDeleteDir", "file_path=", std::move(path)) {}
};

class CoDealQueryPathBRPC_MDS final : public CoMDSPathCall<&MdsStub::DealQueryPathRequest> {
  public:
    // `exists` (may be null) is written only from a reply with r 0.
    CoDealQueryPathBRPC_MDS(const NamesShardInfo& shard, std::string path, bool* exists)
        : CoMDSPathCall(shard, "DealQueryPath", "path=", std::move(path)), exists_(exists) {}

  protected:
    void TakeReply(const ::merix::QueryPathResponse& response) override;

  private:
    bool* const exists_;
};

class CoDealQueryInodeNoBRPC_MDS final : public CoMDSPathCall<&MdsStub::DealQueryInodeNoRequest> {
  public:
    // `inode_no` (may be null) is written only from a reply with r 0.
    CoDealQueryInodeNoBRPC_MDS(const NamesShardInfo& shard, std::string path, inode_no_t* inode_no)
        : CoMDSPathCall(shard, "DealQueryInodeNo", "path=", std::move(path)), inode_no_(inode_no) {}

  protected:
    void TakeReply(const ::merix::QueryInodeNoResponse& response) override;

  private:
    inode_no_t* const inode_no_;
};

// A rename, routed by the old path's name shard.
template <auto Method>
class CoMDSRenameCall : public CoMDSNamesShardOp<Method> {
  public:
    using Request = typename CoMDSNamesShardOp<Method>::Request;

    CoMDSRenameCall(const NamesShardInfo& shard, std::string interface_name, std::string old_path,
                    std::string new_path)
        : CoMDSNamesShardOp<Method>(shard, std::move(interface_name)),
          old_path_(std::move(old_path)),
          new_path_(std::move(new_path)) {}

  protected:
    void FillRequest(Request* request) override {
        request->set_old_path(old_path_);
        request->set_new_path(new_path_);
    }
    std::string LogArguments() override {
        return "old_path=" + old_path_ + ", new_path=" + new_path_;
    }

    const std::string old_path_;
    const std::string new_path_;
};

class CoDealRenameFileBRPC_MDS final : public CoMDSRenameCall<&MdsStub::DealRenameFileRequest> {
  public:
    CoDealRenameFileBRPC_MDS(const NamesShardInfo& shard, std::string old_path,
                             std::string new_path)
        : CoMDSRenameCall(shard, "DealRenameFile", std::move(old_path), std::move(new_path)) {}
};

class CoDealRenameDirBRPC_MDS final : public CoMDSRenameCall<&MdsStub::DealRenameDirRequest> {
  public:
    CoDealRenameDirBRPC_MDS(const NamesShardInfo& shard, std::string old_path, std::string new_path)
        : CoMDSRenameCall(shard, "DealRenameDir", std::move(old_path), std::move(new_path)) {}
};

class CoDealListBRPC_MDS final : public CoMDSNamesShardOp<&MdsStub::DealListRequest> {
  public:
    // Entries of the reply are appended to `entries`, whatever its r.
    CoDealListBRPC_MDS(const NamesShardInfo& shard, std::string dir_path, std::string start,
                       uint32_t max_count, std::vector<DirEntry>* entries);

  protected:
    void FillRequest(::merix::ListRequest* request) override;
    void TakeReply(const ::merix::ListResponse& response) override;

  private:
    const std::string dir_path_;
    const std::string start_;
    const uint32_t max_count_;
    std::vector<DirEntry>* const entries_;
};

class CoDealOpenInodeBRPC_MDS final : public CoMDSInodesShardOp<&MdsStub::DealOpenInodeRequest> {
  public:
    // `inode` (may be null; the caller passes an empty one) is filled only from a reply with r 0.
    CoDealOpenInodeBRPC_MDS(const InodesShardInfo& shard, inode_no_t i_no, FileOpenMode mode,
                            Inode* inode);

  protected:
    void FillRequest(::merix::OpenInodeRequest* request) override;
    void TakeReply(const ::merix::OpenInodeResponse& response) override;
    std::string LogArguments() override;

  private:
    const inode_no_t i_no_;
    const FileOpenMode mode_;
    Inode* const inode_;
};

class CoDealCloseFileBRPC_MDS final : public CoMDSInodesShardOp<&MdsStub::DealCloseFileRequest> {
  public:
    // `inode` is read when the request is built and when the call logs: it must stay alive and
    // unchanged until the call has ended.
    CoDealCloseFileBRPC_MDS(const InodesShardInfo& shard, const Inode& inode, FileOpenMode mode)
        : CoMDSInodesShardOp(shard, "DealCloseFile"), inode_(inode), mode_(mode) {}

  protected:
    void FillRequest(::merix::CloseFileRequest* request) override;
    std::string LogArguments() override;

  private:
    const Inode& inode_;
    const FileOpenMode mode_;
};

class CoDealCloseInodeByNumBRPC_MDS final
    : public CoMDSInodesShardOp<&MdsStub::DealCloseFileRequest> {
  public:
    CoDealCloseInodeByNumBRPC_MDS(const InodesShardInfo& shard, inode_no_t i_no, FileOpenMode mode)
        : CoMDSInodesShardOp(shard, "DealCloseFileWithInodeNum"), i_no_(i_no), mode_(mode) {}

  protected:
    void FillRequest(::merix::CloseFileRequest* request) override;
    std::string LogArguments() override;

  private:
    const inode_no_t i_no_;
    const FileOpenMode mode_;
};

class CoDealUpdateInodeRequestBRPC_MDS final
    : public CoMDSInodesShardOp<&MdsStub::DealUpdateInodeRequest> {
  public:
    // Sends a copy of `inode` taken now.
    CoDealUpdateInodeRequestBRPC_MDS(const InodesShardInfo& shard, const Inode& inode)
        : CoMDSInodesShardOp(shard, "DealUpdateInodeRequest"), inode_(inode) {}

  protected:
    void FillRequest(::merix::UpdateInodeRequest* request) override;
    std::string LogArguments() override;

  private:
    const Inode inode_;
};

}  // namespace zumet::vorn::merix::client
