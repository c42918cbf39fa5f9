// Capture sessions: creation on the control thread, the dumper that writes and releases them,
// destroy and the lists for the management methods.
//
// The session count and the dumper's running flag change together under one mutex: creation
// counts a session and starts a dumper when none runs; the dumper releases a session, uncounts
// it and, seeing none left, clears the flag and ends in the same critical section. A creation can
// therefore never count on a dumper that is about to end.
#include "tcpstack/capture/pcap_session.h"

#include <fcntl.h>
#include <pthread.h>
#include <rte_cycles.h>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_mbuf_dyn.h>
#include <rte_pdump.h>
#include <rte_ring.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tcpstack/capture/pdump_ext_filter.h"
#include "tcpstack/core/rcu.h"
#include "tcpstack/log/log.h"
#include "tcpstack/mem/ring_handover.h"

namespace zumet::vorn::tcpstack {

std::atomic<pcap_session*> g_capture_points[ZARE_PCAP_MAX_POINTS];
int g_pcap_tsc_offset = -1;

namespace {

constexpr const char kModule[] = "pcap";

constexpr unsigned kPoolSize = 32768;
constexpr unsigned kPoolCache = 512;
constexpr uint16_t kCopyRoom = 65535;
constexpr unsigned kRingSize = 32768;
constexpr int kSnapLen = 65535;
constexpr uint32_t kMaxRecord = 65535;
constexpr unsigned kDequeueBurst = 32;

struct CapturePointInfo {
    const char* name;
    const char* help;
};
constexpr CapturePointInfo kPoints[] = {
    {"PKT_CAPTURE_DRIVER_TX", "capture pkts at dpdk driver tx side"},
    {"PKT_CAPTURE_DRIVER_RX", "capture pkts at dpdk driver rx side"},
};

// Clocks at init_pcap: a record's time is the wall clock then plus the counter's advance since.
timeval g_start_time;
uint64_t g_start_tsc;
uint64_t g_tsc_hz;

std::string g_directory = ZARE_PCAP_DEFAULT_DIRECTORY;
bool g_pdump_started = false;

std::atomic<uint32_t> g_next_id{0};

std::mutex g_dumper_mu;
uint32_t g_session_count = 0;    // under g_dumper_mu
bool g_dumper_running = false;   // under g_dumper_mu
bool g_dumper_joinable = false;  // under g_dumper_mu
pthread_t g_dumper;

// A single component: not empty, no "/", not "." or "..".
bool SafeFileName(const char* name) {
    const size_t len = strnlen(name, ZARE_PCAP_FILE_BYTES);
    return len > 0 && len < ZARE_PCAP_FILE_BYTES && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The capture directory, opened; -1 (logged) when it cannot be made or is not private to us.
int OpenCaptureDirectory() {
    if (mkdir(g_directory.c_str(), 0700) != 0 && errno != EEXIST) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "cannot create capture directory %s: %s\n",
                 g_directory.c_str(), strerror(errno));
        return -1;
    }
    const int dir = open(g_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dir < 0 || fstat(dir, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "capture directory %s is not a directory of this user closed to others\n",
                 g_directory.c_str());
        if (dir >= 0) {
            close(dir);
        }
        return -1;
    }
    return dir;
}

// Everything a session holds, in reverse order of creation. `dir` >= 0 removes the file it
// created (a creation that failed).
void ReleaseSession(pcap_session* session, int dir, const char* name) {
    if (session->has_bpf) {
        pcap_freecode(&session->bpf);
    }
    if (session->dumper != nullptr) {
        pcap_dump_close(session->dumper);
        if (dir >= 0) {
            unlinkat(dir, name, 0);
        }
    }
    if (session->pcap != nullptr) {
        pcap_close(session->pcap);
    }
    rte_ring_free(session->ring);
    rte_mempool_free(session->pool);
    delete session;
}

// Creates the file and its dumper; false (nothing left behind) when the file exists or cannot
// be made.
bool OpenDumpFile(pcap_session* session, int dir, const char* name) {
    const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (file != nullptr) {
        session->dumper = pcap_dump_fopen(session->pcap, file);
    }
    if (session->dumper == nullptr) {
        if (file != nullptr) {
            fclose(file);
        } else if (fd >= 0) {
            close(fd);
        }
        if (fd >= 0) {
            unlinkat(dir, name, 0);
        }
        return false;
    }
    return true;
}

// Makes the session's handle, program, file, copy pool and ring, in that order; the line to log
// on failure (what was made stays for ReleaseSession), or null. The expression is compiled before
// the file and the 2 GiB pool are made, so that a typo costs neither.
const char* BuildSession(pcap_session* session, int dir, const char* name, const std::string& bpf) {
    session->pcap = pcap_open_dead(DLT_EN10MB, kSnapLen);
    if (session->pcap == nullptr) {
        return "failed to create pcap context\n";
    }
    if (!bpf.empty()) {
        if (pcap_compile(session->pcap, &session->bpf, bpf.c_str(), 1, 0) != 0) {
            return "failed to compile tcpdump str\n";
        }
        session->has_bpf = true;
    }
    if (!OpenDumpFile(session, dir, name)) {
        return "failed to create pcap dumper\n";
    }
    // Named by id: two sessions at once must not share a pool or ring name.
    char object_name[RTE_MEMPOOL_NAMESIZE];
    snprintf(object_name, sizeof(object_name), "pcap-session-%u", session->id);
    session->pool =
        rte_pktmbuf_pool_create(object_name, kPoolSize, kPoolCache, 0, kCopyRoom, rte_socket_id());
    if (session->pool == nullptr) {
        return "failed to create pcap mbuf pool\n";
    }
    session->ring = rte_ring_create(object_name, kRingSize, rte_socket_id(), RING_F_SC_DEQ);
    if (session->ring == nullptr) {
        return "failed to create pcap ring buffer\n";
    }
    return nullptr;
}

void RecordTime(uint64_t stamp, timeval* tv) {
    const uint64_t advance = stamp - g_start_tsc;
    tv->tv_sec = g_start_time.tv_sec + static_cast<time_t>(advance / g_tsc_hz);
    tv->tv_usec =
        g_start_time.tv_usec + static_cast<suseconds_t>((advance % g_tsc_hz) * 1000000 / g_tsc_hz);
    if (tv->tv_usec > 999999) {
        tv->tv_sec += 1;
        tv->tv_usec -= 1000000;
    }
}

// Writes every copy on the session's ring into its file and frees it (finish_pcap).
void DrainSession(pcap_session* session) {
    static thread_local std::vector<u_char> scratch(kMaxRecord);
    rte_mbuf* copies[kDequeueBurst];
    while (!rte_ring_empty(session->ring)) {
        const unsigned n = rte_ring_dequeue_burst(session->ring, reinterpret_cast<void**>(copies),
                                                  kDequeueBurst, nullptr);
        RingTakeOver(session->ring);
        for (unsigned i = 0; i < n; ++i) {
            rte_mbuf* copy = copies[i];
            if (copy->pkt_len > kMaxRecord) {
                ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "mbuf %u len exceeds the maximum len\n",
                         copy->pkt_len);
                session->dropped_ring.fetch_add(1, std::memory_order_relaxed);
                rte_pktmbuf_free(copy);
                continue;
            }
            pcap_pkthdr header{};
            RecordTime(*RTE_MBUF_DYNFIELD(copy, g_pcap_tsc_offset, uint64_t*), &header.ts);
            header.caplen = copy->pkt_len;
            header.len = copy->pkt_len;
            const void* data = rte_pktmbuf_read(copy, 0, copy->pkt_len, scratch.data());
            pcap_dump(reinterpret_cast<u_char*>(session->dumper), &header,
                      static_cast<const u_char*>(data));
            rte_pktmbuf_free(copy);
        }
        pcap_dump_flush(session->dumper);
    }
}

