// The ovat TCP transport; see ovat_tcp_transport.h.
#include "network/transport/tcp/ovat_tcp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "network/transport/clock_source.h"
#include "network/transport/endpoint.h"
#include "network/transport/hooks.h"
#include "network/transport/net_log.h"
#include "network/transport/tcp/ovat_allow_list.h"
#include "network/transport/tcp/ovat_dpdk.h"
#include "network/transport/tcp/ovat_eal_args.h"
#include "network/transport/tcp/tcp_channel_plan.h"
#include "network/transport/tcp/tcp_channel_set.h"
#include "network/transport/tcp/tcp_lb_record.h"
#include "network/transport/tcp/tcp_registry.h"
#include "network/transport/tcp/tcp_socket_transport.h"
#include "tcpstack/config/config.h"
#include "tcpstack/mem/kwbuf_dpdk.h"
#include "tcpstack/net/net_impl.h"

namespace zumet::vorn::network {

namespace {

using tcpstack::net_impl;
using tcpstack::sock;
using tcpstack::sock_group;

constexpr uint8_t kType = QX_TRANSPORT_TYPE_OVAT_TCP;
constexpr uint32_t kErrorEvents = EPOLLERR | EPOLLHUP | EPOLLRDHUP;
constexpr int kAcceptsPerEvent = 64;

// A worker's share of the transport beside its engine record (TcpWrkPriv_t). Everything belongs
// to the worker's thread, except the overflow list (any thread adds under its lock, the worker
// takes it) and what start-up and exit touch while the worker does not poll.
struct OvatWorker {
    void* stack = nullptr;  // the stack context of `core`, or NULL: no stack
    uint16_t core = QX_OVAT_NO_CORE;
    sock_group* groups[QX_MAX_DOMAIN_NUM] = {};  // made on first need
    std::vector<qx_tcp_channel_t*> waiting;      // not yet reported connected
    std::mutex overflow_lock;                    // guards `overflow`
    std::vector<qx_tcp_conn_req_t*> overflow;    // connect requests its ring could not take
    std::atomic<bool> has_overflow{false};
};

// The running context's transport state: made by InitCtx and freed by ExitCtx under the API
// lock; the workers read it between the two.
struct OvatState {
    net_impl* lib = nullptr;
    cpu_set_t mask{};
    std::string allow;  // comma-separated PCI addresses, empty: none
    uint64_t kwbuf_bytes = 0;
    std::unique_ptr<OvatWorker[]> workers;
};

OvatState* g_ovat = nullptr;
const char* g_conf_dir = nullptr;
const qx_ovat_platform_t* g_platform = nullptr;

const char* ConfDir() {
    return g_conf_dir != nullptr ? g_conf_dir : QX_OVAT_CONF_DIR;
}

TcpWrkPriv_t* Wrk(const qx_worker_t* worker) {
    return qx_tcp_wrk(worker, kType);
}

OvatWorker* Ow(const qx_worker_t* worker) {
    return g_ovat != nullptr && worker != nullptr ? &g_ovat->workers[worker->id] : nullptr;
}

uint32_t DevIp(const qx_dev_t* dev) {
    uint32_t ip = 0;
    std::memcpy(&ip, dev->addr, sizeof(ip));
    return ip;
}

// The calling thread runs as DPDK lcore `core` while the scope lives (stack calls for a core's
// context from a thread that is not its worker's: exit, and closes while the worker is stopped).
class LcoreScope {
  public:
    explicit LcoreScope(uint16_t core) : previous_(qx_ovat_lcore()) {
        if (core != QX_OVAT_NO_CORE) {
            qx_ovat_set_lcore(core);
        }
    }
    ~LcoreScope() { qx_ovat_set_lcore(previous_); }
    LcoreScope(const LcoreScope&) = delete;
    LcoreScope& operator=(const LcoreScope&) = delete;

