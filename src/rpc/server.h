// Server: serves generic protobuf services over baidu_std on one listening TCP port.
//
// Requests are parsed on the event loops and handed to worker threads, which look up the
// service and method, parse the request and call the method. The method's `done` closure sends
// the response (and the controller's response attachment) when it runs, on whatever thread
// runs it, and must run exactly once. Unknown services and methods are answered with
// ENOSERVICE and ENOMETHOD, unparseable requests with EREQUEST, requests arriving after Stop
// with ELOGOFF; a bad frame closes only its own connection.
//
// Start, Stop, Join and AddService are called from one controlling thread.
#pragma once

#include <google/protobuf/service.h>

#include <memory>
#include <string>

namespace zumet::vorn::rpc {

enum ServiceOwnership { SERVER_OWNS_SERVICE, SERVER_DOESNT_OWN_SERVICE };

class ServerCore;

class Server {
  public:
    Server();
    // Stops and joins a running server.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Before Start. Services are found by full name ("store.ChunkServerService") and by bare
    // name when no other service has it. -1 when running, for a null service or a name added
    // before (a service owned by the server is then deleted).
    int AddService(google::protobuf::Service* service, ServiceOwnership ownership);

    // Listens on "ip:port" or "host:port" (an empty host: every interface; port 0: a free
    // port, see listen_port). 0, or -1 when running, for a bad address, or when the port cannot
    // be bound (each logged).
    int Start(const char* ip_and_port);
    int Start(int port);
    // Stops accepting connections and answers further requests with ELOGOFF.
    int Stop();
    // Waits for the requests being served to finish, then closes every connection. The server
    // may then be started again.
    int Join();
    bool IsRunning() const;
    // The port listened on while running, else 0.
    int listen_port() const;

  private:
    std::shared_ptr<ServerCore> core_;
};

}  // namespace zumet::vorn::rpc
