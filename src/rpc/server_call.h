// One request being served; internal to the runtime. Created on the event loop for a request
// frame, processed on a worker, and deleted by its own Run (the method's `done`), which sends
// the response on whichever thread runs it.
#pragma once

#include <google/protobuf/service.h>

#include <atomic>
#include <memory>
#include <string>

#include "rpc/baidu_std.h"
#include "rpc/controller.h"
#include "rpc/socket.h"

namespace zumet::vorn::rpc {

class ServerCore;

class ServerCall final : public google::protobuf::Closure {
  public:
    ServerCall(std::shared_ptr<ServerCore> server, std::shared_ptr<Socket> socket,
               baidu_std::Frame* frame);
    ~ServerCall() override;

    // Worker: finds the method, parses the request and calls the method (or answers the error).
    static void Process(void* call);

    // The method's done: sends the response, then deletes the call.
    void Run() override;

    // For the controller.
    bool ConnectionGone() const { return socket_->Failed(); }
    void SetEndCallback(google::protobuf::Closure* callback) { end_callback_ = callback; }
    void CloseConnectionInstead(const std::string& reason) { close_reason_ = reason; }

  private:
    void Dispatch();

    const std::shared_ptr<ServerCore> server_;
    const std::shared_ptr<Socket> socket_;
    RpcMeta meta_;
    IOBuf payload_;
    Controller cntl_;
    google::protobuf::Message* request_ = nullptr;
    google::protobuf::Message* response_ = nullptr;
    google::protobuf::Closure* end_callback_ = nullptr;
    std::string close_reason_;
};

}  // namespace zumet::vorn::rpc
