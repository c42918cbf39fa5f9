// The health policy of type 0; see health.h.
#include "network/transport/health.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/transport/channel.h"
#include "network/transport/clock_source.h"
#include "network/transport/context.h"
#include "network/transport/control_msg.h"
#include "network/transport/endpoint.h"
#include "network/transport/load_balancer.h"
#include "network/transport/net_log.h"
#include "network/transport/stat_dump.h"

namespace zumet::vorn::network {

namespace {

// The handlers' own line limits in the health context.
enum LineLimitId : int {
    kLimitDeviceFatal = 0,
    kLimitTxIo,
    kLimitRxIo,
    kLimitPoll,
    kLimitCreateSec,
    kLimitDestroySec,
};
// The ids index the limits array of the health context, so a new id goes before kLimitDestroySec
// or this line has to name the new last one.
static_assert(kLimitDestroySec + 1 == QX_HEALTH_LINE_LIMITS);

// Whether a line passes limit `id`: `lines` per window of `window_us`.
bool Pass(qx_ctx_t* ctx, LineLimitId id, uint64_t window_us, uint64_t lines) {
    // One limit is shared by all callers that pass the same id, whichever worker, endpoint or
    // device the line is about.
    qx_health_line_limit_t* limit = &ctx->health_ctx->limits[id];
    const uint64_t now = get_current_time(ctx->clock);
    // A window starts at the first call after the previous one ended, not on a fixed grid. With
    // one line per 1 s, a call at 5.0 s passes and closes the limit until 6.0 s; if the next call
    // comes at 6.3 s, the new window runs to 7.3 s. The context is zeroed by calloc, so the very
    // first call opens a window.
    if (now >= limit->window_end_us) {
        limit->window_end_us = now + window_us;
        limit->lines_left = lines;
    }
    if (limit->lines_left == 0) {
        return false;
    }
    --limit->lines_left;
    return true;
}

uint64_t Now(const qx_ctx_t* ctx) {
    return get_current_time(ctx->clock);
}

// `index` counts 8-byte elements, not bytes, and is not checked against the size of the state
// buffer: the caller keeps it in range. memcpy is used because the bytes carry no alignment
// promise.
uint64_t ReadU64(const uint8_t* state, size_t index) {
    uint64_t value;
    std::memcpy(&value, state + index * sizeof(value), sizeof(value));
    return value;
}

// As ReadU64 with 4-byte elements: index 3 reads bytes 12 to 15.
uint32_t ReadU32(const uint8_t* state, size_t index) {
    uint32_t value;
    std::memcpy(&value, state + index * sizeof(value), sizeof(value));
    return value;
}

// Logs a stats dump of `len` bytes made by `dump` under `title`.
template <typename Dump>
void LogDump(const char* title, Dump dump) {
    auto* text = static_cast<char*>(std::malloc(QX_HEALTH_DUMP_BYTES));
    if (text == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to alloc memory.\n");
        return;
    }
    const int n = dump(text, static_cast<int>(QX_HEALTH_DUMP_BYTES));
    // `dump` may return the full length it wanted, as snprintf does. A result at or past the
    // buffer size puts the terminator in the last byte, a negative one makes the text empty, and
    // any other ends the text right after what was written.
    text[n < static_cast<int>(QX_HEALTH_DUMP_BYTES) ? (n < 0 ? 0 : n) : QX_HEALTH_DUMP_BYTES - 1] =
        '\0';
    QX_LOG(QX_LOG_INFO, "%s\n%s\n", title, text);
    std::free(text);
}

// ---- Handlers ----

uint32_t DeviceState(qx_ctx_t* ctx, qx_health_node_t* node, const uint8_t* state, void*) {
    // The state holds two arrays of dev_num 32-bit words, first the fatal marks, then the recovery
    // marks. With 3 devices, device 1 has its fatal mark in word 1 and its recovery mark in word
    // 4.
    const uint32_t devs = ctx->dev_num;
    uint32_t rdma = 0;
    uint32_t fatal = 0;
    uint32_t recovered = 0;
    for (uint32_t d = 0; d < devs; ++d) {
        const qx_dev_t& dev = ctx->devs[d];
        // Skipped devices still use up their index, so the words of the state stay aligned with
        // ctx->devs.
        if (dev.type != 0) {
            continue;
        }
        ++rdma;
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, dev.addr, ip, sizeof(ip));
        const char* name = dev.name != nullptr ? dev.name : "";
        if (ReadU32(state, d) != 0) {
            // Counted before the line limit is asked: when several devices are fatal in one second
            // only the first is logged, yet all of them count in the decision below.
            ++fatal;
            if (Pass(ctx, kLimitDeviceFatal, QX_LOG_WINDOW_1S, 1)) {
                QX_LOG(QX_LOG_ERROR, "Devices %s have fatal errors, IP: %s, device type: %d.\n",
                       name, ip, dev.type);
            }
        }
        if (ReadU32(state, devs + d) != 0) {
            ++recovered;
            QX_LOG(QX_LOG_INFO, "Devices %s have been recovery success, IP: %s, device type: %d.\n",
                   name, ip, dev.type);
        }
    }
    // Fatal devices matter here only when no device of type 0 is left and there is no TCP
    // transport to fall back on: with 2 such devices and 1 fatal the result stays false. The test
    // of `rdma` keeps a host without such devices from matching as 0 == 0.
    const bool all_fatal =
        rdma != 0 && fatal == rdma && ctx->transports[QX_TRANSPORT_TYPE_POSIX_TCP] == nullptr;
    // The condition is the whole `||` expression. A single recovered device is enough to raise the
    // event, even while others are still fatal.
    return all_fatal || recovered != 0 ? node->checkpoint->event : QX_HEALTH_EV_NONE;
}

// A non-zero first word is logged and raised again at every pass that sees it; no line limit or
// flag holds it back.
uint32_t CqState(qx_ctx_t*, qx_health_node_t* node, const uint8_t* state, void*) {
    if (ReadU32(state, 0) == 0) {
        return QX_HEALTH_EV_NONE;
    }
    QX_LOG(QX_LOG_ERROR, "cq overrun error.\n");
    return node->checkpoint->event;
}

// Fills the table row of its id, so that the rows after it keep their index and RunOne always has
// a handler to call.
uint32_t Reserved(qx_ctx_t*, qx_health_node_t*, const uint8_t*, void*) {
    return QX_HEALTH_EV_NONE;
}

uint32_t WorkerFcState(qx_ctx_t* ctx, qx_health_node_t* node, const uint8_t* state, void* target) {
    auto* worker = static_cast<qx_worker_t*>(target);
    uint32_t event = QX_HEALTH_EV_NONE;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        // One 64-bit word per domain: for how many microseconds the worker has been held there.
        const uint64_t red = ReadU64(state, d);
        if (red <= QX_HEALTH_FC_RED_US) {
            worker->flags.fetch_and(static_cast<uint16_t>(~QX_WORKER_FC_DUMPED),
                                    std::memory_order_acq_rel);
            continue;
        }
        QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                       "Worker %d domain %d has been in flow control for %llu us.\n", worker->id, d,
                       static_cast<unsigned long long>(red));
        // The flag belongs to the worker, not to a domain. When two domains are over the threshold
        // in the same pass, the first one dumps the stats and sets it, and the second only gets
        // its log line, as the dump already covers the whole worker.
        if ((worker->flags.load(std::memory_order_acquire) & QX_WORKER_FC_DUMPED) == 0) {
            LogDump("Dump worker stat", [&](char* text, int len) {
                return qx_dump_worker_stat_internal(ctx, worker, text, len);
            });
            event = node->checkpoint->event;
            worker->flags.fetch_or(QX_WORKER_FC_DUMPED, std::memory_order_acq_rel);
        }
    }
    return event;
}

