// Process start-up and shutdown of the network layer, and the hooks through which the transport
// hands back its log lines and its fatal health events.
//
// GlobalInit(option), once per process before any thread's ThreadLocalInit (thread_init.h):
//   1. already initialised: success at once (an info line when seen without the lock), whatever
//      the options;
//   2. under the start-up mutex: PerfClock calibration; the default TransportInterface,
//      BufInterface and LoggerInterface where no double is installed; SetGlobalOption; GetMem
//      (net_option.h); ProxyPool::Init with that size; InitTransport; ProxyPool::RegisterMemory;
//   3. success sets the flag. A failing step returns its Error and leaves what earlier steps did
//      (slots, g_net_option, the proxy region, a transport QxInit left running on -1759), except
//      after a refused proxy registration: the transport is stopped, the region freed and the
//      IOSlice allocator given back to the heap, so that a later GlobalInit with a right size
//      starts over.
//
// InitTransport(option): hands the program's log level, enabled flag and NetLogHandler to the
// transport, builds InitOptions and the option mask and runs QxInit:
//   transport mask  "rdma": mode rc 1, xrc 2 (another mode -11805, fatal line); "ovat-dpdk" 4;
//                   "kernel-tcp" 8;
//   addresses       data_network_addr split at every ',' and ';' (empty pieces count): 1 to 16
//                   pieces and not one empty one, else -11810; a piece that is no IPv4 address
//                   leaves its slot 0.0.0.0;
//   domains         1 to 4, else -11810 (judged after the addresses);
//   mask            0x180E33, 0x180F33 with max_mr_num above 0, each + 0x200000 with TCP
//                   cross-communication;
//   QxInit          any result but 0 (-1759 too) is -11821.
// On success it installs the IOSlice allocator over transport buffers and the three thread hooks
// g_env_init / g_env_poll / g_env_shut (protocol/env.h).
//
// GlobalClear: gives the IOSlice allocator back to the heap, unregisters and frees the proxy
// region around QxExit, empties the three slots and clears the flag; the thread hooks stay. Only
// after a complete GlobalInit, once every I/O thread has cleared.
//
// NetLogHandler: the transport's sink. With logging on and `level` (0 trace .. 5 fatal) at or
// above the core level it writes one record of that severity on channel "network", headed with
// the transport's file, line and function; a message that cannot be formatted also goes to syslog
// (LOG_NOTICE) and returns 1. Else nothing, 0. Any thread.
//
// TransportHealthCallback: event 0 is fatal: the exception handler (when registered) is called
// with 0, an error line is logged and flushed, and the process ends through the assertion
// "transport fatal!" (SIGABRT, or SIGKILL in fatal mode). Every other event is ignored.
//
// Threads: GlobalInit and GlobalClear from any thread, serialised by the start-up mutex; what
// they write is read unlocked once the flag is set. The exception handler may be replaced at any
// time (under a lock of its own).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>

#include "common/error.h"
#include "network/net_option.h"

namespace zumet::vorn::network {

common::Error GlobalInit(const InitNetOption& option);
void GlobalClear();

int InitTransport(const InitNetOption& option);
void ExitTransport();

void TransportHealthCallback(int event, void* ctx);
void RegisterExceptionHandler(const std::function<void(int)>& handler);
int NetLogHandler(const char* func, const char* file, int line, int level, const char* fmt,
                  va_list args);

// Register and UnRegister of the memory registration registry (mempool/memory_register.h).
common::Error RegisterMemory(void* addr, int64_t len, int access_flags);
common::Error UnRegisterMemory(void* addr, int64_t len);

// The per-thread hooks, null until InitTransport succeeded (thread_init.h runs them).
using EnvHook = void (*)();
extern EnvHook g_env_init;
extern EnvHook g_env_poll;
extern EnvHook g_env_shut;

}  // namespace zumet::vorn::network
