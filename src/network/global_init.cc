/*
 * Starts and stops the network layer for the whole process. GlobalInit installs the interfaces,
 * applies the options, sets up the memory pool, starts the transport through InitTransport and
 * then registers the pool's memory; GlobalClear takes this down again. Both run under one mutex
 * and share the global_inited flag, which is also read without the lock as a quick exit. The
 * transport is given two callbacks: NetLogHandler passes its messages to the log, and
 * TransportHealthCallback runs the registered handler and then fails the process on event 0.
 */
#include "network/global_init.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_code.h"
#include "common/perf_clock.h"
#include "network/common.h"
#include "network/interface.h"
#include "network/mempool/memory_register.h"
#include "network/mempool/proxy_pool.h"
#include "network/protocol/env.h"
#include "vorn_log.h"

namespace zumet::vorn::network {

// The three hooks are null until InitTransport has started the transport, so a caller has to allow
// for null before then.
EnvHook g_env_init = nullptr;
EnvHook g_env_poll = nullptr;
EnvHook g_env_shut = nullptr;

namespace {

// Fields of InitOptions that start-up sets; every other field keeps the transport's default.
constexpr unsigned kInitOptionMask = QX_OPT_WORKER_NUM | QX_OPT_DOMAIN | QX_OPT_TRANSPORT |
                                     QX_OPT_MAX_SEND_SGE | QX_OPT_IP_ADDR_NUM | QX_OPT_IP_ADDR |
                                     QX_OPT_HEALTH_CB | QX_OPT_CPU | QX_OPT_DPDK_INIT_FLAG;
// Pins the combined bits, so that a changed QX_OPT constant stops the build instead of silently
// altering which options the transport reads.
static_assert(kInitOptionMask == 0x180E33);

std::atomic<bool> global_inited{false};
std::mutex mutex_;  // serialises GlobalInit and GlobalClear

// Separate from mutex_, so a health event does not have to wait for a GlobalInit or GlobalClear in
// progress.
std::mutex exception_handler_mutex;
std::function<void(int)> exception_handler;

// The ovat core list handed to QxInit, which keeps the pointer for the transport's life.
std::string g_cpu_text;

// The pieces of `text` between ',' and ';', empty ones included.
std::vector<std::string_view> SplitAddresses(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t begin = 0;
    while (true) {
        const size_t end = text.find_first_of(",;", begin);
        // With no separator left, `end` is npos and the count is huge; substr cuts it to the rest
        // of the text. "a,b;c" gives three pieces, and an empty text gives one empty piece, which
        // InitTransport relies on to notice a missing address.
        pieces.push_back(text.substr(begin, end - begin));
        if (end == std::string_view::npos) {
            return pieces;
        }
        begin = end + 1;
    }
}

// Transport mask bits of the type list, or -11805.
int TransportMask(const InitNetOption& option) {
    // The bits add up over the list: "rdma,kernel-tcp" with mode "rc" gives QX_TRANSPORT_RDMA_RC |
    // QX_TRANSPORT_POSIX_TCP. The mode is looked at only when the list contains rdma, so a bad
    // mode does no harm to a list without it.
    int mask = 0;
    if (IsSupportRDMA(option.data_network_type)) {
        if (IsRdmaModeRc(option.rdma_transport_mode)) {
            mask |= QX_TRANSPORT_RDMA_RC;
        } else if (IsRdmaModeXrc(option.rdma_transport_mode)) {
            mask |= QX_TRANSPORT_RDMA_XRC;
        } else {
            CHANNEL_LOG(network_logger, fatal)
                << "no support transport mode: " << option.rdma_transport_mode;
            return -error::kNetNoSupportNetworkType;
        }
    }
    if (IsSupportDpdk(option.data_network_type)) {
        mask |= QX_TRANSPORT_OVAT_TCP;
    }
    if (IsSupportTcp(option.data_network_type)) {
        mask |= QX_TRANSPORT_POSIX_TCP;
    }
    return mask;
}

severity_level SeverityOf(int level) {
    // Levels above fatal are brought down to fatal, so the cast cannot yield a value past it.
    if (level >= static_cast<int>(severity_level::fatal)) {
        return severity_level::fatal;
    }
    return static_cast<severity_level>(level);
}

}  // namespace

// Each failure returns before global_inited is set, so a later call runs through the steps again.
// A call after a success changes nothing and reports success, even when its options differ.
common::Error GlobalInit(const InitNetOption& option) {
    if (global_inited.load(std::memory_order_acquire)) {
        CHANNEL_LOG(network_logger, info)
            << "network global init success already. please do not init repeatly.";
        return common::Error();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested again under the lock: a thread that waited here while another finished the start-up
    // must not start the transport a second time.
    if (global_inited.load(std::memory_order_acquire)) {
        return common::Error();
    }
    common::PerfClock::Init();
    // The interfaces come before the steps that use them: InitTransport fetches the logger and the
    // transport through Get() and calls them at once.
    TransportInterface::Init();
    BufInterface::Init();
    LoggerInterface::Init();

    if (const int ret = SetGlobalOption(option); ret != 0) {
        return ret;
    }
    const int64_t size = GetMem(option);
    // GetMem returns either a size or a negative error code in the same value, so the sign has to
    // be tested before the pool is given the size.
    if (size < 0) {
        return static_cast<int>(size);
    }
    mempool::ProxyPool* proxy = mempool::ProxyPool::Get();
    // The pool is set up before the transport starts, but its memory can be registered only once
    // the transport is running, hence the two separate proxy steps.
    if (const int ret = proxy->Init(size); ret != 0) {
        return ret;
    }
    if (const int ret = InitTransport(option); ret != 0) {
        return ret;
    }
    if (const int ret = proxy->RegisterMemory(); ret != 0) {
        // The region the transport refused (too small for its receive buffers, say) would be
        // kept by the next GlobalInit, and the running transport would refuse a second QxInit:
        // undo both so that a retry with a right size can succeed. IOSlice blocks come from the
        // heap again: the transport has no buffers to give.
        protocol::GlobalRdmaShutdown();
        ExitTransport();
        proxy->Clear();
        return ret;
    }
    // Set last, because a thread that sees true in the unlocked test returns at once and takes the
    // whole layer as ready. The acquire load there pairs with this store.
    global_inited.store(true, std::memory_order_seq_cst);
    CHANNEL_LOG(network_logger, info) << "network global init success!";
    return common::Error();
}

void GlobalClear() {
    if (!global_inited.load(std::memory_order_acquire)) {
        CHANNEL_LOG(network_logger, info) << "network global clear already or not init yet.";
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!global_inited.load(std::memory_order_acquire)) {
        return;
    }
    // Blocks made from now on come from the heap: an allocator over buffers of a transport that
    // is gone would fail every later IOSlice block.
    protocol::GlobalRdmaShutdown();
    mempool::ProxyPool* proxy = mempool::ProxyPool::Get();
    // The order is the reverse of the start: memory is unregistered while the transport still
    // runs, the transport exits before the pool is cleared, and the interfaces go last because
    // ExitTransport still needs TransportInterface::Get().
    proxy->UnRegisterMemory();
    ExitTransport();
    proxy->Clear();
    TransportInterface::Clear();
    BufInterface::Clear();
    LoggerInterface::Clear();
    global_inited.store(false, std::memory_order_seq_cst);
    CHANNEL_LOG(network_logger, info) << "network global clear success!";
}

int InitTransport(const InitNetOption& option) {
    // The log level and handler are set before QxInit, so that messages written during the
    // transport's own start can already reach the log.
    LoggerInterface* logger = LoggerInterface::Get();
    logger->SetNetLogLevels(Logger::GetCoreSeverityLvl());
    logger->EnableNetLog(Logger::Enabled());
    logger->SetNetLogHandler(&NetLogHandler);

    InitOptions options{};
    const int transport_mask = TransportMask(option);
    // Has to be tested before the cast below: -11805 cut to eight bits would pass as the mask 227.
    if (transport_mask < 0) {
        return transport_mask;
    }
    options.transport = static_cast<uint8_t>(transport_mask);
    options.worker_num = option.max_io_worker_num;

    const std::vector<std::string_view> addrs = SplitAddresses(option.data_network_addr);
    // The upper bound protects the fixed ip_addr array filled below. A single empty piece means
    // that no address was configured.
    if (addrs.size() > QX_MAX_IP_ADDR_NUM || (addrs.size() == 1 && addrs[0].empty())) {
        CHANNEL_LOG(network_logger, fatal) << "ip numbers is wrong. num: " << addrs.size()
                                           << ", list: " << option.data_network_addr;
        return -error::kNetParameterIsWrong;
    }
    for (size_t i = 0; i < addrs.size(); ++i) {
        // inet_pton needs a terminated string, while the view ends at a separator inside the
        // longer text.
        const std::string piece(addrs[i]);
        // A piece that is no dotted IPv4 address leaves its slot zero (0.0.0.0).
        inet_pton(AF_INET, piece.c_str(), options.ip_addr[i]);
        CHANNEL_LOG(network_logger, info) << "seq: " << i << ", ip: " << piece;
    }
    options.ip_addr_num = static_cast<uint32_t>(addrs.size());

    unsigned mask = kInitOptionMask;
    // At 0 or below the mask bit stays clear, and the transport keeps its own default.
    if (option.max_mr_num > 0) {
        options.max_mr_num = static_cast<uint16_t>(option.max_mr_num);
        mask |= QX_OPT_MAX_MR_NUM;
    }
    options.max_send_sge = static_cast<uint8_t>(option.max_send_sge);
    options.health_cb = &TransportHealthCallback;
    options.dpdk_init_flag = option.dpdk_init_flag;
    // The text is stored before its pointer is taken, since a later assignment could move the
    // characters. An absent core list gives a null pointer, a present but empty one a pointer to
    // an empty text.
    g_cpu_text = option.cpu.value_or("");
    options.cpu = option.cpu.has_value() ? g_cpu_text.data() : nullptr;

    // Checked before the loop, which writes one slot of the fixed domains array for each entry.
    if (option.domains.empty() || option.domains.size() > QX_MAX_DOMAIN_NUM) {
        CHANNEL_LOG(network_logger, fatal) << "domain num is wrong! mum: " << option.domains.size();
        return -error::kNetParameterIsWrong;
    }
    options.domain_num = static_cast<uint32_t>(option.domains.size());
    for (size_t i = 0; i < option.domains.size(); ++i) {
        const DomainOption& domain = option.domains[i];
        options.domains[i] = {domain.priority, domain.fc_enable,
                              static_cast<uint8_t>(domain.service_type), domain.io_depth};
        CHANNEL_LOG(network_logger, info)
            << "get domain parameter. seq: " << i << ", priority: " << unsigned{domain.priority}
            << ", fc_enable: " << unsigned{domain.fc_enable}
            << ", service_type: " << domain.service_type << ", io_depth: " << domain.io_depth;
    }
    // This option is passed as a mask bit alone; no field of `options` goes with it.
    if (option.enable_tcp_cross_comm) {
        mask |= QX_OPT_TCP_CROSS;
    }

    CHANNEL_LOG(network_logger, info)
        << "init parameter. max_io_worker_num: " << option.max_io_worker_num
        << ", ip_addr: " << option.data_network_addr << ", ip_nums: " << addrs.size()
        << ", data network type: " << option.data_network_type
        << ", rdma transport mode: " << option.rdma_transport_mode
        << ", max_send_sge: " << option.max_send_sge << ", max_rndv_sge: " << option.max_rndv_sge
        << ", enable_high_priority_channel: " << option.enable_high_priority_channel
        << ", enable_tcp_cross_comm: " << option.enable_tcp_cross_comm
        << ", cpu: " << option.cpu.value_or("");

    const int ret = TransportInterface::Get()->QxInit(&options, mask);
    if (ret != 0) {
        CHANNEL_LOG(network_logger, fatal) << "init transport failed! ret: " << ret;
        return -error::kNetFailedToInitNetwork;
    }
    CHANNEL_LOG(network_logger, info) << "init transport success! ";
    // Reached only with a running transport. When QxInit fails, neither this call nor the hooks
    // below have taken effect, so there is nothing of theirs to undo.
    protocol::GlobalRdmaInitialize();
    g_env_init = &protocol::ThreadInitialize;
    g_env_poll = &protocol::ThreadPoll;
    g_env_shut = &protocol::ThreadShutdown;
    return 0;
}

void ExitTransport() {
    TransportInterface::Get()->QxExit();
}

void TransportHealthCallback(int event, void* /*ctx*/) {
    if (event != 0) {
        return;
    }
    std::function<void(int)> handler;
    {
        // The handler is copied under the lock and called after its release, so it may itself call
        // RegisterExceptionHandler without a deadlock.
        std::lock_guard<std::mutex> lock(exception_handler_mutex);
        handler = exception_handler;
    }
    if (handler) {
        handler(0);
    }
    CHANNEL_LOG(network_logger, error) << "The process will be force reboot for event: " << event;
    // Flushed before the failure call, so that the error line above is not left in a buffer if the
    // process ends there.
    Logger::Flush();
    assertion::Fail("transport fatal!", __FILE__, __LINE__, __PRETTY_FUNCTION__, __func__, false);
}

// Replaces the handler registered before; an empty function leaves none, and
// TransportHealthCallback then skips the call.
void RegisterExceptionHandler(const std::function<void(int)>& handler) {
    std::lock_guard<std::mutex> lock(exception_handler_mutex);
    exception_handler = handler;
}

int NetLogHandler(const char* func, const char* file, int line, int level, const char* fmt,
                  va_list args) {
    // Tested before any formatting, so a message below the level costs only this comparison.
    if (!Logger::Enabled() || level < Logger::GetCoreSeverityLvl()) {
        return 0;
    }
    // Most lines fit the stack buffer; a longer one is formatted again at its length.
    char stack_text[1024];
    std::string long_text;
    const char* message = stack_text;
    int result = 0;
    va_list again;
    // The first vsnprintf uses up `args`, so a copy is kept for the second formatting or for
    // syslog.
    va_copy(again, args);
    const int length = std::vsnprintf(stack_text, sizeof(stack_text), fmt, args);
    // The message could not be formatted. Syslog gets the format with its arguments, the log gets
    // the bare format text, and the result is 1 instead of 0.
    if (length < 0) {
        va_list to_syslog;
        va_copy(to_syslog, again);
        vsyslog(LOG_NOTICE, fmt, to_syslog);
        va_end(to_syslog);
        message = fmt;
        result = 1;
    } else if (static_cast<size_t>(length) >= sizeof(stack_text)) {
        // vsnprintf returns the length without the terminator: 1023 characters still fit the stack
        // buffer, 1024 do not. The string is sized to the text alone, and the + 1 in the next call
        // lets the terminator fall on the string's own closing null.
        long_text.resize(static_cast<size_t>(length));
        std::vsnprintf(long_text.data(), long_text.size() + 1, fmt, again);
        message = long_text.c_str();
    }
    va_end(again);
    // The transport's messages end in a line break of their own; the record adds one.
    std::string_view text(message);
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    // RecordWriter gets an empty text in place of a null file or function name.
    logger::detail::RecordWriter record(network_logger::get(), SeverityOf(level),
                                        file != nullptr ? file : "", line,
                                        func != nullptr ? func : "", 0, 0);
    if (record.Active()) {
        record.Stream() << text;
        record.Push();
    }
    return result;
}

common::Error RegisterMemory(void* addr, int64_t len, int access_flags) {
    return mempool::Register(addr, len, access_flags);
}

common::Error UnRegisterMemory(void* addr, int64_t len) {
    return mempool::UnRegister(addr, len);
}

}  // namespace zumet::vorn::network
