// Fault commands, injected failures of verbs calls, and the control socket; see faults.h.
#include "network/transport/rdma/softverbs/faults.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "network/transport/rdma/softverbs/objects.h"

namespace zumet::vorn::network::softverbs {

// Turns one-line text commands into failures of this process's contexts. RunFaultCommand splits a
// command into words and passes it to ArmFailure, which just sets per-slot counters, or to QpFault
// and DeviceFault, which act on the open contexts through ForDevice. Armed counters are used up by
// the calls themselves in TakeInjectedFailureSlow, and g_armed_slots has to match the number of
// slots with failures left, because the inline check in the header skips the slow path at 0.
// StartControlServer puts the same entry point behind a Unix socket served by a detached thread,
// and SendControlCommand is the client side of that exchange.
std::atomic<int> g_armed_slots{0};

namespace {

constexpr size_t kMaxCommand = 512;
constexpr int kSlotCount = static_cast<int>(Slot::kCount);

// Indexed by the value of Slot, so the order must follow the enum exactly: a name in the wrong
// place would arm a different call.
const char* const kSlotNames[kSlotCount] = {
    "get_device_list", "free_device_list", "get_device_name", "open_device",     "close_device",
    "query_device",    "query_port",       "query_gid",       "get_async_event", "ack_async_event",
    "alloc_pd",        "dealloc_pd",       "reg_mr",          "dereg_mr",        "create_cq",
    "destroy_cq",      "poll_cq",          "create_qp",       "modify_qp",       "query_qp",
    "destroy_qp",      "post_send",        "post_recv",       "open_xrcd",       "close_xrcd",
    "create_qp_ex",    "create_srq_ex",    "destroy_srq",     "get_srq_num",     "post_srq_recv",
};

// `left` is the number of calls still to fail and `error` is what they return; `error` means
// nothing while `left` is 0.
struct ArmedFailure {
    std::atomic<int> left{0};
    std::atomic<int> error{0};
};
ArmedFailure g_failures[kSlotCount];

std::string g_control_path;  // unlinked at exit

// Takes plain decimal digits, so signs, spaces and hex are refused. The limit of 10 characters
// keeps std::stol from throwing where long has 64 bits, as 9999999999 still fits. `out` is
// untouched on failure, which lets callers preset a default.
bool ParseNumber(const std::string& text, long min, long max, long* out) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    const long value = std::stol(text);
    if (value < min || value > max) {
        return false;
    }
    *out = value;
    return true;
}

std::string Error(const std::string& why) {
    return "error: " + why;
}

std::string ArmFailure(const std::vector<std::string>& words) {
    long error = 0;
    long count = 1;
    // Errno 0 is refused because TakeInjectedFailure returns 0 for "do not fail". With three words
    // the count keeps its default: "fail poll_cq 5" arms one failure with errno 5.
    if (words.size() < 3 || words.size() > 4 || !ParseNumber(words[2], 1, 4095, &error) ||
        (words.size() == 4 && !ParseNumber(words[3], 0, 1000000, &count))) {
        return Error("usage: fail <slot> <errno> [count]");
    }
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (words[1] != kSlotNames[slot]) {
            continue;
        }
        // These two verbs return nothing, so there is no way for them to report an error.
        if (slot == static_cast<int>(Slot::kFreeDeviceList) ||
            slot == static_cast<int>(Slot::kAckAsyncEvent)) {
            return Error(words[1] + " cannot fail");
        }
        ArmedFailure& failure = g_failures[slot];
        // The errno goes in before the count, so a call that sees the new count also finds the new
        // errno.
        failure.error.store(static_cast<int>(error));
        // A take that uses up the last failure disarms the slot itself; of it and this exchange,
        // only the one that saw failures left changes the count of armed slots.
        const int left = failure.left.exchange(static_cast<int>(count));
        // The new count replaces the old one instead of adding to it, and only a change between
        // zero and non-zero moves g_armed_slots: 0 to 3 adds one, 3 to 5 leaves it, 5 to 0 takes
        // one off, 0 to 0 leaves it.
        if (left == 0 && count != 0) {
            g_armed_slots.fetch_add(1);
        } else if (left != 0 && count == 0) {
            g_armed_slots.fetch_sub(1);
        }
        return "ok";
    }
    return Error("no verbs slot " + words[1]);
}

