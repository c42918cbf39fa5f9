// QxInit, the teardown and QxExit: building the one transport context and taking it down; see
// context.h.
//
// QxInit runs its steps in a fixed order and returns at the first failure; the wrapper then stops
// the connection thread (QxExit), whose last act is the teardown, and runs the teardown itself in
// case the thread never started. The teardown skips every part that was not built, so it serves
// both a running context and one that failed half-way. A QxInit refused because a context runs
// builds nothing and tears nothing down.
//
// The context pointer is published when the context is allocated (the teardown finds it there)
// and cleared by the teardown before the memory goes; both under g_ctx_mutex, which QxExit also
// holds while it requests the stop, so that it never writes into a freed context.
#include "network/transport/context.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "network/transport/api_lock.h"
#include "network/transport/buf.h"
#include "network/transport/connection.h"
#include "network/transport/flow_control.h"
#include "network/transport/health.h"
#include "network/transport/hooks.h"
#include "network/transport/load_balancer.h"
#include "network/transport/net_log.h"
#include "network/transport/perf_clock.h"
#include "network/transport/scheduler.h"

namespace zumet::vorn::network {

namespace {

// The release store and the acquire loads pair up, so a thread that sees the pointer also sees
// every field AllocateContext wrote. Fields filled in later by BuildContext are not covered by
// that pairing.
std::atomic<qx_ctx_t*> g_qx_ctx{nullptr};
std::mutex g_ctx_mutex;  // publishing and clearing g_qx_ctx; QxExit's stop request

constexpr size_t kOptionLogBytes = 1024;
// A meta block's receive record sits at meta_block - 64, a 16-bit offset.
constexpr uint32_t kMaxMetaBlock = 0xFFFF + 64;

// The mask works because a cache line is a power of two. With 64-byte lines, 130 becomes 193 & ~63
// = 192, while 128 stays 128.
size_t AlignUp(size_t n) {
    return (n + QX_CACHE_LINE - 1) & ~(QX_CACHE_LINE - 1);
}

// `n` value-initialised (zeroed) records at `at`.
template <typename T>
T* ConstructArray(char* at, size_t n) {
    T* first = reinterpret_cast<T*>(at);
    // The storage comes raw from aligned_alloc, so this both starts the lifetime of the records
    // and clears them. `at` must be aligned for T; AllocateContext passes cache-line offsets.
    std::uninitialized_value_construct_n(first, n);
    return first;
}

// qx_init_option_check: the checks in their order; 0 or the first failure.
int CheckOptions(const InitOptions* options, unsigned mask) {
    // Comparing with the full pair also refuses a mask that carries just one of the two bits.
    if ((mask & (QX_OPT_IP_ADDR_NUM | QX_OPT_IP_ADDR)) != (QX_OPT_IP_ADDR_NUM | QX_OPT_IP_ADDR)) {
        QX_LOG(QX_LOG_ERROR, "ip address is not set.\n");
        return QX_E_NO_IP_ADDR;
    }
    // The default is resolved before the next check, so that check judges the transports that will
    // really be used, not an unset field.
    const uint8_t transport =
        (mask & QX_OPT_TRANSPORT) != 0 ? options->transport : QX_DEFAULT_TRANSPORT;
    constexpr unsigned kOvatBits = QX_OPT_CPU | QX_OPT_DPDK_INIT_FLAG;
    if ((transport & QX_TRANSPORT_OVAT_TCP) != 0 && (mask & kOvatBits) != kOvatBits) {
        QX_LOG(QX_LOG_ERROR, "Ovat tcp coremask or dpdk init flag may be not set.<0x%x>\n", mask);
        return QX_E_NOT_INIT;
    }
    // LogOptions and InitDevices index ip_addr up to this count without checking again.
    if (options->ip_addr_num < 1 || options->ip_addr_num > QX_MAX_IP_ADDR_NUM) {
        QX_LOG(QX_LOG_ERROR,
               "invalid ip address num, max ip address num is %d, options ip address num %d.\n",
               QX_MAX_IP_ADDR_NUM, options->ip_addr_num);
        return QX_E_DEVICE_NUM;
    }
    // The worker number has no default: a missing mask bit gives the same error as a value out of
    // range.
    if ((mask & QX_OPT_WORKER_NUM) == 0 || options->worker_num < 1 ||
        options->worker_num > QX_MAX_WORKER_NUM) {
        QX_LOG(QX_LOG_ERROR, "invalid worker num, max worker num is %d options worker num is %d.\n",
               QX_MAX_WORKER_NUM, options->worker_num);
        return QX_E_WORKER_NUM;
    }
    if ((mask & QX_OPT_DOMAIN) == 0) {
        QX_LOG(QX_LOG_ERROR, "domain num is not set.\n");
        return QX_E_NOT_INIT;
    }
    if (options->domain_num < 1 || options->domain_num > QX_MAX_DOMAIN_NUM) {
        QX_LOG(QX_LOG_ERROR,
               "domain number is valid, max domain num is %d, option domain num is %d.\n",
               QX_MAX_DOMAIN_NUM, options->domain_num);
        return QX_E_NOT_INIT;
    }
    // The lower bound keeps the subtractions in AllocateContext above zero. The upper bound is
    // 65599, so the largest accepted multiple of 8 is 65592, whose receive record at 65528 still
    // fits 16 bits. Without the mask bit the field is not looked at and the default applies.
    if ((mask & QX_OPT_META_BLOCK) != 0 &&
        (options->meta_block <= QX_META_TRANSPORT_BYTES || options->meta_block % 8 != 0 ||
         options->meta_block > kMaxMetaBlock)) {
        QX_LOG(QX_LOG_ERROR, "meta block %d is invaild.\n", options->meta_block);
        return QX_E_NOT_INIT;
    }
    return 0;
}

// Prints the caller's raw fields: one whose mask bit is unset shows what the caller left there,
// not the default that will be used. It must follow CheckOptions, which bounds ip_addr_num.
void LogOptions(const InitOptions* options, unsigned mask) {
    char text[kOptionLogBytes];
    size_t used = 0;
    auto append = [&](const char* fmt, auto... args) {
        // snprintf returns the length it wanted to write, so `used` can pass the end of the
        // buffer. At 1000 of 1024 bytes, a piece of 50 writes 23 characters and the terminator and
        // moves `used` to 1050. The test then drops later pieces and keeps the subtraction below
        // from wrapping.
        if (used < sizeof(text)) {
            const int n = std::snprintf(text + used, sizeof(text) - used, fmt, args...);
            used += n > 0 ? static_cast<size_t>(n) : 0;
        }
    };
    append(
        "QxInit option mask is %d, options is: domain_num %d, worker_num %d, dispatcher_cpu %d, "
        "meta_block %d, raw_len %d, max_send_sge %d, max_recv_sge %d, transport %d, ",
        mask, options->domain_num, options->worker_num, options->dispatcher_cpu,
        options->meta_block, options->raw_len, options->max_send_sge, options->max_recv_sge,
        options->transport);
    append(
        "sq_depth %d, rq_depth %d, tx_cq_depth %d, rx_cq_depth %d, max_io_per_batch %d, "
        "max_mr_num %d, ip_addr_num %d, ",
        options->sq_depth, options->rq_depth, options->tx_cq_depth, options->rx_cq_depth,
        options->max_io_per_batch, options->max_mr_num, options->ip_addr_num);
    for (uint32_t i = 0; i < options->ip_addr_num; ++i) {
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, options->ip_addr[i], address, sizeof(address));
        append("ip_addr[%d] %s ", static_cast<int>(i), address);
    }
    QX_LOG(QX_LOG_INFO, "%s\n", text);
}

// The context in one zero-filled allocation, its fields from the options or their defaults.
qx_ctx_t* AllocateContext(const InitOptions* options, unsigned mask, uint32_t max_mr_num) {
    const uint32_t workers = options->worker_num;
    const uint32_t devs = options->ip_addr_num;
    const uint32_t domains = options->domain_num;
    // The parts lie one behind the other: context, workers, memory regions, devices, domains. Each
    // offset is rounded up so that no two parts share a cache line, and a new part has to be added
    // to this chain and to `bytes`.
    const size_t workers_at = AlignUp(sizeof(qx_ctx_t));
    const size_t mrs_at = AlignUp(workers_at + sizeof(qx_worker_t) * workers);
    const size_t devs_at = AlignUp(mrs_at + sizeof(qx_mr_t) * max_mr_num);
    const size_t domains_at = AlignUp(devs_at + sizeof(qx_dev_t) * devs);
    const size_t bytes = domains_at + sizeof(qx_domain_t) * domains;
    // aligned_alloc wants a size that is a multiple of the alignment, hence the second rounding.
    char* base = static_cast<char*>(std::aligned_alloc(QX_CACHE_LINE, AlignUp(bytes)));
    if (base == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to allocate QX transport context, alloc_size %d, errno %d.\n",
               static_cast<int>(bytes), errno);
        return nullptr;
    }
    // The teardown decides what to undo from fields such as key_created, lb_inited,
    // transports_inited and rcu, so they have to start out as zero.
    auto* ctx = new (base) qx_ctx_t{};
    ctx->workers = ConstructArray<qx_worker_t>(base + workers_at, workers);
    ctx->mrs = ConstructArray<qx_mr_t>(base + mrs_at, max_mr_num);
    ctx->devs = ConstructArray<qx_dev_t>(base + devs_at, devs);
    ctx->domains = ConstructArray<qx_domain_t>(base + domains_at, domains);
    for (uint32_t i = 0; i < workers; ++i) {
        qx_worker_t& worker = ctx->workers[i];
        worker.id = static_cast<uint16_t>(i);
        worker.buf_domain = -1;
        // Every slot of the array gets its lock, whatever number of domains is configured.
        for (qx_worker_domain_t& domain : worker.domains) {
            pthread_spin_init(&domain.lock, PTHREAD_PROCESS_PRIVATE);
        }
    }
    for (uint32_t i = 0; i < max_mr_num; ++i) {
        ctx->mrs[i].id = static_cast<uint16_t>(i);
    }
    pthread_spin_init(&ctx->lock, PTHREAD_PROCESS_PRIVATE);
    pthread_spin_init(&ctx->conn_lock, PTHREAD_PROCESS_PRIVATE);
    pthread_spin_init(&ctx->listener_lock, PTHREAD_PROCESS_PRIVATE);