  private:
    unsigned previous_;
};

void RunPass(const OvatWorker* ow) {
    if (ow != nullptr && ow->stack != nullptr) {
        sock_run_stack(g_ovat->lib, ow->stack);
    }
}

void Unwait(OvatWorker* ow, qx_tcp_channel_t* channel) {
    if (ow != nullptr) {
        std::erase(ow->waiting, channel);
    }
}

// ---- Socket slots ----

// A connection not yet established takes nothing (the engine retries at its next flush).
ssize_t SockWritev(qx_tcp_channel_t* channel, const iovec* iov, int count) {
    if ((channel->tcp_flags & QX_TCP_CONNECTED) == 0) {
        if (tcpstack::sock_is_connected(channel->stack_sock) != 1) {
            errno = EAGAIN;
            return -1;
        }
        qx_tcp_mark_connected(channel);
    }
    return tcpstack::sock_writev(channel->stack_sock, iov, count);
}

ssize_t SockRecv(qx_tcp_channel_t* channel, void* buf, size_t len) {
    return tcpstack::sock_recv(channel->stack_sock, buf, len, 0);
}

ssize_t SockReadv(qx_tcp_channel_t* channel, const iovec* iov, int count) {
    return tcpstack::sock_readv(channel->stack_sock, const_cast<iovec*>(iov), count);
}

// The stack's own addresses are the context's devices.
bool IsLocalAddr(uint32_t addr) {
    const qx_ctx_t* ctx = get_qx_ctx();
    for (uint32_t i = 0; ctx != nullptr && i < ctx->dev_num; ++i) {
        if (DevIp(&ctx->devs[i]) == addr) {
            return true;
        }
    }
    return false;
}

// Leaves the group, closes the socket and runs one pass, so the close goes out at once.
void SockRelease(qx_tcp_channel_t* channel) {
    if (channel->stack_sock == nullptr) {
        return;
    }
    OvatWorker* ow = Ow(channel->worker);
    LcoreScope lcore(ow != nullptr && ow->stack != nullptr ? ow->core : QX_OVAT_NO_CORE);
    Unwait(ow, channel);
    if (channel->stack_group != nullptr) {
        tcpstack::sock_group_remove_sock(channel->stack_group, channel->stack_sock);
        channel->stack_group = nullptr;
    }
    tcpstack::sock_close(channel->stack_sock);
    channel->stack_sock = nullptr;
    channel->fd = -1;
    RunPass(ow);
}

// ---- Channel records and groups ----

// Gives `channel` its socket: the group takes it and it carries the channel. False (the socket
// left untouched otherwise) when the group refuses it.
bool Attach(qx_tcp_channel_t* channel, sock* s, sock_group* group) {
    if (tcpstack::sock_group_add_sock(group, s) != 0) {
        return false;
    }
    *tcpstack::sock_get_app_argaddr(s) = channel;
    channel->stack_sock = s;
    channel->stack_group = group;
    channel->fd = tcpstack::sock_get_fd(s);
    return true;
}

// The worker's group of `domain`, made on first need; NULL when it cannot be made.
sock_group* GroupOf(OvatWorker* ow, uint8_t domain) {
    if (ow->groups[domain] == nullptr) {
        ow->groups[domain] = tcpstack::sock_group_create(g_ovat->lib, ow->stack);
    }
    return ow->groups[domain];
}

// ---- Connecting ----

bool LinkUp(const qx_dev_t* dev) {
    return tcpstack::sock_check_port_link_status(g_ovat->lib, DevIp(dev)) != 0;
}

// The stack routes to the peer from the device's address.
bool Reaches(const qx_dev_t* dev, uint32_t peer_ip) {
    uint8_t gateway = 0;
    uint32_t next_hop = 0;
    return tcpstack::sock_get_route_outif(g_ovat->lib, peer_ip, DevIp(dev), &gateway, &next_hop) >=
           0;
}

// A stack socket connecting from the device's address, in the worker's group of the domain (the
// worker's thread, which owns its stack context).
int OpenConnection(qx_ctx_t*, qx_tcp_channel_t* channel, uint16_t port) {
    OvatWorker* ow = Ow(channel->worker);
    char peer_text[INET_ADDRSTRLEN];
    char local_text[INET_ADDRSTRLEN];
    const uint32_t local_ip = DevIp(channel->dev);
    if (inet_ntop(AF_INET, &channel->peer_ip, peer_text, sizeof(peer_text)) == nullptr ||
        inet_ntop(AF_INET, &local_ip, local_text, sizeof(local_text)) == nullptr) {
        QX_LOG(QX_LOG_ERROR, "failed to conversion server ip from net to string.\n");
        return -1;
    }
    sock* s = tcpstack::sock_connect(g_ovat->lib, peer_text, port, local_text, ow->stack);
    if (s == nullptr) {
        QX_LOG(QX_LOG_ERROR, "client ovat connect sock allocation failed<%s:%u>.\n", peer_text,
               static_cast<unsigned>(port));
        QX_LOG(QX_LOG_ERROR, "ovat failed to connect the server.<%s:%u>\n", peer_text,
               static_cast<unsigned>(port));
        return -1;
    }
    sock_group* group = GroupOf(ow, channel->domain);
    if (group == nullptr || !Attach(channel, s, group)) {
        QX_LOG(QX_LOG_ERROR, "ovat io channel can't join the socket group of domain %u.\n",
               static_cast<unsigned>(channel->domain));
        tcpstack::sock_close(s);
        return -1;
    }
    print_ep_ip(channel->ep,
                "[OvatConnectChannel]ovat lwrk%d rwrk%d io ch<%p epoll[%u]:%p> connecting remote "
                "node %s:%u successfully.\n",
                channel->local_worker, channel->remote_worker, static_cast<void*>(channel),
                channel->domain, static_cast<void*>(group), peer_text, static_cast<unsigned>(port));
    return 0;
}

// The stack poller reports the channel up once the stack has established it.
int Arm(qx_tcp_channel_t* channel) {
    Ow(channel->worker)->waiting.push_back(channel);
    return 0;
}

constexpr qx_tcp_sock_ops_t kSockOps = [] {
    qx_tcp_sock_ops_t ops{};
    ops.transport_type = kType;
    ops.rx_kind = QX_TCP_RX_KIND_OVAT;
    ops.channel_kind = QX_CHANNEL_OVAT_TCP;
    ops.name = "ovat";
    ops.writev = &SockWritev;
    ops.recv = &SockRecv;
    ops.readv = &SockReadv;
    ops.is_local_addr = &IsLocalAddr;
    ops.release_socket = &SockRelease;
    ops.connect = &OvatConnectIoChannel;
    ops.link_up = &LinkUp;
    ops.reaches = &Reaches;
    ops.open_connection = &OpenConnection;
    ops.arm = &Arm;
    return ops;
}();

// Closes the worker's listening sockets and gives its listen port back.
void CloseListeners(OvatWorker* ow, TcpWrkPriv_t* wrk) {
    for (qx_tcp_channel_t*& channel : wrk->listen_channels) {
        if (channel == nullptr) {
            continue;
        }
        if (channel->stack_group != nullptr) {
            tcpstack::sock_group_remove_sock(channel->stack_group, channel->stack_sock);
        }
        tcpstack::sock_close(channel->stack_sock);
        delete channel;
        channel = nullptr;
    }
    if (wrk->listen_port != 0 && ow->stack != nullptr) {
        tcpstack::sock_release_tcp_port(g_ovat->lib, ow->stack, wrk->listen_port);
    }
    wrk->listen_port = 0;
}

// Gives the worker's pooled WRs back to their shared pools.
void ReturnPooledWrs(qx_ctx_t* ctx, TcpWrkPriv_t* wrk) {
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        for (qx_rx_wr_t* wr; (wr = wrk->local_pool[d].pop_front()) != nullptr;) {
            qx_ring_enqueue(ctx->wr_pools[d]->ring, wr);
            if (wrk->borrow_wr_cnt > 0) {
                --wrk->borrow_wr_cnt;
            }
        }
    }
}

// ---- Listening and accepting ----

// Listens on every device at the worker's port (the worker's thread): 0, -1754, -1705 or -1701.
int CreateListen(qx_ctx_t* ctx, qx_worker_t* worker, OvatWorker* ow, TcpWrkPriv_t* wrk,
                 uint16_t port) {
    const uint8_t domain = wrk->server_domain;
    const uint32_t devs = std::min<uint32_t>(ctx->dev_num, QX_TCP_MAX_LISTEN);
    for (uint32_t i = 0; i < devs; ++i) {
        const uint32_t ip = DevIp(&ctx->devs[i]);
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &ip, text, sizeof(text)) == nullptr) {
            QX_LOG(QX_LOG_ERROR, "failed to conversion server ip from net to string.\n");
            return QX_E_WORKER_START;
        }
        sock* s = tcpstack::sock_listen(g_ovat->lib, text, port, ow->stack);
        if (s == nullptr) {
            QX_LOG(QX_LOG_ERROR, "server kwtcp listen sock allocation failed.<%s:%u>\n", text,
                   static_cast<unsigned>(port));
            return QX_E_LISTEN;
        }
        sock_group* group = GroupOf(ow, domain);
        qx_tcp_channel_t* channel =
            group != nullptr ? qx_tcp_new_channel(ctx, &kSockOps, worker, domain) : nullptr;
        if (channel == nullptr || !Attach(channel, s, group)) {
            QX_LOG(QX_LOG_ERROR, "failed to calloc memory for ovat listen sock.\n");
            delete channel;
            tcpstack::sock_close(s);
            return QX_E_NO_MEM;
        }
        channel->dev = &ctx->devs[i];
        channel->tcp_flags = QX_TCP_LISTEN;
        wrk->listen_channels[i] = channel;
        QX_LOG(QX_LOG_INFO,
               "ovat sock %p<%p> successful listening on wrk%u, %s:%u<%u><ovat_wrk_priv:%p>.\n",
               static_cast<void*>(s), static_cast<void*>(channel), worker->id, text,
               static_cast<unsigned>(port), static_cast<unsigned>(domain), static_cast<void*>(wrk));
    }
    wrk->listen_port = port;
    return 0;
}

