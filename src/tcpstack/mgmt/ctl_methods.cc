// The methods served by the control thread, and the capture methods.
#include <arpa/inet.h>

#include <boost/json/value.hpp>
#include <cinttypes>
#include <cstring>
#include <string>

#include "tcpstack/capture/pcap_capture.h"
#include "tcpstack/log/log.h"
#include "tcpstack/mgmt/ctl_thread.h"
#include "tcpstack/mgmt/method_answers.h"
#include "tcpstack/mgmt/rpc_registry.h"
#include "tcpstack/mgmt/stack_methods.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "zare_rpc";
// Both state bits together, so a method registered with this mask is accepted during startup and
// at run time alike.
constexpr uint32_t kAnyState = ZARE_RPC_STARTUP | ZARE_RPC_RUNTIME;

// Queues `task`; on failure frees it and answers. True when queued.
bool Queue(zare_jsonrpc_request* request, zare_ctl_task* task) {
    // A failed send leaves the task with the caller, so it is freed here. After a successful send
    // the control thread owns it and may already have answered and deleted it, so nothing below
    // touches the task again.
    if (send_ctl_cmd(task) != 0) {
        free_ctl_task(task);
        zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_INTERNAL_ERROR,
                                         "operation failed");
        return false;
    }
    return true;
}

// Null means that the error answer has already gone out: callers just return, since a second
// answer to the same request would be wrong.
zare_ctl_task* NewTask(zare_jsonrpc_request* request, int type) {
    zare_ctl_task* task = alloc_and_init_ctl_task(type, request);
    if (task == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to allocate task\n");
        zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_INTERNAL_ERROR, "no memory");
    }
    return task;
}

// The methods without parameters that the control thread answers.
template <int Type>
void ServedByControlThread(zare_jsonrpc_request* request, const boost::json::value* params) {
    if (params != nullptr) {
        zare_rpc_invalid_params(request);
        return;
    }
    // Type is a template argument, so each instantiation has the plain handler signature that
    // registration takes, with the task type built in.
    if (zare_ctl_task* task = NewTask(request, Type)) {
        Queue(request, task);
    }
}

void RpcSyncArp(zare_jsonrpc_request* request, const boost::json::value* params) {
    if (params != nullptr) {
        zare_rpc_invalid_params(request);
        return;
    }
    // The thread only does the work: the request is answered here, and the task holds none.
    zare_ctl_task* task = NewTask(request, ZARE_CTL_SYNC_ARP);
    if (task == nullptr) {
        return;
    }
    // Cleared before the send, because from then on the control thread may run and free the task
    // at any moment. The local `request` stays usable for the answer below.
    task->request = nullptr;
    if (send_ctl_cmd(task) != 0) {
        free_ctl_task(task);
        zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_INTERNAL_ERROR,
                                         "operation failed");
        return;
    }
    // The 0 says that the work was queued, not that the neighbours have been synchronised yet.
    zare_rpc_answer(request, 0);
}

