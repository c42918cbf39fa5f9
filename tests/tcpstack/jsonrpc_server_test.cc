// The management server over real sockets: a client in the test writes requests the way an
// operator's tool would and reads the answers while the test polls the server, as the master core
// does. Covers the listening rules (lock, stale socket, mode, loopback only, callers of another
// uid), the JSON-RPC envelope and its errors, framing across and within writes, answers written
// later by another thread, the registry's own methods and the log methods.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tcpstack/eal_test_util.h"
#include "tcpstack/log/log.h"
#include "tcpstack/log/log_flags.h"
#include "tcpstack/mgmt/jsonrpc_server.h"
#include "tcpstack/mgmt/rpc_registry.h"
#include "tcpstack/mgmt/zare_rpc.h"
#include "tcpstack/rpc_test_client.h"

namespace zumet::vorn::tcpstack {
namespace {

namespace json = boost::json;
using eal_test::LogCapture;
using rpc_test::Client;
using rpc_test::ErrorCode;
using rpc_test::kWaitLimit;
using rpc_test::TempDir;

// Requests handed to this method are answered by a thread of the test, as the control thread
// answers the methods it serves.
std::vector<zare_jsonrpc_request*> g_deferred;
// Takes the request without writing an answer, so it stays pending until the test finishes it with
// zare_jsonrpc_begin_result and zare_jsonrpc_end_result, or with an error response. Tests poll the
// server from their own thread, so the vector needs no lock as long as other threads work on a
// copy.
void DeferredMethod(zare_jsonrpc_request* request, const json::value*) {
    g_deferred.push_back(request);
}

// Gives each test its own directory and socket path but leaves starting the server to the test,
// since some must first prepare the path or listen on a TCP address instead.
class JsonRpcServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // A function-local static runs its initializer once per process, while SetUp runs for each
        // test, so the method is registered only the first time.
        static bool registered = [] {
            zare_rpc_register_method("test_deferred", DeferredMethod,
                                     ZARE_RPC_STARTUP | ZARE_RPC_RUNTIME);
            return true;
        }();
        (void)registered;
        dir_ = TempDir();
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/zazur.sock";
    }
    void TearDown() override {
        // The server is closed before its directory is deleted. Some tests never start it or have
        // already finished it themselves, so zare_rpc_finish must accept being called with no
        // server running.
        zare_rpc_finish();
        std::filesystem::remove_all(dir_);
    }
    void Start() { ASSERT_EQ(zare_rpc_initialize(path_.c_str()), 0); }

    std::string dir_;
    std::string path_;
};

TEST_F(JsonRpcServer, UnixSocketIsPrivateLockedAndReplacesAStaleSocket) {
    // A socket file left by a server that is gone.
    {
        const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // Closing a bound Unix socket does not unlink its file, so the path stays occupied with
        // nobody behind it. No lock file exists either, which sets this apart from a path in use.
        close(stale);
    }
    Start();
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits, leaving only the permissions: read and write for the
    // owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((path_ + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    LogCapture log;
    zare_jsonrpc_server* second = nullptr;
    // Listens through the lower-level call with a server pointer of its own, so the attempt
    // competes with the registry's running server for the same path.
    EXPECT_EQ(zare_jsonrpc_server_listen(path_.c_str(), zare_rpc_handler, &second), -EADDRINUSE);
    EXPECT_EQ(log.Count("RPC Unix domain socket path " + path_ + " in use. Specify another."), 1);

    // The first server still answers.
    Client client;
    // Connecting by path also shows that the refused attempt did not unlink or replace the first
    // server's socket file.
    ASSERT_TRUE(client.ConnectUnix(path_));
    EXPECT_TRUE(client.Call(R"({"jsonrpc":"2.0","id":1,"method":"zare_get_version"})")
                    .at("result")
                    .at("version")
                    .as_string()
                    .starts_with("zare v"));
}