// The peer's IPv4 address of an accepted socket (network order), 0 when the stack cannot tell.
uint32_t PeerIp(sock* s) {
    char local[INET_ADDRSTRLEN] = "";
    char peer[INET_ADDRSTRLEN] = "";
    in_addr addr{};
    if (tcpstack::sock_getaddr(s, local, sizeof(local), nullptr, peer, sizeof(peer), nullptr) !=
            0 ||
        inet_pton(AF_INET, peer, &addr) != 1) {
        return 0;
    }
    return addr.s_addr;
}

void AcceptChannels(qx_ctx_t* ctx, qx_worker_t* worker, qx_tcp_channel_t* listener,
                    uint8_t domain) {
    OvatWorker* ow = Ow(worker);
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        sock* s = tcpstack::sock_accept(listener->stack_sock);
        if (s == nullptr) {
            if (errno != EAGAIN) {
                QX_LOG(QX_LOG_ERROR, "ovat on worker%u accept failed.\n", worker->id);
            }
            return;
        }
        qx_tcp_channel_t* channel = qx_tcp_new_channel(ctx, &kSockOps, worker, domain);
        if (channel == nullptr || !Attach(channel, s, listener->stack_group)) {
            QX_LOG(QX_LOG_ERROR, "new client sock calloc failed on worker%u.\n", worker->id);
            delete channel;
            tcpstack::sock_close(s);
            return;
        }
        qx_tcp_adopt_accepted(channel, listener, PeerIp(s));
        ow->waiting.push_back(channel);
        QX_LOG(QX_LOG_INFO,
               "ovat sock ch %p is accepted successfully, new ch<%p,epoll:%p> is created for "
               "local wrk %u.<listen_ch:%p>\n",
               static_cast<void*>(listener), static_cast<void*>(channel),
               static_cast<void*>(channel->stack_group), worker->id, static_cast<void*>(listener));
    }
}

// ---- Connecting ----

// A connect request on the worker's thread.
void RunConnectRequest(void* arg) {
    std::unique_ptr<qx_tcp_conn_req_t> req(static_cast<qx_tcp_conn_req_t*>(arg));
    qx_ctx_t* ctx = get_qx_ctx();
    if (ctx == nullptr ||
        (ctx->conn_flags.load(std::memory_order_acquire) & QX_CONN_TEARDOWN) != 0) {
        return;
    }
    qx_ep_t* ep = qx_ep_lookup(ctx, req->conn);
    if (ep == nullptr || (ep->flags.load(std::memory_order_acquire) & QX_EP_CLOSING) != 0) {
        return;
    }
    OvatConnectIoChannel(ctx, req->dev, ep, req->remote_index, req->local_worker, req->retry,
                         req->domain, req->main);
}

