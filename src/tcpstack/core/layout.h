// How the hardware queues and the local TCP port range are shared out among the stack's cores.
//
// CONFIG.nic_q_tcp_layout holds CONFIG.num_cores entries; the n-th context created takes entry n,
// whatever its CPU. Core i gets queue i, then i + N, i + 2N... (N cores, Q queues, Q / N rounded
// up per core, the list cut where an id would reach Q), and, unless "s_hash" or "quxel_hash"
// gives every core the whole range, the i-th block of the port range, where a block is the
// largest power of two not above (port_max + 1 - port_min) / N. Ports past the last block belong
// to no core (the per-core flow rules steer aligned blocks only).
//
// Threads: built on the start-up thread before any context exists (and again when the I/O module
// finds that the ports cannot steer); read by zare_create_context.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct zare_queue_layout {
    uint16_t* queues;  // q_cnt queue ids, owned by the layout (the context handles share it)
    uint16_t cpu;      // the CPU of the context that took this entry
    uint16_t q_cnt;
    uint16_t first_port;  // host order
    uint16_t last_port;
};

// Builds the layout from CONFIG.num_cores, num_queues, port_min, port_max, s_hash and
// quxel_hash, replacing any earlier one. 0, or -1 (logged, nothing left allocated) when memory
// runs out, there are fewer queues than cores, or fewer ports than cores.
int zare_hwq_and_tcp_port_assign();

// Frees the layout and its queue lists; safe when there is none.
void zare_free_layout();

}  // namespace zumet::vorn::tcpstack