// Releases a stopped session once no core can still hold it; false when a core did not pass
// its quiescent point in time (the session waits for the next try).
bool RetireSession(pcap_session* session) {
    if (__rcu_wait(&g_worker_rcu_lock) != 0) {
        return false;
    }
    DrainSession(session);
    // Logged once the pool is back: a session made after this line finds the memory free.
    const void* released = session;
    ReleaseSession(session, -1, nullptr);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "destory session ps:%p\n", released);
    return true;
}

void PinDumper(uint32_t cpu) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    bool pinned = false;
    if (static_cast<long>(cpu) >= online) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "cpu number %d exceeds %zu\n",
                 static_cast<int>(cpu), static_cast<size_t>(online));
    } else {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pinned = pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
    }
    if (!pinned) {
        ZARE_LOG(ZARE_LOG_LEVEL_WARNING, kModule,
                 "failed to bind dumper to cpu %d, performance may be degraded\n",
                 static_cast<int>(cpu));
    }
}

void* DumperThread(void* arg) {
    {
        std::lock_guard<std::mutex> lock(g_dumper_mu);
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "pkt capture thread running, number sessions:%u\n",
                 g_session_count);
    }
    PinDumper(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
    std::vector<pcap_session*> retiring;
    for (;;) {
        for (int point = 0; point < ZARE_PCAP_MAX_POINTS; ++point) {
            pcap_session* session = g_capture_points[point].load(std::memory_order_acquire);
            if (session != nullptr) {
                DrainSession(session);
                if (session->stop.load(std::memory_order_acquire)) {
                    g_capture_points[point].store(nullptr, std::memory_order_release);
                    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
                             "pcap: captured:%lu dropped:%lu for session:%d\n",
                             session->captured.load(),
                             session->dropped_ring.load() + session->dropped.load(),
                             static_cast<int>(session->id));
                    retiring.push_back(session);
                }
            }
        }
        // Stopped sessions are released once per sweep: a wait for the cores may take
        // ZARE_RCU_WAIT_MS, and the other sessions' rings must not fill meanwhile.
        uint32_t released = 0;
        std::erase_if(retiring, [&](pcap_session* s) {
            const bool done = RetireSession(s);
            released += done ? 1 : 0;
            return done;
        });
        std::lock_guard<std::mutex> lock(g_dumper_mu);
        g_session_count -= released;
        if (g_session_count == 0) {
            g_dumper_running = false;
            ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "no pcap sessions, exit...\n");
            return nullptr;
        }
    }
}

}  // namespace

