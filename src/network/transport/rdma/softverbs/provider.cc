// The provider's table, its once-per-process opening on a fabric directory, and the registry of
// open contexts; see softverbs.h.
#include <time.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "network/transport/net_log.h"
#include "network/transport/rdma/softverbs/faults.h"
#include "network/transport/rdma/softverbs/objects.h"
#include "network/transport/rdma/softverbs/softverbs.h"

namespace zumet::vorn::network::softverbs {

namespace {

// The process's provider: opened once, never closed (the table outlives every user).
struct ProcessState {
    std::mutex mutex;
    std::unique_ptr<Fabric> fabric;  // set once under `mutex`, then read without it
    // Open hands out the address of this member, so it must stay in place and unchanged once a
    // caller has it.
    VerbsOps ops{};
    // Owns the characters that `ops.sysfs_root` points to; reassigning it after Open would leave
    // that pointer dangling.
    std::string sysfs_root;
    std::vector<SoftContext*> contexts;  // `mutex`
};

ProcessState& Process() {
    // Allocated and never deleted, so no destructor runs at exit while another thread still holds
    // the table or the mutex.
    static ProcessState* const state = new ProcessState();
    return *state;
}

// The pointer of `ProcessState::fabric` again, for readers that don't take the mutex; null until
// an Open succeeds.
std::atomic<const Fabric*> g_fabric{nullptr};

// Keeps the pointer, not a copy of the text: the caller's string must outlive the table.
VerbsOps MakeOps(const char* sysfs_root) {
    return VerbsOps{
        .provider = "softverbs",
        .sysfs_root = sysfs_root,
        .get_device_list = &GetDeviceList,
        .free_device_list = &FreeDeviceList,
        .get_device_name = &GetDeviceName,
        .open_device = &OpenDevice,
        .close_device = &CloseDevice,
        .query_device = &QueryDevice,
        .query_port = &QueryPort,
        .query_gid = &QueryGid,
        .get_async_event = &GetAsyncEvent,
        .ack_async_event = &AckAsyncEvent,
        .alloc_pd = &AllocPd,
        .dealloc_pd = &DeallocPd,
        .reg_mr = &RegMr,
        .dereg_mr = &DeregMr,
        .create_cq = &CreateCq,
        .destroy_cq = &DestroyCq,
        .poll_cq = &PollCq,
        .create_qp = &CreateQp,
        .modify_qp = &ModifyQp,
        .query_qp = &QueryQp,
        .destroy_qp = &DestroyQp,
        .post_send = &PostSend,
        .post_recv = &PostRecv,
        .open_xrcd = &OpenXrcd,
        .close_xrcd = &CloseXrcd,
        .create_qp_ex = &CreateQpEx,
        .create_srq_ex = &CreateSrqEx,
        .destroy_srq = &DestroySrq,
        .get_srq_num = &GetSrqNum,
        .post_srq_recv = &PostSrqRecv,
    };
}

// Gives Open a signature that fits a C function pointer. `dir` becomes a std::string, so it must
// not be null.
const VerbsOps* OpenFromC(const char* dir) {
    return Open(dir);
}

}  // namespace

// Monotonic time, fit for deadlines and differences but not for dates: 2 s and 5 ns give
// 2000000005.
uint64_t NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

void Install() {
    qx_verbs_install_soft_provider(&OpenFromC);
}

// Holds the mutex throughout, so of two concurrent first calls one opens and the other finds the
// result. A failed attempt leaves `fabric` null, and a later call may try again, even with another
// directory.
const VerbsOps* Open(const std::string& dir) {
    ProcessState& state = Process();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.fabric != nullptr) {
        // Compared as text: another spelling of the same directory is refused.
        if (state.fabric->dir() == dir) {
            return &state.ops;
        }
        QX_LOG(QX_LOG_ERROR, "softverbs: already open on %s, refusing %s.\n",
               state.fabric->dir().c_str(), dir.c_str());
        return nullptr;
    }
    std::string why;
    std::unique_ptr<Fabric> fabric = Fabric::Open(dir, &why);
    if (fabric == nullptr) {
        QX_LOG(QX_LOG_ERROR, "softverbs: refusing fabric directory %s: %s.\n", dir.c_str(),
               why.c_str());
        return nullptr;
    }
    if (int error = StartControlServer(*fabric); error != 0) {
        QX_LOG(QX_LOG_ERROR, "softverbs: no control socket in %s: %s.\n", dir.c_str(),
               std::strerror(error));
        return nullptr;
    }
    // The string goes to its final place first, because the table built next points into it.
    state.sysfs_root = fabric->sysfs_root();
    state.ops = MakeOps(state.sysfs_root.c_str());
    state.fabric = std::move(fabric);
    // Stored last, with release order: a thread that sees the pointer through OpenedFabric also
    // sees the finished fabric.
    g_fabric.store(state.fabric.get(), std::memory_order_release);
    return &state.ops;
}

const Fabric* OpenedFabric() {
    return g_fabric.load(std::memory_order_acquire);
}

void RegisterContext(SoftContext* context) {
    ProcessState& state = Process();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.contexts.push_back(context);
}

// Blocks while ForEachContext is running, so after the return no walk still uses the context. An
// unregistered pointer is ignored.
void UnregisterContext(SoftContext* context) {
    ProcessState& state = Process();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.contexts.erase(std::remove(state.contexts.begin(), state.contexts.end(), context),
                         state.contexts.end());
}

// `fn` runs under the mutex, which is not recursive: calling Open, RegisterContext or
// UnregisterContext from it would deadlock.
void ForEachContext(const std::function<void(SoftContext*)>& fn) {
    ProcessState& state = Process();
    std::lock_guard<std::mutex> guard(state.mutex);
    for (SoftContext* context : state.contexts) {
        fn(context);
    }
}

std::string Inject(const std::string& command) {
    return RunFaultCommand(command);
}

std::string Control(const std::string& dir, int pid, const std::string& command) {
    std::string reply;
    // A failed exchange comes back as text too, so callers tell it from a reply only by the
    // prefix.
    if (int error = SendControlCommand(dir, pid, command, &reply, 10000); error != 0) {
        return std::string("error: control socket: ") + std::strerror(error);
    }
    return reply;
}

}  // namespace zumet::vorn::network::softverbs
