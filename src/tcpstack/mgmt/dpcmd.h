// The per-core command table: a way for the control thread to have a small function run on every
// core, inside that core's pass, and to wait for its result.
//
// Sixteen slots (commands 0 to 15), each registered once with a function. The control thread posts
// a command to a core by writing the core's `dpcmd_arg`, then (after a release fence) its `dpcmd`;
// the core's pass, seeing `dpcmd` other than ZARE_DPCMD_NONE, runs pal_dpcmd_process, which calls
// the registered function with the core's manager and the argument and then (after a release
// fence) sets `dpcmd` back to ZARE_DPCMD_NONE. A number without a function runs nothing but is
// still reset. At most one command is pending per core: the poster waits for ZARE_DPCMD_NONE
// before it posts.
//
// Command 0 is the CPU-usage sampler (zare_callback), command 1 the stream snapshot of
// "rpc_dump_session" (session_dump.h), command 2 the socket close of "rpc_debug"
// (debug_close.h), command 3 the stream log mark of "rpc_log_stream" (log_stream.h).
//
// Threads: registration at start-up; posting on the control thread; pal_dpcmd_process on the core
// that owns the manager.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct zare_manager;

inline constexpr int ZARE_DPCMD_SLOTS = 16;
inline constexpr int ZARE_DPCMD_CPU_USAGE = 0;
inline constexpr int ZARE_DPCMD_SESSION_DUMP = 1;
inline constexpr int ZARE_DPCMD_DEBUG_CLOSE = 2;
inline constexpr int ZARE_DPCMD_LOG_STREAM = 3;

// Runs on the core of `mgr`, inside its pass.
using zare_dpcmd_fn = void (*)(zare_manager* mgr, void* arg);

// 0, or -1 for a number outside 0 to 15, a null function or a slot already taken.
int sys_dpcmd_register(int number, zare_dpcmd_fn fn);
// Runs the command posted to `mgr` and marks the core free for the next one.
void pal_dpcmd_process(zare_manager* mgr);

// The CPU-usage sampler: writes to *(uint32_t*)arg the share of the core's time since the last
// sample that was busy, in hundredths of a percent, and starts a new sample.
void zare_callback(zare_manager* mgr, void* arg);

// Posts command `number` to every ready core whose args[cpu] is not null, with that argument, and
// waits until all of them ran it, checking every millisecond. A ready core that runs no passes
// keeps the caller waiting. Control thread only (one poster at a time).
void pal_dpcmd_run_on_cores(int number, void* const args[256]);

// Command 0 on every ready core (0 to 255): out[cpu] then holds that core's usage in hundredths
// of a percent; other elements are left as they were.
void pal_get_cpu_usage(uint32_t out[256]);

}  // namespace zumet::vorn::tcpstack
