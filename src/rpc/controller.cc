/*
 * Holds the settings and outcome of one call and routes cancellation to the side that owns it. An
 * error code of 0 means success throughout, so both SetFailed forms store a nonzero code. Client
 * cancellation goes to ChannelCore by correlation id; server requests go through server_call_,
 * which is null on a client.
 */
#include "rpc/controller.h"

#include "base/errno.pb.h"
#include "rpc/channel_core.h"
#include "rpc/server_call.h"
#include "rpc/timer_thread.h"

namespace zumet::vorn::rpc {

std::string Controller::ErrorText() const {
    if (error_code_ == 0) {
        return {};
    }
    return "[E" + std::to_string(error_code_) + "]" + error_text_;
}

int64_t Controller::latency_us() const {
    // A begin of 0 means no call has started; an end of 0 means it still runs. Begin 1000 and end
    // 1500 give 500.
    if (begin_us_ == 0) {
        return 0;
    }
    return (end_us_ != 0 ? end_us_ : MonotonicMicros()) - begin_us_;
}

void Controller::Reset() {
    timeout_ms_ = kUnsetTimeout;
    max_retry_ = kUnsetRetry;
    log_id_ = 0;
    request_attachment_.clear();
    response_attachment_.clear();
    error_code_ = 0;
    error_text_.clear();
    begin_us_ = 0;
    end_us_ = 0;
    retried_count_ = 0;
}

void Controller::SetFailed(const std::string& reason) {
    SetFailed(EINTERNAL, reason);
}

void Controller::SetFailed(int error_code, const std::string& reason) {
    // Code 0 would make Failed() report success, so it becomes EINTERNAL.
    error_code_ = error_code == 0 ? EINTERNAL : error_code;
    error_text_ = reason;
}

void Controller::StartCancel() {
    // Read once, so the id tested is the id cancelled even if the call ends meanwhile.
    const uint64_t correlation_id = correlation_id_.load(std::memory_order_relaxed);
    if (correlation_id != 0) {
        ChannelCore::Cancel(correlation_id);
    }
}

bool Controller::IsCanceled() const {
    return server_call_ != nullptr && server_call_->ConnectionGone();
}

void Controller::NotifyOnCancel(google::protobuf::Closure* callback) {
    if (server_call_ == nullptr) {
        // Client side: there is no cancellation to be told of; the call's end is its own.
        callback->Run();
        return;
    }
    server_call_->SetEndCallback(callback);
}

void Controller::CloseConnection(const std::string& reason) {
    if (server_call_ != nullptr) {
        server_call_->CloseConnectionInstead(reason);
    }
}

}  // namespace zumet::vorn::rpc
