// The shared state of a Channel and the client side of a call; internal to the runtime.
//
// Ownership of a call in flight: the thread that takes the call out of the CallRegistry owns
// it (see call_registry.h) and is the only one to touch the controller's call fields until it
// ends the call (EndCall) or registers it again for a re-send. Ending hands the call to its
// closure's worker or wakes its synchronous caller; the response is parsed there, not on the
// event loop.
#pragma once

#include <google/protobuf/service.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/shared_spin_lock.h"
#include "rpc/channel.h"
#include "rpc/endpoint.h"
#include "rpc/socket.h"

namespace zumet::vorn::rpc {

class Controller;

class ChannelCore final : public SocketHandler, public std::enable_shared_from_this<ChannelCore> {
  public:
    ChannelCore(const EndPoint& server, const ChannelOptions& options);

    // Runs a call (Channel::CallMethod).
    void StartCall(const google::protobuf::MethodDescriptor* method, Controller* cntl,
                   const google::protobuf::Message* request, google::protobuf::Message* response,
                   google::protobuf::Closure* done);
    // Ends a call that never reached a channel (CallMethod on an uninitialised channel).
    static void FailWithoutChannel(Controller* cntl, google::protobuf::Closure* done,
                                   int error_code, const std::string& reason);
    // Fails the calls in flight and refuses new ones (channel destruction).
    void Close();
    // Ends the call with this correlation id with ECANCELED, if it is still in flight.
    static void Cancel(uint64_t correlation_id);

    void OnFrame(Socket* socket, baidu_std::Frame* frame) override;
    void OnSocketFailed(Socket* socket) override;

  private:
    static void OnTimeout(uint64_t correlation_id);
    static void EndCall(Controller* cntl);
    // The call, taken from the registry, no longer awaits an answer on the socket it was sent on.
    static void StopAwaiting(Controller* cntl);
    static void RunCompletion(void* cntl);
    static void Finish(Controller* cntl);

    // Sends the call on the channel's connection (made first if needed). *sent_on, when not
    // null, is set to the socket when the frame was queued on it.
    void IssueAttempt(Controller* cntl, std::shared_ptr<Socket>* sent_on);
    void OnAttemptFailed(Controller* cntl, int error_code, const std::string& reason);
    std::shared_ptr<Socket> GetSocket(int* error_code, std::string* reason);
    void ScheduleHealthCheck();
    void RunHealthCheck();

    const EndPoint server_;
    const ChannelOptions options_;

    // Held shared by every call's look-up of the socket, exclusively to change what it guards.
    common::SharedSpinLock mu_;
    // Guarded by mu_.
    std::shared_ptr<Socket> socket_;
    bool closed_ = false;
    bool health_check_pending_ = false;
};

}  // namespace zumet::vorn::rpc