int init_pcap() {
    for (auto& point : g_capture_points) {
        point.store(nullptr, std::memory_order_relaxed);
    }
    gettimeofday(&g_start_time, nullptr);
    g_start_tsc = rte_rdtsc();
    g_tsc_hz = rte_get_tsc_hz();
    static const rte_mbuf_dynfield kTscField = {"zazur_pcap_tsc", sizeof(uint64_t),
                                                alignof(uint64_t), 0};
    g_pcap_tsc_offset = rte_mbuf_dynfield_register(&kTscField);
    if (g_pcap_tsc_offset < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to init pdump\n");
        return -1;
    }
    // The dump service answers secondary processes; an EAL without multi-process support (no
    // shared configuration) has none to answer, and the stack's own capture does not need it.
    g_pdump_started = rte_pdump_init() == 0;
    if (!g_pdump_started && rte_errno != ENOTSUP) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to init pdump\n");
        return -1;
    }
    if (!g_pdump_started) {
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
                 "pdump service unavailable without multi-process support\n");
    }
    if (rte_pdump_register_ext_filter(capture_ext_filter) != 0 &&
        rte_pdump_ext_filter() != capture_ext_filter) {
        if (g_pdump_started) {
            rte_pdump_uninit();
            g_pdump_started = false;
        }
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to register pacp filter\n");
        return -1;
    }
    return 0;
}

void uninit_pcap() {
    for (auto& point : g_capture_points) {
        if (pcap_session* session = point.load(std::memory_order_acquire)) {
            session->stop.store(true, std::memory_order_release);
        }
    }
    bool joinable = false;
    {
        std::lock_guard<std::mutex> lock(g_dumper_mu);
        joinable = g_dumper_joinable;
        g_dumper_joinable = false;
    }
    if (joinable) {
        pthread_join(g_dumper, nullptr);
    }
    if (g_pdump_started) {
        rte_pdump_uninit();
        g_pdump_started = false;
    }
}