// A request the worker's ring could not take waits on its overflow list; the worker's next stack
// poll puts it on the reconnect list, due at once.
void Overflow(OvatWorker* ow, qx_tcp_conn_req_t* req) {
    req->stamp = timespec{};
    req->polls = QX_TCP_RECONNECT_POLLS;
    std::lock_guard<std::mutex> lock(ow->overflow_lock);
    ow->overflow.push_back(req);
    ow->has_overflow.store(true, std::memory_order_release);
}

// The connect request of one channel, handed to the local worker (connection thread): false
// without memory.
bool ConnectOne(qx_ctx_t* ctx, qx_ep_t* ep, uint16_t worker, uint16_t remote_index, uint8_t domain,
                uint8_t main) {
    if (g_ovat == nullptr) {
        return false;
    }
    auto* req = new (std::nothrow) qx_tcp_conn_req_t{};
    if (req == nullptr) {
        QX_LOG(QX_LOG_ERROR, "failed to alloc msg memory.\n");
        return false;
    }
    req->ops = &kSockOps;
    req->conn = ep->conn;
    req->local_worker = worker;
    req->remote_index = remote_index;
    req->domain = domain;
    req->main = main;
    if (qx_tcp_post_thread_msg(Wrk(&ctx->workers[worker]), &RunConnectRequest, req) != 0) {
        print_ep_ip(ep,
                    "ovat lwrk%u rwrk%u connect request dropped by its ring, it waits for the "
                    "worker's next pass.\n",
                    static_cast<unsigned>(worker), static_cast<unsigned>(remote_index));
        Overflow(&g_ovat->workers[worker], req);
    }
    return true;
}

// ---- Descriptor operations ----

qx_channel_t* CreateChannel(qx_ctx_t* ctx, qx_dev_t*, qx_ep_t* ep, uint8_t domain, uint8_t main) {
    return qx_tcp_create_channels(ctx, ep, domain, main, &ConnectOne);
}

void DestroyChannel(qx_ctx_t* ctx, qx_channel_t* channel, void*) {
    qx_tcp_channel_t* tcp = qx_tcp_channel(channel);
    if (tcp->worker == nullptr) {
        QX_LOG(QX_LOG_ERROR, "failed to close ovat ch(%p), cur wrk:%u, sock wrk:%p.\n",
               static_cast<void*>(channel), static_cast<unsigned>(get_wrk_idx()),
               static_cast<void*>(tcp->worker));
        return;
    }
    qx_tcp_destroy_channel(ctx, channel);
}

// Before queuing on a channel not yet known connected, one stack pass: a connection that came up
// since the last poll takes the message at once.
int SendMessage(qx_ctx_t* ctx, qx_worker_t* worker, qx_channel_t* base, qx_tx_wr_t* wr,
                BufVectorT* msg, Mode* mode) {
    if (base != nullptr) {
        qx_tcp_channel_t* channel = qx_tcp_channel(base);
        const OvatWorker* ow = Ow(channel->worker);
        if ((channel->tcp_flags & (QX_TCP_CONNECTED | QX_TCP_CLOSING)) == 0 &&
            channel->stack_sock != nullptr && channel->worker == worker && ow != nullptr &&
            ow->stack != nullptr) {
            RunPass(ow);
            if (tcpstack::sock_is_connected(channel->stack_sock) == 1) {
                qx_tcp_mark_connected(channel);
            }
        }
    }
    return qx_tcp_post_send(ctx, worker, base, wr, msg, mode);
}

uint16_t ListenPort(const qx_worker_t* worker) {
    const TcpWrkPriv_t* wrk = Wrk(worker);
    return wrk != nullptr ? wrk->listen_port : 0;
}

// A client-side endpoint to this host's own address is served by POSIX TCP: its load-balance
// message then names POSIX TCP and the peer answers for it.
int BuildMsg(qx_ctx_t* ctx, int type, void* payload, void* arg) {
    auto* ep = static_cast<qx_ep_t*>(arg);
    if (!qx_ep_is_server(ep)) {
        if ((ep->flags.load(std::memory_order_acquire) & QX_EP_LOOPBACK) != 0) {
            qx_ep_set_lb_field(ep->transport_type,
                               static_cast<uint8_t>(QX_TRANSPORT_TYPE_POSIX_TCP));
        }
        return 0;
    }
    return qx_tcp_build_lb_record(ctx, type, payload, ep, ep->transport_type, &ListenPort);
}

int32_t DumpStat(void* worker, void* buf, void* size, void* pos, void*) {
    const auto* w = static_cast<const qx_worker_t*>(worker);
    qx_tcp_dump_worker(w, &kSockOps, static_cast<char*>(buf), *static_cast<int*>(size),
                       static_cast<int*>(pos));
    return QX_HOOK_CONTINUE;
}

constexpr qx_hook_t kDumpHook{&DumpStat, QX_HOOK_DUMP_WORKER, 2};

// ---- Context start-up and exit ----

// Starts the EAL with the transport's arguments: 0 (also when it runs already) or the negated
// DPDK error number.
int StartEal(const char* core_list, const OvatState& state, const std::vector<std::string>& extra) {
    qx_ovat_eal_args_t args;
    qx_ovat_build_eal_args(core_list, state.allow.empty() ? nullptr : state.allow.c_str(), extra,
                           qx_ovat_default_eal_env(), &args);
    std::string line = "[DPDK EAL parameters]";
    for (int i = 0; i < args.argc; ++i) {
        line.append(" ").append(args.argv[i]);
    }
    QX_LOG(QX_LOG_INFO, "%s\n", line.c_str());
    // The EAL may reorder its argument array: it gets a copy of the pointers.
    char* argv[QX_OVAT_MAX_EAL_ARGS + 1] = {};
    std::copy(args.argv, args.argv + args.argc, argv);
    int error = 0;
    const int rc = qx_ovat_eal_init(args.argc, argv, &error);
    qx_ovat_free_eal_args(&args);
    if (rc >= 0) {
        return 0;
    }
    if (error == EALREADY) {
        QX_LOG(QX_LOG_INFO, "DPDK already initialized\n");
        return 0;
    }
    QX_LOG(QX_LOG_ERROR, "Failed to initialize DPDK\n");
    return -error;
}