    // Takes an option when its mask bit is set and the fallback otherwise. The result has the
    // fallback's type, which is why the calls below pass uint8_t{0} and a typed null pointer
    // rather than plain constants.
    auto pick = [mask](unsigned bit, auto value, auto fallback) {
        return (mask & bit) != 0 ? static_cast<decltype(fallback)>(value) : fallback;
    };
    ctx->worker_num = static_cast<uint8_t>(workers);
    ctx->dev_num = static_cast<uint8_t>(devs);
    ctx->domain_num = static_cast<uint8_t>(domains);
    ctx->max_mr_num = max_mr_num;
    ctx->meta_block = pick(QX_OPT_META_BLOCK, options->meta_block, QX_DEFAULT_META_BLOCK);
    ctx->raw_len = pick(QX_OPT_RAW_LEN, options->raw_len, QX_DEFAULT_RAW_LEN);
    ctx->transport_mask = pick(QX_OPT_TRANSPORT, options->transport, QX_DEFAULT_TRANSPORT);
    ctx->max_send_sge = pick(QX_OPT_MAX_SEND_SGE, options->max_send_sge, QX_DEFAULT_MAX_SEND_SGE);
    ctx->max_recv_sge = pick(QX_OPT_MAX_RECV_SGE, options->max_recv_sge, QX_DEFAULT_MAX_RECV_SGE);
    ctx->max_io_per_batch =
        pick(QX_OPT_MAX_IO_PER_BATCH, options->max_io_per_batch, QX_DEFAULT_MAX_IO_PER_BATCH);
    ctx->dispatcher_cpu =
        pick(QX_OPT_DISPATCHER_CPU, options->dispatcher_cpu, QX_DEFAULT_DISPATCHER_CPU);
    ctx->sq_depth = pick(QX_OPT_SQ_DEPTH, options->sq_depth, QX_DEFAULT_SQ_DEPTH);
    ctx->rq_depth = pick(QX_OPT_RQ_DEPTH, options->rq_depth, QX_DEFAULT_RQ_DEPTH);
    ctx->tx_cq_depth = pick(QX_OPT_TX_CQ_DEPTH, options->tx_cq_depth, QX_DEFAULT_TX_CQ_DEPTH);
    ctx->rx_cq_depth = pick(QX_OPT_RX_CQ_DEPTH, options->rx_cq_depth, QX_DEFAULT_RX_CQ_DEPTH);
    ctx->spare_flag = options->spare_flag;
    ctx->dpdk_init_flag = pick(QX_OPT_DPDK_INIT_FLAG, options->dpdk_init_flag, uint8_t{0});
    ctx->cpu = pick(QX_OPT_CPU, options->cpu, static_cast<char*>(nullptr));
    // Here, as with the poller timing below, the mask bit itself is the setting; no option field
    // is read. Poller timing can be switched later through QxSet.
    ctx->tcp_cross = (mask & QX_OPT_TCP_CROSS) != 0 ? 1 : 0;
    ctx->runtime_flags.store((mask & QX_OPT_POLLER_TIMING) != 0 ? QX_RUNTIME_POLLER_TIMING : 0,
                             std::memory_order_relaxed);
    // The trace mask follows the log level in force at this moment: debug or a lower level selects
    // the verbose mask.
    ctx->trace_mask =
        GetNetLogLevels() <= QX_LOG_DEBUG ? QX_TRACE_MASK_VERBOSE : QX_TRACE_MASK_DEFAULT;
    ctx->refill_unit = QX_REFILL_UNIT;
    // The transport's bytes are the tail of the meta block, with the tx record in the first half
    // and the rx record in the second. For a meta block of 256 and 128 transport bytes, tx starts
    // at 128 and rx at 192.
    ctx->meta_transport_off = ctx->meta_block - QX_META_TRANSPORT_BYTES;
    ctx->tx_wr_off = static_cast<uint16_t>(ctx->meta_block - QX_META_TRANSPORT_BYTES);
    ctx->rx_wr_off = static_cast<uint16_t>(ctx->meta_block - QX_META_TRANSPORT_BYTES / 2);
    // Zero is a valid descriptor, so a zero-filled field would name a real one; -1 marks both as
    // not opened yet.
    ctx->epoll_fd = -1;
    ctx->event_fd = -1;
    return ctx;
}

