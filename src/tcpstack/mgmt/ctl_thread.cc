// The control thread: its ring, its sleep and wake-up, and the work of each task type.
#include "tcpstack/mgmt/ctl_thread.h"

#include <pthread.h>
#include <rte_ring.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

#include "tcpstack/arp/neighbour.h"
#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/log/log.h"
#include "tcpstack/mem/ring_handover.h"
#include "tcpstack/mgmt/debug_close.h"
#include "tcpstack/mgmt/dpcmd.h"
#include "tcpstack/mgmt/log_stream.h"
#include "tcpstack/mgmt/method_answers.h"
#include "tcpstack/mgmt/session_dump.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "ctl_thread";
constexpr char kRingName[] = "ctl-thread-msg";
// A DPDK ring created without the exact-size flag holds one entry fewer than its size, so at most
// 127 tasks wait here; a further send fails instead of blocking.
constexpr unsigned kRingSlots = 128;

// Tasks travel through this ring as bare pointers, and ownership travels with them. It outlives a
// stopped thread, and create_ctl_thread uses it again.
rte_ring* g_ctl_ring = nullptr;
std::mutex g_ctl_mu;  // guards only the sleep, the wake-up and the stop flag
// Never destroyed: a process may exit without stopping the stack, and destroying a condition
// variable the control thread still sleeps on waits for that sleeper for ever.
std::condition_variable& g_ctl_cv = *new std::condition_variable;
// Once the thread runs, this is read and written under g_ctl_mu, so that a stop cannot slip
// between the check and the wait in NextTask.
bool g_ctl_stop = false;
// True from a successful start until the join. No lock guards it, so starting and stopping must
// not overlap.
bool g_ctl_running = false;
pthread_t g_ctl_thread;

boost::json::value CpuUsage() {
    uint32_t usage[ZARE_MAX_CPUS] = {};
    pal_get_cpu_usage(usage);
    boost::json::array cpus;
    for (int cpu = 0; cpu < ZARE_MAX_CPUS; ++cpu) {
        if (CPU_ISSET(cpu, &CONFIG.cpu_mask)) {
            char name[16];
            snprintf(name, sizeof(name), "cpu[%d]", cpu);
            // Integer division drops the remainder: a reading of 1234 is reported as 12. CPUs
            // outside the configured mask get no entry at all.
            cpus.push_back(boost::json::object{{name, usage[cpu] / 100}});
        }
    }
    return cpus;
}

// Puts ARP entries and then routes into one flat array; a reader tells them apart by their keys.
// The callbacks capture nothing and reach the array through `arg`.
boost::json::value NeighbourDump() {
    boost::json::array entries;
    zare_neigh_for_each_arp(
        [](uint32_t ip_addr, const uint8_t* mac, void* arg) {
            static_cast<boost::json::array*>(arg)->push_back(
                boost::json::object{{"ip", zare_ipv4_text(ip_addr)}, {"mac", zare_mac_text(mac)}});
        },
        &entries);
    zare_neigh_for_each_route(
        [](int bucket, int position, const zare_route_entry* route, void* arg) {
            char location[64];
            snprintf(location, sizeof(location), "table %d, entry location:%d", bucket, position);
            const zare_port_info* port = zare_port_of(route->port_id);
            char out_if[ZARE_IFNAME_BYTES + 16];
            // A route whose port is unknown still gets an entry, with an empty name before the
            // number, such as "<3>".
            snprintf(out_if, sizeof(out_if), "%s<%d>", port != nullptr ? port->name : "",
                     route->port_id);
            static_cast<boost::json::array*>(arg)->push_back(
                boost::json::object{{"location", location},
                                    {"destination", zare_ipv4_text(route->daddr)},
                                    {"getway", zare_ipv4_text(route->gwaddr)},
                                    {"source", zare_ipv4_text(route->saddr)},
                                    {"netmask", zare_ipv4_text(route->mask)},
                                    {"prefix", static_cast<uint32_t>(route->prefix)},
                                    {"out_if", out_if}});
        },
        &entries);
    return entries;
}

// Opens the result, moves the value in and closes it, which completes the answer. When no result
// can be opened, the value is dropped and only the log tells of it.
void Answer(zare_jsonrpc_request* request, boost::json::value&& value) {
    boost::json::value* result = zare_jsonrpc_begin_result(request);
    if (result == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to get json object\n");
        return;
    }
    *result = std::move(value);
    zare_jsonrpc_end_result(request, result);
}

// Takes the next task, sleeping while there is none; null once asked to stop.
zare_ctl_task* NextTask() {
    // Held from the stop check to the wait, which releases it while asleep. It is released on
    // return, so a task's work never runs under the lock and senders are not held up by it.
    std::unique_lock<std::mutex> lock(g_ctl_mu);
    for (;;) {
        // Checked before the ring, so a stop takes effect even when tasks are waiting; ThreadMain
        // then refuses those instead of running them.
        if (g_ctl_stop) {
            return nullptr;
        }
        void* task = nullptr;
        if (rte_ring_dequeue(g_ctl_ring, &task) == 0) {
            RingTakeOver(g_ctl_ring);
            return static_cast<zare_ctl_task*>(task);
        }
        // The loop checks both conditions again after each wake-up, so a spurious one, or one for
        // a task already taken, does no harm.
        g_ctl_cv.wait(lock);
    }
}