// Checks the parameters on the calling thread, copies them into a task's payload and queues it;
// the control thread creates the session and answers with its id. Every early return has sent
// exactly one error answer, either here or in NewTask.
void RpcPcapCreate(zare_jsonrpc_request* request, const boost::json::value* params) {
    std::string capture_point;
    std::string file;
    std::string bpf;
    uint32_t count = 0;
    uint32_t src = 0;
    uint32_t dst = 0;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint32_t cpu = 0;
    // The third value marks a key that may be absent, so only "bpf_str" can be left out, and bpf
    // then stays empty. The other keys must be present even when 0 is meant as "no filter".
    if (zare_json_decode_object(params, {{"capture_point", &capture_point},
                                         {"file", &file},
                                         {"count", &count},
                                         {"src", &src},
                                         {"dst", &dst},
                                         {"src_port", &src_port},
                                         {"dst_port", &dst_port},
                                         {"cpu", &cpu},
                                         {"bpf_str", &bpf, true}}) != 0) {
        zare_rpc_invalid_params(request);
        return;
    }
    int point = -1;
    if (capture_point == "PKT_CAPTURE_DRIVER_TX") {
        point = PKT_CAPTURE_DRIVER_TX;
    } else if (capture_point == "PKT_CAPTURE_DRIVER_RX") {
        point = PKT_CAPTURE_DRIVER_RX;
    } else {
        zare_jsonrpc_send_error_response(request, ZARE_JSONRPC_ERROR_INVALID_PARAMS,
                                         "Unsupported capture point");
        return;
    }
    // The name needs room for its terminator in the payload's fixed array, so the longest one
    // accepted has ZARE_PCAP_FILE_BYTES - 1 characters. A zero byte inside it would silently
    // shorten the name wherever it is read as a C string.
    if (file.size() >= ZARE_PCAP_FILE_BYTES || file.find('\0') != std::string::npos) {
        zare_rpc_invalid_params(request);
        return;
    }
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "create pcap session at:%s, file:%s, count:%d (%s)\n",
             capture_point.c_str(), file.c_str(), static_cast<int>(count),
             count == 0 ? "disabled" : "enabled");
    zare_ctl_task* task = NewTask(request, ZARE_CTL_PCAP_CREATE);
    if (task == nullptr) {
        return;
    }
    // The payload is a member of the task, so it lives exactly as long as the task and is never
    // freed by itself.
    pcap_request* payload = ctl_task_payload(task);
    payload->point = point;
    // The numbers' bytes in memory order are the addresses: stored as they are.
    payload->filter.src_ip = src;
    payload->filter.dst_ip = dst;
    // Ports arrive as ordinary numbers and are stored in network byte order, unlike the addresses:
    // 80 (0x0050) is stored as the bytes 00 50.
    payload->filter.src_port = htons(src_port);
    payload->filter.dst_port = htons(dst_port);
    payload->filter.proto = 6;
    // One non-zero field is enough to turn the tuple filter on: with both addresses and src_port 0
    // and dst_port 443 the OR is 443, so this is true. With all four at 0 it is false.
    payload->filter.tuple_filter = (src | dst | src_port | dst_port) != 0;
    // A count of 0 means no limit, not a capture of zero packets, hence the separate flag.
    payload->filter.count_limit = count != 0;
    payload->filter.count = count;
    payload->cpu = cpu;
    // The extra byte copies the terminator; the length check above guarantees that it fits.
    memcpy(payload->file, file.c_str(), file.size() + 1);
    payload->bpf = std::move(bpf);
    // Reads the numbers byte by byte in memory order for the log. On a little-endian host src
    // 16777343 (0x0100007F) lies in memory as 7F 00 00 01 and prints as 127.0.0.1.
    const auto* s = reinterpret_cast<const uint8_t*>(&src);
    const auto* d = reinterpret_cast<const uint8_t*>(&dst);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule,
             "set pdump%u.%u.%u.%u->%u.%u.%u.%u srcport=%d dport=%d count=%lu\n", s[0], s[1], s[2],
             s[3], d[0], d[1], d[2], d[3], src_port, dst_port, static_cast<unsigned long>(count));
    // Comes last because the payload must be complete before the control thread can see it, and
    // must not be touched afterwards.
    Queue(request, task);
}

// {"session_id" (optional, -1: every stream), "level" (optional, not used)}, or no parameters.
void RpcDumpSession(zare_jsonrpc_request* request, const boost::json::value* params) {
    // These defaults stand when a key, or the whole parameter object, is absent; level is decoded
    // so that callers may send it, but it is not passed on.
    int32_t session_id = -1;
    int32_t level = 0;
    // Absent parameters skip the decoding altogether, and so count as valid.
    if (params != nullptr && zare_json_decode_object(params, {{"session_id", &session_id, true},
                                                              {"level", &level, true}}) != 0) {
        zare_rpc_invalid_params(request);
        return;
    }
    if (zare_ctl_task* task = NewTask(request, ZARE_CTL_DUMP_SESSION)) {
        task->session_id = session_id;
        Queue(request, task);
    }
}

