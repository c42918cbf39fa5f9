// An operator's client of the management server for tests: one connection, requests written as
// given, answers read as JSON values. While it waits it runs the master core's part: by default one
// poll of the server (zare_rpc_accept) per round, or the pass a test gives.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zumet::vorn::tcpstack::rpc_test {

inline constexpr auto kWaitLimit = std::chrono::seconds(20);

class Client {
  public:
    explicit Client(std::function<void()> pass = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool ConnectUnix(const std::string& path);
    bool ConnectTcp(uint16_t port);
    // Writes all of `text`; false when the connection refused it.
    bool Write(const std::string& text);
    // Runs the pass until `count` answers arrived (or the connection ended, or kWaitLimit).
    std::vector<boost::json::value> Read(size_t count);
    // Writes one request and returns its answer (null when none came).
    boost::json::value Call(const std::string& text);
    // {"jsonrpc": "2.0", "id": 1, "method": method[, "params": params]} and its answer.
    boost::json::value CallMethod(const std::string& method, const std::string& params = "");
    // Runs the pass until the connection ends (or the limit); whether it ended.
    bool SeesEnd();
    // Runs the pass for `span` and returns what arrived.
    std::vector<boost::json::value> Quiet(std::chrono::milliseconds span);

  private:
    void Round();
    bool Receive(int timeout_ms);

    std::function<void()> pass_;
    int fd_ = -1;
    bool eof_ = false;
    boost::json::stream_parser parser_;
    std::vector<boost::json::value> answers_;
};

// The error code of an answer, 0 for a result.
int64_t ErrorCode(const boost::json::value& answer);
// A fresh private directory under /tmp.
std::string TempDir();

}  // namespace zumet::vorn::tcpstack::rpc_test