// Whether a channel down for long should have its stats dumped now.
bool ChannelNeedsDump(qx_ctx_t* ctx, const qx_ep_t* ep, qx_channel_t* channel) {
    // A failed connect qualifies at once, without waiting for the down time or asking the
    // transport.
    if ((channel->flags.load(std::memory_order_acquire) & QX_CHANNEL_CONNECT_FAILED) != 0) {
        return true;
    }
    // state_time is compared in milliseconds, hence the division. A channel that is closed because
    // its endpoint is not connected does not qualify.
    if (qx_ep_state(ep) != QX_EP_STATE_CONNECTED ||
        qx_channel_state(channel) != QX_CHANNEL_STATE_CLOSED ||
        !is_state_timeout(channel->state_time, QX_HEALTH_CHANNEL_DOWN_US / 1000)) {
        return false;
    }
    const qx_transport_t* transport = channel->transport;
    // Starts at 1 so that only a query that succeeds and really writes 0 leads to a dump. A
    // missing transport, a missing query operation or a failed query all mean no dump.
    uint32_t back = 1;
    return transport != nullptr && transport->query != nullptr &&
           transport->query(ctx, QX_QUERY_RX_BUFS_BACK, channel, &back) == 0 && back == 0;
}

uint32_t ChannelState(qx_ctx_t* ctx, qx_health_node_t* node, const uint8_t* state, void* target) {
    const auto* ep = static_cast<const qx_ep_t*>(target);
    constexpr size_t kPairBytes = sizeof(qx_channel_t*) + sizeof(uint64_t);
    constexpr size_t kMaxPairs = (QX_HEALTH_STATE_BYTES - 8) / kPairBytes;
    // Byte 0 of the state is the number of (channel pointer, down time) pairs, which start at byte
    // 8. With 8-byte pointers a pair takes 16 bytes, so pair 2 starts at byte 40. The count is
    // capped at what the state buffer can hold, to keep the copies below inside it.
    const size_t n = state[0] < kMaxPairs ? state[0] : kMaxPairs;
    uint32_t live = 0;
    uint32_t reported = 0;
    for (size_t i = 0; i < n; ++i) {
        qx_channel_t* channel;
        uint64_t down;
        std::memcpy(&channel, state + 8 + i * kPairBytes, sizeof(channel));
        std::memcpy(&down, state + 8 + i * kPairBytes + sizeof(channel), sizeof(down));
        if (channel == nullptr) {
            continue;
        }
        const uint8_t flags = channel->flags.load(std::memory_order_acquire);
        // Back within the limit: clearing the mark lets a later outage of the same channel be
        // dumped and counted again.
        if (down <= QX_HEALTH_CHANNEL_DOWN_US) {
            channel->flags.fetch_and(static_cast<uint8_t>(~QX_CHANNEL_REPORTED),
                                     std::memory_order_acq_rel);
        } else {
            QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                           "channel 0x%lx %s priority %d has been in abnormal state for %llu us.\n",
                           reinterpret_cast<unsigned long>(channel),
                           (flags & QX_CHANNEL_DESTROYING) != 0 ? "to be destroyed" : "in using",
                           channel->domain < ctx->domain_num
                               ? ctx->domains[channel->domain].channel_priority
                               : -1,
                           static_cast<unsigned long long>(down));
            // The mark is set only once the dump has been made, so a channel that does not qualify
            // yet is looked at again at the next pass, and one already marked is not dumped twice
            // for one outage.
            if ((flags & QX_CHANNEL_REPORTED) == 0 && ChannelNeedsDump(ctx, ep, channel)) {
                LogDump("Dump all worker and ep stat",
                        [](char* text, int len) { return qx_dump_stat_internal(text, len); });
                channel->flags.fetch_or(QX_CHANNEL_REPORTED, std::memory_order_acq_rel);
            }
        }
        // Read again because the branches above may just have set or cleared the reported mark;
        // `flags` still holds the earlier value.
        const uint8_t now_flags = channel->flags.load(std::memory_order_acquire);
        // Only channels of normal priority that are not being destroyed take part in the
        // endpoint's verdict; the others are still logged and dumped.
        if ((now_flags & QX_CHANNEL_DESTROYING) == 0 && channel->domain < ctx->domain_num &&
            ctx->domains[channel->domain].channel_priority == QX_CHANNEL_PRIORITY_NORMAL) {
            ++live;
            reported += (now_flags & QX_CHANNEL_REPORTED) != 0 ? 1 : 0;
        }
    }
    const bool secondary = (ep->flags.load(std::memory_order_acquire) & QX_EP_SECONDARY) != 0;
    // The event needs every counted channel to be marked: 2 of 3 gives none, 3 of 3 raises it at
    // each pass until one recovers. An endpoint that has secondary channels raises nothing, and
    // neither does one with no counted channel.
    return live != 0 && reported == live && !secondary ? node->checkpoint->event
                                                       : QX_HEALTH_EV_NONE;
}

