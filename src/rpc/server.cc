/*
 * Runs a server's life cycle and keeps its connections, behind a thin facade that forwards to the
 * shared ServerCore. Start binds a socket and puts an Acceptor on an event loop; each accepted
 * descriptor becomes a Socket held in sockets_ under mu_. Frames from those sockets become
 * ServerCall objects for the worker pool, counted in calls_in_flight_ until OnCallDone. Stop ends
 * accepting; Join, which has to follow it, waits for the count to reach zero and then fails the
 * remaining sockets.
 */
#include "rpc/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno.pb.h"
#include "rpc/server_call.h"
#include "rpc/server_core.h"
#include "rpc/worker_pool.h"
#include "vorn_log.h"

namespace zumet::vorn::rpc {

// The listening socket of a running server, on an event loop.
class Acceptor final : public Pollable {
  public:
    // Takes over fd, which the destructor closes. The reference to the core is weak because the
    // core owns the acceptor, and a shared one would form a cycle.
    Acceptor(int fd, std::weak_ptr<ServerCore> server)
        : fd_(fd), server_(std::move(server)), loop_(EventLoop::Pick()) {}
    ~Acceptor() override { close(fd_); }

    void Listen(const std::shared_ptr<Acceptor>& self) { loop_->Add(self, fd_, EPOLLIN); }
    // Returns once the loop has let go; the port is free when the caller's reference goes.
    void Close() { loop_->RemoveAndWait(poll_id(), fd_); }

    void OnEvents(uint32_t) override {
        // One event may stand for several connections, so this accepts until EAGAIN or another
        // error. An interrupted call or a connection aborted while queued costs only a retry.
        while (true) {
            sockaddr_in addr{};
            socklen_t len = sizeof(addr);
            const int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                if (errno != EAGAIN) {
                    // Out of descriptors or memory: the backlog keeps the connection until the
                    // next event; say so, but not once per attempt.
                    CHANNEL_LOG_LIMITED(common_logger, error, 10, 1)
                        << "accept failed: " << std::strerror(errno);
                }
                return;
            }
            auto server = server_.lock();
            // Without a core the new descriptor has no owner and would leak if it were not closed
            // here.
            if (server == nullptr) {
                close(fd);
                continue;
            }
            server->OnAccepted(fd, EndPoint::FromSockaddr(addr));
        }
    }

  private:
    const int fd_;
    const std::weak_ptr<ServerCore> server_;
    EventLoop* const loop_;
};

Server::Server() : core_(std::make_shared<ServerCore>()) {}

Server::~Server() {
    // Stop goes first because Join refuses a running server. Join also runs when the server was
    // stopped earlier, so that its remaining calls finish.
    if (core_->IsRunning()) {
        core_->Stop();
    }
    core_->Join();
}

int Server::AddService(google::protobuf::Service* service, ServiceOwnership ownership) {
    return core_->AddService(service, ownership == SERVER_OWNS_SERVICE);
}

int Server::Start(const char* ip_and_port) {
    EndPoint endpoint;
    std::string error;
    const std::string text = ip_and_port == nullptr ? "" : ip_and_port;
    if (ParseEndPoint(text, &endpoint, &error) != 0) {
        CHANNEL_LOG(common_logger, error)
            << "server cannot listen on \"" << text << "\": " << error;
        return -1;
    }
    return core_->Start(endpoint);
}

int Server::Start(int port) {
    // Checked before the cast to uint16_t, which would turn 65536 into 0 and so listen on a free
    // port of the kernel's choice.
    if (port < 0 || port > 65535) {
        CHANNEL_LOG(common_logger, error) << "server cannot listen on port " << port;
        return -1;
    }
    EndPoint endpoint;
    endpoint.ip.s_addr = htonl(INADDR_ANY);
    endpoint.port = static_cast<uint16_t>(port);
    return core_->Start(endpoint);
}

int Server::Stop() {
    return core_->Stop();
}
int Server::Join() {
    return core_->Join();
}
bool Server::IsRunning() const {
    return core_->IsRunning();
}
int Server::listen_port() const {
    return core_->listen_port();
}

ServerCore::~ServerCore() = default;

int ServerCore::AddService(google::protobuf::Service* service, bool owned) {
    if (service == nullptr) {
        CHANNEL_LOG(common_logger, error) << "AddService: null service";
        return -1;
    }
    // Held from here on so that the early returns below delete an owned service; it moves to
    // owned_ only on success. For a service the caller keeps, holder stays empty.
    std::unique_ptr<google::protobuf::Service> holder(owned ? service : nullptr);
    const google::protobuf::ServiceDescriptor* descriptor = service->GetDescriptor();
    {
        std::lock_guard lock(mu_);
        if (running_) {
            CHANNEL_LOG(common_logger, error)
                << "AddService " << descriptor->full_name() << ": the server is running";
            return -1;
        }
    }
    if (!services_.emplace(descriptor->full_name(), service).second) {
        CHANNEL_LOG(common_logger, error)
            << "AddService: service " << descriptor->full_name() << " added twice";
        return -1;
    }
    // With a.Store and b.Store added, "Store" maps to null. A third Store finds that entry and
    // leaves it null.
    auto [it, fresh] = bare_names_.emplace(descriptor->name(), service);
    if (!fresh) {
        it->second = nullptr;  // ambiguous: only the full names find these services
    }
    if (holder != nullptr) {
        owned_.push_back(std::move(holder));
    }
    return 0;
}

