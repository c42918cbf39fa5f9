// Controller: the settings and the outcome of one call, on both sides of a connection.
//
// Client side: set the time-out, retry count, log id and request attachment before
// Channel::CallMethod; once the call has ended (the synchronous call returned, or the closure
// runs) read Failed(), ErrorCode(), ErrorText(), latency_us() and the response attachment. A
// controller carries one call at a time and must stay alive, untouched, until that call has
// ended; Reset() makes it reusable.
//
// Server side: the runtime hands a controller to every method; the method reads the request
// attachment and log id, may fill the response attachment, fail the call with SetFailed, or ask
// for the connection to be closed instead of answered.
//
// Error codes are the Errno values (errno.proto) or, for failures of the operating system
// (connection refused, reset), errno values.
#pragma once

#include <google/protobuf/service.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/iobuf.h"

namespace zumet::vorn::rpc {

class ChannelCore;
class ServerCall;
class Socket;
class SyncWaiter;

class Controller : public google::protobuf::RpcController {
  public:
    Controller() = default;
    ~Controller() override = default;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Client settings; unset ones come from the channel's options.
    // Time-out of the whole call in milliseconds, retries included; negative: none; 0 ends the
    // call at once.
    void set_timeout_ms(int64_t timeout_ms) { timeout_ms_ = timeout_ms; }
    int64_t timeout_ms() const { return timeout_ms_; }
    // Re-sends allowed after connection failures that happened before any response.
    void set_max_retry(int max_retry) { max_retry_ = max_retry; }
    int max_retry() const { return max_retry_; }
    void set_log_id(uint64_t log_id) { log_id_ = log_id; }
    uint64_t log_id() const { return log_id_; }

    // Client: bytes sent after the request (never copied); server: what the caller sent.
    IOBuf& request_attachment() { return request_attachment_; }
    // Client: what the server sent after the response; server: bytes sent after it.
    IOBuf& response_attachment() { return response_attachment_; }

    // Outcome.
    bool Failed() const override { return error_code_ != 0; }
    int ErrorCode() const { return error_code_; }
    // "[E<code>]<reason>", empty when the call succeeded.
    std::string ErrorText() const override;
    // Microseconds from the start of the call to its end (to now while it runs).
    int64_t latency_us() const;
    // Re-sends made.
    int retried_count() const { return retried_count_; }

    // Back to a fresh controller; never while a call is in flight.
    void Reset() override;

    // Fails the call: SetFailed(reason) with EINTERNAL; the code must not be 0.
    void SetFailed(const std::string& reason) override;
    void SetFailed(int error_code, const std::string& reason);

    // Client: ends the call in flight with ECANCELED (its closure still runs once). Any thread.
    void StartCancel() override;
    // Server: true once the client's connection has gone.
    bool IsCanceled() const override;
    // Server: `callback` runs once, when the call has ended (answered or connection gone).
    void NotifyOnCancel(google::protobuf::Closure* callback) override;

    // Server: close the client's connection instead of sending the response.
    void CloseConnection(const std::string& reason);

  private:
    friend class ChannelCore;
    friend class ServerCall;

    static constexpr int64_t kUnsetTimeout = INT64_MIN;
    static constexpr int kUnsetRetry = -1;

    // Settings.
    int64_t timeout_ms_ = kUnsetTimeout;
    int max_retry_ = kUnsetRetry;
    uint64_t log_id_ = 0;
    IOBuf request_attachment_;
    IOBuf response_attachment_;

    // Outcome.
    int error_code_ = 0;
    std::string error_text_;
    int64_t begin_us_ = 0;
    int64_t end_us_ = 0;
    int retried_count_ = 0;

    // Client call in flight: owned by whoever holds the call (see channel.cc), which is the
    // only thread touching these fields at any time.
    std::shared_ptr<ChannelCore> core_;
    google::protobuf::Message* response_ = nullptr;
    google::protobuf::Closure* done_ = nullptr;
    SyncWaiter* waiter_ = nullptr;
    // The socket whose count of awaited answers holds this call, while the call is registered
    // (Socket::BeginCall, EndCall).
    std::shared_ptr<Socket> awaited_on_;
    IOBuf request_frame_;
    int64_t deadline_us_ = -1;
    int retry_limit_ = 0;
    uint64_t timer_id_ = 0;
    bool has_response_ = false;
    int response_compress_type_ = 0;
    IOBuf response_payload_;
    // Correlation id while the call is in flight, 0 otherwise; read by StartCancel.
    std::atomic<uint64_t> correlation_id_{0};

    // Server call this controller belongs to; null on the client side.
    ServerCall* server_call_ = nullptr;
};

}  // namespace zumet::vorn::rpc
