// "rpc_log_stream": sets or clears the log mark of the stream of one id, on every core.
//
// A stream belongs to its core and changes only inside that core's pass, so the mark is not
// written from the master core that received the request. The control thread posts the per-core
// command ZARE_DPCMD_LOG_STREAM (dpcmd.h) to every ready core of CONFIG.cpu_mask and waits; each
// core looks the id up among the streams of its flow table and sets `log_mark` on the stream that
// has it (1 for enable, 0 otherwise).
//
// Threads: zare_log_stream on the control thread (it waits for every core's pass);
// zare_log_stream_command on each core, inside its pass.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct zare_manager;

// The per-core command: `arg` is the control thread's request.
void zare_log_stream_command(zare_manager* mgr, void* arg);

// Marks (enable) or unmarks the stream whose id is `id` on whichever core holds it; streams of
// other ids and an id no stream has change nothing. Returns the number of streams changed.
int zare_log_stream(uint32_t id, bool enable);

}  // namespace zumet::vorn::tcpstack
