// The text of the statistics dumps (QxDumpStat, QxDumpWorkerStat) for callers that already hold
// the API lock or name the worker themselves: the health checks' dumps on the connection thread.
#pragma once

namespace zumet::vorn::network {

struct qx_ctx_t;
struct qx_worker_t;

// QxDumpStat's text without taking the API lock (the caller holds it): bytes written, `len` when
// the text was cut.
int qx_dump_stat_internal(char* buf, int len);
// QxDumpWorkerStat's text for `worker`, read from any thread (the counters are samples).
int qx_dump_worker_stat_internal(qx_ctx_t* ctx, qx_worker_t* worker, char* buf, int len);

}  // namespace zumet::vorn::network
