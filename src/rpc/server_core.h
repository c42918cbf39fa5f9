// The shared state of a Server; internal to the runtime. Lives as long as the Server or any of
// its requests being served, whichever is longer.
#pragma once

#include <google/protobuf/service.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpc/endpoint.h"
#include "rpc/socket.h"

namespace zumet::vorn::rpc {

class Acceptor;

class ServerCore final : public SocketHandler, public std::enable_shared_from_this<ServerCore> {
  public:
    ServerCore() = default;
    ~ServerCore() override;

    int AddService(google::protobuf::Service* service, bool owned);
    int Start(const EndPoint& endpoint);
    int Stop();
    int Join();
    bool IsRunning() const;
    int listen_port() const;

    // Poller of the acceptor's loop: a connection accepted by the acceptor.
    void OnAccepted(int fd, const EndPoint& remote);

    // Worker threads.
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    // The service by full name or unambiguous bare name; null when unknown.
    google::protobuf::Service* FindService(const std::string& name) const;
    // A request has been answered (or dropped).
    void OnCallDone();

    void OnFrame(Socket* socket, baidu_std::Frame* frame) override;
    void OnSocketFailed(Socket* socket) override;

  private:
    // Written before Start only.
    std::map<std::string, google::protobuf::Service*> services_;
    // Bare names; null where two services share one.
    std::map<std::string, google::protobuf::Service*> bare_names_;
    std::vector<std::unique_ptr<google::protobuf::Service>> owned_;

    mutable std::mutex mu_;
    // Guarded by mu_.
    bool running_ = false;
    int port_ = 0;
    std::shared_ptr<Acceptor> acceptor_;
    std::unordered_map<uint64_t, std::shared_ptr<Socket>> sockets_;

    std::atomic<bool> stopped_{false};
    // Calls taken and not yet answered; counted without a lock, Join waits on calls_done_.
    std::atomic<int64_t> calls_in_flight_{0};
    std::mutex calls_mu_;
    std::condition_variable calls_done_;
};

}  // namespace zumet::vorn::rpc