// qx_domain_init (and qx_domain_check at the last domain): 0 or the failure.
int InitDomain(qx_ctx_t* ctx, uint32_t index, const DomainAttr& attr) {
    QX_LOG(QX_LOG_INFO,
           "domain %d init, %s domain, io_depth %d, channel priority %d, fc_enable %d.\n",
           static_cast<int>(index), attr.service_type == QX_SERVICE_SERVER ? "server" : "client",
           attr.io_depth, attr.channel_priority, attr.fc_enable);
    if (attr.io_depth == 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to init domain %d, invalid io depth\n",
               static_cast<int>(index));
        return QX_E_INVALID_PARAM;
    }
    if (attr.channel_priority > QX_CHANNEL_PRIORITY_HIGH ||
        (attr.service_type != QX_SERVICE_CLIENT && attr.service_type != QX_SERVICE_SERVER)) {
        return QX_E_INVALID_PARAM;
    }
    // Priority and service type together identify a domain; a different io_depth or fc_enable does
    // not make it distinct. Looking at the earlier entries is enough, because each domain is
    // checked as it arrives.
    for (uint32_t j = 0; j < index; ++j) {
        if (ctx->domains[j].channel_priority == attr.channel_priority &&
            ctx->domains[j].service_type == attr.service_type) {
            QX_LOG(QX_LOG_ERROR,
                   "Could not allowed to configure two domains with the same domain attr\n");
            return QX_E_INVALID_PARAM;
        }
    }
    // The values are assigned by position, so this line depends on the member order of
    // qx_domain_t.
    ctx->domains[index] =
        qx_domain_t{attr.channel_priority, attr.fc_enable, attr.service_type, attr.io_depth};
    // The rule concerns the whole set, so it waits for the last domain. Pairs are unique, so
    // `normal` counts the service types that own a normal domain and `kinds` the types in use.
    // Client normal, client high and server high give 1 against 2 and are refused: the server type
    // has no normal domain.
    if (index + 1 == ctx->domain_num) {
        int normal = 0;
        uint8_t service_types = 0;
        for (uint32_t j = 0; j < ctx->domain_num; ++j) {
            normal += ctx->domains[j].channel_priority == QX_CHANNEL_PRIORITY_NORMAL ? 1 : 0;
            service_types |= ctx->domains[j].service_type;
        }
        const int kinds = __builtin_popcount(service_types);
        if (normal < kinds) {
            QX_LOG(QX_LOG_ERROR, "invalid domain attr, must set normal priority domain\n");
            return QX_E_INVALID_PARAM;
        }
    }
    // Comes after all the checks, so a refused domain leaves no RCU state behind.
    return rcu_init(ctx, index);
}

