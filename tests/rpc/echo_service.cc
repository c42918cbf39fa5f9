/*
 * Each call is counted first, delayed if asked, given one outcome, and completed by running done
 * last.
 */
#include "echo_service.h"

#include <chrono>
#include <thread>

#include "rpc/controller.h"

namespace zumet::vorn::rpc::test {

void EchoServiceImpl::Echo(google::protobuf::RpcController* controller,
                           const vorn_test::EchoRequest* request, vorn_test::EchoResponse* response,
                           google::protobuf::Closure* done) {
    calls.fetch_add(1, std::memory_order_relaxed);
    auto* cntl = static_cast<Controller*>(controller);
    if (request->sleep_ms() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(request->sleep_ms()));
    }
    // Closing wins over failing: with close_connection set and fail_code 5, SetFailed is not
    // reached.
    if (request->close_connection()) {
        cntl->CloseConnection("asked to close");
    } else if (request->fail_code() != 0) {
        cntl->SetFailed(request->fail_code(), request->message());
    } else {
        response->set_message(request->message());
        response->set_log_id(cntl->log_id());
        cntl->response_attachment().append(cntl->request_attachment());
    }
    // Reached from all three branches, after the response and controller are final, since it
    // completes the call.
    done->Run();
}

}  // namespace zumet::vorn::rpc::test