// Runs `fn` on every open context of `device`; false when there is none.
bool ForDevice(const std::string& device, const std::function<void(SoftContext*)>& fn) {
    bool found = false;
    ForEachContext([&](SoftContext* context) {
        if (context->device->name == device) {
            found = true;
            fn(context);
        }
    });
    return found;
}

void RaisePortEvent(SoftContext* context, ibv_event_type type) {
    ibv_async_event event{};
    event.element.port_num = kPortNum;
    event.event_type = type;
    RaiseEvent(context, event);
}

// Checks all words before it looks for the QP, so a command with bad arguments has no effect. The
// QP number is then looked up in every open context of the device.
std::string QpFault(const std::vector<std::string>& words) {
    const bool qp_error = words[0] == "qp_error";
    long qpn = 0;
    ibv_event_type event_type = IBV_EVENT_QP_FATAL;
    bool raise = false;
    bool send_cq = false;
    if (words.size() < 3 || !ParseNumber(words[2], 0, kPsnMask, &qpn)) {
        return Error(
            "usage: qp_error <dev> <qpn> [fatal|req_err|access_err], "
            "cq_error <dev> <qpn> send|recv");
    }
    // With just three words qp_error leaves `raise` false: the QP goes to ERR and no event is
    // raised.
    if (qp_error && words.size() == 4) {
        raise = true;
        if (words[3] == "fatal") {
            event_type = IBV_EVENT_QP_FATAL;
        } else if (words[3] == "req_err") {
            event_type = IBV_EVENT_QP_REQ_ERR;
        } else if (words[3] == "access_err") {
            event_type = IBV_EVENT_QP_ACCESS_ERR;
        } else {
            return Error("no QP event " + words[3]);
        }
    } else if (!qp_error && words.size() == 4 && (words[3] == "send" || words[3] == "recv")) {
        // Which of the QP's two CQs is hit; cq_error has no default, so leaving the word out ends
        // in the branch below.
        send_cq = words[3] == "send";
    } else if (words.size() != 3 || !qp_error) {
        return Error("bad arguments");
    }
    bool found = false;
    ForDevice(words[1], [&](SoftContext* context) {
        // Held until the lambda returns, not just for the lookup, so that the entry cannot be
        // taken out of the map while `qp` is in use.
        std::shared_lock<std::shared_mutex> qps(context->qps_mutex);
        auto it = context->qps.find(static_cast<uint32_t>(qpn));
        if (it == context->qps.end()) {
            return;
        }
        found = true;
        SoftQp* qp = it->second;
        // A CQ error marks the completion queue and leaves the QP's own state alone here.
        if (!qp_error) {
            CqMarkError(send_cq ? qp->send_cq : qp->recv_cq);
            return;
        }
        {
            // EnterError runs under sq_mutex, as it does in the link. The block ends before
            // RaiseEvent, so the event comes after the state change and without that lock held.
            std::lock_guard<std::mutex> sq(qp->sq_mutex);
            EnterError(qp);
        }
        if (raise) {
            ibv_async_event event{};
            event.element.qp = &qp->base;
            event.event_type = event_type;
            RaiseEvent(context, event);
        }
    });
    // The result of ForDevice is ignored, so an unknown device and an unknown QP number give the
    // same answer.
    return found ? "ok" : Error("no QP " + words[2] + " on " + words[1]);
}