TEST_F(JsonRpcServer, RefusesUnsafeOrInvalidAddresses) {
    LogCapture log;
    zare_jsonrpc_server* server = nullptr;
    // The slash and 107 letters make 108 characters. On Linux sun_path holds 108 bytes including
    // the terminating NUL, so this is the shortest path that does not fit.
    const std::string too_long = "/" + std::string(107, 'a');
    EXPECT_EQ(zare_jsonrpc_server_listen(too_long.c_str(), zare_rpc_handler, &server),
              -ENAMETOOLONG);
    EXPECT_EQ(log.Count("RPC Listen address Unix socket path too long"), 1);

    // A regular file at the path is not a stale socket: it stays as it is.
    {
        FILE* file = fopen(path_.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs("keep", file);
        fclose(file);
    }
    EXPECT_EQ(zare_jsonrpc_server_listen(path_.c_str(), zare_rpc_handler, &server), -EADDRINUSE);
    // Four bytes is the length of "keep": the file was neither truncated nor replaced by a socket.
    EXPECT_EQ(std::filesystem::file_size(path_), 4u);
    std::filesystem::remove(path_);
    // The lock path must be free before the next step, because symlink fails if the name exists.
    // Removing a file that is not there is no error for std::filesystem::remove.
    std::filesystem::remove(path_ + ".lock");

    // The lock file is never opened through a symbolic link.
    const std::string target = dir_ + "/elsewhere";
    // The link points to a name that does not exist yet. An open that followed it and created the
    // file would leave "elsewhere" behind, which the check on target below would catch.
    ASSERT_EQ(symlink(target.c_str(), (path_ + ".lock").c_str()), 0);
    EXPECT_EQ(zare_jsonrpc_server_listen(path_.c_str(), zare_rpc_handler, &server), -ELOOP);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(log.Count("Cannot open lock file " + path_ + ".lock"), 1);

    // One ordinary address without a port and the IPv4 and IPv6 wildcards, which would listen on
    // every interface. Each must log its own refusal, hence the count of 3 below.
    for (const char* address : {"198.18.0.1", "0.0.0.0:7000", "[::]:7000"}) {
        EXPECT_EQ(zare_jsonrpc_server_listen(address, zare_rpc_handler, &server), -EINVAL)
            << address;
    }
    EXPECT_EQ(log.Count("is not a loopback address"), 3);
    // Malformed rather than forbidden: nothing at all, a colon with no port, an unclosed bracket,
    // a port not separated from the bracket by a colon, and a host name instead of a numeric
    // address.
    for (const char* address : {"", "127.0.0.1:", "[::1", "[::1]7000", "localhost"}) {
        EXPECT_EQ(zare_jsonrpc_server_listen(address, zare_rpc_handler, &server), -EINVAL)
            << address;
    }
}

TEST_F(JsonRpcServer, LoopbackTcpTakesTheDefaultOrTheGivenPort) {
    // An address without a port gets 5260; one with a port keeps it.
    for (auto [address, port] : {std::pair{"127.0.0.1", 5260}, std::pair{"127.0.0.1:7000", 7000}}) {
        ASSERT_EQ(zare_rpc_initialize(address), 0) << address;
        Client client;
        ASSERT_TRUE(client.ConnectTcp(static_cast<uint16_t>(port))) << address;
        EXPECT_EQ(client.Call(R"({"jsonrpc":"2.0","id":"a","method":"rpc_get_methods"})")
                      .at("id")
                      .as_string(),
                  "a");
        // Ends this round's server so that the next address can be initialized in the same test.
        zare_rpc_finish();
    }
}

TEST_F(JsonRpcServer, AnswersEnvelopeErrorsWithTheirCodes) {
    Start();
    Client client;
    ASSERT_TRUE(client.ConnectUnix(path_));
    // Here id is the one expected in the answer. It is null where the request's own id is not a
    // usable type, or where the request is not a single object.
    struct Case {
        const char* request;
        int64_t code;
        json::value id;
    };
    // Codes separate the layers: -32600 for a bad envelope, -32601 for an unknown method, -32602
    // for parameters the method refuses. So "params":3 gives -32600, being neither object nor
    // array, while an empty array passes the envelope and is refused by zare_get_version with
    // -32602. An array of requests is refused as a whole, so the 7 inside it is not echoed.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"no_such_method"})", -32601, 1},
        {R"({"jsonrpc":"2.0","id":2,"method":"log_get_flags","params":{"x":1}})", -32602, 2},
        {R"({"jsonrpc":"2.0","id":3,"method":"zare_get_version","params":[]})", -32602, 3},
        {R"({"jsonrpc":"1.0","id":4,"method":"rpc_get_methods"})", -32600, 4},
        {R"({"jsonrpc":"2.0","id":5,"method":7})", -32600, 5},
        {R"({"jsonrpc":"2.0","id":6,"method":"rpc_get_methods","params":3})", -32600, 6},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"rpc_get_methods"})", -32600, nullptr},
        {R"([{"jsonrpc":"2.0","id":7,"method":"rpc_get_methods"}])", -32600, nullptr},
        {R"("rpc_get_methods")", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":8,"method":"rpc_get_methods","params":{"current":1}})", -32602,
         8},
    };
    // All cases share one connection, so each error must also leave it open for the next request,
    // unlike a parse error.
    for (const Case& c : cases) {
        const json::value answer = client.Call(c.request);
        ASSERT_TRUE(answer.is_object()) << c.request;
        EXPECT_EQ(ErrorCode(answer), c.code) << c.request;
        EXPECT_EQ(answer.at("id"), c.id) << c.request;
        EXPECT_EQ(answer.at("jsonrpc"), "2.0");
    }
    EXPECT_EQ(client.Call(R"({"jsonrpc":"2.0","id":9,"method":"nope"})")
                  .at("error")
                  .at("message")
                  .as_string(),
              "Method not found");
}