// The allow list of the context's devices; the number of ports kwbuf is sized for.
uint32_t CollectAllowList(const qx_ctx_t* ctx, OvatState* state) {
    const qx_ovat_platform_t& platform =
        g_platform != nullptr ? *g_platform : *qx_ovat_system_platform();
    std::vector<uint32_t> addrs;
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        addrs.push_back(DevIp(&ctx->devs[i]));
    }
    qx_ovat_allow_t allow = qx_ovat_build_allow_list(platform, addrs.data(), ctx->dev_num);
    state->allow = std::move(allow.list);
    return allow.ports;
}

// Steps of InitCtx after the options were read: 0 or a failure code (logged).
int StartStack(qx_ctx_t* ctx, OvatState* state, const std::vector<std::string>& extra) {
    const uint32_t ports = CollectAllowList(ctx, state);
    if (ctx->dpdk_init_flag != 0) {
        if (const int rc = StartEal(ctx->cpu, *state, extra); rc != 0) {
            return rc;
        }
    }
    // kwbuf and the stack live in DPDK's memory: without the environment (not started here and
    // not by the caller) nothing of them can start.
    if (!qx_ovat_eal_running()) {
        QX_LOG(QX_LOG_ERROR, "DPDK is not initialized, ovat can't start.<dpdk_init_flag:%u>\n",
               static_cast<unsigned>(ctx->dpdk_init_flag));
        return QX_E_NOT_INIT;
    }
    state->kwbuf_bytes = ports * QX_OVAT_KWBUF_PER_PORT;
    if (tcpstack::zazur_kwbuf_init(state->kwbuf_bytes, nullptr) < 0) {
        QX_LOG(QX_LOG_ERROR, "Error initializing kwbuf.\n");
        return QX_E_NOT_INIT;
    }
    const char* allow = state->allow.empty() ? nullptr : state->allow.c_str();
    if (qx_ovat_eal_primary() && tcpstack::zazur_kwbuf_post_init(allow) < 0) {
        QX_LOG(QX_LOG_ERROR, "Error post initializing kwbuf.\n");
        return QX_E_NOT_INIT;
    }
    const std::string conf = std::string(ConfDir()) + "/zazur.conf";
    struct stat st {};
    if (stat(conf.c_str(), &st) != 0) {
        QX_LOG(QX_LOG_INFO, "The configuration file of ovat is missing.\n");
        return QX_E_INVALID_PARAM;
    }
    tcpstack::zare_init_options options{};
    options.conf_dir = ConfDir();
    options.cpu_mask = state->mask;
    options.dev_filter = allow;
    tcpstack::zare_stub();  // links the stack's socket implementation in
    state->lib = tcpstack::sock_library_init("zazur", &options);
    if (state->lib == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to initialize kwtcp lib.\n");
        return QX_E_NOT_INIT;
    }
    return 0;
}

int InitCtx(qx_ctx_t* ctx) {
    cpu_set_t affinity;
    if (pthread_getaffinity_np(pthread_self(), sizeof(affinity), &affinity) != 0) {
        QX_LOG(QX_LOG_ERROR, "failed to get the main thread cpu affinity.<errno:%u>\n",
               static_cast<unsigned>(errno));
        return QX_E_NOT_INIT;
    }
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Invalid entry parameter.<ctx:%p>\n", static_cast<void*>(ctx));
        return QX_E_INVALID_PARAM;
    }
    if (ctx->cpu == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Invalid entry parameter.<corelist:%p>\n",
               static_cast<void*>(ctx->cpu));
        return QX_E_INVALID_PARAM;
    }
    auto state = std::unique_ptr<OvatState>(new (std::nothrow) OvatState);
    if (state != nullptr) {
        state->workers.reset(new (std::nothrow) OvatWorker[ctx->worker_num]);
    }
    if (state == nullptr || state->workers == nullptr) {
        QX_LOG(QX_LOG_ERROR, "ovat failed to calloc ctx_priv.\n");
        return QX_E_NO_MEM;
    }
    // The mask and the extra arguments are read before anything starts: the EAL must not start
    // with a list that the mask would read otherwise.
    std::vector<std::string> extra;
    const std::string extra_path = std::string(ConfDir()) + "/eal_extra.conf";
    if (qx_ovat_parse_core_list(ctx->cpu, &state->mask) != 0 ||
        qx_ovat_read_eal_extra(extra_path.c_str(), &extra) != 0) {
        return QX_E_INVALID_PARAM;
    }
    int rc = StartStack(ctx, state.get(), extra);
    if (rc == 0) {
        rc = qx_tcp_wrk_create_all(ctx, kType);
        if (rc != 0) {
            tcpstack::sock_library_fini(state->lib);
        }
    }
    // The EAL pinned this thread to its main lcore.
    if (pthread_setaffinity_np(pthread_self(), sizeof(affinity), &affinity) != 0 && rc == 0) {
        QX_LOG(QX_LOG_ERROR, "failed to recover the main thread cpu affinity.<errno:%u>\n",
               static_cast<unsigned>(errno));
        qx_tcp_wrk_destroy_all(ctx, kType);
        tcpstack::sock_library_fini(state->lib);
        rc = QX_E_NOT_INIT;
    }
    if (rc != 0) {
        return rc;
    }
    g_ovat = state.release();
    qx_tcp_reset_device_cursor(&kSockOps);
    qx_hooks_register(&kDumpHook, 1);
    QX_LOG(QX_LOG_INFO, "ovat context init successfully.<ovat_wrk_priv:%p>\n",
           ctx->workers[0].transport_priv[kType]);
    return 0;
}

