/*
 * Carries one request from its parsed frame to the response written to the socket. Process runs
 * Dispatch on a worker, which either records an error in cntl_ and calls Run itself, or hands the
 * call to the service method as its `done`. Run answers, deletes the object and reports to the
 * server, so it must run exactly once and nothing may touch the call afterwards.
 */
#include "rpc/server_call.h"

#include "base/errno.pb.h"
#include "base/zero_copy_stream.h"
#include "rpc/server_core.h"
#include "vorn_log.h"

namespace zumet::vorn::rpc {

ServerCall::ServerCall(std::shared_ptr<ServerCore> server, std::shared_ptr<Socket> socket,
                       baidu_std::Frame* frame)
    : server_(std::move(server)), socket_(std::move(socket)) {
    // The contents are taken out because the socket parses its next frame into the same Frame
    // object.
    meta_.Swap(&frame->meta);
    payload_ = std::move(frame->payload);
    cntl_.request_attachment() = std::move(frame->attachment);
    cntl_.server_call_ = this;
}

ServerCall::~ServerCall() {
    delete request_;
    delete response_;
}

void ServerCall::Process(void* arg) {
    static_cast<ServerCall*>(arg)->Dispatch();
}

void ServerCall::Dispatch() {
    if (!meta_.has_request()) {
        cntl_.SetFailed(EREQUEST, "frame without request meta");
        Run();
        return;
    }
    const RpcRequestMeta& request_meta = meta_.request();
    cntl_.set_log_id(static_cast<uint64_t>(request_meta.log_id()));
    // Connections stay open between Stop and Join, so requests can still arrive and need an
    // answer.
    if (server_->stopped()) {
        cntl_.SetFailed(ELOGOFF, "the server is stopping");
        Run();
        return;
    }
    google::protobuf::Service* service = server_->FindService(request_meta.service_name());
    if (service == nullptr) {
        cntl_.SetFailed(ENOSERVICE, "Fail to find service=" + request_meta.service_name());
        Run();
        return;
    }
    const google::protobuf::MethodDescriptor* method =
        service->GetDescriptor()->FindMethodByName(request_meta.method_name());
    if (method == nullptr) {
        cntl_.SetFailed(ENOMETHOD, "Fail to find method=" + request_meta.method_name() +
                                       " in service=" + service->GetDescriptor()->full_name());
        Run();
        return;
    }
    // Refused before parsing, which would read the compressed bytes as a plain message.
    if (meta_.compress_type() != 0) {
        cntl_.SetFailed(EREQUEST, "request compressed with compress_type=" +
                                      std::to_string(meta_.compress_type()) +
                                      ", which is not supported");
        Run();
        return;
    }
    request_ = service->GetRequestPrototype(method).New();
    response_ = service->GetResponsePrototype(method).New();
    IOBufAsZeroCopyInputStream stream(payload_);
    // The partial parse accepts missing required fields, so IsInitialized checks for them
    // separately.
    if (!request_->ParsePartialFromZeroCopyStream(&stream) || !request_->IsInitialized()) {
        cntl_.SetFailed(EREQUEST, "Fail to parse request message as " + request_->GetTypeName());
        Run();
        return;
    }
    payload_.clear();
    // The method may run `done` before it returns, which deletes this object, so no member may be
    // used after this call.
    service->CallMethod(method, &cntl_, request_, response_, this);
}

void ServerCall::Run() {
    // A non-empty close reason replaces the answer: the connection is failed and no frame is sent.
    if (!close_reason_.empty()) {
        socket_->SetFailed(ECLOSE, close_reason_);
    } else {
        if (!cntl_.Failed() && response_ != nullptr && !response_->IsInitialized()) {
            cntl_.SetFailed(ERESPONSE, "missing required fields in response: " +
                                           response_->InitializationErrorString());
        }
        RpcMeta meta;
        // Lets the client match the answer to its call, as calls may finish in another order than
        // they arrived.
        meta.set_correlation_id(meta_.correlation_id());
        RpcResponseMeta* response_meta = meta.mutable_response();
        response_meta->set_error_code(cntl_.ErrorCode());
        IOBuf frame;
        bool packed;
        if (cntl_.Failed()) {
            response_meta->set_error_text(cntl_.error_text_);
            packed = baidu_std::PackFrame(&meta, nullptr, IOBuf(), &frame);
        } else {
            packed = baidu_std::PackFrame(&meta, response_, cntl_.response_attachment(), &frame);
            // Packed again without message and attachment, so that the client gets EINTERNAL
            // instead of no answer.
            if (!packed) {
                response_meta->set_error_code(EINTERNAL);
                response_meta->set_error_text("response larger than a frame can carry");
                packed = baidu_std::PackFrame(&meta, nullptr, IOBuf(), &frame);
            }
        }
        // Without the backlog limit an answer is not refused with EOVERCROWDED; what remains is
        // the error of a failed socket, which can only be logged.
        const int rc = socket_->Write(&frame, Socket::Backlog::kUnlimited);
        if (rc != 0) {
            CHANNEL_LOG_LIMITED(common_logger, warning, 10, 10)
                << "cannot answer " << EndPointToString(socket_->remote_side())
                << " correlation_id=" << meta_.correlation_id() << ": error " << rc;
        }
    }
    // Copied out before the members go. The shared pointer also keeps the core alive for
    // OnCallDone, as this call may hold the last reference.
    google::protobuf::Closure* end_callback = end_callback_;
    std::shared_ptr<ServerCore> server = server_;
    delete this;
    if (end_callback != nullptr) {
        end_callback->Run();
    }
    // Comes last, so that Join also waits for the end callback.
    server->OnCallDone();
}

}  // namespace zumet::vorn::rpc
