/*
 * Runs the test cluster as a child process and steers it over RPC. Start launches the program,
 * waits for its ready line on a pipe and only then opens the control channel. Afterwards every
 * request, including those of Knobs, goes through Call, which returns the service's result code or
 * -1. The child belongs to this object: pid_ is positive while there is a child to stop, and the
 * destructor ends it, by force if it does not stop in time.
 */
#include "cluster/remote_test_cluster.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "cluster/cluster_control_service.h"
#include "rpc/controller.h"

namespace zumet::vorn::testcluster {
namespace {

// Limits both connecting and each call on the control channel.
constexpr int kControlTimeoutMs = 5000;
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr std::string_view kReady = "vorn_testcluster: ready";

// Waits for the child to end, up to `grace`; true when it was reaped.
bool Reap(pid_t pid, std::chrono::milliseconds grace) {
    const auto until = std::chrono::steady_clock::now() + grace;
    do {
        const pid_t done = waitpid(pid, nullptr, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as ended. waitpid
        // returns 0 while the child still runs, and the loop goes on; it checks at least once,
        // even with no grace.
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

}  // namespace

std::unique_ptr<RemoteTestCluster> RemoteTestCluster::Start(const Options& options,
                                                            std::string* error) {
    std::vector<std::string> args = {options.program, "--description=" + options.description_file,
                                     "--conf_dir=" + options.conf_dir,
                                     "--control=" + options.control_address};
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which must not change from here on. All of this
    // is built before fork because allocating memory is not allowed in the child.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    // Both descriptors close by themselves at exec. The copy that dup2 makes on standard output
    // does not inherit the flag, so the child keeps just that one.
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        return nullptr;
    }
    // Created before fork, so that every failing return below runs the destructor, which stops the
    // child and closes the pipe.
    std::unique_ptr<RemoteTestCluster> cluster(new RemoteTestCluster);
    cluster->pid_ = fork();
    if (cluster->pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        // Reached only when exec fails. _exit skips the exit handlers and the buffered output
        // copied from the parent; the parent sees the pipe close and reports that the program
        // ended.
        _exit(127);
    }
    // While the parent held this end open, read would never report the end of the output, even
    // after the child had died.
    close(out[1]);
    cluster->stdout_fd_ = out[0];
    if (cluster->pid_ < 0) {
        *error = "fork failed";
        return nullptr;
    }

    // Reads standard output up to the ready line.
    std::string text;
    // One deadline for the whole wait: each round polls only for the time left, so a child that
    // keeps printing other text cannot extend it.
    const auto until = std::chrono::steady_clock::now() + options.ready_timeout;
    while (text.find(kReady) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd readable{cluster->stdout_fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            *error = "vorn_testcluster printed no ready line: '" + text + "'";
            return nullptr;
        }
        char buf[512];
        const ssize_t n = read(cluster->stdout_fd_, buf, sizeof(buf));
        if (n <= 0) {
            *error = "vorn_testcluster ended before it was ready: '" + text + "'";
            return nullptr;
        }
        // Collected across reads, because the ready line may arrive in pieces.
        text.append(buf, static_cast<size_t>(n));
    }
    // Cuts off what was printed before the marker, then what follows the line:
    // "a\nvorn_testcluster: ready b\nc" becomes "vorn_testcluster: ready b".
    cluster->ready_line_ = text.substr(text.find(kReady));
    cluster->ready_line_ = cluster->ready_line_.substr(0, cluster->ready_line_.find('\n'));

    rpc::ChannelOptions channel_options;
    channel_options.timeout_ms = kControlTimeoutMs;
    channel_options.connect_timeout_ms = kControlTimeoutMs;
    if (cluster->control_.Init(options.control_address.c_str(), &channel_options) != 0) {
        *error = "no channel to the control service at " + options.control_address;
        return nullptr;
    }
    // The stub keeps a plain pointer to control_, so the channel has to live as long as the stub
    // does.
    cluster->stub_ = std::make_unique<::clustercontrol::ClusterControl_Stub>(&cluster->control_);
    return cluster;
}

RemoteTestCluster::~RemoteTestCluster() {
    // Not positive when fork failed or Kill has already run; then only the pipe is left to close.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // SIGTERM gives the child up to kStopGrace to shut down in order before it is killed.
        if (!Reap(pid_, kStopGrace))
            Kill();
    }
    if (stdout_fd_ >= 0)
        close(stdout_fd_);
}

void RemoteTestCluster::Kill() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Collects the exit status so that no zombie remains. Resetting pid_ then keeps a later
        // Kill or the destructor from signalling a process that was given the same id.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// Shared path of all control calls. -1 stands for a child that is gone or an RPC that failed; any
// other value is the r() of the response.
template <class Request, class Response>
int RemoteTestCluster::Call(void (::clustercontrol::ClusterControl_Stub::*method)(
                                google::protobuf::RpcController*, const Request*, Response*,
                                google::protobuf::Closure*),
                            const Request& request, Response* response) {
    Response local;
    // Callers that want only the result code pass no response, and it is read from this local one.
    if (response == nullptr)
        response = &local;
    if (pid_ <= 0)
        return -1;
    // The call is made without a completion closure, so it blocks until the answer is in, and the
    // controller and response can live on the stack.
    rpc::Controller cntl;
    (stub_.get()->*method)(&cntl, &request, response, nullptr);
    return cntl.Failed() ? -1 : response->r();
}

int RemoteTestCluster::StopChunkServer(const std::string& server) {
    ::clustercontrol::ServerRequest request;
    request.set_server(server);
    return Call(&::clustercontrol::ClusterControl_Stub::StopChunkServer, request);
}

int RemoteTestCluster::RestartChunkServer(const std::string& server) {
    ::clustercontrol::ServerRequest request;
    request.set_server(server);
    return Call(&::clustercontrol::ClusterControl_Stub::RestartChunkServer, request);
}

int RemoteTestCluster::OwnProtocol(OwnProtocolCounts* counts) {
    ::clustercontrol::OwnProtocolResponse response;
    // `counts` is written only on success; any nonzero result of the service is reported as -1.
    if (Call(&::clustercontrol::ClusterControl_Stub::OwnProtocol,
             ::clustercontrol::OwnProtocolRequest(), &response) != 0)
        return -1;
    counts->connections = response.connections();
    counts->normal_channel_requests = response.normal_channel_requests();
    counts->high_channel_requests = response.high_channel_requests();
    return 0;
}

// One request shape serves all knobs. The methods below differ in the kind and in which arguments
// they fill in; the rest are sent with their default values.
int RemoteTestCluster::Knobs::Set(::clustercontrol::KnobKind kind, int calls,
                                  const CallFilter& filter, int result_code, int64_t delay_ms,
                                  int corruption) {
    ::clustercontrol::KnobRequest request;
    request.set_server(server_);
    request.set_kind(kind);
    request.set_calls(calls);
    request.set_result_code(result_code);
    request.set_delay_ms(delay_ms);
    request.set_corruption(corruption);
    ToWire(filter, request.mutable_filter());
    return cluster_->Call(&::clustercontrol::ClusterControl_Stub::SetKnob, request);
}

int RemoteTestCluster::Knobs::FailNext(int calls, int result_code, const CallFilter& filter) {
    return Set(::clustercontrol::FAIL_NEXT, calls, filter, result_code);
}

int RemoteTestCluster::Knobs::SetDelay(std::chrono::milliseconds delay, const CallFilter& filter) {
    // A delay is not limited to a number of calls, so that field is 0; the duration travels as a
    // count of milliseconds.
    return Set(::clustercontrol::SET_DELAY, 0, filter, 0, delay.count());
}

int RemoteTestCluster::Knobs::DropNext(int calls, const CallFilter& filter) {
    return Set(::clustercontrol::DROP_NEXT, calls, filter);
}

int RemoteTestCluster::Knobs::DropAfterServingNext(int calls, const CallFilter& filter) {
    return Set(::clustercontrol::DROP_AFTER_SERVING_NEXT, calls, filter);
}

int RemoteTestCluster::Knobs::CloseConnectionOnNext(int calls, const CallFilter& filter) {
    return Set(::clustercontrol::CLOSE_CONNECTION_ON_NEXT, calls, filter);
}

int RemoteTestCluster::Knobs::CorruptNext(int calls, Corruption corruption,
                                          const CallFilter& filter) {
    // Sent as a plain number, so this process and the child have to be built with the same
    // Corruption values.
    return Set(::clustercontrol::CORRUPT_NEXT, calls, filter, 0, 0, static_cast<int>(corruption));
}

int RemoteTestCluster::Knobs::Clear() {
    return Set(::clustercontrol::CLEAR, 0, {});
}

uint64_t RemoteTestCluster::Knobs::Received(const CallFilter& filter) {
    ::clustercontrol::CounterRequest request;
    request.set_server(server_);
    ToWire(filter, request.mutable_filter());
    ::clustercontrol::ControlResponse response;
    // A failed call also yields 0, so a zero alone does not show that the child was reached.
    return cluster_->Call(&::clustercontrol::ClusterControl_Stub::Received, request, &response) == 0
               ? response.count()
               : 0;
}

int RemoteTestCluster::Knobs::ResetCounters() {
    ::clustercontrol::CounterRequest request;
    request.set_server(server_);
    // Uses the same RPC as Received; the flag asks for a reset, and the returned count is ignored.
    request.set_reset(true);
    return cluster_->Call(&::clustercontrol::ClusterControl_Stub::Received, request);
}

}  // namespace zumet::vorn::testcluster