void FreeAtExit(qx_tcp_channel_t* channel) {
    SockRelease(channel);
    delete channel;
}

// Runs every stack context until it holds no socket resources, then destroys it.
void DrainStacks(qx_ctx_t* ctx) {
    bool left = true;
    for (int visits = 0; left && visits <= QX_OVAT_EXIT_VISITS;) {
        left = false;
        for (uint32_t i = 0; i < ctx->worker_num; ++i) {
            OvatWorker* ow = &g_ovat->workers[i];
            if (ow->stack == nullptr) {
                continue;
            }
            ++visits;
            LcoreScope lcore(ow->core);
            RunPass(ow);
            if (tcpstack::check_sock_res_leak(g_ovat->lib, ow->stack) == 0) {
                tcpstack::destroy_sock_context(g_ovat->lib, ow->stack);
                ow->stack = nullptr;
            } else {
                left = true;
            }
        }
    }
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        OvatWorker* ow = &g_ovat->workers[i];
        if (ow->stack != nullptr) {
            QX_LOG(QX_LOG_WARNING, "ovat wrk %u stack context still holds sockets, destroyed.\n",
                   i);
            LcoreScope lcore(ow->core);
            tcpstack::destroy_sock_context(g_ovat->lib, ow->stack);
            ow->stack = nullptr;
        }
    }
}

void ExitCtx(qx_ctx_t* ctx) {
    if (ctx == nullptr || g_ovat == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Invalid entry parameter.<%p>\n", static_cast<void*>(ctx));
        return;
    }
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        TcpWrkPriv_t* wrk = Wrk(&ctx->workers[i]);
        OvatWorker* ow = &g_ovat->workers[i];
        if (wrk == nullptr) {
            continue;
        }
        qx_tcp_thread_msg_drain(wrk);
        wrk->in_flight = {};
        LcoreScope lcore(ow->stack != nullptr ? ow->core : QX_OVAT_NO_CORE);
        RunPass(ow);
        CloseListeners(ow, wrk);
    }
    // Channels whose close or free the teardown dropped end here with their sockets.
    qx_tcp_registry_drain(kType, &FreeAtExit);
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        OvatWorker* ow = &g_ovat->workers[i];
        LcoreScope lcore(ow->stack != nullptr ? ow->core : QX_OVAT_NO_CORE);
        for (sock_group*& group : ow->groups) {
            if (group != nullptr) {
                tcpstack::sock_group_close(group);
                group = nullptr;
            }
        }
        for (qx_tcp_conn_req_t* req : ow->overflow) {
            delete req;
        }
    }
    DrainStacks(ctx);
    tcpstack::sock_library_fini(g_ovat->lib);
    qx_tcp_wrk_destroy_all(ctx, kType);
    qx_hooks_deregister(&kDumpHook, 1);
    delete g_ovat;
    g_ovat = nullptr;
    QX_LOG(QX_LOG_INFO, "ovat context exit successfully.\n");
}

// ---- Workers ----

// The lowest CPU of the calling thread's affinity, or QX_OVAT_NO_CORE.
uint16_t FirstCpu() {
    cpu_set_t cpus;
    if (pthread_getaffinity_np(pthread_self(), sizeof(cpus), &cpus) != 0) {
        return QX_OVAT_NO_CORE;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            return static_cast<uint16_t>(cpu);
        }
    }
    return QX_OVAT_NO_CORE;
}

// Takes up to 256 WRs of each priority-0 domain into the worker's local pool; how many.
uint32_t ReserveWrs(qx_ctx_t* ctx, TcpWrkPriv_t* wrk) {
    uint32_t reserved = 0;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        const qx_domain_t& domain = ctx->domains[d];
        if (domain.channel_priority != QX_CHANNEL_PRIORITY_NORMAL) {
            continue;
        }
        (domain.service_type == QX_SERVICE_SERVER ? wrk->server_domain : wrk->client_domain) =
            static_cast<uint8_t>(d);
        void* taken[QX_OVAT_LOCAL_WRS];
        const unsigned n = qx_ring_dequeue_burst(ctx->wr_pools[d]->ring, taken, QX_OVAT_LOCAL_WRS);
        for (unsigned i = 0; i < n; ++i) {
            wrk->local_pool[d].push_back(static_cast<qx_rx_wr_t*>(taken[i]));
        }
        wrk->borrow_wr_cnt += n;
        reserved += n;
    }
    return reserved;
}

