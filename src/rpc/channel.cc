/*
 * Runs the client calls of a channel from start to end. StartCall packs the request once, and
 * IssueAttempt registers the call and writes the frame. A response, a time-out, a cancel or a
 * failed socket then takes the call from the registry, and either OnAttemptFailed issues it again
 * or EndCall passes it on to Finish. Finish runs on the caller's thread or on a worker, parses the
 * response and resets the controller for reuse. The connection and the closed flag are shared
 * under mu_, while a controller has no lock: whichever thread holds the call may touch it.
 */
#include "rpc/channel.h"

#include <cstring>

#include "base/errno.pb.h"
#include "base/zero_copy_stream.h"
#include "rpc/call_registry.h"
#include "rpc/channel_core.h"
#include "rpc/controller.h"
#include "rpc/flags.h"
#include "rpc/sync_waiter.h"
#include "rpc/timer_thread.h"
#include "rpc/worker_pool.h"
#include "vorn_log.h"

namespace zumet::vorn::rpc {

AdaptiveProtocolType& AdaptiveProtocolType::operator=(ProtocolType type) {
    type_ = type;
    return *this;
}

AdaptiveProtocolType& AdaptiveProtocolType::operator=(const char* name) {
    // The comparison is exact and case-sensitive; null also reads as unknown, which Init then
    // rejects.
    type_ = (name != nullptr && std::strcmp(name, "baidu_std") == 0) ? PROTOCOL_BAIDU_STD
                                                                     : PROTOCOL_UNKNOWN;
    return *this;
}

AdaptiveConnectionType& AdaptiveConnectionType::operator=(ConnectionType type) {
    type_ = type;
    return *this;
}

AdaptiveConnectionType& AdaptiveConnectionType::operator=(const char* name) {
    type_ = (name != nullptr && std::strcmp(name, "single") == 0) ? CONNECTION_TYPE_SINGLE
                                                                  : CONNECTION_TYPE_UNKNOWN;
    return *this;
}

Channel::Channel() = default;

// Calls in flight hold their own reference to the core, so it can outlive the channel until the
// last of them has finished.
Channel::~Channel() {
    if (core_ != nullptr) {
        core_->Close();
    }
}

int Channel::Init(const char* server_addr_and_port, const ChannelOptions* options) {
    return Init(server_addr_and_port, nullptr, options);
}

int Channel::Init(const char* server_addr_and_port, const char* load_balancer_name,
                  const ChannelOptions* options) {
    const std::string address = server_addr_and_port == nullptr ? "" : server_addr_and_port;
    // A failed Init leaves core_ null, so it may be tried again; after a success the channel keeps
    // its server and options for good.
    if (core_ != nullptr) {
        CHANNEL_LOG(common_logger, error) << "channel to " << address << " already initialised";
        return -1;
    }
    if (load_balancer_name != nullptr && load_balancer_name[0] != '\0') {
        CHANNEL_LOG(common_logger, error)
            << "channel to " << address << ": load balancer \"" << load_balancer_name
            << "\" not supported, only single servers";
        return -1;
    }
    const ChannelOptions chosen = options == nullptr ? ChannelOptions() : *options;
    if (chosen.protocol != PROTOCOL_BAIDU_STD) {
        CHANNEL_LOG(common_logger, error)
            << "channel to " << address << ": only the baidu_std protocol is supported";
        return -1;
    }
    if (chosen.connection_type != CONNECTION_TYPE_SINGLE) {
        CHANNEL_LOG(common_logger, error)
            << "channel to " << address << ": only single connections are supported";
        return -1;
    }
    EndPoint server;
    std::string error;
    // The parser may accept port 0, leaving the error text empty; the log line then names the port
    // as the reason.
    if (ParseEndPoint(address, &server, &error) != 0 || server.port == 0) {
        CHANNEL_LOG(common_logger, error)
            << "channel to \"" << address << "\": " << (error.empty() ? "port 0" : error);
        return -1;
    }
    options_ = chosen;
    // No connection is opened here: the first call makes it in GetSocket.
    core_ = std::make_shared<ChannelCore>(server, chosen);
    return 0;
}

void Channel::CallMethod(const google::protobuf::MethodDescriptor* method,
                         google::protobuf::RpcController* controller,
                         const google::protobuf::Message* request,
                         google::protobuf::Message* response, google::protobuf::Closure* done) {
    // The cast is unchecked, so any other kind of RpcController here is undefined behaviour.
    auto* cntl = static_cast<Controller*>(controller);
    if (core_ == nullptr) {
        ChannelCore::FailWithoutChannel(cntl, done, EINVAL, "channel not initialised");
        return;
    }
    core_->StartCall(method, cntl, request, response, done);
}

ChannelCore::ChannelCore(const EndPoint& server, const ChannelOptions& options)
    : server_(server), options_(options) {}

void ChannelCore::FailWithoutChannel(Controller* cntl, google::protobuf::Closure* done,
                                     int error_code, const std::string& reason) {
    // Clears what an earlier call left in the controller, then ends the call the usual way, so
    // that a closure still runs on a worker.
    cntl->error_code_ = 0;
    cntl->error_text_.clear();
    cntl->begin_us_ = MonotonicMicros();
    cntl->SetFailed(error_code, reason);
    cntl->done_ = done;
    EndCall(cntl);
}

void ChannelCore::StartCall(const google::protobuf::MethodDescriptor* method, Controller* cntl,
                            const google::protobuf::Message* request,
                            google::protobuf::Message* response, google::protobuf::Closure* done) {
    cntl->begin_us_ = MonotonicMicros();
    cntl->end_us_ = 0;
    cntl->error_code_ = 0;
    cntl->error_text_.clear();
    cntl->retried_count_ = 0;
    cntl->response_attachment_.clear();
    cntl->response_ = response;
    cntl->done_ = done;
    const int64_t timeout_ms =
        cntl->timeout_ms_ != Controller::kUnsetTimeout ? cntl->timeout_ms_ : options_.timeout_ms;
    const int max_retry =
        cntl->max_retry_ != Controller::kUnsetRetry ? cntl->max_retry_ : options_.max_retry;
    // A negative retry count other than the unset mark means no re-send.
    cntl->retry_limit_ = std::max(max_retry, 0);
    // The deadline is fixed once for all attempts: 500 ms becomes begin_us_ + 500000, and a
    // re-send does not extend it. A negative time-out is stored as -1, meaning no deadline.
    cntl->deadline_us_ = timeout_ms >= 0 ? cntl->begin_us_ + timeout_ms * 1000 : -1;

    if (method == nullptr || request == nullptr || response == nullptr) {
        cntl->SetFailed(EREQUEST, "null method, request or response");
        // Nothing is registered and no timer is set yet, so this thread still owns the call and
        // may end it without a Take.
        EndCall(cntl);
        return;
    }
    if (!request->IsInitialized()) {
        cntl->SetFailed(EREQUEST, "missing required fields in request: " +
                                      request->InitializationErrorString());
        EndCall(cntl);
        return;
    }
    const uint64_t correlation_id = CallRegistry::Instance().NextCorrelationId();
    RpcMeta meta;
    RpcRequestMeta* request_meta = meta.mutable_request();
    request_meta->set_service_name(method->service()->full_name());
    request_meta->set_method_name(method->name());
    if (cntl->log_id_ != 0) {
        request_meta->set_log_id(static_cast<int64_t>(cntl->log_id_));
    }
    meta.set_correlation_id(static_cast<int64_t>(correlation_id));
    // The packed frame stays in the controller until Finish, so that a re-send needs neither the
    // request message nor a second serialisation.
    cntl->request_frame_.clear();
    if (!baidu_std::PackFrame(&meta, request, cntl->request_attachment_, &cntl->request_frame_)) {
        cntl->SetFailed(EREQUEST, "request larger than a frame can carry");
        EndCall(cntl);
        return;
    }

    SyncWaiter* waiter = done == nullptr ? SyncWaiter::OfThisThread() : nullptr;
    if (waiter != nullptr) {
        // Armed before the attempt, because another thread may end the call and signal before this
        // one begins to wait.
        waiter->Arm();
    }
    cntl->waiter_ = waiter;
    // Keeps the core alive while the call is in flight, even if the channel is destroyed; Finish
    // lets it go.
    cntl->core_ = shared_from_this();
    cntl->correlation_id_.store(correlation_id, std::memory_order_relaxed);
    // The timer is given the id, not the controller: if it fires after the call has ended, its
    // Take finds nothing and no dead pointer is used. It is set before the call is registered,
    // since whoever ends the call reads timer_id_.
    cntl->timer_id_ = cntl->deadline_us_ >= 0 ? TimerThread::Instance().Schedule(
                                                    cntl->deadline_us_, &OnTimeout, correlation_id)
                                              : 0;
    // From here on the call may end on another thread at any moment; an asynchronous call's
    // controller may then already be gone.
    std::shared_ptr<Socket> sent_on;
    IssueAttempt(cntl, waiter != nullptr ? &sent_on : nullptr);
    if (waiter != nullptr) {
        // The caller reads its answer off the connection itself when no other thread reads
        // it: the answer then wakes this thread directly, not a poller that would wake it.
        if (sent_on == nullptr || !sent_on->ReadForCaller(waiter)) {
            waiter->Wait();
        }
        // EndCall has only signalled the waiter, so the response is parsed here, on the caller's
        // thread.
        Finish(cntl);
    }
}

void ChannelCore::IssueAttempt(Controller* cntl, std::shared_ptr<Socket>* sent_on) {
    const uint64_t correlation_id = cntl->correlation_id_.load(std::memory_order_relaxed);
    int error_code = 0;
    std::string reason;
    std::shared_ptr<Socket> socket = GetSocket(&error_code, &reason);
    if (socket == nullptr) {
        // The call is not in the registry at this point, so no other thread can end it and no Take
        // is needed.
        OnAttemptFailed(cntl, error_code, reason);
        return;
    }
    // The deadline and the frame are copied before Insert: once registered, the call may be ended
    // and its controller deleted by another thread. Writing from a copy also leaves request_frame_
    // for a re-send.
    const int64_t deadline_us = cntl->deadline_us_;
    IOBuf frame(cntl->request_frame_);
    CallRegistry& registry = CallRegistry::Instance();
    // Counted before the call can be taken; whoever takes it ends the count (StopAwaiting).
    socket->BeginCall(sent_on != nullptr);
    cntl->awaited_on_ = socket;
    registry.Insert(correlation_id, cntl, socket->poll_id());
    // The call is registered: from here on only a successful Take makes it ours again.
    if (socket->Failed()) {
        // Failed before the registration was seen by its failure handling.
        if (Controller* mine = registry.Take(correlation_id)) {
            OnAttemptFailed(mine, socket->error_code(), socket->error_text());
        }
        return;
    }
    // A timer that fired between two attempts found nothing to take, so its time-out is made up
    // for here. With a time-out of 0 the deadline equals begin_us_, and the call ends here before
    // its frame is written.
    if (deadline_us >= 0 && MonotonicMicros() >= deadline_us) {
        // The time-out may have fired while the call was between two attempts.
        OnTimeout(correlation_id);
        return;
    }
    const int rc = socket->Write(&frame);
    if (rc == 0) {
        if (sent_on != nullptr) {
            *sent_on = std::move(socket);
        }
        return;
    }
    if (Controller* mine = registry.Take(correlation_id)) {
        // A full write queue ends the call without a re-send, unlike other write errors, which go
        // through the retry rules.
        if (rc == EOVERCROWDED) {
            mine->SetFailed(EOVERCROWDED, "more than socket_max_unwritten_bytes unwritten to " +
                                              EndPointToString(server_));
            EndCall(mine);
        } else {
            OnAttemptFailed(mine, rc, socket->error_text());
        }
    }
}

// The reset makes a second call do nothing, which matters because a failed attempt passes here
// from OnAttemptFailed and again from EndCall.
void ChannelCore::StopAwaiting(Controller* cntl) {
    if (cntl->awaited_on_ != nullptr) {
        cntl->awaited_on_->EndCall();
        cntl->awaited_on_.reset();
    }
}

void ChannelCore::OnAttemptFailed(Controller* cntl, int error_code, const std::string& reason) {
    StopAwaiting(cntl);
    bool closed;
    {
        std::lock_guard lock(mu_);
        closed = closed_;
    }
    const bool in_time = cntl->deadline_us_ < 0 || MonotonicMicros() < cntl->deadline_us_;
    // With a limit of 3 a call is sent at most four times. IssueAttempt may fail at once and come
    // back here, so the count also bounds that recursion.
    if (!closed && in_time && cntl->retried_count_ < cntl->retry_limit_) {
        ++cntl->retried_count_;
        // A re-send reports no socket, even for a synchronous call: its caller then waits for the
        // signal instead of reading the connection itself.
        IssueAttempt(cntl, nullptr);
        return;
    }
    cntl->SetFailed(error_code, reason);
    EndCall(cntl);
}

std::shared_ptr<Socket> ChannelCore::GetSocket(int* error_code, std::string* reason) {
    {
        // Every call passes here: callers on many threads share the lock.
        std::shared_lock lock(mu_);
        if (!closed_ && socket_ != nullptr && !socket_->Failed()) {
            return socket_;
        }
    }
    // The state is checked again under the exclusive lock, as another thread may have connected or
    // closed the channel between the two locks. Holding it across Connect makes callers that
    // arrive together share one new connection.
    std::lock_guard lock(mu_);
    if (closed_) {
        *error_code = ECLOSE;
        *reason = "the channel to " + EndPointToString(server_) + " was destroyed";
        return nullptr;
    }
    if (socket_ != nullptr && !socket_->Failed()) {
        return socket_;
    }
    // The core is passed as a weak pointer, since the core itself owns the socket and a strong one
    // kept there would form a cycle. A null result is stored too, and the next call tries again.
    socket_ =
        Socket::Connect(server_, options_.connect_timeout_ms, weak_from_this(), error_code, reason);
    return socket_;
}

void ChannelCore::OnFrame(Socket* socket, baidu_std::Frame* frame) {
    const RpcMeta& meta = frame->meta;
    // Taking the call first settles a race with the time-out or a cancel: if one of them was
    // faster, this frame is dropped.
    Controller* cntl = CallRegistry::Instance().Take(static_cast<uint64_t>(meta.correlation_id()));
    if (cntl == nullptr) {
        // Answer to a call that has already ended (timed out, cancelled, answered).
        CHANNEL_LOG(common_logger, debug)
            << "dropping response from " << EndPointToString(socket->remote_side())
            << " to ended call correlation_id=" << meta.correlation_id();
        return;
    }
    const RpcResponseMeta& response_meta = meta.response();
    // An error sent by the server ends the call without a re-send. has_response_ stays false, so
    // Finish does not try to parse a payload.
    if (response_meta.error_code() != 0) {
        cntl->SetFailed(response_meta.error_code(), response_meta.error_text());
    } else {
        cntl->has_response_ = true;
        cntl->response_compress_type_ = meta.compress_type();
        // The buffers are only moved here; parsing waits for Finish, so a large response does not
        // hold up the reading of other frames.
        cntl->response_payload_ = std::move(frame->payload);
        cntl->response_attachment_ = std::move(frame->attachment);
    }
    EndCall(cntl);
}

void ChannelCore::OnSocketFailed(Socket* socket) {
    std::vector<Controller*> calls;
    // Selects by socket id, so calls already sent on a newer connection are left alone. The calls
    // taken belong to this thread until each is sent again or ended.
    CallRegistry::Instance().TakeAllOnSocket(socket->poll_id(), &calls);
    const int error_code = socket->error_code();
    const std::string reason = socket->error_text();
    for (Controller* cntl : calls) {
        OnAttemptFailed(cntl, error_code, reason);
    }
    // A re-send above may already have reconnected; the check then finds a working socket and does
    // nothing.
    ScheduleHealthCheck();
}

void ChannelCore::ScheduleHealthCheck() {
    const int interval_s = HealthCheckIntervalSeconds();
    if (interval_s <= 0) {
        return;
    }
    {
        std::lock_guard lock(mu_);
        // The flag allows one pending check per channel, however many failures are reported
        // meanwhile.
        if (closed_ || health_check_pending_) {
            return;
        }
        health_check_pending_ = true;
    }
    // The weak pointer lets the core be destroyed while a check is waiting; the check then does
    // nothing.
    std::weak_ptr<ChannelCore> weak = weak_from_this();
    EventLoop::Pick()->RunAt(MonotonicMicros() + int64_t{interval_s} * 1000000, [weak] {
        if (auto core = weak.lock()) {
            core->RunHealthCheck();
        }
    });
}

void ChannelCore::RunHealthCheck() {
    {
        std::lock_guard lock(mu_);
        // Cleared before connecting, so that a failure of the new attempt can schedule the next
        // check.
        health_check_pending_ = false;
        if (closed_ || (socket_ != nullptr && !socket_->Failed())) {
            return;
        }
    }
    int error_code = 0;
    std::string reason;
    if (GetSocket(&error_code, &reason) == nullptr) {
        ScheduleHealthCheck();
    }
    // A connect that fails later fails its socket, which schedules the next check.
}

void ChannelCore::Close() {
    std::shared_ptr<Socket> socket;
    {
        std::lock_guard lock(mu_);
        // Set before the socket is failed, so that OnAttemptFailed sees it and ends the calls
        // instead of sending them again. The socket is failed outside the lock, because the
        // failure handling takes mu_ too.
        closed_ = true;
        socket = std::move(socket_);
    }
    if (socket != nullptr) {
        socket->SetFailed(ECLOSE, "the channel to " + EndPointToString(server_) +
                                      " was destroyed with the call in flight");
    }
}

void ChannelCore::OnTimeout(uint64_t correlation_id) {
    Controller* cntl = CallRegistry::Instance().Take(correlation_id);
    if (cntl == nullptr) {
        return;
    }
    // The text gives the limit that applied to this call, from its own deadline: 500000 us / 1000
    // reads as 500ms.
    cntl->SetFailed(
        ERPCTIMEDOUT,
        "reached timeout=" + std::to_string((cntl->deadline_us_ - cntl->begin_us_) / 1000) + "ms");
    EndCall(cntl);
}

void ChannelCore::Cancel(uint64_t correlation_id) {
    Controller* cntl = CallRegistry::Instance().Take(correlation_id);
    if (cntl == nullptr) {
        return;
    }
    cntl->SetFailed(ECANCELED, "the call was cancelled");
    EndCall(cntl);
}

// Must be called by the thread that owns the call, and that thread may not touch the controller
// afterwards if a waiter or a worker has received it. The timer and the id are therefore cleared
// before the hand-over.
void ChannelCore::EndCall(Controller* cntl) {
    StopAwaiting(cntl);
    if (cntl->timer_id_ != 0) {
        TimerThread::Instance().Unschedule(cntl->timer_id_);
        cntl->timer_id_ = 0;
    }
    cntl->correlation_id_.store(0, std::memory_order_relaxed);
    if (cntl->done_ == nullptr) {
        SyncWaiter* waiter = cntl->waiter_;
        if (waiter == nullptr) {
            // A synchronous call that failed before it was sent: its caller finishes it.
            Finish(cntl);
            return;
        }
        // The caller owns the controller again from here on.
        waiter->Signal();
        return;
    }
    // Also taken when the call fails inside CallMethod, so the closure does not run on the stack
    // of a caller that may hold locks.
    WorkerPool::Instance().Submit(WorkItem{&RunCompletion, cntl});
}

void ChannelCore::RunCompletion(void* arg) {
    auto* cntl = static_cast<Controller*>(arg);
    // Read before Finish, which sets done_ to null.
    google::protobuf::Closure* done = cntl->done_;
    Finish(cntl);
    // The closure may delete the controller, the response and the channel.
    done->Run();
}

void ChannelCore::Finish(Controller* cntl) {
    if (cntl->has_response_) {
        if (cntl->response_compress_type_ != 0) {
            cntl->SetFailed(ERESPONSE, "response compressed with compress_type=" +
                                           std::to_string(cntl->response_compress_type_) +
                                           ", which is not supported");
        } else {
            IOBufAsZeroCopyInputStream stream(cntl->response_payload_);
            // Parsing partially first separates malformed bytes from a well-formed message that
            // lacks required fields, so each gets its own error text.
            if (!cntl->response_->ParsePartialFromZeroCopyStream(&stream)) {
                cntl->SetFailed(ERESPONSE,
                                "cannot parse the response as " + cntl->response_->GetTypeName());
            } else if (!cntl->response_->IsInitialized()) {
                cntl->SetFailed(ERESPONSE, "missing required fields in response: " +
                                               cntl->response_->InitializationErrorString());
            }
        }
        if (cntl->Failed()) {
            // An attachment is not handed out with a response that could not be used.
            cntl->response_attachment_.clear();
        }
    }
    // The fields of this call are reset so that a reused controller does not parse an old payload
    // or signal an old waiter. Error, attachment and times stay for the caller to read.
    cntl->has_response_ = false;
    cntl->response_payload_.clear();
    cntl->request_frame_.clear();
    cntl->response_ = nullptr;
    cntl->done_ = nullptr;
    cntl->waiter_ = nullptr;
    // May drop the last reference and destroy the core, so nothing after this may use it.
    cntl->core_.reset();
    cntl->end_us_ = MonotonicMicros();
}

}  // namespace zumet::vorn::rpc