// Works from the endpoint's own flags and times and ignores the state, so it gives the same result
// with or without a collector.
uint32_t EpState(qx_ctx_t* ctx, qx_health_node_t* node, const uint8_t*, void* target) {
    auto* ep = static_cast<qx_ep_t*>(target);
    if ((ep->flags.load(std::memory_order_acquire) & QX_EP_KEEPALIVE_DUE) != 0) {
        const int rc = qx_send_ep_keepalive_msg(ctx, ep);
        if (rc != 0) {
            QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                           "ep ep 0x%lx failed to send keepalive msg.<ret:%d>\n", ep->conn, rc);
        }
        // Cleared whether or not the send worked: a failed keepalive is not repeated until the
        // flag is set again.
        ep->flags.fetch_and(static_cast<uint16_t>(~QX_EP_KEEPALIVE_DUE), std::memory_order_acq_rel);
    }
    timespec now{};
    // The clock is read only for an endpoint in the error state, and a failed read means no event.
    // Only whole seconds are compared: an endpoint that failed in second 10 qualifies as soon as
    // the clock shows second 11.
    if (qx_ep_state(ep) != QX_EP_STATE_ERROR || qx_read_monotonic(&now) != 0 ||
        now.tv_sec <= ep->state_time.tv_sec) {
        return QX_HEALTH_EV_NONE;
    }
    QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR, "ep 0x%lx has been in error state for 1s.\n",
                   ep->conn);
    return node->checkpoint->event;
}

