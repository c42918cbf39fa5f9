/*
 * Plays both sides of a conversation in one thread: each wait runs the server's pass and then
 * reads what came back. Call is a Write followed by a Read; Read, SeesEnd and Quiet loop over
 * Round, whose Receive parses the byte stream into a queue of answers. A connection must be made
 * first, and once its end has been seen those loops stop.
 */
#include "tcpstack/rpc_test_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tcpstack/mgmt/zare_rpc.h"

namespace zumet::vorn::tcpstack::rpc_test {

namespace json = boost::json;

Client::Client(std::function<void()> pass) : pass_(std::move(pass)) {
    // Tests the member, because the parameter has been moved from.
    if (!pass_) {
        pass_ = [] { zare_rpc_accept(); };
    }
}

Client::~Client() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool Client::ConnectUnix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    return connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool Client::ConnectTcp(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    return connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool Client::Write(const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test. A partial send counts as failure.
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

void Client::Round() {
    // The pass comes first, since by default the server runs only inside it; the answer then has
    // up to 10 ms to arrive.
    pass_();
    Receive(10);
}

std::vector<json::value> Client::Read(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (answers_.size() < count && !eof_ && std::chrono::steady_clock::now() < deadline) {
        Round();
    }
    // Surplus answers stay queued: with 3 waiting and a count of 2, one is left for the next Read.
    const size_t n = std::min(count, answers_.size());
    std::vector<json::value> taken(answers_.begin(), answers_.begin() + static_cast<long>(n));
    answers_.erase(answers_.begin(), answers_.begin() + static_cast<long>(n));
    return taken;
}

json::value Client::Call(const std::string& text) {
    if (!Write(text)) {
        return nullptr;
    }
    std::vector<json::value> answers = Read(1);
    return answers.empty() ? json::value() : answers[0];
}

json::value Client::CallMethod(const std::string& method, const std::string& params) {
    return Call(R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"" +
                (params.empty() ? "" : ",\"params\":" + params) + "}");
}

bool Client::SeesEnd() {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) {
        Round();
    }
    return eof_;
}

std::vector<json::value> Client::Quiet(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline && !eof_) {
        Round();
    }
    return std::exchange(answers_, {});
}

// Reads at most once. A timeout and the end of the connection both return true, so eof_ tells them
// apart.
bool Client::Receive(int timeout_ms) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) {
        return true;
    }
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
        eof_ = true;
        return true;
    }
    size_t pos = 0;
    // One read may hold several answers or part of one. The parser stops at the end of a value and
    // is reset for the rest; an unfinished value stays in it until the next read.
    while (pos < static_cast<size_t>(n)) {
        json::error_code ec;
        pos += parser_.write_some(buf + pos, static_cast<size_t>(n) - pos, ec);
        if (ec) {
            // Not JSON: the test sees it as the end of the conversation.
            eof_ = true;
            return false;
        }
        if (parser_.done()) {
            answers_.push_back(parser_.release());
            parser_.reset();
        }
    }
    return true;
}

int64_t ErrorCode(const json::value& answer) {
    const json::value* error =
        answer.is_object() ? answer.as_object().if_contains("error") : nullptr;
    return error != nullptr ? error->at("code").as_int64() : 0;
}

std::string TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zare_rpc_XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir != nullptr ? dir : "";
}

}  // namespace zumet::vorn::tcpstack::rpc_test