int ServerCore::Start(const EndPoint& endpoint) {
    std::lock_guard lock(mu_);
    if (running_) {
        CHANNEL_LOG(common_logger, error) << "server already running on port " << port_;
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        CHANNEL_LOG(common_logger, error) << "server socket(): " << std::strerror(errno);
        return -1;
    }
    const int one = 1;
    // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const sockaddr_in addr = endpoint.ToSockaddr();
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        CHANNEL_LOG(common_logger, error)
            << "server cannot listen on " << EndPointToString(endpoint) << ": "
            << std::strerror(errno);
        close(fd);
        return -1;
    }
    // For port 0 the kernel has picked the port, so the real number is read back from the socket.
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    // Cleared before accepting begins, or the first requests after a restart could be answered
    // with ELOGOFF.
    stopped_.store(false, std::memory_order_release);
    acceptor_ = std::make_shared<Acceptor>(fd, weak_from_this());
    // Connections may be accepted from here on, before running_ is set. OnAccepted waits for mu_,
    // held until Start returns, and so sees running_ true and keeps them.
    acceptor_->Listen(acceptor_);
    running_ = true;
    CHANNEL_LOG(common_logger, info) << "server listening on port " << port_;
    return 0;
}

int ServerCore::Stop() {
    std::shared_ptr<Acceptor> acceptor;
    {
        std::lock_guard lock(mu_);
        if (!running_) {
            return -1;
        }
        stopped_.store(true, std::memory_order_release);
        // Moved out so that Close, which waits for the loop, runs after mu_ is released. Waiting
        // with the lock held could deadlock with an OnAccepted that needs it.
        acceptor = std::move(acceptor_);
        running_ = false;
        port_ = 0;
    }
    // Without the lock: the loop may be handing over a connection meanwhile.
    acceptor->Close();
    return 0;
}

int ServerCore::Join() {
    {
        // The wait comes before the running_ check, so on a running server Join also blocks until
        // no call is in flight, and only then returns -1.
        std::unique_lock lock(calls_mu_);
        calls_done_.wait(lock, [this] { return calls_in_flight_.load() == 0; });
    }
    std::unordered_map<uint64_t, std::shared_ptr<Socket>> sockets;
    {
        std::lock_guard lock(mu_);
        if (running_) {
            return -1;  // Join comes after Stop
        }
        // Swapped out because SetFailed calls OnSocketFailed, which takes mu_ and would deadlock
        // under it. That callback then finds no entry to erase.
        sockets.swap(sockets_);
    }
    for (auto& [id, socket] : sockets) {
        socket->SetFailed(ELOGOFF, "the server stopped");
    }
    return 0;
}

bool ServerCore::IsRunning() const {
    std::lock_guard lock(mu_);
    return running_;
}

int ServerCore::listen_port() const {
    std::lock_guard lock(mu_);
    return port_;
}

void ServerCore::OnAccepted(int fd, const EndPoint& remote) {
    std::lock_guard lock(mu_);
    // A connection accepted just before Stop can get here after it; storing it could put it into a
    // map that Join has already emptied.
    if (!running_) {
        close(fd);
        return;
    }
    // Adopt puts the socket on a loop at once, so it may fail before it is in the map.
    // OnSocketFailed on another thread then waits for mu_ and finds the entry.
    std::shared_ptr<Socket> socket = Socket::Adopt(fd, remote, weak_from_this());
    sockets_.emplace(socket->poll_id(), std::move(socket));
}

void ServerCore::OnSocketFailed(Socket* socket) {
    // Declared before the lock guard, since locals are destroyed in reverse order.
    std::shared_ptr<Socket> gone;
    std::lock_guard lock(mu_);
    auto it = sockets_.find(socket->poll_id());
    if (it != sockets_.end()) {
        // Released after the lock: the last reference may close the descriptor.
        gone = std::move(it->second);
        sockets_.erase(it);
    }
}

void ServerCore::OnFrame(Socket* socket, baidu_std::Frame* frame) {
    // Counted before the call is queued, so that Join cannot see zero while a request waits for a
    // worker.
    calls_in_flight_.fetch_add(1, std::memory_order_relaxed);
    auto* call = new ServerCall(shared_from_this(), socket->shared_from_this(), frame);
    WorkerPool::Instance().Submit(WorkItem{&ServerCall::Process, call});
}

void ServerCore::OnCallDone() {
    // fetch_sub returns the count before the subtraction: with two calls in flight the first to
    // finish gets 2 and wakes nobody, the second gets 1 and notifies.
    if (calls_in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Under the lock, so that a Join between its check and its wait is not missed.
        std::lock_guard lock(calls_mu_);
        calls_done_.notify_all();
    }
}

google::protobuf::Service* ServerCore::FindService(const std::string& name) const {
    // Full names win over an equal bare name. An ambiguous bare name yields its null entry, which
    // callers treat like an unknown service.
    auto it = services_.find(name);
    if (it != services_.end()) {
        return it->second;
    }
    auto bare = bare_names_.find(name);
    return bare == bare_names_.end() ? nullptr : bare->second;
}

}  // namespace zumet::vorn::rpc
