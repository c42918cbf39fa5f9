// The management server: sockets, connections, framing and the answer queue.
//
// Answers travel as finished text: whoever answers serializes on its own thread and appends the
// text with its connection to the server's answer queue (one mutex, never held while writing);
// the poll moves queued texts to their connections' output and writes what the sockets take.
// A request keeps its connection record and the queue alive (shared), so that an answer after the
// client or the server went away only lands in a queue nobody drains.
#include "tcpstack/mgmt/jsonrpc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "tcpstack/log/log.h"
#include "tcpstack/mgmt/jsonrpc_decoder.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "jsonrpc_server";

// Bytes read from one connection per poll, so that one busy client cannot hold the core's pass.
constexpr size_t kReadBudget = 4u << 20;
constexpr size_t kReadChunk = 64u << 10;

// One client connection. Owned by the server and by the requests it sent that are unanswered;
// every field is the polling thread's.
struct Connection {
    int fd = -1;
    JsonRpcDecoder decoder;
    std::string out;  // answers not yet written, from out_pos on
    size_t out_pos = 0;
    bool closing = false;  // stop reading; close once `out` is written
    bool closed = false;   // the fd is gone; answers for it are dropped
};

struct Answer {
    std::shared_ptr<Connection> conn;
    std::string text;
};

// Answers from any thread, drained by the poll.
struct AnswerQueue {
    std::mutex mu;
    std::vector<Answer> answers;
};

}  // namespace

struct zare_jsonrpc_request {
    std::shared_ptr<AnswerQueue> queue;
    std::shared_ptr<Connection> conn;
    bool has_id = false;
    boost::json::value id;
    boost::json::value result;
};

struct zare_jsonrpc_server {
    int listen_fd = -1;
    bool unix_socket = false;
    std::string unix_path;
    std::string lock_path;
    int lock_fd = -1;
    zare_jsonrpc_handle_request handler = nullptr;
    std::vector<std::shared_ptr<Connection>> conns;
    std::shared_ptr<AnswerQueue> queue = std::make_shared<AnswerQueue>();
    std::vector<Answer> draining;  // the poll's swap partner of queue->answers
};

namespace {

void Enqueue(zare_jsonrpc_request* request, boost::json::object&& answer) {
    answer["jsonrpc"] = "2.0";
    answer["id"] = std::move(request->id);
    std::string text = boost::json::serialize(answer);
    text.push_back('\n');
    {
        std::lock_guard<std::mutex> lock(request->queue->mu);
        request->queue->answers.push_back({std::move(request->conn), std::move(text)});
    }
    delete request;
}

// An answer to a request that never became one (parse error, invalid envelope).
void AnswerRefused(zare_jsonrpc_server* server, const std::shared_ptr<Connection>& conn,
                   boost::json::value&& id, int code, const char* message) {
    auto* request = new zare_jsonrpc_request{server->queue, conn, true, std::move(id), {}};
    zare_jsonrpc_send_error_response(request, code, message);
}

void CloseConnection(Connection* conn) {
    if (!conn->closed) {
        close(conn->fd);
        conn->fd = -1;
        conn->closed = true;
    }
}

void HandleValue(zare_jsonrpc_server* server, const std::shared_ptr<Connection>& conn,
                 boost::json::value&& value) {
    zare_jsonrpc_envelope envelope;
    const int rc = zare_jsonrpc_check_envelope(std::move(value), &envelope);
    if (rc != 0) {
        AnswerRefused(server, conn, std::move(envelope.id), rc, "Invalid request");
        return;
    }
    auto* request =
        new zare_jsonrpc_request{server->queue, conn, envelope.has_id, std::move(envelope.id), {}};
    server->handler(request, envelope.method, envelope.has_params ? &envelope.params : nullptr);
}

// Reads what the peer sent and handles the requests in it; marks the connection closing on a
// framing failure or the peer's end of stream.
void ReadConnection(zare_jsonrpc_server* server, const std::shared_ptr<Connection>& conn) {
    char buf[kReadChunk];
    for (size_t budget = kReadBudget; budget > 0 && !conn->closing;) {
        const ssize_t n = recv(conn->fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            conn->closing = true;  // answers already queued are still written
            return;
        }
        budget -= std::min(budget, static_cast<size_t>(n));
        const bool framed = conn->decoder.Feed(
            buf, static_cast<size_t>(n),
            [&](boost::json::value&& value) { HandleValue(server, conn, std::move(value)); });
        if (!framed) {
            AnswerRefused(server, conn, nullptr, ZARE_JSONRPC_ERROR_PARSE_ERROR, "Parse error");
            conn->closing = true;
        }
    }
}

void WriteConnection(Connection* conn) {
    while (conn->out_pos < conn->out.size()) {
        const ssize_t n = send(conn->fd, conn->out.data() + conn->out_pos,
                               conn->out.size() - conn->out_pos, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (n < 0) {
            CloseConnection(conn);
            return;
        }
        conn->out_pos += static_cast<size_t>(n);
    }
    if (conn->out_pos == conn->out.size()) {
        conn->out.clear();
        conn->out_pos = 0;
    } else if (conn->out.size() - conn->out_pos > ZARE_JSONRPC_MAX_PENDING_BYTES) {
        ZARE_LOG(ZARE_LOG_LEVEL_WARNING, kModule,
                 "RPC client does not read its answers, closing the connection\n");
        CloseConnection(conn);
    }
}

// A Unix-domain peer is served only when it is root or this process's user.
bool PeerAllowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return false;
    }
    if (cred.uid == 0 || cred.uid == geteuid()) {
        return true;
    }
    ZARE_LOG(ZARE_LOG_LEVEL_WARNING, kModule, "RPC caller uid %u pid %d refused\n", cred.uid,
             cred.pid);
    return false;
}