// qx_dev_init: one record per local address, with its name buffer.
int InitDevices(qx_ctx_t* ctx, const InitOptions* options) {
    // The class selects the sizing factor in qx_wr_total_num, so the devices have to be set up
    // before the work-request pools.
    const uint8_t pair_class = ctx->dev_num == 1   ? QX_DEV_PAIR_ONE
                               : ctx->dev_num == 2 ? QX_DEV_PAIR_TWO
                                                   : QX_DEV_PAIR_MANY;
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qx_dev_t& dev = ctx->devs[i];
        dev.type = 0;
        dev.index = static_cast<uint8_t>(i);
        dev.pair_class = pair_class;
        std::memcpy(dev.addr, options->ip_addr[i], sizeof(dev.addr));
        // If a later device fails, the names allocated so far stay in place. The teardown frees
        // the name of every device, and free accepts the null of those not reached.
        dev.name = static_cast<char*>(std::calloc(1, QX_DEV_NAME_LEN));
        if (dev.name == nullptr) {
            QX_LOG(QX_LOG_ERROR, "Failed to alloc memory for dev name, errno %d\n", errno);
            QX_LOG(QX_LOG_ERROR, "Failed to init device.\n");
            return QX_E_NO_MEM;
        }
    }
    ctx->dev_pair_class = pair_class;
    return 0;
}