TEST_F(JsonRpcServer, NotificationsAreNotAnswered) {
    Start();
    Client client;
    ASSERT_TRUE(client.ConnectUnix(path_));
    // A good call, an unknown method and a bad parameter, all without an id: no answer at all.
    ASSERT_TRUE(client.Write(R"({"jsonrpc":"2.0","method":"rpc_get_methods"})"
                             R"({"jsonrpc":"2.0","method":"no_such_method"})"
                             R"({"jsonrpc":"2.0","method":"log_get_flags","params":{"x":1}})"));
    EXPECT_TRUE(client.Quiet(std::chrono::milliseconds(300)).empty());
    // The next answer must carry id 10. A late answer to one of the notifications would arrive
    // ahead of it and be caught here.
    const json::value answer = client.Call(R"({"jsonrpc":"2.0","id":10,"method":"nope"})");
    EXPECT_EQ(answer.at("id"), 10);
}

TEST_F(JsonRpcServer, FramesRequestsAcrossAndWithinWrites) {
    Start();
    Client client;
    ASSERT_TRUE(client.ConnectUnix(path_));
    std::string batch;
    // The id goes last so that the closing brace can be added with or without a newline. Only ids
    // 0, 3, 6 and so on up to 18 get one; the others touch the next request, so the server must
    // find the boundaries from the JSON itself. Answers must come back in request order.
    for (int id = 0; id < 20; ++id) {
        batch += R"({"jsonrpc":"2.0","method":"zare_get_version","id":)" + std::to_string(id) +
                 (id % 3 == 0 ? "}\n" : "}");
    }
    ASSERT_TRUE(client.Write(batch));
    std::vector<json::value> answers = client.Read(20);
    ASSERT_EQ(answers.size(), 20u);
    for (int id = 0; id < 20; ++id) {
        EXPECT_EQ(answers[id].at("id"), id);
    }
    // One request cut into single bytes, each written between two polls.
    const std::string request = R"(  {"jsonrpc":"2.0","method":"rpc_get_methods","id":"cut"})";
    // Polling after every byte makes the server resume its parsing at every possible cut,
    // including inside the two leading spaces, the strings and the names.
    for (char c : request) {
        ASSERT_TRUE(client.Write(std::string(1, c)));
        zare_rpc_accept();
    }
    answers = client.Read(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].at("id"), "cut");
}

TEST_F(JsonRpcServer, ParseErrorIsAnsweredAndClosesTheConnection) {
    Start();
    Client client;
    ASSERT_TRUE(client.ConnectUnix(path_));
    // The first request is complete and must still be answered. The second breaks at the bracket
    // where a value should be, before any id was read, so its error carries a null id.
    ASSERT_TRUE(
        client.Write(R"({"jsonrpc":"2.0","id":1,"method":"rpc_get_methods"} {"jsonrpc": ] )"));
    std::vector<json::value> answers = client.Read(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].at("id"), 1);
    EXPECT_EQ(ErrorCode(answers[1]), -32700);
    EXPECT_TRUE(answers[1].at("id").is_null());
    EXPECT_TRUE(client.SeesEnd());

    // Other clients are not affected.
    Client other;
    ASSERT_TRUE(other.ConnectUnix(path_));
    EXPECT_EQ(other.Call(R"({"jsonrpc":"2.0","id":2,"method":"rpc_get_methods"})").at("id"), 2);
}

