// Start, poll and close of the management server, and the one registration of every method.
#include "tcpstack/mgmt/zare_rpc.h"

#include <cerrno>
#include <mutex>

#include "tcpstack/log/log.h"
#include "tcpstack/mgmt/debug_close.h"
#include "tcpstack/mgmt/dpcmd.h"
#include "tcpstack/mgmt/jsonrpc_server.h"
#include "tcpstack/mgmt/log_methods.h"
#include "tcpstack/mgmt/log_stream.h"
#include "tcpstack/mgmt/rpc_registry.h"
#include "tcpstack/mgmt/session_dump.h"
#include "tcpstack/mgmt/stack_methods.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "core";

// Null means no server is running: a successful listen fills it, zare_rpc_finish clears it, and
// both start and poll test it. No lock guards it, so start and finish must not overlap a poll.
zare_jsonrpc_server* g_rpc_server = nullptr;

void RegisterMethods() {
    static std::once_flag once;
    // A restart after zare_rpc_finish comes through here again; the flag keeps it from registering
    // the methods a second time.
    std::call_once(once, [] {
        zare_rpc_register_registry_methods();
        zare_rpc_register_log_methods();
        zare_rpc_register_ctl_methods();
        zare_rpc_register_info_methods();
        zare_rpc_register_tcp_methods();
        // The chain stops at the first failure: if the debug-close command is refused, the
        // log-stream command is not tried. The failure is only logged, and start-up goes on.
        if (sys_dpcmd_register(ZARE_DPCMD_SESSION_DUMP, zare_session_snapshot_command) != 0 ||
            sys_dpcmd_register(ZARE_DPCMD_DEBUG_CLOSE, zare_debug_close_command) != 0 ||
            sys_dpcmd_register(ZARE_DPCMD_LOG_STREAM, zare_log_stream_command) != 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Register sys dpcmd failed\n");
        }
    });
}

}  // namespace

int zare_rpc_initialize(const char* address) {
    if (address == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "RPC: listen addr is NULL\n");
        return -EINVAL;
    }
    RegisterMethods();
    if (!zare_rpc_verify_methods()) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "RPC: g_rpcs_correct is false\n");
        return -EINVAL;
    }
    // Tested before listening, so that a second start cannot overwrite the pointer to the running
    // server.
    if (g_rpc_server != nullptr) {
        return -EBUSY;
    }
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "RPC: Listening on socket: %s\n", address);
    const int rc = zare_jsonrpc_server_listen(address, zare_rpc_handler, &g_rpc_server);
    if (rc != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Unable to start RPC service at %s\n", address);
        return rc;
    }
    // Reached only once the listen succeeded; a failed start leaves the state as it was.
    zare_rpc_set_state(ZARE_RPC_STARTUP);
    return 0;
}

void zare_rpc_accept() {
    if (g_rpc_server != nullptr) {
        zare_jsonrpc_server_poll(g_rpc_server);
    }
}

void zare_rpc_finish() {
    zare_jsonrpc_server_shutdown(g_rpc_server);
    // Clearing the pointer turns later polls into no-ops and lets a new zare_rpc_initialize get
    // past its EBUSY test.
    g_rpc_server = nullptr;
    zare_rpc_set_state(0);
}

}  // namespace zumet::vorn::tcpstack