// qx_transport_init: the policies by type, then the descriptors in use.
int TakePolicies(qx_ctx_t* ctx) {
    // This function just looks the policies up. Their init calls come later in BuildContext, each
    // at its own place in the order.
    ctx->health = get_health_policy(0);
    if (ctx->health == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to get health policy.\n");
        return QX_E_TRANSPORT;
    }
    ctx->lb = get_load_balancer(0);
    // Depends on ctx->sched_type, which BuildContext must have stored before the call.
    ctx->sched = get_sched_policy(ctx->sched_type);
    ctx->fc = get_flow_control(0);
    if (ctx->fc == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to get flow control.\n");
        return QX_E_TRANSPORT;
    }
    return 0;
}

// Step 21 and 22: every transport of the table brings its context up; a failing ovat TCP falls
// back to POSIX TCP (-1759). 0, -1759 or the failure.
int InitTransports(qx_ctx_t* ctx) {
    bool ovat_failed = false;
    for (int type = 0; type < QX_TRANSPORT_TYPE_NUM; ++type) {
        const qx_transport_t* transport = ctx->transports[type];
        if (transport == nullptr) {
            continue;
        }
        // A transport without an init_ctx counts as brought up. The bit is recorded after success
        // alone, and DestroyPolicies cleans just the transports that have it.
        const int rc = transport->init_ctx != nullptr ? transport->init_ctx(ctx) : 0;
        if (rc == 0) {
            ctx->transports_inited |= qx_transport_bit(type);
            continue;
        }
        QX_LOG(QX_LOG_ERROR, "Failed to init transport %d.\n", type);
        if (type != QX_TRANSPORT_TYPE_OVAT_TCP) {
            return rc;
        }
        // The loop goes on after this failure, because whether the fallback is possible depends on
        // how POSIX TCP fares.
        ovat_failed = true;
    }
    if (!ovat_failed) {
        return 0;
    }
    // The fallback needs POSIX TCP to have been requested as well as brought up; a mask with ovat
    // TCP alone fails here.
    if ((ctx->transports_inited & qx_transport_bit(QX_TRANSPORT_TYPE_POSIX_TCP)) == 0) {
        return QX_E_NOT_INIT;
    }
    // The type leaves both the table and the mask, so that neither still offers it. The scheduler
    // type and the pool sizes were derived earlier, with the bit still set.
    ctx->transports[QX_TRANSPORT_TYPE_OVAT_TCP] = nullptr;
    ctx->transport_mask = static_cast<uint8_t>(ctx->transport_mask & ~QX_TRANSPORT_OVAT_TCP);
    return QX_E_NO_OVAT;
}