TEST_F(JsonRpcServer, AnswerWrittenLaterByAnotherThread) {
    Start();
    Client client;
    ASSERT_TRUE(client.ConnectUnix(path_));
    // The vector is global and outlives a test, so old pointers would upset the counts below.
    g_deferred.clear();
    ASSERT_TRUE(client.Write(R"({"jsonrpc":"2.0","id":"late","method":"test_deferred"})"
                             R"({"jsonrpc":"2.0","method":"test_deferred"})"
                             R"({"jsonrpc":"2.0","id":"now","method":"rpc_get_methods"})"));
    // Only "now" arrives: pending requests do not hold up later ones on the same connection. Both
    // deferred requests came earlier in the stream, so they have been handed over by this point.
    std::vector<json::value> answers = client.Read(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].at("id"), "now");
    ASSERT_EQ(g_deferred.size(), 2u);
    // The lambda captures a copy of the vector, so the thread does not touch g_deferred.
    std::thread answerer([requests = g_deferred] {
        for (zare_jsonrpc_request* request : requests) {
            // A null result means there is no answer to fill in, and zare_jsonrpc_end_result is
            // then skipped. Otherwise the value is filled between the two calls.
            if (json::value* result = zare_jsonrpc_begin_result(request)) {
                *result = json::object{{"head", "hello zare"}};
                zare_jsonrpc_end_result(request, result);
            }
        }
    });
    answerer.join();
    answers = client.Read(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].at("id"), "late");
    EXPECT_EQ(answers[0].at("result").at("head"), "hello zare");
    // Both requests went through the answering thread, yet only "late" produced output: the
    // notification stays unanswered even when its result is written later.
    EXPECT_TRUE(client.Quiet(std::chrono::milliseconds(200)).empty());

    // An answer owed to a client that went away, or after the server closed, is dropped.
    g_deferred.clear();
    {
        Client gone;
        ASSERT_TRUE(gone.ConnectUnix(path_));
        ASSERT_TRUE(gone.Write(R"({"jsonrpc":"2.0","id":1,"method":"test_deferred"})"));
        // No answer will come to wait for, so the server is polled by hand until the method has
        // run, for about a second at most. The client then disconnects at the end of the scope.
        for (int i = 0; i < 1000 && g_deferred.empty(); ++i) {
            zare_rpc_accept();
            usleep(1000);
        }
    }
    ASSERT_EQ(g_deferred.size(), 1u);
    zare_rpc_accept();
    zare_rpc_finish();
    // The pointer must still be usable after its connection and its server are gone, because a
    // pending request lives until it is answered.
    zare_jsonrpc_send_error_response(g_deferred[0], -32603, "operation failed");
}

TEST_F(JsonRpcServer, ListsEveryMethodAndWarnsOnceForAnAlias) {
    Start();
    Client client;
    ASSERT_TRUE(client.ConnectUnix(path_));
    LogCapture log;
    json::value names =
        client.Call(R"({"jsonrpc":"2.0","id":1,"method":"rpc_get_methods"})").at("result");
    // Checks for presence, not for an exact list, since other methods such as test_deferred are
    // registered in the same process.
    for (const char* name :
         {"rpc_get_methods", "zare_get_version", "log_set_print_level", "log_get_print_level",
          "log_set_level", "log_get_level", "log_set_flag", "log_clear_flag", "log_get_flags"}) {
        EXPECT_NE(std::find(names.as_array().begin(), names.as_array().end(), json::value(name)),
                  names.as_array().end())
            << name;
    }
    EXPECT_EQ(
        std::find(names.as_array().begin(), names.as_array().end(), json::value("get_rpc_methods")),
        names.as_array().end());
    for (int i = 0; i < 3; ++i) {
        json::value with_aliases = client.Call(
            R"({"jsonrpc":"2.0","id":2,"method":"get_rpc_methods","params":{"include_aliases":true}})");
        const json::array& all = with_aliases.at("result").as_array();
        EXPECT_NE(std::find(all.begin(), all.end(), json::value("get_log_flags")), all.end());
    }
    // Three calls through the alias leave one warning. The capture is set up before the first of
    // them, which is the one that logs.
    EXPECT_EQ(log.Count("RPC method get_rpc_methods is deprecated.  Use rpc_get_methods instead."),
              1);
}