// Checkpoints 6 and 7: a log line per domain whose backlog reaches `factor` x io_depth.
uint32_t IoState(qx_ctx_t* ctx, const uint8_t* state, const qx_worker_t* worker, uint64_t factor,
                 const char* direction, LineLimitId limit) {
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        const uint64_t backlog = ReadU64(state, d);
        // With a factor of 2 and an io_depth of 128, the line appears from a backlog of 256. The
        // limit is asked last, so domains below the threshold do not use up its lines. All workers
        // share it, which is why it grants worker_num lines per window.
        if (backlog >= factor * ctx->domains[d].io_depth &&
            Pass(ctx, limit, 10 * QX_LOG_WINDOW_1S, ctx->worker_num)) {
            QX_LOG(QX_LOG_WARNING,
                   "Subqueue %d necessary to call func PollCompletion for process %s(domain %d) "
                   "event(%llu).\n",
                   worker->id, direction, d, static_cast<unsigned long long>(backlog));
        }
    }
    return QX_HEALTH_EV_NONE;
}

uint32_t TxIoState(qx_ctx_t* ctx, qx_health_node_t*, const uint8_t* state, void* target) {
    // Tx and rx use separate limits, so a flood of one kind cannot silence the other.
    return IoState(ctx, state, static_cast<qx_worker_t*>(target), 1, "tx", kLimitTxIo);
}

uint32_t RxIoState(qx_ctx_t* ctx, qx_health_node_t*, const uint8_t* state, void* target) {
    return IoState(ctx, state, static_cast<qx_worker_t*>(target), 2, "rx", kLimitRxIo);
}

