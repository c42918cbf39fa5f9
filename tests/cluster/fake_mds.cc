/*
 * Turns each metadata rpc into one call on the shared state, passing this server's `mds_id_` so
 * that the state can check that the request was meant for it. Checks, routing and changes happen
 * in the state; the handlers keep no data between calls. The local `Serve` template runs that call
 * under the fault knobs and stores its code in whichever field the response type has for it. Most
 * handlers ignore the corruption they are given; list and open apply it after a successful state
 * call. A client writing a file goes through create, inode number query, open, update and close.
 */
#include "cluster/fake_mds.h"

#include "cluster/listing_corruption.h"

namespace zumet::vorn::testcluster {
namespace {

// The result part of a response: `metainfo` in the open and update answers, `response` in all
// the others.
template <class Response>
::merix::MetaCommonReponseInfo* ResultPart(Response* response) {
    // Decided at compile time for each response type, and the branch not taken is not
    // instantiated, so a type needs only one of the two accessors. A type with both would use
    // `metainfo`.
    if constexpr (requires { response->mutable_metainfo(); }) {
        return response->mutable_metainfo();
    } else {
        return response->mutable_response();
    }
}

// Serves one call under the service's fault knobs: `answer` returns the result code and fills
// the rest of the response.
template <class Response, class Answer>
void Serve(ServiceFaults& faults, const char* method, google::protobuf::RpcController* controller,
           Response* response, google::protobuf::Closure* done, Answer answer) {
    // `method` is the name the knobs filter by, so it has to match the rpc exactly. The result
    // part is fetched before `answer` runs, because the object of a member call is evaluated
    // before its arguments; an `answer` must therefore not release or replace that part of the
    // response.
    faults.Serve(controller, {method}, response, done,
                 [&](Corruption corruption) { ResultPart(response)->set_r(answer(corruption)); });
}

}  // namespace

void FakeMds::DealCreateDirRequest(google::protobuf::RpcController* controller,
                                   const ::merix::CreateDirRequest* request,
                                   ::merix::CreateDirResponse* response,
                                   google::protobuf::Closure* done) {
    Serve(faults_, "DealCreateDirRequest", controller, response, done,
          [&](Corruption) { return state_->CreateDir(mds_id_, *request); });
}

// The state is not given the response, so the new inode's number is not in the answer; the client
// asks for it with DealQueryInodeNoRequest.
void FakeMds::DealCreateFileRequest(google::protobuf::RpcController* controller,
                                    const ::merix::CreateFileRequest* request,
                                    ::merix::CreateFileResponse* response,
                                    google::protobuf::Closure* done) {
    Serve(faults_, "DealCreateFileRequest", controller, response, done,
          [&](Corruption) { return state_->CreateFile(mds_id_, *request); });
}

void FakeMds::DealQueryInodeNoRequest(google::protobuf::RpcController* controller,
                                      const ::merix::QueryInodeNoRequest* request,
                                      ::merix::QueryInodeNoResponse* response,
                                      google::protobuf::Closure* done) {
    Serve(faults_, "DealQueryInodeNoRequest", controller, response, done,
          [&](Corruption) { return state_->QueryInodeNo(mds_id_, *request, response); });
}

// References are counted per mode: after two MODE_RO opens by one client, two MODE_RO closes
// succeed and a third gets 12653.
void FakeMds::DealCloseFileRequest(google::protobuf::RpcController* controller,
                                   const ::merix::CloseFileRequest* request,
                                   ::merix::CloseFileResponse* response,
                                   google::protobuf::Closure* done) {
    Serve(faults_, "DealCloseFileRequest", controller, response, done,
          [&](Corruption) { return state_->CloseFile(mds_id_, *request); });
}

// An open reference held by the deleting client itself also blocks this, so it has to close the
// file first.
void FakeMds::DealDeleteFileRequest(google::protobuf::RpcController* controller,
                                    const ::merix::DeleteFileRequest* request,
                                    ::merix::DeleteFileResponse* response,
                                    google::protobuf::Closure* done) {
    Serve(faults_, "DealDeleteFileRequest", controller, response, done,
          [&](Corruption) { return state_->DeleteFile(mds_id_, *request); });
}

void FakeMds::DealDeleteDirRequest(google::protobuf::RpcController* controller,
                                   const ::merix::DeleteDirRequest* request,
                                   ::merix::DeleteDirResponse* response,
                                   google::protobuf::Closure* done) {
    Serve(faults_, "DealDeleteDirRequest", controller, response, done,
          [&](Corruption) { return state_->DeleteDir(mds_id_, *request); });
}

void FakeMds::DealRenameFileRequest(google::protobuf::RpcController* controller,
                                    const ::merix::RenameFileRequest* request,
                                    ::merix::RenameFileResponse* response,
                                    google::protobuf::Closure* done) {
    Serve(faults_, "DealRenameFileRequest", controller, response, done,
          [&](Corruption) { return state_->RenameFile(mds_id_, *request); });
}

// One call moves the whole subtree: renaming "fs/a" to "fs/b" turns "fs/a/x" into "fs/b/x".
void FakeMds::DealRenameDirRequest(google::protobuf::RpcController* controller,
                                   const ::merix::RenameDirRequest* request,
                                   ::merix::RenameDirResponse* response,
                                   google::protobuf::Closure* done) {
    Serve(faults_, "DealRenameDirRequest", controller, response, done,
          [&](Corruption) { return state_->RenameDir(mds_id_, *request); });
}

void FakeMds::DealListRequest(google::protobuf::RpcController* controller,
                              const ::merix::ListRequest* request, ::merix::ListResponse* response,
                              google::protobuf::Closure* done) {
    Serve(faults_, "DealListRequest", controller, response, done, [&](Corruption corruption) {
        const int result = state_->List(mds_id_, *request, response);
        // A refused listing keeps its code and content, so a corruption knob cannot hide an error.
        // A corrupted one still returns 0, which leaves the client to find the damage in the
        // entries.
        if (result == 0) {
            CorruptListing(corruption, *request, response);
        }
        return result;
    });
}

// Needs a prior MODE_RW open by the same client, since the state refuses a writer that holds no
// such reference.
void FakeMds::DealUpdateInodeRequest(google::protobuf::RpcController* controller,
                                     const ::merix::UpdateInodeRequest* request,
                                     ::merix::UpdateInodeResponse* response,
                                     google::protobuf::Closure* done) {
    Serve(faults_, "DealUpdateInodeRequest", controller, response, done,
          [&](Corruption) { return state_->UpdateInode(mds_id_, *request); });
}

void FakeMds::DealQueryPathRequest(google::protobuf::RpcController* controller,
                                   const ::merix::QueryPathRequest* request,
                                   ::merix::QueryPathResponse* response,
                                   google::protobuf::Closure* done) {
    Serve(faults_, "DealQueryPathRequest", controller, response, done,
          [&](Corruption) { return state_->QueryPath(mds_id_, *request, response); });
}

void FakeMds::DealOpenInodeRequest(google::protobuf::RpcController* controller,
                                   const ::merix::OpenInodeRequest* request,
                                   ::merix::OpenInodeResponse* response,
                                   google::protobuf::Closure* done) {
    Serve(faults_, "DealOpenInodeRequest", controller, response, done, [&](Corruption corruption) {
        const int result = state_->OpenInode(mds_id_, *request, response);
        // The state has already recorded the reference on the inode asked for; only the number in
        // the answer is changed. Asking for inode 7 returns inode 8 with code 0, while the
        // reference stays on 7, and a close has to name 7 to drop it. A failed open is left as it
        // is, without an `inode_info` added here.
        if (result == 0 && corruption == Corruption::kStrayMetadata)
            response->mutable_inode_info()->set_i_no(request->i_no() + 1);
        return result;
    });
}

}  // namespace zumet::vorn::testcluster