TEST_F(JsonRpcServer, LogMethodsChangeTheLogger) {
    Start();
    Client client;
    ASSERT_TRUE(client.ConnectUnix(path_));
    // The print level belongs to the whole process, so it is saved here and restored once the
    // level checks are done. Setting it to disabled leaves the getter no level name to report,
    // which gives the -32603 below.
    const int print_level = zare_log_get_print_level();
    zare_log_set_print_level(ZARE_LOG_LEVEL_DISABLED);
    // The raw string ends with the opening quote of the method name, so the closing one is added
    // by hand. Params are pasted in as JSON text, and an empty string leaves the member out
    // altogether.
    auto call = [&](const std::string& method, const std::string& params) {
        return client.Call(R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"" +
                           (params.empty() ? "" : ",\"params\":" + params) + "}");
    };
    json::value answer = call("log_get_print_level", "");
    EXPECT_EQ(ErrorCode(answer), -32603);
    EXPECT_EQ(answer.at("error").at("message"), "invalid log level");
    EXPECT_EQ(call("log_set_print_level", R"({"level":"debug"})").at("result"), true);
    EXPECT_EQ(call("get_log_print_level", "").at("result"), "DEBUG");
    // An unknown level name is a bad parameter, -32602, while an object without the expected
    // member is reported as -32603.
    EXPECT_EQ(ErrorCode(call("log_set_print_level", R"({"level":"loud"})")), -32602);
    EXPECT_EQ(ErrorCode(call("log_set_print_level", R"({"lvl":"info"})")), -32603);
    EXPECT_EQ(call("log_get_level", R"({"a":1})").at("error").at("message"),
              "log_get_level requires no parameters");
    zare_log_set_print_level(print_level);

    EXPECT_EQ(call("log_set_flag", R"({"flag":"ALL"})").at("result"), true);
    json::value flags = call("log_get_flags", "").at("result");
    std::vector<std::string> names;
    for (const auto& flag : flags.as_object()) {
        names.emplace_back(flag.key());
        EXPECT_EQ(flag.value(), true) << flag.key();
    }
    // The comparison is exact and ordered: flags must be listed alphabetically, and a flag added
    // to or removed from the code linked into this test must be changed here too.
    EXPECT_EQ(names, (std::vector<std::string>{"api", "epoll", "flow", "fstat", "json_util", "log",
                                               "lport", "neighbour", "round", "rpc", "rpc_client",
                                               "state", "tcpin", "tcpout", "zcbuf"}));
    EXPECT_EQ(call("log_clear_flag", R"({"flag":"all"})").at("result"), true);
    // Asks the logger directly, so the check does not rest on the RPC method that reports flags.
    EXPECT_FALSE(zare_log_get_flag("state"));
    EXPECT_EQ(call("log_set_flag", R"({"flag":"no_such_flag"})").at("result"), true);
    EXPECT_EQ(call("log_set_flag", R"({"flag":""})").at("error").at("message"), "invalid flag 0");
}

TEST_F(JsonRpcServer, CallersOfAnotherUserAreRefused) {
    Start();
    // Open the socket's mode so that the kernel lets the other user connect: the server's own
    // check must refuse it.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group ids change first, because after giving up the user id the process may no
        // longer change them. This needs a privileged test process; without that the child exits
        // with 3 and the parent's status check fails.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(3);
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            _exit(4);
        }
        const char request[] = R"({"jsonrpc":"2.0","id":1,"method":"rpc_get_methods"})";
        // The server may have accepted and closed the connection before the request is written.
        if (send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) < 0) {
            _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 5);
        }
        // Bounds the wait: if the server neither answers nor closes, recv fails after 20 seconds
        // with another errno and the child exits with 1.
        timeval limit{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        char c;
        // The server closes without answering: end of stream (or a reset, since the request
        // was never read), not a byte.
        const ssize_t n = recv(fd, &c, 1, 0);
        _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
    }
    LogCapture log;
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit * 2;
    // The child depends on this thread polling the server, so a blocking waitpid could leave both
    // waiting. If the deadline passes, status is still -1, which WIFEXITED does not take for a
    // normal exit.
    while (waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        zare_rpc_accept();
        usleep(1000);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(log.Count("RPC caller uid 65534"), 1);
}

}  // namespace
}  // namespace zumet::vorn::tcpstack