// {"cmd", "ctx" (a CPU id), "arg" (a socket id of that core)}: "close" closes the socket on its
// core through the control thread; any other command answers -1.
void RpcDebug(zare_jsonrpc_request* request, const boost::json::value* params) {
    std::string cmd;
    uint32_t cpu = 0;
    int32_t sockid = 0;
    if (zare_json_decode_object(params, {{"cmd", &cmd}, {"ctx", &cpu}, {"arg", &sockid}}) != 0) {
        zare_rpc_invalid_params(request);
        return;
    }
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "debug req:%s\n", cmd.c_str());
    // Any other command is answered at once on the calling thread, without a task. The -1 is sent
    // as an ordinary result, not as a JSON-RPC error.
    if (cmd != "close") {
        zare_rpc_answer(request, -1);
        return;
    }
    if (zare_ctl_task* task = NewTask(request, ZARE_CTL_DEBUG_CLOSE)) {
        task->close_cpu = cpu;
        task->close_sockid = sockid;
        Queue(request, task);
    }
}

// {"id", "enable"}: the stream's log mark, changed on its core through the control thread.
void RpcLogStream(zare_jsonrpc_request* request, const boost::json::value* params) {
    uint32_t id = 0;
    bool enable = false;
    if (zare_json_decode_object(params, {{"id", &id}, {"enable", &enable}}) != 0) {
        zare_rpc_invalid_params(request);
        return;
    }
    if (zare_ctl_task* task = NewTask(request, ZARE_CTL_LOG_STREAM)) {
        // Both fields are set before Queue, which hands the task to the other thread.
        task->stream_id = id;
        task->log_enable = enable;
        Queue(request, task);
    }
}

// Unlike creation, this runs wholly on the calling thread: what destroy_pcap_session returns is
// the answer, and no task is involved.
void RpcPcapDestroy(zare_jsonrpc_request* request, const boost::json::value* params) {
    uint32_t session_id = 0;
    if (zare_json_decode_object(params, {{"session_id", &session_id}}) != 0) {
        zare_rpc_invalid_params(request);
        return;
    }
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "destroy pcap session %u\n", session_id);
    zare_rpc_answer(request,
                    static_cast<int32_t>(destroy_pcap_session(static_cast<int>(session_id))));
}

// One body for both list methods: List is called with the request and has to answer it, as nothing
// is sent after it here, and Line is the text logged first.
template <void (*List)(zare_jsonrpc_request*), const char* Line>
void RpcPcapList(zare_jsonrpc_request* request, const boost::json::value* params) {
    if (params != nullptr) {
        zare_rpc_invalid_params(request);
        return;
    }
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "%s", Line);
    List(request);
}

// Named arrays with static storage, because a string literal cannot be a template argument for a
// pointer parameter.
constexpr char kListCaps[] = "list pcap point\n";
constexpr char kListSessions[] = "list pcap sessions\n";

}  // namespace

// Ties each method name to its handler. The handlers that queue a task get their answer from the
// control thread, except rpc_sync_arp, which answers itself; destroying and listing captures are
// done directly on the calling thread.
void zare_rpc_register_ctl_methods() {
    zare_rpc_register_method("rpc_echo", ServedByControlThread<ZARE_CTL_ECHO>, kAnyState);
    zare_rpc_register_method("rpc_get_cpu_usage", ServedByControlThread<ZARE_CTL_CPU_USAGE>,
                             kAnyState);
    zare_rpc_register_method("rpc_dump_neigh", ServedByControlThread<ZARE_CTL_DUMP_NEIGH>,
                             kAnyState);
    zare_rpc_register_method("rpc_sync_arp", RpcSyncArp, kAnyState);
    zare_rpc_register_method("rpc_pcap_create", RpcPcapCreate, kAnyState);
    zare_rpc_register_method("rpc_dump_session", RpcDumpSession, kAnyState);
    zare_rpc_register_method("rpc_debug", RpcDebug, kAnyState);
    zare_rpc_register_method("rpc_log_stream", RpcLogStream, kAnyState);
    zare_rpc_register_method("rpc_pcap_destroy", RpcPcapDestroy, kAnyState);
    zare_rpc_register_method("rpc_pcap_list_caps", RpcPcapList<list_all_caps, kListCaps>,
                             kAnyState);
    zare_rpc_register_method("rpc_pcap_list_sessions",
                             RpcPcapList<list_all_sessions, kListSessions>, kAnyState);
}

}  // namespace zumet::vorn::tcpstack
