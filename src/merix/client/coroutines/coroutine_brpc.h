// BRPCCallCoroutineBase: one remote procedure call as a coroutine, over one RPC channel.
//
// A call object makes exactly one call of the stub method it is instantiated with. The creator
// builds it with the server's address (and, in a concrete call, its inputs and the destinations
// of its outputs), owns it through a std::shared_ptr and runs it as a child coroutine
// (CoroutineBase::Call, or a Collector for several in parallel); the child's result is the call's:
//
//   0 or the service's own result  a reply arrived; DealRespons read it (its `r` field, mostly)
//   12308 ("connect fail")         no channel for the address, or the call failed: connection
//                                  refused or lost, time-out, a reply the runtime cannot parse
//   11301 ("BRPC No Method")       the server does not offer the method (ENOMETHOD)
//
// On a failure DealRespons does not run, so no output destination of the creator is written;
// OnBRPCFailed may adjust the code. A concrete call supplies SetRequestParam, DealRespons and
// GetChannel (the merix client's channel cache, co_brpc_base.h).
//
// Threads: the call is issued on the client thread, where its coroutine runs. The completion
// closure runs on a thread of the RPC runtime and only hands the call's strong reference and the
// sign of its wait to the environment's AsyncResume (which never drops a resume, see
// client_coroutine_env.h); the reply is read by the coroutine on the client thread after it
// resumes. While the call is in flight the closure's reference keeps the object alive, with the
// controller, request and response that the runtime writes; the runtime ends every call, at the
// latest when the channel's time-out has passed, so the wait is bounded.
//
// Cost per call: one heap closure; the stub lives on the coroutine's stack, request and response
// in the object, and the channel is shared. Logs go to channel "common".
//
// This template sits in the merix client library rather than src/common because it calls the
// RPC runtime, which src/common may not include; its namespace is the coroutine framework's.
#pragma once

#include <google/protobuf/service.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/errno.pb.h"
#include "common/coroutine.h"
#include "common/error_code.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "vorn_log.h"

namespace zumet::vorn::common::coroutine {

// The stub, request and response types of a generated stub method.
template <auto Method>
struct StubMethodTraits;

template <typename StubT, typename RequestT, typename ResponseT,
          void (StubT::*Method)(google::protobuf::RpcController*, const RequestT*, ResponseT*,
                                google::protobuf::Closure*)>
struct StubMethodTraits<Method> {
    using Stub = StubT;
    using Request = RequestT;
    using Response = ResponseT;
};

template <auto Method>
class BRPCCallCoroutineBase : public CoroutineBase {
  public:
    using Stub = typename StubMethodTraits<Method>::Stub;
    using Request = typename StubMethodTraits<Method>::Request;
    using Response = typename StubMethodTraits<Method>::Response;

    // `address` is the server's "host:port", also the key of the channel cache. Takes the next
    // log id of this method and gives it to the controller.
    explicit BRPCCallCoroutineBase(std::string address)
        : address_(std::move(address)), log_id_(GenLogId()) {
        controller_.set_log_id(log_id_);
    }

    // Set before the call runs: no warning when no channel can be had (the result is still
    // 12308).
    void set_quiet_no_channel(bool quiet) { quiet_no_channel_ = quiet; }

    const std::string& address() const { return address_; }
    uint64_t log_id() const { return log_id_; }

    // The completion's target: hands the call's reference and the sign to the environment, which
    // `env_owner` (EnvOwner's answer) keeps alive until then. Any thread.
    void AsyncResume(std::shared_ptr<CoroutineBase> self, uint32_t sign,
                     std::shared_ptr<void> env_owner) {
        env()->AsyncResume(std::move(self), sign);
        (void)env_owner;
    }

    // This method's log ids: 0, 1, 2... in the order calls are made, one count per method.
    static uint64_t GenLogId() { return next_log_id_.fetch_add(1, std::memory_order_relaxed); }

  protected:
    int CoEntry(std::weak_ptr<CoroutineBase> self) override {
        const uint32_t sign = GetSign();
        std::shared_ptr<CoroutineBase> strong = self.lock();
        // Held until the call has ended: with the cache off this is the channel's only owner.
        const std::shared_ptr<rpc::Channel> channel = GetChannel(address_);
        if (channel == nullptr) {
            if (!quiet_no_channel_) {
                CHANNEL_LOG(common_logger, warning)
                    << "Failed to get BRPC Channel for addr=" << address_ << ".";
            }
            return error::kChunkClientConnectFail;
        }
        google::protobuf::Closure* done = rpc::NewCallback(
            this, &BRPCCallCoroutineBase::AsyncResume, std::move(strong), sign, EnvOwner());
        SetRequestParam(&request_);
        Stub stub(channel.get());
        (stub.*Method)(&controller_, &request_, &response_, done);
        Suspend(sign);

        if (controller_.Failed()) {
            CHANNEL_LOG(common_logger, error)
                << "Send BRPC Request failed! err=" << controller_.ErrorText();
            ret_ = controller_.ErrorCode() == rpc::ENOMETHOD ? error::kBrpcNoMethod
                                                             : error::kChunkClientConnectFail;
            OnBRPCFailed();
            return ret_;
        }
        DealRespons(&response_);
        return ret_;
    }

    // A reference that keeps the environment alive while the call is in flight, so that a reply
    // arriving after its owner let go (a client stopped and released) still has an environment
    // to hand the resume to; null when the environment outlives every call by other means.
    virtual std::shared_ptr<void> EnvOwner() { return nullptr; }
    // After a failed call, with ret_ holding the mapped code; may change ret_.
    virtual void OnBRPCFailed() {}
    // Fills the request from the call's inputs.
    virtual void SetRequestParam(Request* request) = 0;
    // Reads a reply: stores the service's result in ret_ (0: success) and copies outputs to the
    // creator's destinations.
    virtual void DealRespons(Response* response) = 0;
    // A ready channel to `address`, or null when none can be had.
    virtual std::shared_ptr<rpc::Channel> GetChannel(const std::string& address) = 0;

    rpc::Controller controller_;
    const std::string address_;
    const uint64_t log_id_;
    int32_t ret_ = 0;
    Request request_;
    Response response_;
    bool quiet_no_channel_ = false;

  private:
    static inline std::atomic<uint64_t> next_log_id_{0};
};

}  // namespace zumet::vorn::common::coroutine
