// Starting and stopping the user-space TCP stack, once per process.
//
// What the caller (the transport's ovat TCP transport, through the socket layer) does, in order:
//   1. starts DPDK's EAL with the ports probed, and kwbuf with its packet memory
//      (mem/kwbuf_dpdk.h);
//   2. zare_init(options): configuration, queue and port layout, port records, routes and ARP,
//      then the I/O module's pools and ports;
//   3. on each worker thread, already pinned to its CPU (whose DPDK lcore id is the CPU id):
//      zare_create_context(cpu) (core/context.h), then the core's passes;
//   4. zare_destroy_context for each, then zare_destroy.
//
// Start-up failures are logged at error level and answered -1; what was set up before the failing
// step (ports started, layout) stays, except the configuration, which is unloaded.
//
// Threads: zare_init and zare_destroy on one thread while no core runs.
#pragma once

#include <csignal>

#include "tcpstack/config/config.h"

namespace zumet::vorn::tcpstack {

// 0, or -1 (logged): no DPDK port, more than 256 online processors, a bad configuration, queues
// or ports that cannot be shared out, a port that cannot be set up, no route table, or an I/O
// module that does not load.
int zare_init(const zare_init_options* options);
// Waits for the lcores the cores ran on, unloads the configuration and frees the layout.
void zare_destroy();

// The seven tunables of zare_getconf and zare_setconf, in this order.
struct zare_conf {
    int num_cores;
    int max_concurrency;
    int max_num_buffers;
    int rcvbuf_size;
    int sndbuf_size;
    int tcp_timewait;
    int tcp_timeout;
};
// Copies them out of CONFIG; -1 for a null record.
int zare_getconf(zare_conf* conf);
// Takes each value of `conf` above 0 into CONFIG; -1 for a null record. Before the cores run.
int zare_setconf(const zare_conf* conf);

// For SIGINT only stores `handler` as the application's and returns the one stored before; any
// other signal is installed with signal(2) (a failure prints "signal" with perror).
sighandler_t zare_register_signal(int signum, sighandler_t handler);

}  // namespace zumet::vorn::tcpstack