// gid_change is carried out at once; the other commands just choose an `action`, which the last
// line runs on each open context. An action is set only after its arguments have passed, so
// refusals come before any change.
std::string DeviceFault(const std::vector<std::string>& words) {
    const std::string& command = words[0];
    const Fabric* fabric = OpenedFabric();
    const SoftDevice* device = fabric->FindDevice(words[1]);
    if (device == nullptr) {
        return Error("no device " + words[1]);
    }
    long first = 0;
    long second = 0;
    if (command == "gid_change") {
        ibv_gid gid;
        if (words.size() != 4 || !ParseNumber(words[2], 0, kGidTableLen - 1, &first) ||
            !ParseGid(words[3], &gid)) {
            return Error("usage: gid_change <dev> <index> <gid>");
        }
        // The table is written before the event is raised, so a handler that reads the GID again
        // finds the new one. A device without open contexts still gets its file changed and the
        // answer "ok".
        if (int error = fabric->WriteGid(*device, static_cast<int>(first), gid); error != 0) {
            return Error(std::string("sysfs: ") + std::strerror(error));
        }
        ForDevice(words[1],
                  [](SoftContext* context) { RaisePortEvent(context, IBV_EVENT_GID_CHANGE); });
        return "ok";
    }
    std::function<void(SoftContext*)> action;
    if (command == "device_fatal" && words.size() == 2) {
        action = [](SoftContext* context) {
            // The flag is set before the event, so whoever reacts to the event already finds the
            // device fatal. The QPs go to ERR after that, each under its own sq_mutex.
            context->fatal.store(true);
            ibv_async_event event{};
            event.element.port_num = kPortNum;
            event.event_type = IBV_EVENT_DEVICE_FATAL;
            RaiseEvent(context, event);
            std::shared_lock<std::shared_mutex> qps(context->qps_mutex);
            for (auto& [qpn, qp] : context->qps) {
                std::lock_guard<std::mutex> sq(qp->sq_mutex);
                EnterError(qp);
            }
        };
    } else if (command == "port_event" && words.size() == 3) {
        static const std::pair<const char*, ibv_event_type> kPortEvents[] = {
            {"active", IBV_EVENT_PORT_ACTIVE},
            {"err", IBV_EVENT_PORT_ERR},
            {"lid_change", IBV_EVENT_LID_CHANGE},
            {"pkey_change", IBV_EVENT_PKEY_CHANGE},
            {"sm_change", IBV_EVENT_SM_CHANGE},
            {"client_reregister", IBV_EVENT_CLIENT_REREGISTER},
        };
        for (const auto& [name, type] : kPortEvents) {
            if (words[2] == name) {
                // A copy, because a lambda cannot capture a structured binding before C++20.
                const ibv_event_type event_type = type;
                action = [event_type](SoftContext* context) {
                    // The state changes before the event is raised, so a listener that queries the
                    // port sees the new state. The link tests port_state both when sending and
                    // when receiving; the other events leave it as it is.
                    if (event_type == IBV_EVENT_PORT_ERR) {
                        context->port_state.store(IBV_PORT_DOWN);
                    } else if (event_type == IBV_EVENT_PORT_ACTIVE) {
                        context->port_state.store(IBV_PORT_ACTIVE);
                    }
                    RaisePortEvent(context, event_type);
                };
            }
        }
        // No name matched, so the function object is still empty.
        if (!action) {
            return Error("no port event " + words[2]);
        }
    } else if (command == "drop" && words.size() == 3 &&
               ParseNumber(words[2], 0, 1000000, &first)) {
        // Each context gets its own counter: "drop <dev> 3" with two open contexts loses three
        // packets in each. The value replaces what was left, so 0 cancels an earlier drop.
        action = [first](SoftContext* context) {
            context->drop_left.store(static_cast<int>(first));
        };
    } else if (command == "delay" && words.size() == 4 &&
               ParseNumber(words[2], 0, 1000000, &first) &&
               ParseNumber(words[3], 0, 60000, &second)) {
        action = [first, second](SoftContext* context) {
            // The time is stored before the count because Link::Send takes from the count first
            // and then reads the time; the other way round a packet could be held for the old
            // time.
            context->delay_ms.store(static_cast<int>(second));
            context->delay_left.store(static_cast<int>(first));
            context->link.Wake();
        };
    } else {
        return Error("bad arguments to " + command);
    }
    return ForDevice(words[1], action) ? "ok" : Error("no open context of " + words[1]);
}

void UnlinkControlSocket() {
    unlink(g_control_path.c_str());
}

