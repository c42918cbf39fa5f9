/*
 * Connects IOSlice block allocation to the per-thread transport buffers and forwards the I/O
 * thread's start, poll and stop steps to the allocator. Once the hook is installed, a block
 * request runs through AllocateBufDumpStat to AllocateBuf, and a null result is logged with memory
 * and worker figures.
 */
#include "network/protocol/env.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/buffer/ioslice.h"
#include "network/interface.h"
#include "network/protocol/allocator.h"
#include "vorn_log.h"

namespace zumet::vorn::network::protocol {

namespace {
constexpr int kWorkerStatBytes = 8192;
}  // namespace

void GlobalRdmaInitialize() {
    common::ioslice::set_handle_allocator(&AllocateBufDumpStat, &FreeBuf);
}

void GlobalRdmaShutdown() {
    common::ioslice::reset_block_allocator();
}

void ThreadInitialize() {
    if (alloc::ThreadInitialize() != 0) {
        CHANNEL_LOG(network_logger, error)
            << "init thread buffer domain failed, domain id: " << alloc::ThreadState().domain_id;
    }
}

void ThreadPoll() {
    alloc::ThreadTick();
}

void ThreadShutdown() {
    alloc::ThreadShutdown();
}

std::string DumpBufStats() {
    // Zeroed first, so the figures read 0 when no buffer implementation is there to fill them.
    qx_buf_stats_t stats{};
    DumpBuf(&stats);
    std::string worker_stats;
    if (TransportInterface* transport = TransportInterface::Get()) {
        std::vector<char> text(kWorkerStatBytes, '\0');
        // One byte less than the buffer is offered, so the last byte stays zero; the min below
        // caps a larger reported length at 8,191.
        const int written = transport->QxDumpWorkerStat(text.data(), kWorkerStatBytes - 1);
        if (written > 0) {
            worker_stats.assign(text.data(), std::min(written, kWorkerStatBytes - 1));
        }
    }
    return fmt::format(
        "allocate buf failed. IOSlice.memory={}. qx_buf_stats: cur_used={}, max_used={}. "
        "worker_stats: {}.",
        common::IOSlice::block_memory(), stats.cur_used, stats.max_used, worker_stats);
}

void* AllocateBufDumpStat(size_t size, void** handle) {
    void* data = AllocateBuf(size, handle);
    if (data == nullptr) {
        CHANNEL_LOG(network_logger, error) << DumpBufStats();
    }
    return data;
}

}  // namespace zumet::vorn::network::protocol
