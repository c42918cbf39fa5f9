// "rpc_debug" {"cmd": "close"}: closes a socket of any core from the management interface.
//
// A socket belongs to its core and is changed only by that core's thread, so the close cannot run
// on the master core that received the request. The control thread posts per-core command 2
// (ZARE_DPCMD_DEBUG_CLOSE, dpcmd.h) to the core named by the request and waits; the core runs
// zare_close inside its pass and the result travels back with the command's argument.
//
// Threads: zare_debug_close on the control thread; zare_debug_close_command on the socket's
// core, inside its pass.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct zare_manager;

// The per-core command: `arg` is the control thread's close request.
void zare_debug_close_command(zare_manager* mgr, void* arg);

// zare_close's result for socket `sockid` of the core of CPU `cpu`, run on that core; -1 when
// `cpu` is not a CPU of CONFIG.cpu_mask with a ready core.
int32_t zare_debug_close(uint32_t cpu, int32_t sockid);

}  // namespace zumet::vorn::tcpstack
