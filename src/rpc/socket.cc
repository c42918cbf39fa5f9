#include "rpc/socket.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "base/errno.pb.h"
#include "base/iobuf_block.h"
#include "rpc/flags.h"
#include "rpc/sync_waiter.h"
#include "rpc/timer_thread.h"
#include "rpc/worker_pool.h"
#include "vorn_log.h"

namespace zumet::vorn::rpc {
namespace {

// Missing bytes of a frame from which the rest is read into one block of its own.
constexpr size_t kLargeReadThreshold = 64 * 1024;
// Bytes after which a queuing thread, or the poller on a writable event, starts no further
// sendmsg and leaves the rest of the write to a pool thread. Each sendmsg offers all that is
// queued, so a frame of any size usually leaves in the writer's first one, without waking another
// thread; what the kernel took is bounded by its buffer, so the caller returns, and the poller
// goes back to its other sockets, after a bounded time. Only what is left once the budget is
// sent (frames queued meanwhile, or more blocks than one sendmsg takes) goes to the pool thread.
constexpr size_t kWriteBudget = 64 * 1024;
// iovecs per sendmsg.
constexpr size_t kMaxIovecs = 256;

constexpr uint32_t kEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;
// What the loop still hears of while a caller reads or reads are idle.
constexpr uint32_t kHangUpEvents = EPOLLRDHUP;

void SetNoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

}  // namespace

std::shared_ptr<Socket> Socket::Connect(const EndPoint& remote, int connect_timeout_ms,
                                        std::weak_ptr<SocketHandler> handler, int* error_code,
                                        std::string* error_text) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error_code = errno;
        *error_text = "socket(): " + ErrnoText(errno);
        return nullptr;
    }
    SetNoDelay(fd);
    const sockaddr_in addr = remote.ToSockaddr();
    bool connecting = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno != EINPROGRESS) {
            *error_code = errno;
            *error_text = "connect to " + EndPointToString(remote) + ": " + ErrnoText(errno);
            close(fd);
            return nullptr;
        }
        connecting = true;
    }
    auto sock = std::make_shared<Socket>(fd, remote, connecting, std::move(handler));
    sock->loop_->Add(sock, fd, kEvents);
    if (connecting && connect_timeout_ms > 0) {
        std::weak_ptr<Socket> weak = sock;
        sock->loop_->RunAt(
            MonotonicMicros() + int64_t{connect_timeout_ms} * 1000, [weak, connect_timeout_ms] {
                auto self = weak.lock();
                if (self == nullptr) {
                    return;
                }
                bool still_connecting;
                {
                    std::lock_guard lock(self->write_mu_);
                    still_connecting = self->connecting_;
                }
                if (still_connecting) {
                    self->SetFailed(ETIMEDOUT, "connect to " + EndPointToString(self->remote_) +
                                                   " timed out after " +
                                                   std::to_string(connect_timeout_ms) + "ms");
                }
            });
    }
    return sock;
}

std::shared_ptr<Socket> Socket::Adopt(int fd, const EndPoint& remote,
                                      std::weak_ptr<SocketHandler> handler) {
    SetNoDelay(fd);
    auto sock = std::make_shared<Socket>(fd, remote, false, std::move(handler));
    sock->loop_->Add(sock, fd, kEvents);
    return sock;
}

Socket::Socket(int fd, const EndPoint& remote, bool connecting,
               std::weak_ptr<SocketHandler> handler)
    : fd_(fd),
      remote_(remote),
      handler_(std::move(handler)),
      loop_(EventLoop::Pick()),
      connected_(!connecting),
      interest_(kEvents),
      connecting_(connecting) {}

Socket::~Socket() {
    if (large_block_ != nullptr) {
        large_block_->Release();
    }
    close(fd_);
}

int Socket::error_code() const {
    std::lock_guard lock(write_mu_);
    return error_code_;
}

std::string Socket::error_text() const {
    std::lock_guard lock(write_mu_);
    return error_text_;
}

int Socket::Write(IOBuf* frame, Backlog backlog) {
    const size_t length = frame->length();
    {
        std::lock_guard lock(write_mu_);
        if (failed_.load(std::memory_order_relaxed)) {
            return error_code_;
        }
        const int64_t queued = unwritten_.load(std::memory_order_relaxed);
        if (backlog == Backlog::kLimited && queued > 0 &&
            queued + static_cast<int64_t>(length) > MaxUnwrittenBytes()) {
            return EOVERCROWDED;
        }
        unwritten_.fetch_add(static_cast<int64_t>(length), std::memory_order_relaxed);
        pending_.append(std::move(*frame));
        frame->clear();
        if (writing_ || connecting_) {
            return 0;
        }
        writing_ = true;
    }
    Flush(Writer::kQueuing);
    return 0;
}

