// The echo service of the RPC tests: answers a request with its message and its attachment,
// optionally after a delay, with a failure, or by closing the connection.
#pragma once

#include <atomic>

#include "echo.pb.h"

namespace zumet::vorn::rpc::test {

class EchoServiceImpl : public vorn_test::EchoService {
  public:
    void Echo(google::protobuf::RpcController* controller, const vorn_test::EchoRequest* request,
              vorn_test::EchoResponse* response, google::protobuf::Closure* done) override;

    // Requests that reached the method.
    std::atomic<int> calls{0};
};

}  // namespace zumet::vorn::rpc::test