uint32_t WorkerPollState(qx_ctx_t* ctx, qx_health_node_t*, const uint8_t* state, void* target) {
    const auto* worker = static_cast<const qx_worker_t*>(target);
    const uint64_t age = ReadU64(state, 0);
    const uint64_t polls = worker->poll_count.get();
    // poll_counts has worker_num entries, so worker ids have to stay below that number. The entry
    // is what this handler saw at its previous pass, 0 at first.
    uint64_t& previous = ctx->health_ctx->poll_counts[worker->id];
    uint32_t event = QX_HEALTH_EV_NONE;
    // A large age alone is not enough: the worker must also have polled less than once per warning
    // period since the last pass. At an age of 3.5 periods the division gives 3, so 2 polls
    // trigger the warning and 3 do not.
    if (age > QX_HEALTH_POLL_WARN_US && polls - previous < age / QX_HEALTH_POLL_WARN_US) {
        if (Pass(ctx, kLimitPoll, 5 * QX_LOG_WINDOW_1S, ctx->worker_num)) {
            QX_LOG(QX_LOG_WARNING,
                   "Subqueue %d tid %d has been more than %lums(%lu-%lu) no call "
                   "func:PollCompletion.\n",
                   worker->id, static_cast<int>(worker->tid.load(std::memory_order_relaxed)),
                   static_cast<unsigned long>(age / 1000), static_cast<unsigned long>(Now(ctx)),
                   static_cast<unsigned long>(age));
        }
        // Outside the line limit on purpose of the result: a suppressed log line does not suppress
        // the event. Between the two thresholds there is a warning only.
        event = age > QX_HEALTH_POLL_REPORT_US ? QX_HEALTH_EV_REPORT : QX_HEALTH_EV_NONE;
    }
    // Stored at every pass, also when nothing was wrong, so the difference above covers just one
    // interval.
    previous = polls;
    return event;
}

uint32_t SecChannelsNeeded(qx_ctx_t* ctx, qx_health_node_t* node, const uint8_t* state,
                           void* target) {
    const auto* ep = static_cast<const qx_ep_t*>(target);
    if (ep->no_channel_since == nullptr ||
        (ep->flags.load(std::memory_order_acquire) & QX_EP_SECONDARY) != 0) {
        return QX_HEALTH_EV_NONE;
    }
    // One 64-bit word per worker. A single worker that has gone long enough without a channel is
    // enough to ask for secondary ones.
    for (uint32_t w = 0; w < ctx->worker_num; ++w) {
        if (ReadU64(state, w) >= QX_HEALTH_SEC_NEEDED_US) {
            return node->checkpoint->event;
        }
    }
    return QX_HEALTH_EV_NONE;
}

uint32_t SecChannelsIdle(qx_ctx_t* ctx, qx_health_node_t* node, const uint8_t* state,
                         void* target) {
    const auto* ep = static_cast<const qx_ep_t*>(target);
    if (ep->secondary_last_use == nullptr ||
        (ep->flags.load(std::memory_order_acquire) & QX_EP_SECONDARY) == 0) {
        return QX_HEALTH_EV_NONE;
    }
    const uint32_t workers = ctx->worker_num;
    for (uint32_t w = 0; w < workers; ++w) {
        // Two arrays of worker_num 64-bit words: the first must be 0 and the second is the time
        // since last use. With 4 workers, worker 1 has words 1 and 5. One worker that fails either
        // test keeps the secondary channels for the whole endpoint, the opposite of the rule for
        // creating them.
        if (ReadU64(state, w) != 0 || ReadU64(state, workers + w) < QX_HEALTH_SEC_IDLE_US) {
            return QX_HEALTH_EV_NONE;
        }
    }
    return node->checkpoint->event;
}

