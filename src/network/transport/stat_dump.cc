// QxDumpStat and QxDumpWorkerStat: the counters of workers and connections as text
// (transport_api.h).
//
// Both write into the caller's buffer and stop when it is full: the result is the number of bytes
// written, the buffer's length when the text was cut (its last byte is then the terminating zero).
// QxDumpStat runs on the reader side of the API lock, so endpoints can neither come nor go while
// it walks the connection list; QxDumpWorkerStat takes no lock and reads the calling worker's own
// counters.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "network/transport/api_lock.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/hooks.h"
#include "network/transport/net_log.h"
#include "network/transport/scheduler.h"
#include "network/transport/stat_dump.h"

namespace zumet::vorn::network {

namespace {

// Text appended into a caller's buffer of `len` bytes; `used` reaches `len` once it is cut.
struct Text {
    char* buf;
    int len;
    int used;

    bool Full() const { return used >= len; }
    // After a hook wrote: never more than the buffer.
    void Clamp() { used = used < 0 ? 0 : (used > len ? len : used); }

    void Append(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (Full()) {
            return;
        }
        va_list args;
        va_start(args, fmt);
        const int n = std::vsnprintf(buf + used, static_cast<size_t>(len - used), fmt, args);
        va_end(args);
        if (n > 0) {
            used = n >= len - used ? len : used + n;
        }
    }
};

unsigned long long U(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// The worker block; `equals` selects QxDumpStat's form of the domain lines ("received = ").
void DumpWorker(qx_ctx_t* ctx, qx_worker_t* worker, Text* text, bool equals) {
    text->Append("=== worker %d ===\n", worker->id);
    text->Append("stat_tx = %llu stat_tx_done = %llu stat_rx = %llu stat_rx_done = %llu\n",
                 U(worker->stat_tx.get()), U(worker->stat_tx_done.get()), U(worker->stat_rx.get()),
                 U(worker->stat_rx_done.get()));
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        const qx_worker_domain_t& domain = worker->domains[d];
        const uint64_t rx_evq = domain.rx_evq != nullptr ? qx_ring_count(domain.rx_evq) : 0;
        text->Append(equals ? "domain %d stat_tx = %llu stat_tx_done = %llu received = %llu "
                              "returned = %llu tx_evq %llu rx_evq %llu\n"
                            : "domain %d stat_tx = %llu stat_tx_done = %llu received %llu "
                              "returned %llu tx_evq %llu rx_evq %llu\n",
                     static_cast<int>(d), U(domain.tx.get()), U(domain.tx_done.get()),
                     U(domain.received.get()), U(domain.returned.get()), U(domain.tx_evq.get()),
                     U(rx_evq));
    }
    int size = text->len;
    qx_hook_run(QX_HOOK_DUMP_WORKER, worker, text->buf, &size, &text->used);
    text->Clamp();
}

void DumpEndpoint(qx_ctx_t* ctx, qx_ep_t* ep, Text* text) {
    char local[INET_ADDRSTRLEN] = "";
    char peer[INET_ADDRSTRLEN] = "";
    const sockaddr_in local_addr = qx_ep_local_addr(ep);
    inet_ntop(AF_INET, &local_addr.sin_addr, local, sizeof(local));
    inet_ntop(AF_INET, &ep->peer_addr.sin_addr, peer, sizeof(peer));
    const int start = text->used;
    text->Append("=== ep 0x%lx: local %s:%d  remote %s:%d ===\n", ep->conn, local,
                 ntohs(local_addr.sin_port), peer, ntohs(ep->peer_addr.sin_port));
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        for (uint32_t w = 0; w < ctx->worker_num && ep->stats[d] != nullptr; ++w) {
            const qx_ep_stat_t& stat = ep->stats[d][w];
            text->Append(
                "domain %d worker %d tx = %llu tx_done = %llu received = %llu returned = "
                "%llu.\n",
                static_cast<int>(d), static_cast<int>(w), U(stat.tx.get()), U(stat.tx_done.get()),
                U(stat.received.get()), U(stat.returned.get()));
        }
    }
    int left = text->len - text->used;
    qx_hook_run(QX_HOOK_DUMP_EP, ep, text->buf + (start < text->len ? start : text->len), &left,
                &text->used);
    text->Clamp();
}

}  // namespace

int qx_dump_stat_internal(char* buf, int len) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "QX transport not initialized or already exit.\n");
        return 0;
    }
    if (buf == nullptr || len <= 0) {
        return 0;
    }
    Text text{buf, len, 0};
    for (uint32_t w = 0; w < ctx->worker_num && !text.Full(); ++w) {
        DumpWorker(ctx, &ctx->workers[w], &text, true);
    }
    for (qx_ep_t* ep = ctx->conn_head; ep != nullptr && !text.Full(); ep = ep->next) {
        DumpEndpoint(ctx, ep, &text);
    }
    return text.used;
}

int qx_dump_worker_stat_internal(qx_ctx_t* ctx, qx_worker_t* worker, char* buf, int len) {
    if (buf == nullptr || len <= 0) {
        return 0;
    }
    Text text{buf, len, 0};
    DumpWorker(ctx, worker, &text, false);
    if (!text.Full() && ctx->sched != nullptr && ctx->sched->query_stats != nullptr &&
        (ctx->runtime_flags.load(std::memory_order_relaxed) & QX_RUNTIME_POLLER_TIMING) != 0) {
        text.used += ctx->sched->query_stats(ctx, worker, buf + text.used, len - text.used);
    }
    return text.used;
}

int QxDumpStat(char* buf, int len) {
    return static_cast<int>(
        rpc_call(QX_RPC_DUMP_STAT, [&] { return qx_dump_stat_internal(buf, len); }));
}

int QxDumpWorkerStat(char* buf, int len) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr || len <= 0 || buf == nullptr) {
        QX_LOG(QX_LOG_ERROR, "QX transport not initialized or already exit or worker.\n");
        return 0;
    }
    const pid_t tid = gettid();
    qx_worker_t* worker = nullptr;
    for (uint32_t w = 0; w < ctx->worker_num && worker == nullptr; ++w) {
        if (ctx->workers[w].tid.load(std::memory_order_relaxed) == tid) {
            worker = &ctx->workers[w];
        }
    }
    if (worker == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Could't get the target worker, cur tid %d.\n", static_cast<int>(tid));
        return 0;
    }
    return qx_dump_worker_stat_internal(ctx, worker, buf, len);
}

}  // namespace zumet::vorn::network