// Steps 7 to 25 over the published context.
int BuildContext(qx_ctx_t* ctx, const InitOptions* options, unsigned mask) {
    qx_hooks_init();
    for (uint32_t i = 0; i < ctx->domain_num; ++i) {
        const int rc = InitDomain(ctx, i, options->domains[i]);
        if (rc != 0) {
            return rc;
        }
    }
    if (lpt_timer_init(&ctx->clock) != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to init lpt timer.\n");
        return QX_E_NOT_INIT;
    }
    qx_log_bind_clock(ctx->clock);
    int rc = InitDevices(ctx, options);
    if (rc != 0) {
        return rc;
    }
    // Sizing needs every domain's attributes, the device count and the pair class, hence the place
    // after InitDomain and InitDevices.
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        const uint64_t total = qx_wr_total_num(ctx, d);
        // The pool takes a 32-bit count. Without the clamp, a total of 4294967296 would be cut
        // down to 0.
        ctx->wr_pools[d] = qx_wr_pool_create(
            static_cast<unsigned>(total < UINT32_MAX ? total : UINT32_MAX), nullptr);
        if (ctx->wr_pools[d] == nullptr) {
            QX_LOG(QX_LOG_ERROR, "Failed to allocate shared wr pool.\n");
            return QX_E_NO_MEM;
        }
    }
    const int sched_type = qx_sched_type_for_mask(ctx->transport_mask);
    if (sched_type < 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to init transport.\n");
        return QX_E_TRANSPORT;
    }
    ctx->sched_type = static_cast<uint8_t>(sched_type);
    rc = TakePolicies(ctx);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to init transport.\n");
        return rc;
    }
    const qx_transport_t* const* list = qx_transport_register_all();
    // Transports outside the mask keep a null entry, which InitTransports and DestroyPolicies
    // skip.
    for (int type = 0; type < QX_TRANSPORT_TYPE_NUM; ++type) {
        if ((ctx->transport_mask & qx_transport_bit(type)) != 0) {
            ctx->transports[type] = list[type];
        }
    }
    const HealthReportCallback report =
        (mask & QX_OPT_HEALTH_CB) != 0 ? options->health_cb : nullptr;
    if (ctx->health->init(ctx, report) != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to init health.\n");
        return QX_E_NOT_INIT;
    }
    if (qx_buf_domain_init() != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to init domain.\n");
        return QX_E_NOT_INIT;
    }
    // Set after success, so the teardown does not uninitialise buffer domains that never came up.
    ctx->buf_domains_inited = true;
    rc = init_workers(ctx);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to init workers.\n");
        // Running out of memory keeps its own code; any other worker failure is reported as not
        // initialised.
        return rc == QX_E_NO_MEM ? QX_E_NO_MEM : QX_E_NOT_INIT;
    }
    // From here on a second thread may exist. A later failure therefore cannot just free the
    // context: QxInit has to stop and join this thread through QxExit first.
    rc = qx_init_connection(ctx);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to init connection.\n");
        return rc;
    }
    rc = ctx->lb->init(ctx);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to init load balance.\n");
        return rc;
    }
    // This flag, like sched_inited and fc_inited below, is raised after a successful init and is
    // what permits the matching destroy call in DestroyPolicies.
    ctx->lb_inited = true;
    // Kept apart from `rc`, which the next steps overwrite: QX_E_NO_OVAT does not stop the build
    // but must still reach the caller at the end.
    const int transports_rc = InitTransports(ctx);
    if (transports_rc != 0 && transports_rc != QX_E_NO_OVAT) {
        return transports_rc;
    }
    rc = ctx->sched->init(ctx);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to init schedule.\n");
        return rc;
    }
    ctx->sched_inited = true;
    rc = ctx->fc->init(ctx);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to init flow control.\n");
        return rc;
    }
    ctx->fc_inited = true;
    rc = qx_hook_run(QX_HOOK_POST_INIT, ctx);
    // Any other hook result ends the build and is handed back unchanged as the return value.
    if (rc != QX_HOOK_CONTINUE) {
        QX_LOG(QX_LOG_ERROR, "Failed to run POST_INIT hook.\n");
        return rc;
    }
    qx_perf_clock_init();
    return transports_rc;
}

// The policies and transports that were brought up go down, in reverse.
void DestroyPolicies(qx_ctx_t* ctx) {
    // The flags matter more than the pointers: after an early failure a policy may be taken but
    // not initialised, or not taken at all. Then its destroy is not called and the pointer is just
    // cleared.
    if (ctx->fc_inited) {
        ctx->fc->destroy(ctx);
        ctx->fc_inited = false;
    }
    ctx->fc = nullptr;
    if (ctx->sched_inited) {
        ctx->sched->destroy(ctx);
        ctx->sched_inited = false;
    }
    ctx->sched = nullptr;
    for (int type = 0; type < QX_TRANSPORT_TYPE_NUM; ++type) {
        const qx_transport_t* transport = ctx->transports[type];
        if (transport != nullptr && (ctx->transports_inited & qx_transport_bit(type)) != 0 &&
            transport->clean_ctx != nullptr) {
            transport->clean_ctx(ctx);
        }
        ctx->transports[type] = nullptr;
    }
    ctx->transports_inited = 0;
    if (ctx->lb_inited) {
        ctx->lb->destroy(ctx);
        ctx->lb_inited = false;
    }
    ctx->lb = nullptr;
}

}  // namespace

qx_ctx_t* get_qx_ctx() {
    // Takes no lock and no reference. The result is null outside the context's lifetime, and a
    // pointer obtained here dies with the teardown, so it must not be kept across it.
    return g_qx_ctx.load(std::memory_order_acquire);
}