// Register picks a row by using the id as the index, so the rows must stay in the order of the
// ids. The event in a row is what its handler returns on trouble, and RunOne uses that to find the
// action.
constexpr qx_health_checkpoint_t kCheckpoints[QX_HEALTH_CHECKPOINT_NUM] = {
    {QX_HEALTH_DEVICE_STATE, 0, QX_HEALTH_SCOPE_ONCE, QX_HEALTH_EV_REPORT, &DeviceState},
    {QX_HEALTH_CQ_STATE, 0, QX_HEALTH_SCOPE_ONCE, QX_HEALTH_EV_REPORT, &CqState},
    {QX_HEALTH_RESERVED, 0, QX_HEALTH_SCOPE_ONCE, QX_HEALTH_EV_REPORT, &Reserved},
    {QX_HEALTH_WORKER_FC_STATE, 0, QX_HEALTH_SCOPE_WORKER, QX_HEALTH_EV_REPORT, &WorkerFcState},
    {QX_HEALTH_CHANNEL_STATE, 0, QX_HEALTH_SCOPE_EP, QX_HEALTH_EV_REPORT, &ChannelState},
    {QX_HEALTH_EP_STATE, 2, QX_HEALTH_SCOPE_EP, QX_HEALTH_EV_RESET_EP, &EpState},
    {QX_HEALTH_TX_IO_STATE, 2, QX_HEALTH_SCOPE_WORKER, QX_HEALTH_EV_NONE, &TxIoState},
    {QX_HEALTH_RX_IO_STATE, 2, QX_HEALTH_SCOPE_WORKER, QX_HEALTH_EV_NONE, &RxIoState},
    {QX_HEALTH_WORKER_POLL_STATE, 0, QX_HEALTH_SCOPE_WORKER, QX_HEALTH_EV_REPORT, &WorkerPollState},
    {QX_HEALTH_SEC_CHANNELS_NEEDED, 3, QX_HEALTH_SCOPE_EP, QX_HEALTH_EV_CREATE_SEC,
     &SecChannelsNeeded},
    {QX_HEALTH_SEC_CHANNELS_IDLE, 3, QX_HEALTH_SCOPE_EP, QX_HEALTH_EV_DESTROY_SEC,
     &SecChannelsIdle},
};

// ---- Actions ----

uint32_t EndpointCount(const qx_ctx_t* ctx) {
    // Never 0, since a limit of 0 lines would let nothing through.
    return ctx->conn_count != 0 ? ctx->conn_count : 1;
}

void ReportEvent(qx_ctx_t* ctx, qx_health_node_t* node, void*) {
    const HealthReportCallback report = ctx->health_ctx->report;
    if (report == nullptr) {
        return;
    }
    QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                   "Health event occurs, need report to upper application.\n");
    // Called on the thread that runs the pass, which waits for it to return. Only the log line
    // above is limited; the callback gets every event.
    report(static_cast<int>(node->checkpoint->report_code), nullptr);
}

void ResetEndpoint(qx_ctx_t* ctx, qx_health_node_t*, void* target) {
    auto* ep = static_cast<qx_ep_t*>(target);
    // A server endpoint is closed while a client one is reset in place.
    if (qx_ep_is_server(ep)) {
        qx_ep_close(ctx, ep);
    } else {
        qx_ep_reset(ctx, ep);
    }
}

void CreateSecondary(qx_ctx_t* ctx, qx_health_node_t*, void* target) {
    auto* ep = static_cast<qx_ep_t*>(target);
    if (Pass(ctx, kLimitCreateSec, QX_LOG_WINDOW_1S, EndpointCount(ctx))) {
        QX_LOG(QX_LOG_ERROR, "ep 0x%lx need create secondary channels.\n", ep->conn);
    }
    // The log limit does not hold the action back: it is asked for at every pass whose handler
    // raises the event. Without a load balancer, or with one that lacks the operation, nothing
    // happens beyond the log line.
    if (ctx->lb != nullptr && ctx->lb->create_secondary_channels != nullptr) {
        ctx->lb->create_secondary_channels(ctx, ep);
    }
}