// Refuses a path that does not fit with its terminator instead of cutting it, as a cut path would
// name another socket. On Linux sun_path has 108 bytes, so 107 characters is the longest path
// taken.
bool FillAddress(const std::string& path, sockaddr_un* address) {
    if (path.size() >= sizeof(address->sun_path)) {
        return false;
    }
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Serves one connection at a time until its client hangs up; others wait in the listen backlog
// meanwhile.
void ServeControl(int listen_fd) {
    for (;;) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These concern a single attempt and not the listening socket, so the loop goes on.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        ucred credentials{};
        socklen_t size = sizeof(credentials);
        // The kernel recorded these credentials at connect time. A client of another user gets no
        // answer, just the close.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
            credentials.uid == geteuid()) {
            char command[kMaxCommand];
            ssize_t n;
            // A SOCK_SEQPACKET socket keeps message bounds, so one recv is one whole command and
            // needs no framing; 0 means the client closed.
            while ((n = recv(fd, command, sizeof(command), 0)) > 0) {
                const std::string reply = RunFaultCommand(std::string(command, size_t(n)));
                // MSG_NOSIGNAL turns a client that has gone away into an error here instead of a
                // SIGPIPE that would end the process.
                if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
                    break;
                }
            }
        }
        close(fd);
    }
}

}  // namespace

// Takes one failure with a compare-and-swap, so concurrent calls cannot take more than were armed.
// With 2 armed, the first call moves 2 to 1, the second moves 1 to 0 and disarms the slot, and a
// third gets 0.
int TakeInjectedFailureSlow(Slot slot) {
    ArmedFailure& failure = g_failures[static_cast<int>(slot)];
    int left = failure.left.load();
    while (left > 0 && !failure.left.compare_exchange_weak(left, left - 1)) {
    }
    if (left <= 0) {
        return 0;
    }
    // `left` holds the value before the decrement, so exactly the call that took the last failure
    // sees 1.
    if (left == 1) {
        g_armed_slots.fetch_sub(1);
    }
    return failure.error.load();
}

std::string RunFaultCommand(const std::string& command) {
    if (command.size() > kMaxCommand) {
        return Error("command too long");
    }
    std::istringstream stream(command);
    std::vector<std::string> words;
    // Splits at any run of whitespace, so a trailing newline does no harm and no word is empty.
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    if (words.empty()) {
        return Error("empty command");
    }
    // Handled before the test for an open provider, so that failures of the calls that open it can
    // be armed in advance.
    if (words[0] == "fail") {
        return ArmFailure(words);
    }
    if (OpenedFabric() == nullptr) {
        return Error("the provider is not open");
    }
    // DeviceFault reads words[1] without a check of its own and relies on this one.
    if (words.size() < 2) {
        return Error("usage: " + words[0] + " <dev> ...");
    }
    if (words[0] == "qp_error" || words[0] == "cq_error") {
        return QpFault(words);
    }
    if (words[0] == "device_fatal" || words[0] == "gid_change" || words[0] == "port_event" ||
        words[0] == "drop" || words[0] == "delay") {
        return DeviceFault(words);
    }
    return Error("no command " + words[0]);
}

int StartControlServer(const Fabric& fabric) {
    const std::string path = fabric.ControlSocketPath(getpid());
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        return ENAMETOOLONG;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    unlink(path.c_str());  // left by a process that had our pid
    // The mode is narrowed before listen, and until then a connect is refused, so nobody gets in
    // under the wider mode.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    // Set only once the socket is listening, so a failed start leaves no exit handler behind. It
    // must precede the handler and the thread, because the handler reads it.
    g_control_path = path;
    std::atexit(&UnlinkControlSocket);
    std::thread(&ServeControl, fd).detach();
    return 0;
}

int SendControlCommand(const std::string& dir, int pid, const std::string& command,
                       std::string* reply, int timeout_ms) {
    sockaddr_un address;
    // The file name has to match the one Fabric::ControlSocketPath gives the server: pid 1234 is
    // reached at <dir>/ctl.1234.
    if (command.size() > kMaxCommand ||
        !FillAddress(dir + "/ctl." + std::to_string(pid), &address)) {
        return EINVAL;
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. The
    // socket layer takes a zero timeout as no limit.
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    int error = 0;
    char answer[kMaxCommand];
    ssize_t n = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        send(fd, command.data(), command.size(), MSG_NOSIGNAL) < 0 ||
        (n = recv(fd, answer, sizeof(answer), 0)) <= 0) {
        // `n` is still -1 when connect or send failed, so errno applies. It is 0 only when the
        // server closed without answering, which sets no errno and is reported as ECONNRESET.
        error = n == 0 ? ECONNRESET : errno;
    } else {
        reply->assign(answer, size_t(n));
    }
    close(fd);
    return error;
}

}  // namespace zumet::vorn::network::softverbs
