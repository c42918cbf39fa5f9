// A fake metadata server (MDS): answers the twelve rpcs of merix.ClientToMdsMetaService from
// the shared file-system state (merix_namespace.h), for the name shards and inode shards that
// the file-system map puts on it. Each response carries its result in `r` of its
// MetaCommonReponseInfo (`response`, or `metainfo` for open and update).
//
// Every request's `info` header is checked first, in this order:
//   client_id never granted, or its lease ran out           12664
//   fs_id of no file system                                  12611
//   mds_id not this server                                   12607
//   fs_ver above / below the file system's version           12612 / 12600
//   fsmap_ver above the map's version, or shard_ver.type
//   not the call's kind (NAME_SHARD_VERSION for a path,
//   INODE_SHARD_VERSION for an inode)                        12614
// then its routing:
//   a path that is not a full path of the file system
//   ("<fs name>" or "<fs name>/a/b", no empty, "." or ".."
//   component)                                               12662
//   the name shard holding the path is not on this server    12607
//   its version differs from shard_ver.ver                   12613
//   the inode shard of inode_no >> 32 is absent or not here  12607
//   its version differs from shard_ver.ver                   12615
//
// Then, request by request (paths are full paths; "exists" means as file or directory):
//   DealCreateDirRequest     the directory. 12626 it exists as a directory, 12608 as a file;
//                            12627 the parent is missing, 12635 the parent is a file.
//   DealCreateFileRequest    the file and a new inode (no chunks, modify time now). 12618 it
//                            exists as a file, 12608 as a directory; parent as above.
//   DealDeleteFileRequest    the file and its inode. 12625 missing, 12634 a directory, 12651
//                            while any client holds it open.
//   DealDeleteDirRequest     an empty directory. 12627 missing, 12635 a file, 12614 the root or
//                            a directory with entries.
//   DealRenameFileRequest    moves the file (routed by old_path; new_path may lie in another
//                            shard). 12625 old missing, 12634 old a directory, 12662 new not a
//                            full path, 12608 new exists, parent of new as above.
//   DealRenameDirRequest     moves the directory and everything below it. 12627 old missing or
//                            a file, 12662, 12608 as above, 12614 the root or into its own
//                            subtree, parent of new as above.
//   DealQueryPathRequest     is_exist, and type (DIR or FILE) when it exists.
//   DealQueryInodeNoRequest  inode_no. 12625 missing, 12634 a directory.
//   DealListRequest          the directory's direct children in the addressed shard, in byte
//                            order of their full paths, each with type and full path: those
//                            after `start` (strictly; all when empty), at most max_count. The
//                            shard addressed is the first of the listing's shards (the one
//                            holding dir_path, then each following shard whose start begins
//                            with dir_path's bytes) that is on this server with shard_ver.ver;
//                            12607 none of them is here, 12613 none has that version. 12627
//                            dir_path missing, 12635 a file, 12614 max_count 0.
//   DealOpenInodeRequest     inode_info, and a reference of the client in the mode: MODE_RW
//                            (12628 while another client holds one), MODE_RO, MODE_QUERY (no
//                            reference). 12636 no such inode, 12614 another mode.
//   DealCloseFileRequest     drops one reference of the client in the mode. 12636 no such
//                            inode, 12614 a mode other than RW or RO, 12653 the client holds
//                            no reference in that mode.
//   DealUpdateInodeRequest   replaces the inode by inode_info. 12636 no such inode, 12614
//                            inode_info.i_no differs from inode_no, 12628 another client holds
//                            it for writing, 12653 this client does not, 12666 the chunk list
//                            drops, reorders or repeats a chunk it held.
//
// Faults (fault_knobs.h): knobs filter by rpc name. Corruption kStrayMetadata makes an open
// answer another inode number; it and the other listing corruptions are tabled in
// listing_corruption.h.
//
// Served by rpc::Server on its RPC worker threads; thread-safe.
#pragma once

#include <cstdint>

#include "cluster/merix_namespace.h"
#include "cluster/service_faults.h"
#include "merix/common/mds_client.pb.h"

namespace zumet::vorn::testcluster {

class FakeMds final : public ::merix::ClientToMdsMetaService {
  public:
    // `state` must outlive the server.
    FakeMds(uint32_t mds_id, MerixNamespace* state) : mds_id_(mds_id), state_(state) {}

    uint32_t mds_id() const { return mds_id_; }
    ServiceFaults& faults() { return faults_; }

    void DealCreateDirRequest(google::protobuf::RpcController* controller,
                              const ::merix::CreateDirRequest* request,
                              ::merix::CreateDirResponse* response,
                              google::protobuf::Closure* done) override;
    void DealCreateFileRequest(google::protobuf::RpcController* controller,
                               const ::merix::CreateFileRequest* request,
                               ::merix::CreateFileResponse* response,
                               google::protobuf::Closure* done) override;
    void DealQueryInodeNoRequest(google::protobuf::RpcController* controller,
                                 const ::merix::QueryInodeNoRequest* request,
                                 ::merix::QueryInodeNoResponse* response,
                                 google::protobuf::Closure* done) override;
    void DealCloseFileRequest(google::protobuf::RpcController* controller,
                              const ::merix::CloseFileRequest* request,
                              ::merix::CloseFileResponse* response,
                              google::protobuf::Closure* done) override;
    void DealDeleteFileRequest(google::protobuf::RpcController* controller,
                               const ::merix::DeleteFileRequest* request,
                               ::merix::DeleteFileResponse* response,
                               google::protobuf::Closure* done) override;
    void DealDeleteDirRequest(google::protobuf::RpcController* controller,
                              const ::merix::DeleteDirRequest* request,
                              ::merix::DeleteDirResponse* response,
                              google::protobuf::Closure* done) override;
    void DealRenameFileRequest(google::protobuf::RpcController* controller,
                               const ::merix::RenameFileRequest* request,
                               ::merix::RenameFileResponse* response,
                               google::protobuf::Closure* done) override;
    void DealRenameDirRequest(google::protobuf::RpcController* controller,
                              const ::merix::RenameDirRequest* request,
                              ::merix::RenameDirResponse* response,
                              google::protobuf::Closure* done) override;
    void DealListRequest(google::protobuf::RpcController* controller,
                         const ::merix::ListRequest* request, ::merix::ListResponse* response,
                         google::protobuf::Closure* done) override;
    void DealUpdateInodeRequest(google::protobuf::RpcController* controller,
                                const ::merix::UpdateInodeRequest* request,
                                ::merix::UpdateInodeResponse* response,
                                google::protobuf::Closure* done) override;
    void DealQueryPathRequest(google::protobuf::RpcController* controller,
                              const ::merix::QueryPathRequest* request,
                              ::merix::QueryPathResponse* response,
                              google::protobuf::Closure* done) override;
    void DealOpenInodeRequest(google::protobuf::RpcController* controller,
                              const ::merix::OpenInodeRequest* request,
                              ::merix::OpenInodeResponse* response,
                              google::protobuf::Closure* done) override;

  private:
    const uint32_t mds_id_;
    MerixNamespace* const state_;
    ServiceFaults faults_;
};

}  // namespace zumet::vorn::testcluster