void DestroySecondary(qx_ctx_t* ctx, qx_health_node_t*, void* target) {
    auto* ep = static_cast<qx_ep_t*>(target);
    if (Pass(ctx, kLimitDestroySec, QX_LOG_WINDOW_1S, EndpointCount(ctx))) {
        QX_LOG(QX_LOG_ERROR,
               "ep 0x%lx don't use secondary channels any more and need destroy these secondary "
               "channels.\n",
               ep->conn);
    }
    if (ctx->lb != nullptr && ctx->lb->destroy_secondary_channels != nullptr) {
        ctx->lb->destroy_secondary_channels(ctx, ep);
    }
}

using Action = void (*)(qx_ctx_t* ctx, qx_health_node_t* node, void* target);
// Indexed by the QX_HEALTH_EV_ value, so the order must match those values. Slot 0 stands for no
// event and is never called.
constexpr Action kActions[] = {nullptr, &ReportEvent, &ResetEndpoint, &CreateSecondary,
                               &DestroySecondary};

// ---- Policy ----

qx_health_ctx_t* HealthContext(qx_ctx_t* ctx) {
    if (ctx->health_ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Health is not init or already free.\n");
    }
    return ctx->health_ctx;
}

void RunOne(qx_ctx_t* ctx, qx_health_ctx_t* health, qx_health_node_t* node, void* target) {
    // A node without a collector hands its handler an all-zero state, because the buffer starts
    // zeroed and is cleared after each run.
    if (node->collector != nullptr) {
        node->collector(ctx, health->state, target);
    }
    const uint32_t event = node->checkpoint->handler(ctx, node, health->state, target);
    // The range check keeps an event without an action from indexing past the table.
    if (event != QX_HEALTH_EV_NONE && event < sizeof(kActions) / sizeof(kActions[0])) {
        kActions[event](ctx, node, target);
    }
    // All nodes share this one buffer, so leftovers would be read as findings about the next
    // target. Nothing here touches `target` any more, since the action may have closed the
    // endpoint.
    std::memset(health->state, 0, QX_HEALTH_STATE_BYTES);
}

void Run(qx_ctx_t* ctx) {
    qx_health_ctx_t* health = HealthContext(ctx);
    if (health == nullptr) {
        return;
    }
    // Nodes run in ascending id order, as Register keeps the list sorted.
    for (qx_health_node_t* node = health->head; node != nullptr; node = node->next) {
        switch (node->checkpoint->scope) {
            case QX_HEALTH_SCOPE_ONCE:
                RunOne(ctx, health, node, nullptr);
                break;
            case QX_HEALTH_SCOPE_WORKER:
                for (uint32_t w = 0; w < ctx->worker_num; ++w) {
                    RunOne(ctx, health, node, &ctx->workers[w]);
                }
                break;
            default:
                // An action may take its endpoint out of the list: the next one is read first.
                for (qx_ep_t* ep = ctx->conn_head; ep != nullptr;) {
                    qx_ep_t* next = ep->next;
                    RunOne(ctx, health, node, ep);
                    ep = next;
                }
                break;
        }
    }
}

int Register(qx_ctx_t* ctx, uint32_t id, qx_health_collector_t collector) {
    qx_health_ctx_t* health = HealthContext(ctx);
    if (health == nullptr) {
        return QX_E_INVALID_PARAM;
    }
    // Checked before the id is used as an index into kCheckpoints.
    if (id >= QX_HEALTH_CHECKPOINT_NUM) {
        QX_LOG(QX_LOG_ERROR, "Reg is invaild.\n");
        return QX_E_INVALID_PARAM;
    }
    // Allocated and filled before the lock is taken, so the spin lock covers nothing but the
    // relinking.
    auto* node = static_cast<qx_health_node_t*>(std::calloc(1, sizeof(qx_health_node_t)));
    if (node == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to alloc memory.\n");
        return QX_E_NO_MEM;
    }
    node->id = id;
    node->collector = collector;
    node->checkpoint = &kCheckpoints[id];
    pthread_spin_lock(&health->lock);
    // Walks back from the tail past larger ids. Inserting 3 into 0, 3, 8 stops at the 3, so nodes
    // of equal id keep the order in which they were registered. The same id and collector can be
    // registered twice and then run twice.
    qx_health_node_t* after = health->tail;
    while (after != nullptr && after->id > id) {
        after = after->prev;
    }
    node->prev = after;
    // `after` is null for an empty list or when the new id is the smallest; the node then becomes
    // the head. Its neighbours must be read here, before the two assignments below change the head
    // and the links.
    node->next = after != nullptr ? after->next : health->head;
    (node->next != nullptr ? node->next->prev : health->tail) = node;
    (after != nullptr ? after->next : health->head) = node;
    ++health->count;
    pthread_spin_unlock(&health->lock);
    return 0;
}

