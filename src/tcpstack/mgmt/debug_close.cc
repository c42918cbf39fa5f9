/*
 * Lets another thread close a socket on the core that owns it. zare_debug_close checks the CPU,
 * then waits in pal_dpcmd_run_on_cores with a request on its own stack; zare_debug_close_command,
 * run by the target core, writes the result into that request.
 */
#include "tcpstack/mgmt/debug_close.h"

#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/mgmt/dpcmd.h"
#include "tcpstack/socket/zare_socket.h"

namespace zumet::vorn::tcpstack {
namespace {

struct CloseRequest {
    int32_t sockid;
    int32_t result;
};

}  // namespace

void zare_debug_close_command(zare_manager* mgr, void* arg) {
    auto* request = static_cast<CloseRequest*>(arg);
    // A handle standing for the core, as its own thread holds one.
    const thread_context* core = mgr->ctx;
    zare_context handle{.cpu = core->cpu,
                        .queues = core->queues,
                        .used_idx = 0,
                        .q_cnt = core->q_cnt,
                        .first_port = core->first_port,
                        .last_port = core->last_port};
    request->result = zare_close(&handle, request->sockid);
}

int32_t zare_debug_close(uint32_t cpu, int32_t sockid) {
    // The range test must come first: cpu indexes both the CPU set and g_zare.
    if (cpu >= static_cast<uint32_t>(ZARE_MAX_CPUS) || !CPU_ISSET(cpu, &CONFIG.cpu_mask)) {
        return -1;
    }
    zare_manager* mgr = g_zare[cpu];
    if (mgr == nullptr || mgr->ready.load(std::memory_order_acquire) == 0) {
        return -1;
    }
    // The result starts at -1, which is what the caller gets if pal_dpcmd_run_on_cores finds the
    // core no longer ready and skips it.
    CloseRequest request{sockid, -1};
    void* args[ZARE_MAX_CPUS] = {};
    args[cpu] = &request;
    pal_dpcmd_run_on_cores(ZARE_DPCMD_DEBUG_CLOSE, args);
    return request.result;
}

}  // namespace zumet::vorn::tcpstack
