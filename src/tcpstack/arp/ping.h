// The one-off ping of a Mellanox port: the kernel driver of such a port answers its ARP, so the
// stack makes the kernel learn a neighbour by pinging it once. The ping runs as a child process
// ("/usr/bin/ping", "-c 1", the address; no environment; standard streams on /dev/null), started
// without waiting and reaped later without waiting.
//
// Threads: started from any core's output path, reaped by the master core's ARP timer (and at
// zare_destroy); the table of running pings is atomic.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

// Starts the ping of `ip_addr` (network order) for port record `index`. The child's pid, or -1
// (logged) when it could not be started.
int zare_ping_start(int index, uint32_t ip_addr);
// Reaps the pings that have ended, logging their exit status; never waits.
void zare_ping_reap();

}  // namespace zumet::vorn::tcpstack