void Socket::Flush(Writer writer) {
    size_t budget = writer == Writer::kWorker ? SIZE_MAX : kWriteBudget;
    while (true) {
        {
            std::lock_guard lock(write_mu_);
            inflight_.append(std::move(pending_));
            pending_.clear();
            if (inflight_.empty() || failed_.load(std::memory_order_relaxed)) {
                inflight_.clear();
                writing_ = false;
                return;
            }
        }
        if (budget == 0) {
            HandOffToWorker();
            return;
        }
        iovec iov[kMaxIovecs];
        size_t count = 0;
        size_t offered = 0;
        for (; count < kMaxIovecs && count < inflight_.backing_block_num(); ++count) {
            const std::string_view run = inflight_.backing_block(count);
            iov[count] = {const_cast<char*>(run.data()), run.size()};
            offered += run.size();
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        const ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n >= 0) {
            inflight_.pop_front(static_cast<size_t>(n));
            unwritten_.fetch_sub(n, std::memory_order_relaxed);
            budget -= std::min(budget, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < offered) {
                // The kernel's buffer is full: wait for the loop's writable event.
                HandOffToLoop();
                return;
            }
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            HandOffToLoop();
            return;
        }
        // The write turn stays taken: a failed socket never writes again.
        SetFailed(errno, "write to " + EndPointToString(remote_) + ": " + ErrnoText(errno));
        return;
    }
}

void Socket::HandOffToWorker() {
    // The write turn passes to the worker with a reference that keeps the socket alive.
    keep_writing_ = shared_from_this();
    WorkerPool::Instance().SubmitIo(WorkItem{&Socket::KeepWrite, this});
}

void Socket::KeepWrite(void* arg) {
    auto* socket = static_cast<Socket*>(arg);
    const std::shared_ptr<Socket> alive = std::move(socket->keep_writing_);
    socket->Flush(Writer::kWorker);
}

void Socket::HandOffToLoop() {
    write_armed_.store(true, std::memory_order_seq_cst);
    // Re-arming reports the writable state again if the socket became writable meanwhile.
    UpdateInterest(true);
}

void Socket::UpdateInterest(bool rearm_write) {
    std::lock_guard lock(interest_mu_);
    const bool caller_reads = (read_turn_.load(std::memory_order_seq_cst) & kReadCaller) != 0;
    const bool idle = reads_idle_.load(std::memory_order_seq_cst);
    const bool armed = write_armed_.load(std::memory_order_seq_cst);
    const uint32_t events =
        (caller_reads || idle ? kHangUpEvents : kReadEvents) | (armed ? uint32_t{EPOLLOUT} : 0u);
    if (events == interest_ && !rearm_write) {
        return;
    }
    interest_ = events;
    // Re-arming readable events reports what arrived while they were left out.
    loop_->Modify(*this, fd_, events);
}

void Socket::BeginCall(bool caller_reads) {
    awaited_calls_.fetch_add(1, std::memory_order_seq_cst);
    if (!caller_reads) {
        ListenForAnswers();
    }
}

void Socket::ListenForAnswers() {
    // Pairs with ReleaseCallerTurn: it sets reads_idle_ and then looks at the count, this
    // thread raised the count and then looks at reads_idle_, so one of the two sees the other.
    if (reads_idle_.load(std::memory_order_seq_cst)) {
        reads_idle_.store(false, std::memory_order_seq_cst);
        UpdateInterest(false);
    }
}

void Socket::SetFailed(int error_code, const std::string& error_text) {
    {
        std::lock_guard lock(write_mu_);
        if (failed_.load(std::memory_order_relaxed)) {
            return;
        }
        error_code_ = error_code;
        error_text_ = error_text;
        pending_.clear();
        failed_.store(true, std::memory_order_seq_cst);
    }
    shutdown(fd_, SHUT_RDWR);
    loop_->Remove(poll_id(), fd_);
    if (auto handler = handler_.lock()) {
        handler->OnSocketFailed(this);
    }
}

void Socket::OnEvents(uint32_t events) {
    if (Failed()) {
        return;
    }
    bool connecting;
    {
        std::lock_guard lock(write_mu_);
        connecting = connecting_;
    }
    if (connecting) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
            return;
        }
        OnConnectDone();
        if (Failed()) {
            return;
        }
    }
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
        uint32_t turn = read_turn_.load(std::memory_order_relaxed);
        while (true) {
            if (turn == kReadFree) {
                if (read_turn_.compare_exchange_weak(turn, kReadPoller,
                                                     std::memory_order_acquire)) {
                    // After a hang-up the end of the stream must be read even when the data
                    // before it came in a short read: no further edge will be raised for it.
                    DoRead((events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0);
                    read_turn_.store(kReadFree, std::memory_order_release);
                    break;
                }
            } else if (turn == kReadCaller) {
                // The caller reads to the end before it lets the turn go.
                if (read_turn_.compare_exchange_weak(turn, kReadCaller | kReadMissed,
                                                     std::memory_order_relaxed)) {
                    break;
                }
            } else {
                break;  // already marked
            }
        }
    }
    if ((events & EPOLLOUT) && !Failed() && write_armed_.exchange(false)) {
        Flush(Writer::kPoller);
    }
}