int WorkerStart(qx_worker_t* worker, WorkerInitOptions* options) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (worker == nullptr || options == nullptr || ctx == nullptr || g_ovat == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(worker),
               static_cast<void*>(options));
        return QX_E_INVALID_PARAM;
    }
    OvatWorker* ow = Ow(worker);
    TcpWrkPriv_t* wrk = Wrk(worker);
    const uint16_t core = FirstCpu();
    if (core == QX_OVAT_NO_CORE) {
        QX_LOG(QX_LOG_ERROR, "ovat work id %u doesn't bind any core.\n", worker->id);
        return 0;
    }
    // The lcore id is taken only for a core of the mask: every mask core is below the EAL's
    // lcore bound, which DPDK's per-lcore tables are sized by.
    if (ow->stack != nullptr && ow->core != core) {
        QX_LOG(QX_LOG_ERROR, "ovat work id %u moved from core %u to %u, its stack stays on %u.\n",
               worker->id, static_cast<unsigned>(ow->core), static_cast<unsigned>(core),
               static_cast<unsigned>(ow->core));
        return QX_E_WORKER_START;
    }
    ow->core = core;
    if (core >= CPU_SETSIZE || !CPU_ISSET(core, &g_ovat->mask)) {
        QX_LOG(QX_LOG_ERROR, "ovat work id %u isn't bind the valid core <%u>.\n", worker->id,
               static_cast<unsigned>(core));
        return 0;
    }
    const unsigned origin = qx_ovat_lcore();
    qx_ovat_set_lcore(core);
    // A worker started again keeps the context of its core, which lives until the exit.
    if (ow->stack == nullptr) {
        ow->stack = tcpstack::create_sock_context(g_ovat->lib, core);
    }
    if (ow->stack == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to create ovat mctx for wrk %u cpu %u.\n", worker->id,
               static_cast<unsigned>(core));
        return QX_E_WORKER_START;
    }
    const uint32_t reserved = ReserveWrs(ctx, wrk);
    QX_LOG(QX_LOG_INFO, "ovat wrk %u cpu %u<origin_cpu:%u> context create ok, reserve %d wrs.\n",
           worker->id, static_cast<unsigned>(core), origin, static_cast<int>(reserved));
    if ((options->service_type & QX_SERVICE_SERVER) == 0) {
        return 0;
    }
    uint16_t port = 0;
    if (tcpstack::sock_check_and_get_tport(g_ovat->lib, ow->stack, &port) != 0) {
        QX_LOG(QX_LOG_ERROR, "failed to get valid tcp listen port<%u>.\n",
               static_cast<unsigned>(port));
        ReturnPooledWrs(ctx, wrk);
        return QX_E_NO_LISTEN_PORT;
    }
    const int rc = CreateListen(ctx, worker, ow, wrk, port);
    if (rc != 0) {
        tcpstack::sock_release_tcp_port(g_ovat->lib, ow->stack, port);
        ReturnPooledWrs(ctx, wrk);
        CloseListeners(ow, wrk);
    }
    return rc;
}

int WorkerStop(qx_worker_t* worker) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (worker == nullptr || ctx == nullptr || g_ovat == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Invalid entry parameter.<%p>\n", static_cast<void*>(worker));
        return QX_E_INVALID_PARAM;
    }
    TcpWrkPriv_t* wrk = Wrk(worker);
    OvatWorker* ow = Ow(worker);
    LcoreScope lcore(ow->stack != nullptr ? ow->core : QX_OVAT_NO_CORE);
    qx_tcp_thread_msg_drain(wrk);
    RunPass(ow);
    CloseListeners(ow, wrk);
    // A stopped worker polls no more: its data channels close now, without a replacement.
    qx_tcp_close_worker_channels(ctx, &kSockOps, worker);
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        if (ow->groups[d] == nullptr) {
            continue;
        }
        OvatPollSockGroup(ctx, worker, static_cast<uint8_t>(d), nullptr, QX_OVAT_MAX_EVENTS);
        qx_tcp_drop_received(ctx, wrk, static_cast<uint8_t>(d));
        tcpstack::sock_group_close(ow->groups[d]);
        ow->groups[d] = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(ow->overflow_lock);
        for (qx_tcp_conn_req_t* req : ow->overflow) {
            delete req;
        }
        ow->overflow.clear();
        ow->has_overflow.store(false, std::memory_order_release);
    }
    ow->waiting.clear();
    RunPass(ow);
    qx_tcp_wrk_release_wrs(ctx, &kSockOps, worker, wrk);
    return 0;
}

constexpr qx_transport_t MakeDescriptor() {
    qx_transport_t descriptor{};
    descriptor.type = kType;
    descriptor.post_send = &SendMessage;
    descriptor.return_rx_wr = &qx_tcp_return_rx_wr;
    descriptor.create_channel = &CreateChannel;
    descriptor.destroy_channel = &DestroyChannel;
    descriptor.build_msg = &BuildMsg;
    descriptor.process_msg = &qx_tcp_process_msg_op;
    descriptor.init_ctx = &InitCtx;
    descriptor.clean_ctx = &ExitCtx;
    descriptor.transfer_state = &qx_tcp_transfer_state_op;
    descriptor.worker_start = &WorkerStart;
    descriptor.worker_stop = &WorkerStop;
    descriptor.select_channel = &qx_tcp_select_channel_op;
    return descriptor;
}

constexpr qx_transport_t kDescriptor = MakeDescriptor();
const qx_transport_pollers_t kPollers{
    3, {&OvatRunStack, &OvatPollSockGroup, &OvatThreadMsgRunBatch}, nullptr};

}  // namespace

const qx_transport_t* get_ovat_tcp_transport() {
    return &kDescriptor;
}

const qx_transport_pollers_t* get_ovat_tcp_pollers() {
    return &kPollers;
}

const qx_tcp_sock_ops_t* get_ovat_tcp_sock_ops() {
    return &kSockOps;
}