void AcceptConnections(zare_jsonrpc_server* server) {
    for (;;) {
        const int fd = accept4(server->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "RPC accept failed: %s\n", strerror(errno));
            }
            return;
        }
        if (server->unix_socket && !PeerAllowed(fd)) {
            close(fd);
            continue;
        }
        if (server->conns.size() >= ZARE_JSONRPC_MAX_CONNECTIONS) {
            ZARE_LOG(ZARE_LOG_LEVEL_WARNING, kModule,
                     "RPC connection refused: %zu connections open\n", server->conns.size());
            close(fd);
            continue;
        }
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        server->conns.push_back(std::move(conn));
    }
}

int ListenFailed(int fd) {
    const int err = errno;
    ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "zare_jsonrpc_server_listen() failed\n");
    if (fd >= 0) {
        close(fd);
    }
    return -err;
}

int ListenUnix(zare_jsonrpc_server* server, const char* path) {
    if (strlen(path) > ZARE_JSONRPC_UNIX_PATH_MAX) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "RPC Listen address Unix socket path too long\n");
        return -ENAMETOOLONG;
    }
    server->unix_path = path;
    server->lock_path = server->unix_path + ".lock";
    server->lock_fd =
        open(server->lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (server->lock_fd < 0) {
        const int err = errno;
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Cannot open lock file %s: %s\n",
                 server->lock_path.c_str(), strerror(err));
        return -err;
    }
    struct stat st {};
    if (flock(server->lock_fd, LOCK_EX | LOCK_NB) != 0 ||
        (lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode))) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "RPC Unix domain socket path %s in use. Specify another.\n", path);
        return -EADDRINUSE;
    }
    // The lock is ours: a socket file left at the path belongs to a server that is gone.
    unlink(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path) + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return ListenFailed(fd);
    }
    // Nobody can connect before listen, so the mode is right before the first caller.
    if (chmod(path, 0600) != 0 || listen(fd, 128) != 0) {
        unlink(path);
        return ListenFailed(fd);
    }
    server->unix_socket = true;
    server->listen_fd = fd;
    return 0;
}