void zare_pcap_set_directory(const char* directory) {
    g_directory = directory;
}

int create_pcap_session(int point, const char* name, const pcap_filter* filter, uint32_t cpu,
                        const std::string& bpf) {
    if (name == nullptr || point < 0 || point >= ZARE_PCAP_MAX_POINTS || g_pcap_tsc_offset < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid argument\n");
        return -1;
    }
    if (!SafeFileName(name)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "invalid argument: capture file '%.*s' is not a plain file name\n",
                 static_cast<int>(ZARE_PCAP_FILE_BYTES), name);
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_dumper_mu);
    if (g_capture_points[point].load(std::memory_order_acquire) != nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "capture point %d already active\n", point);
        return -1;
    }
    const int dir = OpenCaptureDirectory();
    if (dir < 0) {
        return -1;
    }
    auto* session = new (std::nothrow) pcap_session();
    if (session == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to allocate session\n");
        close(dir);
        return -1;
    }
    session->id = g_next_id.fetch_add(1);
    session->point = point;
    session->point_name = point < static_cast<int>(std::size(kPoints)) ? kPoints[point].name : "";
    session->filter = *filter;
    const char* failure = BuildSession(session, dir, name, bpf);
    if (failure == nullptr) {
        g_capture_points[point].store(session, std::memory_order_release);
        if (!g_dumper_running) {
            if (g_dumper_joinable) {
                pthread_join(g_dumper, nullptr);  // it has left its loop: running is false
                g_dumper_joinable = false;
            }
            if (pthread_create(&g_dumper, nullptr, DumperThread,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(cpu))) != 0) {
                g_capture_points[point].store(nullptr, std::memory_order_release);
                failure = "failed to create dumper thread\n";
            } else {
                g_dumper_running = true;
                g_dumper_joinable = true;
            }
        }
    }
    if (failure != nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "%s", failure);
        ReleaseSession(session, dir, name);
        close(dir);
        return -1;
    }
    ++g_session_count;
    close(dir);
    return static_cast<int>(session->id);
}

int destroy_pcap_session(int id) {
    if (id < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid session id:%d\n", id);
        return -1;
    }
    for (auto& point : g_capture_points) {
        pcap_session* session = point.load(std::memory_order_acquire);
        if (session != nullptr && session->id == static_cast<uint32_t>(id)) {
            session->stop.store(true, std::memory_order_release);
            return 0;
        }
    }
    ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "session %d not found\n", id);
    return -1;
}

void list_all_caps(zare_jsonrpc_request* request) {
    boost::json::value* result = zare_jsonrpc_begin_result(request);
    if (result == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to get json object\n");
        return;
    }
    boost::json::array points;
    for (size_t id = 0; id < std::size(kPoints); ++id) {
        points.push_back(boost::json::object{
            {"id", id}, {"name", kPoints[id].name}, {"help", kPoints[id].help}});
    }
    *result = std::move(points);
    zare_jsonrpc_end_result(request, result);
}

void list_all_sessions(zare_jsonrpc_request* request) {
    boost::json::value* result = zare_jsonrpc_begin_result(request);
    if (result == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to get json object\n");
        return;
    }
    boost::json::array sessions;
    for (auto& point : g_capture_points) {
        const pcap_session* session = point.load(std::memory_order_acquire);
        if (session == nullptr) {
            continue;
        }
        sessions.push_back(boost::json::object{
            {"id", session->id},
            {"capture point", session->point_name},
            {"captured", session->captured.load(std::memory_order_relaxed)},
            {"dropped", session->dropped.load(std::memory_order_relaxed)},
            {"dropped ring", session->dropped_ring.load(std::memory_order_relaxed)},
            {"skipped", session->skipped.load(std::memory_order_relaxed)}});
    }
    *result = std::move(sessions);
    zare_jsonrpc_end_result(request, result);
}

}  // namespace zumet::vorn::tcpstack