qx_tcp_channel_t* OvatConnectIoChannel(qx_ctx_t* ctx, qx_dev_t* dev, qx_ep_t* ep,
                                       uint16_t remote_index, uint16_t local_worker, uint16_t retry,
                                       uint8_t domain, uint8_t main) {
    // A worker without a stack never connects.
    if (g_ovat == nullptr || local_worker >= ctx->worker_num ||
        g_ovat->workers[local_worker].stack == nullptr) {
        return nullptr;
    }
    return qx_tcp_connect_channel(&kSockOps, ctx, dev, ep, remote_index, local_worker, retry,
                                  domain, main);
}

int OvatRunStack(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t, void*, uint32_t) {
    OvatWorker* ow = Ow(worker);
    if (ow == nullptr || ow->stack == nullptr || g_ovat->lib == nullptr ||
        ow->core == QX_OVAT_NO_CORE) {
        return 0;
    }
    TcpWrkPriv_t* wrk = Wrk(worker);
    if (ow->has_overflow.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(ow->overflow_lock);
        for (qx_tcp_conn_req_t* req : ow->overflow) {
            wrk->reconnects.push_back(req);
        }
        ow->overflow.clear();
        ow->has_overflow.store(false, std::memory_order_release);
    }
    qx_tcp_run_reconnects(ctx, worker, wrk);
    RunPass(ow);
    for (size_t i = 0; i < ow->waiting.size();) {
        qx_tcp_channel_t* channel = ow->waiting[i];
        if ((channel->tcp_flags & QX_TCP_CONNECTED) == 0 &&
            tcpstack::sock_is_connected(channel->stack_sock) == 1) {
            qx_tcp_mark_connected(channel);
        }
        if ((channel->tcp_flags & QX_TCP_CONNECTED) == 0) {
            ++i;
            continue;
        }
        print_ep_ip(channel->ep, "ovat ch %p,ep: %p for lwrk %u rwrk %u from init to connected.\n",
                    static_cast<void*>(channel), static_cast<void*>(channel->ep),
                    channel->local_worker, channel->remote_worker);
        ow->waiting.erase(ow->waiting.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return 0;
}

int OvatPollSockGroup(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void*, uint32_t budget) {
    OvatWorker* ow = Ow(worker);
    if (ow == nullptr || ow->stack == nullptr ||
        ctx->domains[domain].channel_priority != QX_CHANNEL_PRIORITY_NORMAL ||
        ow->groups[domain] == nullptr) {
        return 0;
    }
    TcpWrkPriv_t* wrk = Wrk(worker);
    qx_tcp_flush(ctx, worker, wrk);
    qx_tcp_process_done(ctx, worker, wrk);
    tcpstack::sock_event events[QX_OVAT_MAX_EVENTS];
    const int n = tcpstack::sock_group_impl_poll(ow->groups[domain], QX_OVAT_MAX_EVENTS, events);
    // The channels first: handling one event may close other channels of the batch, whose stack
    // sockets are then gone, while the channel records live until their deferred free.
    qx_tcp_channel_t* channels[QX_OVAT_MAX_EVENTS];
    for (int i = 0; i < n; ++i) {
        void** arg = tcpstack::sock_get_app_argaddr(reinterpret_cast<sock*>(events[i].data));
        channels[i] = arg != nullptr ? static_cast<qx_tcp_channel_t*>(*arg) : nullptr;
    }
    for (int i = 0; i < n; ++i) {
        qx_tcp_channel_t* channel = channels[i];
        const uint32_t ev = events[i].events;
        if (channel == nullptr) {
            continue;
        }
        if ((channel->tcp_flags & QX_TCP_LISTEN) != 0) {
            if ((ev & kErrorEvents) != 0) {
                QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_ERROR,
                               "listen ovat sock detect error.<events[%d].events:0x%x>\n", i, ev);
            } else if ((ev & EPOLLIN) != 0) {
                AcceptChannels(ctx, worker, channel, domain);
            }
            continue;
        }
        if (!qx_tcp_handle_event(ctx, channel, (ev & EPOLLIN) != 0, (ev & kErrorEvents) != 0, ev,
                                 i)) {
            continue;
        }
        if ((ev & EPOLLIN) == 0) {
            QX_LOG_LIMITED(QX_LOG_WINDOW_1S, QX_LOG_INFO,
                           "other msg detected,num_events:%d, idx:%d, sock:%p\n", n, i,
                           static_cast<void*>(channel->stack_sock));
        }
    }
    return qx_tcp_deliver(ctx, worker, wrk, domain, budget);
}

int OvatThreadMsgRunBatch(qx_ctx_t*, qx_worker_t* worker, uint8_t, void*, uint32_t) {
    if (TcpWrkPriv_t* wrk = Wrk(worker); wrk != nullptr) {
        qx_tcp_thread_msg_drain(wrk);
    }
    return 0;
}

void qx_ovat_set_conf_dir(const char* dir) {
    g_conf_dir = dir;
}

void qx_ovat_set_platform(const qx_ovat_platform_t* platform) {
    g_platform = platform;
}

cpu_set_t qx_ovat_core_mask() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    return g_ovat != nullptr ? g_ovat->mask : mask;
}

uint16_t qx_ovat_worker_core(const qx_worker_t* worker) {
    const OvatWorker* ow = Ow(worker);
    return ow != nullptr ? ow->core : QX_OVAT_NO_CORE;
}

bool qx_ovat_worker_has_stack(const qx_worker_t* worker) {
    const OvatWorker* ow = Ow(worker);
    return ow != nullptr && ow->stack != nullptr;
}

const char* qx_ovat_allow_list() {
    return g_ovat != nullptr ? g_ovat->allow.c_str() : "";
}

uint64_t qx_ovat_kwbuf_bytes() {
    return g_ovat != nullptr ? g_ovat->kwbuf_bytes : 0;
}

}  // namespace zumet::vorn::network