// Only takes the node out of the list; the caller frees it.
void Unlink(qx_health_ctx_t* health, qx_health_node_t* node) {
    (node->prev != nullptr ? node->prev->next : health->head) = node->next;
    (node->next != nullptr ? node->next->prev : health->tail) = node->prev;
    --health->count;
}

void Unregister(qx_ctx_t* ctx, uint32_t id, qx_health_collector_t collector) {
    qx_health_ctx_t* health = HealthContext(ctx);
    if (health == nullptr) {
        return;
    }
    pthread_spin_lock(&health->lock);
    qx_health_node_t* node = health->head;
    // Both the id and the collector must match, and the search ends at the first match, so a pair
    // registered twice needs two calls.
    while (node != nullptr && (node->id != id || node->collector != collector)) {
        node = node->next;
    }
    if (node != nullptr) {
        Unlink(health, node);
    }
    pthread_spin_unlock(&health->lock);
    // Freed after the lock is released. Without a match `node` is null and free does nothing.
    std::free(node);
}

// Also used by Init to undo a half-built context: the buffers may still be null, which free
// accepts. A second call finds no context and returns without logging. It destroys the lock, so no
// other operation on the context may still be running.
void Clean(qx_ctx_t* ctx) {
    qx_health_ctx_t* health = ctx->health_ctx;
    if (health == nullptr) {
        return;
    }
    while (health->head != nullptr) {
        qx_health_node_t* node = health->head;
        Unlink(health, node);
        std::free(node);
    }
    pthread_spin_destroy(&health->lock);
    std::free(health->poll_counts);
    std::free(health->state);
    std::free(health);
    // From here on Run, Register and Unregister find no context, log that and return.
    ctx->health_ctx = nullptr;
}

int Init(qx_ctx_t* ctx, HealthReportCallback report) {
    auto* health = static_cast<qx_health_ctx_t*>(std::calloc(1, sizeof(qx_health_ctx_t)));
    if (health == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to alloc memory for health, errno %d.\n", errno);
        return QX_E_NO_MEM;
    }
    // Done before any step that can fail, because Clean destroys the lock.
    pthread_spin_init(&health->lock, PTHREAD_PROCESS_PRIVATE);
    health->report = report;
    // Set before the remaining allocations so that Clean finds the context when one of them fails.
    ctx->health_ctx = health;
    // worker_num must be final by now, since the array is never resized. At least one entry is
    // requested because calloc of 0 elements may return null, which would look like a failure.
    health->poll_counts = static_cast<uint64_t*>(
        std::calloc(ctx->worker_num != 0 ? ctx->worker_num : 1, sizeof(uint64_t)));
    if (health->poll_counts == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to alloc memory for health worker record, errno %d.\n", errno);
        Clean(ctx);
        return QX_E_NO_MEM;
    }
    health->state = static_cast<uint8_t*>(std::calloc(1, QX_HEALTH_STATE_BYTES));
    if (health->state == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Calloc state buf failed.\n");
        Clean(ctx);
        return QX_E_NO_MEM;
    }
    return 0;
}

constexpr qx_health_policy_t kHealth = {0, &Run, &Register, &Unregister, &Init, &Clean};

}  // namespace

const qx_health_policy_t* get_health_policy(int type) {
    // The table is constant and shared by all contexts; the state of each one is in its
    // health_ctx.
    return type == 0 ? &kHealth : nullptr;
}

}  // namespace zumet::vorn::network