bool IsLoopback(const sockaddr* addr) {
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
           (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
}

// "host", "host:port", "[v6]" or "[v6]:port"; a text with two colons or more outside brackets is
// an IPv6 address without a port. False for an empty host or port or stray brackets.
bool SplitHostPort(const std::string& text, std::string* host, std::string* port) {
    *port = ZARE_JSONRPC_DEFAULT_PORT;
    if (!text.empty() && text[0] == '[') {
        const size_t close_at = text.find(']');
        if (close_at == std::string::npos) {
            return false;
        }
        *host = text.substr(1, close_at - 1);
        const std::string rest = text.substr(close_at + 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || rest.size() == 1) {
                return false;
            }
            *port = rest.substr(1);
        }
    } else if (const size_t colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        *host = text.substr(0, colon);
        *port = text.substr(colon + 1);
    } else {
        *host = text;
    }
    return !host->empty() && !port->empty() && host->find_first_of("[]") == std::string::npos;
}

int ListenTcp(zare_jsonrpc_server* server, const char* address) {
    std::string host;
    std::string port;
    if (!SplitHostPort(address, &host, &port)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Invalid listen address '%s'\n", address);
        return -EINVAL;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Unable to look up RPC listen address '%s'\n",
                 address);
        return -EINVAL;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    if (!IsLoopback(found->ai_addr)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "RPC listen address '%s' is not a loopback address\n", address);
        return -EINVAL;
    }
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 128) != 0) {
        return ListenFailed(fd);
    }
    server->listen_fd = fd;
    return 0;
}

}  // namespace

int zare_jsonrpc_server_listen(const char* address, zare_jsonrpc_handle_request handler,
                               zare_jsonrpc_server** server) {
    auto created = std::make_unique<zare_jsonrpc_server>();
    created->handler = handler;
    const int rc =
        address[0] == '/' ? ListenUnix(created.get(), address) : ListenTcp(created.get(), address);
    if (rc != 0) {
        if (created->lock_fd >= 0) {
            close(created->lock_fd);
        }
        return rc;
    }
    *server = created.release();
    return 0;
}

void zare_jsonrpc_server_poll(zare_jsonrpc_server* server) {
    AcceptConnections(server);
    for (const std::shared_ptr<Connection>& conn : server->conns) {
        ReadConnection(server, conn);
    }
    {
        std::lock_guard<std::mutex> lock(server->queue->mu);
        server->draining.swap(server->queue->answers);
    }
    for (Answer& answer : server->draining) {
        if (answer.conn != nullptr && !answer.conn->closed) {
            answer.conn->out += answer.text;
        }
    }
    server->draining.clear();
    for (const std::shared_ptr<Connection>& conn : server->conns) {
        if (!conn->closed) {
            WriteConnection(conn.get());
        }
        // A client that closed its side may still wait for answers the control thread owes it.
        if (conn->closing && conn->out.empty() && conn.use_count() == 1) {
            CloseConnection(conn.get());
        }
    }
    std::erase_if(server->conns,
                  [](const std::shared_ptr<Connection>& conn) { return conn->closed; });
}

void zare_jsonrpc_server_shutdown(zare_jsonrpc_server* server) {
    if (server == nullptr) {
        return;
    }
    for (const std::shared_ptr<Connection>& conn : server->conns) {
        CloseConnection(conn.get());
    }
    close(server->listen_fd);
    if (server->unix_socket) {
        unlink(server->unix_path.c_str());
        unlink(server->lock_path.c_str());
        close(server->lock_fd);
    }
    delete server;
}

boost::json::value* zare_jsonrpc_begin_result(zare_jsonrpc_request* request) {
    if (!request->has_id) {
        delete request;
        return nullptr;
    }
    return &request->result;
}

void zare_jsonrpc_end_result(zare_jsonrpc_request* request, boost::json::value* result) {
    boost::json::object answer;
    answer["result"] = std::move(*result);
    Enqueue(request, std::move(answer));
}

void zare_jsonrpc_send_error_response(zare_jsonrpc_request* request, int code,
                                      const char* message) {
    if (!request->has_id) {
        delete request;
        return;
    }
    boost::json::object answer;
    answer["error"] = boost::json::object{{"code", code}, {"message", message}};
    Enqueue(request, std::move(answer));
}

void zare_jsonrpc_send_error_response_fmt(zare_jsonrpc_request* request, int code,
                                          const char* format, ...) {
    char message[256];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    zare_jsonrpc_send_error_response(request, code, message);
}

}  // namespace zumet::vorn::tcpstack
