// "rpc_dump_session": the streams of every core, as each core sees them between two of its
// packet steps.
//
// A stream belongs to its core and changes inside that core's pass; reading it from another
// thread would race with its changes and with its destruction. So the control thread posts the
// per-core command ZARE_DPCMD_SESSION_DUMP (dpcmd.h) to every ready core of CONFIG.cpu_mask; each
// core copies what the answer needs of its streams (walking its flow table) into a snapshot of
// plain values inside its own pass; the control thread waits for all of them and writes the
// answer from the copies alone.
//
// Threads: zare_session_dump on the control thread (it waits for every core's pass);
// zare_session_snapshot_command on each core, inside its pass.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>

namespace zumet::vorn::tcpstack {

struct zare_manager;

// The per-core command: `arg` is the control thread's request for that core.
void zare_session_snapshot_command(zare_manager* mgr, void* arg);

// Without a session id (negative), one short object per stream of every core: "session id"
// ("<core>:<counter>"), "saddr", "daddr", "sport", "dport", "state". With one, only the stream of
// that id, as a long object: the short fields, "RecvSocket" (when it has a receive queue),
// "SendSocket" (when it has a send queue), the queue lengths, sequence, window, timer and
// congestion figures and the stream's counters. An id no stream has: an empty array.
boost::json::value zare_session_dump(int32_t session_id);

}  // namespace zumet::vorn::tcpstack