void Socket::OnConnectDone() {
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        error = errno;
    }
    if (error != 0) {
        SetFailed(error, "connect to " + EndPointToString(remote_) + ": " + ErrnoText(error));
        return;
    }
    bool flush = false;
    {
        std::lock_guard lock(write_mu_);
        connecting_ = false;
        connected_.store(true, std::memory_order_release);
        if (!writing_ && !pending_.empty()) {
            writing_ = true;
            flush = true;
        }
    }
    if (flush) {
        Flush(Writer::kPoller);
    }
}

bool Socket::ReadForCaller(SyncWaiter* waiter) {
    uint32_t turn = kReadFree;
    if (!connected_.load(std::memory_order_acquire) ||
        !read_turn_.compare_exchange_strong(turn, kReadCaller, std::memory_order_acquire)) {
        // The poller reads the answer (whoever holds the turn may let it go before it comes).
        ListenForAnswers();
        return false;
    }
    // The poller is not woken for what this thread reads itself.
    UpdateInterest(false);
    while (!waiter->Done() && !Failed()) {
        const int revents = waiter->WaitReadable(fd_);
        if (revents < 0) {
            break;
        }
        if (revents != 0 && !Failed()) {
            DoRead((revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0);
        }
    }
    ReleaseCallerTurn();
    return waiter->Done();
}

void Socket::ReleaseCallerTurn() {
    while ((read_turn_.exchange(kReadFree, std::memory_order_release) & kReadMissed) != 0) {
        // The poller skipped an event meanwhile, and its edge will not come again: read what
        // it announced, unless the poller has taken the turn since.
        uint32_t turn = kReadFree;
        if (!read_turn_.compare_exchange_strong(turn, kReadCaller, std::memory_order_acquire)) {
            break;
        }
        if (!Failed()) {
            DoRead(true);
        }
    }
    // The poller watches the socket again if a call awaits an answer; re-arming reports what
    // arrived since the last read. Otherwise the interest stays as it is until a call does
    // (ListenForAnswers): what arrives meanwhile answers no call in flight.
    reads_idle_.store(true, std::memory_order_seq_cst);
    if (awaited_calls_.load(std::memory_order_seq_cst) > 0) {
        reads_idle_.store(false, std::memory_order_seq_cst);
    }
    UpdateInterest(false);
}

ssize_t Socket::ReadOnce(size_t* asked) {
    const size_t missing = frame_size_ > read_buf_.length() ? frame_size_ - read_buf_.length() : 0;
    if (large_block_ == nullptr && missing >= kLargeReadThreshold) {
        large_block_ = iobuf_internal::NewBlock(missing);
        if (large_block_ == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    if (large_block_ == nullptr) {
        return iobuf_internal::ReadFromFd(fd_, &read_buf_, asked);
    }
    *asked = large_block_->room();
    const ssize_t n = read(fd_, large_block_->data + large_block_->size, *asked);
    if (n > 0) {
        read_buf_.append_ref(large_block_, large_block_->size, static_cast<uint32_t>(n));
        large_block_->size += static_cast<uint32_t>(n);
        if (large_block_->room() == 0) {
            large_block_->Release();
            large_block_ = nullptr;
        }
    }
    return n;
}

void Socket::DoRead(bool until_end) {
    while (true) {
        size_t asked = 0;
        const ssize_t n = ReadOnce(&asked);
        if (n > 0) {
            if (!ParseFrames()) {
                return;
            }
            if (!until_end && static_cast<size_t>(n) < asked) {
                return;  // drained: the next arrival raises a new edge
            }
            continue;
        }
        if (n == 0) {
            SetFailed(EFAILEDSOCKET, "connection closed by " + EndPointToString(remote_));
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            return;
        }
        SetFailed(errno, "read from " + EndPointToString(remote_) + ": " + ErrnoText(errno));
        return;
    }
}

bool Socket::ParseFrames() {
    std::shared_ptr<SocketHandler> handler = handler_.lock();
    while (!Failed()) {
        const baidu_std::ParseStatus status =
            baidu_std::ParseFrame(&read_buf_, MaxBodySize(), &frame_, &frame_size_);
        if (status == baidu_std::ParseStatus::kNeedMore) {
            return true;
        }
        if (status != baidu_std::ParseStatus::kOk) {
            const std::string why = std::string("bad frame from ") + EndPointToString(remote_) +
                                    ": " + baidu_std::ParseStatusText(status);
            CHANNEL_LOG_LIMITED(common_logger, warning, 10, 10) << why << ", closing";
            SetFailed(EFAILEDSOCKET, why);
            return false;
        }
        frame_size_ = 0;
        if (handler != nullptr) {
            handler->OnFrame(this, &frame_);
        }
    }
    return false;
}

}  // namespace zumet::vorn::rpc