void* ThreadMain(void*) {
    while (zare_ctl_task* task = NextTask()) {
        handle_ctl_request(task);
        free_ctl_task(task);
    }
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "cleanup ctl rpc thread\n");
    void* pending = nullptr;
    // Tasks still queued at the stop are answered with an error and freed, so that their callers
    // do not wait for a reply and no task leaks.
    while (rte_ring_dequeue(g_ctl_ring, &pending) == 0) {
        RingTakeOver(g_ctl_ring);
        auto* task = static_cast<zare_ctl_task*>(pending);
        if (task->type != ZARE_CTL_SYNC_ARP) {  // that method answered already
            zare_jsonrpc_send_error_response(task->request, ZARE_JSONRPC_ERROR_INTERNAL_ERROR,
                                             "operation failed");
        }
        free_ctl_task(task);
    }
    return nullptr;
}

}  // namespace

// Does the work of one task on the calling thread and sends its answer, except for ARP
// synchronisation, whose request was detached before queueing. The task stays the caller's to
// free.
void handle_ctl_request(zare_ctl_task* task) {
    switch (task->type) {
        case ZARE_CTL_ECHO:
            Answer(task->request, boost::json::object{{"head", "hello zare"}});
            break;
        case ZARE_CTL_CPU_USAGE:
            Answer(task->request, CpuUsage());
            break;
        case ZARE_CTL_DUMP_NEIGH:
            Answer(task->request, NeighbourDump());
            break;
        case ZARE_CTL_SYNC_ARP:
            sync_arp_neighbour();
            break;
        case ZARE_CTL_PCAP_CREATE: {
            pcap_request& req = task->payload;
            // The call reads the file name, filter and BPF text straight from the task, which
            // ThreadMain frees only after this function returns. The result is sent as it is,
            // whatever its value.
            const int id = create_pcap_session(req.point, req.file, &req.filter, req.cpu, req.bpf);
            Answer(task->request, static_cast<int32_t>(id));
            break;
        }
        case ZARE_CTL_DUMP_SESSION:
            Answer(task->request, zare_session_dump(task->session_id));
            break;
        case ZARE_CTL_DEBUG_CLOSE:
            Answer(task->request, zare_debug_close(task->close_cpu, task->close_sockid));
            break;
        case ZARE_CTL_LOG_STREAM:
            zare_log_stream(task->stream_id, task->log_enable);
            Answer(task->request, true);
            break;
        default:
            break;
    }
}

// Returns 0, -1 when there is no ring, or the positive error number from pthread_create.
int create_ctl_thread() {
    if (g_ctl_ring == nullptr) {
        // Ring names are unique in DPDK, so a ring that already exists under this name is taken
        // over before a new one is made.
        g_ctl_ring = rte_ring_lookup(kRingName);
    }
    if (g_ctl_ring == nullptr) {
        g_ctl_ring = rte_ring_create(kRingName, kRingSlots, SOCKET_ID_ANY, 0);
    }
    if (g_ctl_ring == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "ctl msg ring creation failed\n");
        return -1;
    }
    // Must come before the thread starts: after an earlier stop the flag is still true, and the
    // new thread would leave at its first check.
    g_ctl_stop = false;
    const int rc = pthread_create(&g_ctl_thread, nullptr, ThreadMain, nullptr);
    if (rc != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "thread creation failed, err: 0x%x\n", rc);
        rte_ring_free(g_ctl_ring);
        // Reset along with the free, so that send_ctl_cmd refuses tasks instead of using a freed
        // ring.
        g_ctl_ring = nullptr;
        return rc;
    }
    // Linux allows 16 bytes with the terminator, and this name's 15 characters just fit; a longer
    // one would be refused.
    pthread_setname_np(g_ctl_thread, "zare_ctl_thread");
    g_ctl_running = true;
    return 0;
}

// Returns only after the thread has finished its current task and emptied the ring. A call without
// a running thread does nothing, so it may be repeated.
void kill_ctl_thread() {
    if (!g_ctl_running) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_ctl_mu);
        g_ctl_stop = true;
    }
    g_ctl_cv.notify_all();
    pthread_join(g_ctl_thread, nullptr);
    g_ctl_running = false;
}

zare_ctl_task* alloc_and_init_ctl_task(int type, zare_jsonrpc_request* request) {
    // The empty braces give the fields without initialisers a zero value, and nothrow turns lack
    // of memory into the null that callers check for.
    auto* task = new (std::nothrow) zare_ctl_task{};
    if (task != nullptr) {
        task->type = type;
        task->request = request;
    }
    return task;
}

pcap_request* ctl_task_payload(zare_ctl_task* task) {
    return &task->payload;
}

void free_ctl_task(zare_ctl_task* task) {
    delete task;
}

// On 0 the control thread owns the task; on -1 the caller still does and must free it. It never
// waits for room: a full ring is a failure.
int send_ctl_cmd(zare_ctl_task* task) {
    if (g_ctl_ring == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_WARNING, kModule, "ctl msg ring not initalized\n");
        return -1;
    }
    if (task == nullptr) {
        return -1;
    }
    // Has to stand before the enqueue, since the control thread may take the task as soon as it is
    // in the ring.
    RingHandOver(g_ctl_ring);
    if (rte_ring_enqueue(g_ctl_ring, task) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_WARNING, kModule, "ctl msg ring dequeue error\n");
        return -1;
    }
    {
        // Taken so that the wake-up cannot fall between the thread's check and its wait.
        std::lock_guard<std::mutex> lock(g_ctl_mu);
    }
    // One wake-up is enough, as only the control thread sleeps on this variable.
    g_ctl_cv.notify_one();
    return 0;
}

}  // namespace zumet::vorn::tcpstack
