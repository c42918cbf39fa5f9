// The stream log mark, set on the core that owns the stream.
#include "tcpstack/mgmt/log_stream.h"

#include <rte_hash.h>

#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/mgmt/dpcmd.h"
#include "tcpstack/tcp/tcp_stream.h"

namespace zumet::vorn::tcpstack {
namespace {

// One core's part of a request; `changed` is written by that core only.
struct MarkRequest {
    uint32_t id;
    bool enable;
    int changed;
};

}  // namespace

// Walks the whole flow table and compares ids. A core without a table leaves its count at 0.
void zare_log_stream_command(zare_manager* mgr, void* arg) {
    auto* request = static_cast<MarkRequest*>(arg);
    if (mgr->tcp_flow_table == nullptr) {
        return;
    }
    const void* key = nullptr;
    void* data = nullptr;
    // The iterator's cursor: it starts at 0, and rte_hash_iterate advances it until a negative
    // return ends the walk.
    uint32_t next = 0;
    while (rte_hash_iterate(mgr->tcp_flow_table, &key, &data, &next) >= 0) {
        auto* stream = static_cast<tcp_stream*>(data);
        if (stream->id == request->id) {
            stream->log_mark = request->enable ? 1 : 0;
            ++request->changed;
        }
    }
}

int zare_log_stream(uint32_t id, bool enable) {
    MarkRequest requests[ZARE_MAX_CPUS];
    void* args[ZARE_MAX_CPUS] = {};
    for (int cpu = 0; cpu < ZARE_MAX_CPUS; ++cpu) {
        // Every entry is filled, also for cores outside the mask, because the sum below reads them
        // all.
        requests[cpu] = MarkRequest{id, enable, 0};
        if (CPU_ISSET(cpu, &CONFIG.cpu_mask)) {
            args[cpu] = &requests[cpu];
        }
    }
    // The requests live on this stack frame, so the call has to wait for the cores before the
    // counts are read.
    pal_dpcmd_run_on_cores(ZARE_DPCMD_LOG_STREAM, args);
    int changed = 0;
    for (const MarkRequest& request : requests) {
        changed += request.changed;
    }
    return changed;
}

}  // namespace zumet::vorn::tcpstack
