/*
 * Deals queue ids round-robin to the cores and cuts the local port range into equal blocks,
 * publishing the table through CONFIG.nic_q_tcp_layout. A build first frees the earlier table,
 * derives both shares from CONFIG, and fills a private array that is published only once every
 * entry is complete. The entry count is kept beside the pointer, so a later free walks the size
 * that was built even if CONFIG.num_cores has changed since.
 */
#include "tcpstack/core/layout.h"

#include <bit>
#include <cstdlib>

#include "tcpstack/config/config.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "core";

// `entries` counts the leading entries whose queue list was allocated; a build that fails at entry
// i passes i.
void FreeLayout(zare_queue_layout* layout, int entries) {
    if (layout == nullptr) {
        return;
    }
    for (int i = 0; i < entries; ++i) {
        free(layout[i].queues);
    }
    free(layout);
}

// The number of layout entries CONFIG.nic_q_tcp_layout was built with.
int g_layout_entries = 0;

}  // namespace

int zare_hwq_and_tcp_port_assign() {
    zare_free_layout();
    const int cores = CONFIG.num_cores;
    const int queues = CONFIG.num_queues;
    if (cores < 1) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid core count:%d\n", cores);
        return -1;
    }
    int per_core = queues / cores;
    if (per_core == 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "nic hw queue num(%u) less-than cpu num(%u).\n",
                 static_cast<unsigned>(queues), static_cast<unsigned>(cores));
        return -1;
    }
    // Rounds up, so some lists may come out shorter. With 10 queues and 4 cores per_core becomes
    // 3: core 0 gets 0, 4, 8, while core 2 gets 2, 6 and stops at 10 with q_cnt 2.
    if (queues % cores > 0) {
        ++per_core;
    }
    // The share is kept in 32 bits: the whole range 0-65535 is 65536 ports. A share of 0 (more
    // cores than ports) would hand cores ports beyond port_max, and past 65535.
    const uint32_t share =
        static_cast<uint32_t>(CONFIG.port_max + 1 - CONFIG.port_min) / static_cast<uint32_t>(cores);
    const bool whole_range = CONFIG.s_hash != 0 || CONFIG.quxel_hash != 0;
    if (share == 0 && !whole_range) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "tcp port range %d-%d is too small for %d cores.\n",
                 CONFIG.port_min, CONFIG.port_max, cores);
        return -1;
    }
    // Ports 1024-65535 over 6 cores give a share of 10752 and a block of 8192, so core 1 gets
    // 9216-17407. A share of 0 gets this far only with whole_range, where the block is not used.
    const uint32_t block = share <= 1 ? 1 : std::bit_floor(share);

    auto* layout = static_cast<zare_queue_layout*>(calloc(cores, sizeof(zare_queue_layout)));
    if (layout == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "out of memory, failed to calloc nic_q_tcp_layout memory.\n");
        return -1;
    }
    for (int i = 0; i < cores; ++i) {
        zare_queue_layout& entry = layout[i];
        entry.queues = static_cast<uint16_t*>(calloc(per_core, sizeof(uint16_t)));
        if (entry.queues == nullptr) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "out of memory, failed to calloc queue memory.\n");
            FreeLayout(layout, i);
            return -1;
        }
        // Queue i exists for each core, because a per_core of 0 was refused above.
        entry.queues[0] = static_cast<uint16_t>(i);
        entry.q_cnt = static_cast<uint16_t>(per_core);
        for (int j = 1; j < per_core; ++j) {
            const int queue = i + j * cores;
            if (queue >= queues) {
                entry.q_cnt = static_cast<uint16_t>(j);
                break;
            }
            entry.queues[j] = static_cast<uint16_t>(queue);
        }
        if (whole_range) {
            entry.first_port = static_cast<uint16_t>(CONFIG.port_min);
            entry.last_port = static_cast<uint16_t>(CONFIG.port_max);
        } else {
            entry.first_port = static_cast<uint16_t>(CONFIG.port_min + i * block);
            entry.last_port = static_cast<uint16_t>(CONFIG.port_min + i * block + block - 1);
        }
    }
    CONFIG.nic_q_tcp_layout = layout;
    g_layout_entries = cores;
    return 0;
}

void zare_free_layout() {
    FreeLayout(CONFIG.nic_q_tcp_layout, g_layout_entries);
    CONFIG.nic_q_tcp_layout = nullptr;
    g_layout_entries = 0;
}

}  // namespace zumet::vorn::tcpstack