// An upper estimate in 64 bits, so large settings do not wrap before BuildContext clamps them.
// With factor 192, XRC alone, 2 devices, 4 workers and an io_depth of 128: 192 * 3 * 2 * 4 = 4608,
// plus 4 * 256 = 1024, gives 5632.
uint64_t qx_wr_total_num(const qx_ctx_t* ctx, uint32_t domain) {
    static constexpr uint64_t kFactor[] = {80, 192, 256};  // by QX_DEV_PAIR_*
    // A class beyond the table's last index falls back to the first factor instead of reading past
    // the end.
    const uint64_t f = kFactor[ctx->dev_pair_class <= QX_DEV_PAIR_ONE ? ctx->dev_pair_class : 0];
    const uint64_t devices = ctx->dev_num;
    const uint64_t workers = ctx->worker_num;
    const qx_domain_t& attr = ctx->domains[domain];
    uint64_t count = 0;
    if ((ctx->transport_mask & QX_TRANSPORT_RDMA_XRC) != 0) {
        count += f * 3 * devices * workers;
    }
    if ((ctx->transport_mask & QX_TRANSPORT_RDMA_RC) != 0) {
        count += f * 3 * devices * QX_REFILL_UNIT;
    }
    if (attr.channel_priority == QX_CHANNEL_PRIORITY_NORMAL &&
        (ctx->transport_mask & QX_TRANSPORT_OVAT_TCP) != 0) {
        count += workers * 256;
    }
    // Each worker counts for at least 256 records, however small the domain's io_depth is.
    count += workers * (attr.io_depth > 256 ? attr.io_depth : 256);
    return count;
}

int qx_init_internal(InitOptions* options, unsigned option_mask, bool* refused_running) {
    *refused_running = false;
    // The same error code also stands for real build failures, so the separate flag is what tells
    // QxInit to leave the running context alone.
    if (get_qx_ctx() != nullptr) {
        QX_LOG(QX_LOG_ERROR, "error: QX transport already initialized.\n");
        *refused_running = true;
        return QX_E_NOT_INIT;
    }
    if (options == nullptr) {
        QX_LOG(QX_LOG_ERROR, "QxInit without options.\n");
        return QX_E_INVALID_PARAM;
    }
    int rc = CheckOptions(options, option_mask);
    if (rc != 0) {
        return rc;
    }
    LogOptions(options, option_mask);
    uint32_t max_mr_num = QX_DEFAULT_MAX_MR_NUM;
    // Without the bit the default applies. A requested 0 passes and gives an empty region table.
    if ((option_mask & QX_OPT_MAX_MR_NUM) != 0) {
        if (options->max_mr_num > QX_MAX_MR_NUM) {
            QX_LOG(QX_LOG_ERROR, "mr num is bigger than 2048.\n");
            return QX_E_TOO_MANY_MR;
        }
        max_mr_num = options->max_mr_num;
    }
    qx_ctx_t* ctx = AllocateContext(options, option_mask, max_mr_num);
    if (ctx == nullptr) {
        return QX_E_NO_MEM;
    }
    {
        std::lock_guard<std::mutex> guard(g_ctx_mutex);
        g_qx_ctx.store(ctx, std::memory_order_release);
    }
    // The thread key exists exactly as long as the context: the teardown deletes it.
    rc = pthread_key_create(&ctx->worker_key, nullptr);
    // pthread_key_create returns its error instead of setting errno, so `rc` is what gets logged.
    // key_created stays false, and the context already published is left for QxInit's cleanup.
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "Failed to create worker key, errno %d.\n", rc);
        return QX_E_NO_MEM;
    }
    ctx->key_created = true;
    return BuildContext(ctx, options, option_mask);
}

void qx_exit_internal() {
    qx_ctx_t* ctx = get_qx_ctx();
    // The teardown can be called twice: after a failed QxInit the connection thread may have run
    // it before QxInit does. The second call finds no context and ends here.
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_INFO, "Qx already exit.\n");
        return;
    }
    if (ctx->key_created) {
        pthread_key_delete(ctx->worker_key);
        ctx->key_created = false;
    }
    QX_LOG(QX_LOG_INFO, "Qx exit start.\n");
    // Comes first, while whatever was built of the policies, workers and RCU state is still there:
    // it drops queued messages and runs pending deferred frees.
    qx_destroy_connection(ctx);
    qx_hook_run(QX_HOOK_EXIT, ctx);
    // Memory registrations go before DestroyPolicies, which cleans the transport contexts they
    // were made with.
    qx_unregister_all_mems(ctx);
    DestroyPolicies(ctx);
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        destroy_worker(ctx, &ctx->workers[i]);
    }
    // Walks all the slots rather than domain_num, since a build that failed early filled just some
    // of them; a null slot had no RCU state built.
    for (uint32_t d = 0; d < QX_MAX_DOMAIN_NUM; ++d) {
        if (ctx->rcu[d] != nullptr) {
            rcu_clean(ctx, d);
            rcu_destroy(ctx, d);
        }
    }
    if (ctx->buf_domains_inited) {
        qx_buf_domain_uninit();
        ctx->buf_domains_inited = false;
    }
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        std::free(ctx->devs[i].name);
        ctx->devs[i].name = nullptr;
    }
    // The log must let go of the clock before the next line cleans it, because messages are still
    // logged further down.
    qx_log_bind_clock(nullptr);
    lpt_timer_clean(&ctx->clock);
    qx_hooks_clean();
    // Health has no flag of its own: clean runs as soon as the policy was taken, even when its
    // init failed or was never reached.
    if (ctx->health != nullptr) {
        ctx->health->clean(ctx);
        ctx->health = nullptr;
    }
    for (qx_wr_pool_t*& pool : ctx->wr_pools) {
        qx_wr_pool_destroy(pool);
        pool = nullptr;
    }
    pthread_spin_destroy(&ctx->conn_lock);
    pthread_spin_destroy(&ctx->listener_lock);
    pthread_spin_destroy(&ctx->lock);
    {
        std::lock_guard<std::mutex> guard(g_ctx_mutex);
        // A connection thread that left its loop on its own (epoll failed) has nobody to join it.
        if (ctx->conn_thread_started.load(std::memory_order_acquire) &&
            !ctx->conn_thread_join_claimed &&
            pthread_equal(pthread_self(), ctx->conn_thread) != 0) {
            // Applies when the teardown runs on the connection thread itself. The claim is tested
            // under the same mutex in QxExit, so the thread is either joined or detached, not
            // both: once the pointer is cleared below, a later QxExit finds nothing to join.
            pthread_detach(ctx->conn_thread);
        }
        g_qx_ctx.store(nullptr, std::memory_order_release);
    }
    // The workers, regions, devices and domains live in the same allocation, so this one call
    // releases them too.
    std::free(ctx);
    QX_LOG(QX_LOG_INFO, "Qx exit over.\n");
}

int qx_set_internal(void* settings, unsigned mask) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Not initialized or already exited\n");
        return QX_E_INVALID_PARAM;
    }
    // `settings` is read when this bit is set and must then point to a uint32_t. Other bits are
    // ignored and the call still returns 0.
    if ((mask & QX_SET_POLLER_TIMING) != 0) {
        const uint32_t on = *static_cast<const uint32_t*>(settings);
        if (on != 0) {
            // The atomic update changes this one bit and keeps the others. Relaxed order is
            // enough, as no other data is published through the flag.
            ctx->runtime_flags.fetch_or(QX_RUNTIME_POLLER_TIMING, std::memory_order_relaxed);
        } else {
            ctx->runtime_flags.fetch_and(static_cast<uint8_t>(~QX_RUNTIME_POLLER_TIMING),
                                         std::memory_order_relaxed);
        }
    }
    return 0;
}

void qx_exit() {
    rpc_call(QX_RPC_EXIT, [] { qx_exit_internal(); });
}

int QxInit(InitOptions* options, unsigned option_mask) {
    bool refused_running = false;
    const int rc = static_cast<int>(rpc_call(
        QX_RPC_INIT, [&] { return qx_init_internal(options, option_mask, &refused_running); }));
    // QX_E_NO_OVAT is a success with a reduced transport set, so that context keeps running. After
    // a failure before allocation, both calls below find no context and just log it.
    if (rc != 0 && rc != QX_E_NO_OVAT && !refused_running) {
        // The order matters: tearing down first would free the context under a connection thread
        // that is still running.
        QxExit();
        qx_exit();
    }
    return rc;
}

void QxExit() {
    // The handle is copied out under the mutex, because the thread may free the context as soon as
    // the lock is released.
    pthread_t thread{};
    bool join = false;
    {
        std::lock_guard<std::mutex> guard(g_ctx_mutex);
        qx_ctx_t* ctx = g_qx_ctx.load(std::memory_order_acquire);
        if (ctx == nullptr) {
            QX_LOG(QX_LOG_INFO, "Qx already exit.\n");
            return;
        }
        // This only requests the stop; the thread notices it at its next wake-up. If no thread was
        // started, nothing is torn down here.
        ctx->conn_flags.fetch_or(QX_CONN_STOP_REQUESTED, std::memory_order_acq_rel);
        // The first caller claims the join, since a thread may be joined just once. A second
        // caller at the same time returns without waiting for the teardown.
        if (ctx->conn_thread_started.load(std::memory_order_acquire) &&
            !ctx->conn_thread_join_claimed) {
            ctx->conn_thread_join_claimed = true;
            thread = ctx->conn_thread;
            join = true;
        }
    }
    // The join has to happen outside the mutex: the thread's teardown takes g_ctx_mutex near its
    // end, and waiting with it held would deadlock.
    if (join) {
        pthread_join(thread, nullptr);
    }
}

int QxSet(void* settings, unsigned mask) {
    return static_cast<int>(rpc_call(QX_RPC_SET, [&] { return qx_set_internal(settings, mask); }));
}

}  // namespace zumet::vorn::network
