// The POSIX TCP transport; see posix_tcp_transport.h.
#include "network/transport/tcp/posix_tcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "network/transport/api_lock.h"
#include "network/transport/clock_source.h"
#include "network/transport/endpoint.h"
#include "network/transport/hooks.h"
#include "network/transport/net_log.h"
#include "network/transport/tcp/posix_net_lookup.h"
#include "network/transport/tcp/tcp_channel_plan.h"
#include "network/transport/tcp/tcp_channel_set.h"
#include "network/transport/tcp/tcp_engine.h"
#include "network/transport/tcp/tcp_lb_record.h"
#include "network/transport/tcp/tcp_registry.h"
#include "network/transport/tcp/tcp_socket_transport.h"

namespace zumet::vorn::network {

namespace {

// Supplies the kernel-socket half of the TCP transport and plugs it into the shared qx_tcp_* code
// through kSockOps, and into the callers through kDescriptor and kPollers. InitCtx creates the
// worker records, WorkerStart opens the listeners, and each PosixPollSockGroup call then flushes
// output, takes epoll events, accepts or passes them on, and delivers what arrived. Outgoing
// sockets are opened by OpenConnection and join the same epoll sets through Arm. The state shared
// between threads is the epoll slot per worker and domain: 0 means not made yet, a positive value
// is a live descriptor, and -1 means stopped.
constexpr uint8_t kType = QX_TRANSPORT_TYPE_POSIX_TCP;
constexpr uint32_t kDataEvents = EPOLLIN | EPOLLERR | EPOLLRDHUP;
// EPOLLOUT reports the end of a non-blocking connect. It is left out of kDataEvents because epoll
// is level-triggered here and would report an idle writable socket on every poll.
constexpr uint32_t kConnectingEvents = kDataEvents | EPOLLOUT;

TcpWrkPriv_t* Wrk(const qx_worker_t* worker) {
    return qx_tcp_wrk(worker, kType);
}

const char* Err() {
    return std::strerror(errno);
}

// ---- Socket slots ----

ssize_t SockWritev(qx_tcp_channel_t* channel, const iovec* iov, int count) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(iov);
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // could end the process. Plain writev has no flags argument, hence sendmsg.
    return sendmsg(channel->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t SockRecv(qx_tcp_channel_t* channel, void* buf, size_t len) {
    return recv(channel->fd, buf, len, MSG_DONTWAIT);
}

ssize_t SockReadv(qx_tcp_channel_t* channel, const iovec* iov, int count) {
    // readv takes no flags, so this call relies on O_NONBLOCK, which OpenConnection and accept4
    // set on the descriptor itself.
    return readv(channel->fd, iov, count);
}

void SockRelease(qx_tcp_channel_t* channel) {
    // A descriptor of -1 marks a channel already released, so a second call does nothing.
    if (channel->fd < 0) {
        return;
    }
    // The registration is removed while the descriptor is still open, because epoll_ctl cannot
    // name it after close. An epfd of 0 means the channel has no epoll set.
    if (channel->epfd > 0) {
        epoll_ctl(channel->epfd, EPOLL_CTL_DEL, channel->fd, nullptr);
    }
    close(channel->fd);
    channel->fd = -1;
}

// ---- Epoll descriptors ----

// The worker's epoll descriptor of `domain`, made on first need: the connection thread may make it
// while the worker polls, so it is read and written atomically. -1 when none can be made or the
// worker stopped.
int EpollOf(TcpWrkPriv_t* wrk, uint8_t domain) {
    std::atomic_ref<int> slot(wrk->epfd[domain]);
    int fd = slot.load(std::memory_order_acquire);
    // Any non-zero value is final for this call: a live descriptor, or -1 from a stopped worker,
    // which must not get a new set here.
    if (fd != 0) {
        return fd;
    }
    const int made = epoll_create1(EPOLL_CLOEXEC);
    if (made < 0) {
        return -1;
    }
    // If two threads both read 0 and create 7 and 8, the first stores 7; the second exchange then
    // fails, loads 7 into fd, closes 8 and returns 7. Both threads so register with the one set
    // the worker polls.
    if (!slot.compare_exchange_strong(fd, made, std::memory_order_acq_rel)) {
        close(made);
        return fd;
    }
    return made;
}

int EpollRegister(int epfd, qx_tcp_channel_t* channel, uint32_t events) {
    epoll_event event{};
    event.events = events;
    // The event carries the channel pointer, not the descriptor, so the channel must stay alive as
    // long as its socket is registered.
    event.data.ptr = channel;
    return epoll_ctl(epfd, EPOLL_CTL_ADD, channel->fd, &event);
}

// ---- Channel records ----

// Options of a data socket: non-blocking, 10 s send and receive time-outs, address reuse, and no
// Nagle delay. A flush pass hands each frame over in one vectored write, so the kernel never sees
// a frame in small pieces; with Nagle's algorithm on, the tail segment of a frame written while
// an earlier one is unacknowledged waited for the peer's delayed acknowledgement (up to 40 ms
// on Linux), which stalled every pipelined send and reply. 0 or -1 (logged).
int SetDataOptions(int fd) {
    const timeval timeout{QX_POSIX_SOCK_TIMEOUT_S, 0};
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        QX_LOG(QX_LOG_ERROR, "failed to set sock reuse mode.<%d, errno:%s, errno:%u>\n", fd, Err(),
               static_cast<unsigned>(errno));
        return -1;
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        QX_LOG(QX_LOG_ERROR, "failed to set sock no-delay mode.<%d, errno:%s, errno:%u>\n", fd,
               Err(), static_cast<unsigned>(errno));
        return -1;
    }
    return 0;
}

// The device's IPv4 address from the first four bytes of addr, already in network order: it goes
// into s_addr without a byte swap.
uint32_t DevIp(const qx_dev_t* dev) {
    uint32_t ip = 0;
    std::memcpy(&ip, dev->addr, sizeof(ip));
    return ip;
}

// The two arguments differ in byte order: ip is in network order, port in host order and swapped
// here.
sockaddr_in Ipv4(uint32_t ip, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ip;
    addr.sin_port = htons(port);
    return addr;
}

// ---- Connecting ----

bool LinkUp(const qx_dev_t* dev) {
    char name[QX_POSIX_IF_NAME_LEN] = "";
    return PosixPortLinkCheck(DevIp(dev), name);
}

// Reached through an up route of the device's interface.
bool Reaches(const qx_dev_t* dev, uint32_t peer_ip) {
    char name[QX_POSIX_IF_NAME_LEN] = "";
    // The result is ignored because a link that is down does not matter for this question. When no
    // interface holds the device's address, name stays empty and matches no route line, so the
    // answer is false.
    PosixPortLinkCheck(DevIp(dev), name);
    return PosixGetRouteOutIf(name, peer_ip);
}

// Starts a connection and returns 0 while it may still be in progress. The channel gets fd and
// epfd only at the end, so each failure path closes the socket and leaves the channel's fields as
// they were.
int OpenConnection(qx_ctx_t*, qx_tcp_channel_t* channel, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        QX_LOG(QX_LOG_ERROR, "posix connect sock create failed.<%d, errno:%s, errno:%u>\n", fd,
               Err(), static_cast<unsigned>(errno));
        return -1;
    }
    // The log line comes before close, which could overwrite the errno it prints.
    auto fail = [&](const char* what) {
        QX_LOG(QX_LOG_ERROR, "%s.<fd%d, errno:%s, errno:%u>\n", what, fd, Err(),
               static_cast<unsigned>(errno));
        close(fd);
        return -1;
    };
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail("failed to set sock O_NONBLOCK mode");
    }
    SetDataOptions(fd);
    // Binding fixes the source address to the channel's device, and port 0 lets the kernel pick
    // the source port. A failed bind is only logged; the kernel then chooses the source address as
    // well.
    const sockaddr_in local = Ipv4(DevIp(channel->dev), 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        QX_LOG(QX_LOG_INFO, "client failed to bond sorce ip.\n");
    }
    const sockaddr_in remote = Ipv4(channel->peer_ip, port);
    // EINPROGRESS is the usual answer of a non-blocking connect. Its completion shows up later as
    // EPOLLOUT in PosixPollSockGroup.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0 &&
        errno != EINPROGRESS) {
        return fail("posix sock connect failed");
    }
    // This yields -1 too when the worker has stopped, so no connection is left on a set that
    // nobody polls.
    const int epfd = EpollOf(qx_tcp_wrk(channel->worker, kType), channel->domain);
    if (epfd < 0) {
        return fail("posix sock epoll create failed");
    }
    channel->fd = fd;
    channel->epfd = epfd;
    char peer_text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &channel->peer_ip, peer_text, sizeof(peer_text));
    print_ep_ip(channel->ep,
                "[PosixConnectChannel]posix lwrk%d rwrk%d io ch<%p,conn fd:%d,epoll[%u]:%d> "
                "connecting remote node %s:%u successfully.\n",
                channel->local_worker, channel->remote_worker, static_cast<void*>(channel), fd,
                channel->domain, epfd, peer_text, static_cast<unsigned>(port));
    return 0;
}

int Arm(qx_tcp_channel_t* channel) {
    // Needs the fd and epfd that OpenConnection stored. Once this succeeds, the polling worker may
    // receive events for the channel, so whatever it reads must be set before.
    if (EpollRegister(channel->epfd, channel, kConnectingEvents) != 0) {
        QX_LOG(QX_LOG_ERROR, "posix sock epoll add failed.<fd%d, errno:%s, errno:%u>\n",
               channel->fd, Err(), static_cast<unsigned>(errno));
        return -1;
    }
    return 0;
}

constexpr qx_tcp_sock_ops_t kSockOps = [] {
    // Value initialisation leaves a slot that is not assigned below null. The table is built at
    // compile time, so its address can be handed out before InitCtx runs.
    qx_tcp_sock_ops_t ops{};
    ops.transport_type = kType;
    ops.rx_kind = QX_TCP_RX_KIND_POSIX;
    ops.channel_kind = QX_CHANNEL_POSIX_TCP;
    ops.name = "posix";
    ops.writev = &SockWritev;
    ops.recv = &SockRecv;
    ops.readv = &SockReadv;
    ops.is_local_addr = &PosixIsLocalAddress;
    ops.release_socket = &SockRelease;
    ops.connect = &PosixConnectChannel;
    ops.link_up = &LinkUp;
    ops.reaches = &Reaches;
    ops.open_connection = &OpenConnection;
    ops.arm = &Arm;
    return ops;
}();

// Returns true even when no channel was made; the failure is only logged. The null device leaves
// that choice to the shared connect code, and the retry count starts at 0.
bool ConnectOne(qx_ctx_t* ctx, qx_ep_t* ep, uint16_t worker, uint16_t remote_index, uint8_t domain,
                uint8_t main) {
    if (PosixConnectChannel(ctx, nullptr, ep, remote_index, worker, 0, domain, main) == nullptr) {
        print_ep_ip(ep, "posix lwrk%u rwrk%d domain %u failed to create channel.\n", worker,
                    static_cast<int>(remote_index), domain);
    }
    return true;
}

// ---- Listening ----

void CloseListeners(TcpWrkPriv_t* wrk) {
    // The loop variable is a reference, so the slot itself is cleared. That lets WorkerStop and
    // later ExitCtx both call this without deleting a listener twice.
    for (qx_tcp_channel_t*& channel : wrk->listen_channels) {
        if (channel != nullptr) {
            SockRelease(channel);
            delete channel;
            channel = nullptr;
        }
    }
    wrk->listen_port = 0;
}

// A listening socket on `dev` at `port`: its descriptor, or -1 (port taken) / -2 (other failure,
// logged).
int ListenOn(const qx_dev_t* dev, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
        QX_LOG(QX_LOG_ERROR, "posix sock create failed.<%d, errno:%s, errno:%u>\n", fd, Err(),
               static_cast<unsigned>(errno));
        return -2;
    }
    const int on = 1;
    // Must come before bind: it lets the port be bound again while old connections on it are still
    // in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        QX_LOG(QX_LOG_ERROR, "failed to set sock reuse mode.<%d, errno:%s, errno:%u>\n", fd, Err(),
               static_cast<unsigned>(errno));
        close(fd);
        return -2;
    }
    const sockaddr_in addr = Ipv4(DevIp(dev), port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        // The two error values steer CreateListen: -1 sends it on to the next port, -2 ends its
        // search.
        return -1;
    }
    if (listen(fd, QX_POSIX_LISTEN_BACKLOG) != 0) {
        QX_LOG(QX_LOG_ERROR, "failed to listen sock on port %d.<fd:%d,errno:%s, errno:%u>\n", port,
               fd, Err(), static_cast<unsigned>(errno));
        close(fd);
        return -2;
    }
    return fd;
}

// Opens the worker's listeners on every device at the first port where all of them bind; a
// failure leaves the worker without listeners (port 0).
void CreateListen(qx_ctx_t* ctx, qx_worker_t* worker, TcpWrkPriv_t* wrk) {
    // Devices beyond QX_TCP_MAX_LISTEN get no listener, which keeps the index within fds.
    const uint32_t devs = ctx->dev_num < QX_TCP_MAX_LISTEN ? ctx->dev_num : QX_TCP_MAX_LISTEN;
    int fds[QX_TCP_MAX_LISTEN];
    uint32_t port = QX_POSIX_FIRST_PORT;
    for (; port < QX_POSIX_PORT_END; ++port) {
        uint32_t bound = 0;
        int rc = 0;
        // All devices must share one port, since listen_port holds a single number for the worker.
        // With three devices and the port taken on the second, bound stops at 1, the one open
        // socket is closed, and all three are tried again at the next port.
        for (; bound < devs; ++bound) {
            rc = ListenOn(&ctx->devs[bound], static_cast<uint16_t>(port));
            if (rc < 0) {
                break;
            }
            fds[bound] = rc;
        }
        if (bound == devs) {
            break;
        }
        for (uint32_t i = 0; i < bound; ++i) {
            close(fds[i]);
        }
        if (rc == -2) {
            return;
        }
    }
    // A port equal to the end value means the loop ran out; a successful round breaks out earlier
    // with a smaller one.
    if (port == QX_POSIX_PORT_END) {
        QX_LOG(QX_LOG_ERROR,
               "failed to bind sock because of the listen port exceed range.<port:%d, errno:%s, "
               "errno:%u>\n",
               static_cast<int>(port), Err(), static_cast<unsigned>(errno));
        return;
    }
    const uint8_t domain = wrk->server_domain;
    const int epfd = EpollOf(wrk, domain);
    for (uint32_t i = 0; i < devs; ++i) {
        // A missing epoll set gives a null channel too, so both failures share the clean-up below.
        qx_tcp_channel_t* channel =
            epfd > 0 ? qx_tcp_new_channel(ctx, &kSockOps, worker, domain) : nullptr;
        if (channel == nullptr) {
            QX_LOG(QX_LOG_ERROR,
                   "failed to calloc memory for ovat listen sock.<,errno:%s, errno:%u>\n", Err(),
                   static_cast<unsigned>(errno));
            // Descriptors from i onwards have no channel yet and are closed here; the earlier ones
            // belong to listen_channels and are closed by CloseListeners. Each is so closed
            // exactly once.
            for (uint32_t j = i; j < devs; ++j) {
                close(fds[j]);
            }
            CloseListeners(wrk);
            return;
        }
        channel->fd = fds[i];
        channel->epfd = epfd;
        channel->dev = &ctx->devs[i];
        // This flag is how the poll tells a listener from a data channel, so it is set before the
        // socket is registered.
        channel->tcp_flags = QX_TCP_LISTEN;
        wrk->listen_channels[i] = channel;
        EpollRegister(epfd, channel, EPOLLIN);
        char text[INET_ADDRSTRLEN] = "";
        const uint32_t ip = DevIp(&ctx->devs[i]);
        inet_ntop(AF_INET, &ip, text, sizeof(text));
        QX_LOG(QX_LOG_INFO,
               "posix sock fd %d<%p> epoll[%d]:%d,successful listening on wrk%u, %s:%u"
               "<posix_wrk_priv:%p>.\n",
               channel->fd, static_cast<void*>(channel), domain, epfd, worker->id, text,
               static_cast<unsigned>(port), static_cast<void*>(wrk));
    }
    // Stored last, once every listener has its channel, so ListenPort does not report a port for a
    // half-built set.
    wrk->listen_port = static_cast<uint16_t>(port);
}

uint16_t ListenPort(const qx_worker_t* worker) {
    const TcpWrkPriv_t* wrk = Wrk(worker);
    return wrk != nullptr ? wrk->listen_port : 0;
}

// ---- Accepting ----

void AcceptChannel(qx_ctx_t* ctx, qx_worker_t* worker, qx_tcp_channel_t* listener, uint8_t domain) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    // Takes one connection per event. Others still waiting keep the listener readable, and a later
    // poll picks them up.
    const int fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        QX_LOG(QX_LOG_ERROR, "posix on worker%u listen fd %d accept4 failed.<errno:%s; errno:%u>\n",
               worker->id, listener->fd, Err(), static_cast<unsigned>(errno));
        return;
    }
    sockaddr_in local{};
    socklen_t local_len = sizeof(local);
    // The local end of the accepted socket carries the address the peer connected to, which
    // identifies the device below.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
        QX_LOG(QX_LOG_ERROR, "failed to get the sock fd %d addr info.<ret=%d,errno=%d>\n", fd, -1,
               errno);
        close(fd);
        return;
    }
    qx_dev_t* dev = nullptr;
    for (uint32_t i = 0; i < ctx->dev_num && dev == nullptr; ++i) {
        if (DevIp(&ctx->devs[i]) == local.sin_addr.s_addr) {
            dev = &ctx->devs[i];
        }
    }
    if (dev == nullptr) {
        QX_LOG(QX_LOG_ERROR, "failed to get dev for accept new sock fd %d.<ret=%d,errno=%d>\n", fd,
               -1, 0);
        close(fd);
        return;
    }
    qx_tcp_channel_t* channel = qx_tcp_new_channel(ctx, &kSockOps, worker, domain);
    if (channel == nullptr) {
        QX_LOG(QX_LOG_ERROR, "new client sock calloc failed on worker%u.\n", worker->id);
        // Until the channel holds the descriptor, each failure path has to close it directly.
        close(fd);
        return;
    }
    SetDataOptions(fd);
    channel->fd = fd;
    channel->epfd = listener->epfd;
    qx_tcp_adopt_accepted(channel, listener, peer.sin_addr.s_addr);
    // Set after the adopt call, so the device found from the socket's own address is the one that
    // stands.
    channel->dev = dev;
    // An accepted socket also starts with EPOLLOUT, so it can be marked connected by the same
    // branch of the poll as an outgoing one.
    if (EpollRegister(channel->epfd, channel, kConnectingEvents) != 0) {
        // The channel owns the socket by now, so the failure goes through the shared close path
        // instead of a bare close.
        channel->flags.fetch_or(QX_CHANNEL_DESTROYING, std::memory_order_acq_rel);
        qx_tcp_close_channel(ctx, channel);
        return;
    }
    listener->state.store(QX_CHANNEL_STATE_CONNECTED, std::memory_order_release);
    QX_LOG(QX_LOG_INFO,
           "posix sock fd %d is accepted successfully, new ch<%p,epoll:%d> is created for local "
           "wrk %u.<listen_ch:%p, dev:%p>.\n",
           fd, static_cast<void*>(channel), channel->epfd, worker->id, static_cast<void*>(listener),
           static_cast<void*>(dev));
}

// ---- Descriptor operations ----

qx_channel_t* CreateChannel(qx_ctx_t* ctx, qx_dev_t*, qx_ep_t* ep, uint8_t domain, uint8_t main) {
    return qx_tcp_create_channels(ctx, ep, domain, main, &ConnectOne);
}

void DestroyChannel(qx_ctx_t* ctx, qx_channel_t* channel, void*) {
    qx_tcp_destroy_channel(ctx, channel);
}

int BuildMsg(qx_ctx_t* ctx, int type, void* payload, void* ep) {
    // ListenPort is passed as a callback, so the record is built from the port current at that
    // time; it is 0 for a worker without listeners.
    return qx_tcp_build_lb_record(ctx, type, payload, static_cast<qx_ep_t*>(ep), kType,
                                  &ListenPort);
}

// Kernel sockets need no registration, but the receive regions are where every received byte is
// copied to, and the buffer pool hands its chunks out next-fit, so a stream of large messages
// walks the whole pool. In 4 KiB pages each received MiB is 256 first touches and TLB misses
// (about 2.5 times the copy cost of a warm buffer on a virtual machine); asking for transparent
// huge pages makes that one or none. Best effort: memory the kernel cannot back that way (a
// hugetlbfs or file mapping, THP switched off) stays as it is, and nothing is committed here.
int RegMr(qx_ctx_t*, qx_mr_t* mr) {
    constexpr uint16_t kReceiveRegions = QX_MR_META_RX | QX_MR_RAW_RX | QX_MR_BUF_POOL;
    if ((mr->flags & kReceiveRegions) == 0) {
        return 0;
    }
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(mr->addr);
    // madvise needs a page-aligned start, and rounding inwards keeps the advice off memory next to
    // the region. With 0x1000 pages, a start of 0x10010 and a length of 0x3000, first is 0x11000
    // and end is 0x13000, so 0x2000 bytes are advised. A region that holds no whole page gives end
    // no greater than first and is skipped.
    const uintptr_t first = (start + page - 1) & ~(page - 1);
    const uintptr_t end = (start + mr->len) & ~(page - 1);
    if (end > first && madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE) != 0) {
        QX_LOG(QX_LOG_DEBUG, "region %u stays in small pages.<errno:%s>\n",
               static_cast<unsigned>(mr->id), Err());
    }
    return 0;
}

void DeregMr(qx_ctx_t*, qx_mr_t*) {}

int32_t DumpStat(void* worker, void* buf, void* size, void* pos, void*) {
    const auto* w = static_cast<const qx_worker_t*>(worker);
    // The hook passes untyped pointers: size is read as an int by value, while pos goes on as a
    // pointer so the helper can update it.
    qx_tcp_dump_worker(w, &kSockOps, static_cast<char*>(buf), *static_cast<int*>(size),
                       static_cast<int*>(pos));
    return QX_HOOK_CONTINUE;
}

constexpr qx_hook_t kDumpHook{&DumpStat, QX_HOOK_DUMP_WORKER, 3};

// Leaves out the epoll removal of SockRelease, since closing the last descriptor of a socket also
// ends its registration.
void FreeAtExit(qx_tcp_channel_t* channel) {
    if (channel->fd >= 0) {
        close(channel->fd);
    }
    delete channel;
}

int InitCtx(qx_ctx_t* ctx) {
    if (ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Invalid entry parameter.<%p>\n", static_cast<void*>(ctx));
        return QX_E_INVALID_PARAM;
    }
    qx_tcp_reset_device_cursor(&kSockOps);
    if (const int rc = qx_tcp_wrk_create_all(ctx, kType); rc != 0) {
        return rc;
    }
    // Registered only after the worker records exist, so a failed creation leaves no dump hook
    // behind.
    qx_hooks_register(&kDumpHook, 1);
    QX_LOG(QX_LOG_INFO, "posix context init successfully.<posix_wrk_priv:%p>\n",
           ctx->workers[0].transport_priv[kType]);
    return 0;
}

void ExitCtx(qx_ctx_t* ctx) {
    // Channels whose close or free the teardown dropped end here with their sockets.
    qx_tcp_registry_drain(kType, &FreeAtExit);
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        TcpWrkPriv_t* wrk = Wrk(&ctx->workers[i]);
        if (wrk == nullptr) {
            continue;
        }
        CloseListeners(wrk);
        // WorkerStop has already set the slots it closed to -1, and 0 means none was made; closing
        // 0 would hit standard input. The access is not atomic, so no worker or connection thread
        // may still be running.
        for (int& fd : wrk->epfd) {
            if (fd > 0) {
                close(fd);
            }
            fd = -1;
        }
        wrk->in_flight = {};
    }
    // The records go last because the listeners and epoll slots closed above live in them.
    qx_tcp_wrk_destroy_all(ctx, kType);
    qx_hooks_deregister(&kDumpHook, 1);
    QX_LOG(QX_LOG_INFO, "posix context exit successfully.\n");
}

int WorkerStart(qx_worker_t* worker, WorkerInitOptions* options) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (worker == nullptr || options == nullptr || ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(worker),
               static_cast<void*>(options));
        return QX_E_INVALID_PARAM;
    }
    TcpWrkPriv_t* wrk = Wrk(worker);
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        const qx_domain_t& domain = ctx->domains[d];
        // Domains of another priority are skipped here and in PosixPollSockGroup alike, so the two
        // tests must stay in step.
        if (domain.channel_priority != QX_CHANNEL_PRIORITY_NORMAL) {
            continue;
        }
        (domain.service_type == QX_SERVICE_SERVER ? wrk->server_domain : wrk->client_domain) =
            static_cast<uint8_t>(d);
        // A restarted worker finds the -1 left by WorkerStop. Back at 0, the slot lets EpollOf
        // make a new set; otherwise every connection in this domain would fail. A live descriptor
        // is kept.
        if (std::atomic_ref<int>(wrk->epfd[d]).load(std::memory_order_acquire) < 0) {
            std::atomic_ref<int>(wrk->epfd[d]).store(0, std::memory_order_release);
        }
    }
    // Comes after the loop because CreateListen reads server_domain. Failing to listen does not
    // fail the start: the worker then runs with port 0.
    if ((options->service_type & QX_SERVICE_SERVER) != 0) {
        CreateListen(ctx, worker, wrk);
    }
    QX_LOG(QX_LOG_INFO, "posix wrk %u context create ok, reserve %d wrs.\n", worker->id, 0);
    return 0;
}

int WorkerStop(qx_worker_t* worker) {
    qx_ctx_t* ctx = get_qx_ctx();
    if (worker == nullptr || ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Invalid entry parameter.<%p>\n", static_cast<void*>(worker));
        return QX_E_INVALID_PARAM;
    }
    TcpWrkPriv_t* wrk = Wrk(worker);
    // The order matters: queued messages are handled first, then the listeners close so nobody new
    // is accepted, and only then do the data channels close.
    qx_tcp_thread_msg_drain(wrk);
    CloseListeners(wrk);
    // A stopped worker polls no more: its data channels close now, without a replacement.
    qx_tcp_close_worker_channels(ctx, &kSockOps, worker);
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        std::atomic_ref<int> slot(wrk->epfd[d]);
        if (slot.load(std::memory_order_acquire) <= 0) {
            continue;
        }
        // One last pass while the set is still open, since the poll returns at once for a slot of
        // 0 or less. It delivers with a budget of 128, and what remains goes to
        // qx_tcp_drop_received.
        PosixPollSockGroup(ctx, worker, static_cast<uint8_t>(d), nullptr, 128);
        qx_tcp_drop_received(ctx, wrk, static_cast<uint8_t>(d));
        // The exchange runs before close, so the slot already reads -1 when the number is freed.
        // The other way round, EpollOf could return a number the system had given to something
        // else.
        close(slot.exchange(-1, std::memory_order_acq_rel));
    }
    qx_tcp_wrk_release_wrs(ctx, &kSockOps, worker, wrk);
    return 0;
}

constexpr qx_transport_t MakeDescriptor() {
    // Operations not assigned below stay null.
    qx_transport_t descriptor{};
    descriptor.type = kType;
    descriptor.post_send = &qx_tcp_post_send;
    descriptor.return_rx_wr = &qx_tcp_return_rx_wr;
    descriptor.create_channel = &CreateChannel;
    descriptor.destroy_channel = &DestroyChannel;
    descriptor.build_msg = &BuildMsg;
    descriptor.process_msg = &qx_tcp_process_msg_op;
    descriptor.init_ctx = &InitCtx;
    descriptor.clean_ctx = &ExitCtx;
    descriptor.reg_mr = &RegMr;
    descriptor.dereg_mr = &DeregMr;
    descriptor.transfer_state = &qx_tcp_transfer_state_op;
    descriptor.worker_start = &WorkerStart;
    descriptor.worker_stop = &WorkerStop;
    descriptor.select_channel = &qx_tcp_select_channel_op;
    return descriptor;
}

constexpr qx_transport_t kDescriptor = MakeDescriptor();
const qx_transport_pollers_t kPollers{2, {&PosixPollSockGroup, &PosixThreadMsgRunBatch}, nullptr};

}  // namespace

const qx_transport_t* get_posix_tcp_transport() {
    return &kDescriptor;
}

const qx_transport_pollers_t* get_posix_tcp_pollers() {
    return &kPollers;
}

const qx_tcp_sock_ops_t* get_posix_tcp_sock_ops() {
    return &kSockOps;
}

qx_tcp_channel_t* PosixConnectChannel(qx_ctx_t* ctx, qx_dev_t* dev, qx_ep_t* ep,
                                      uint16_t remote_index, uint16_t local_worker, uint16_t retry,
                                      uint8_t domain, uint8_t main) {
    // Adds the POSIX table to the shared connect code, which through it can reach LinkUp, Reaches,
    // OpenConnection and Arm.
    return qx_tcp_connect_channel(&kSockOps, ctx, dev, ep, remote_index, local_worker, retry,
                                  domain, main);
}

int PosixPollSockGroup(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t domain, void*, uint32_t budget) {
    TcpWrkPriv_t* wrk = Wrk(worker);
    if (ctx->domains[domain].channel_priority != QX_CHANNEL_PRIORITY_NORMAL) {
        return 0;
    }
    const int epfd = std::atomic_ref<int>(wrk->epfd[domain]).load(std::memory_order_acquire);
    // This return comes before the flush as well, so a domain without a live epoll set does no
    // work at all here.
    if (epfd <= 0) {
        return 0;
    }
    // Flushing and completion handling run on every poll, even when no socket has an event.
    qx_tcp_flush(ctx, worker, wrk);
    qx_tcp_process_done(ctx, worker, wrk);
    epoll_event events[QX_POSIX_MAX_EVENTS];
    // A time-out of 0 never blocks the worker. An error returns -1 and skips the loop, and events
    // beyond the array size stay ready for a later call.
    const int n = epoll_wait(epfd, events, QX_POSIX_MAX_EVENTS, 0);
    for (int i = 0; i < n; ++i) {
        auto* channel = static_cast<qx_tcp_channel_t*>(events[i].data.ptr);
        const uint32_t ev = events[i].events;
        if ((channel->tcp_flags & QX_TCP_LISTEN) != 0) {
            AcceptChannel(ctx, worker, channel, domain);
            continue;
        }
        // After false the channel is not touched again for this event.
        if (!qx_tcp_handle_event(ctx, channel, (ev & EPOLLIN) != 0,
                                 (ev & (EPOLLERR | EPOLLRDHUP)) != 0, ev, i)) {
            continue;
        }
        // The first writable event without input on a channel not yet connected ends the connect:
        // EPOLLOUT alone enters here, EPOLLIN with EPOLLOUT does not.
        if ((ev & EPOLLOUT) != 0 && (ev & EPOLLIN) == 0 &&
            (channel->tcp_flags & QX_TCP_CONNECTED) == 0) {
            qx_tcp_mark_connected(channel);
            epoll_event event{};
            // EPOLL_CTL_MOD replaces the whole entry, so the pointer must be given again along
            // with the events. Dropping EPOLLOUT stops the writable socket from waking every later
            // poll.
            event.events = kDataEvents;
            event.data.ptr = channel;
            epoll_ctl(epfd, EPOLL_CTL_MOD, channel->fd, &event);
            print_ep_ip(channel->ep,
                        "posix ch %p,ep: %p for lwrk %u rwrk %u from init to connected.\n",
                        static_cast<void*>(channel), static_cast<void*>(channel->ep),
                        channel->local_worker, channel->remote_worker);
        }
    }
    // Runs even when epoll_wait found nothing, so delivery does not depend on a new socket event
    // in this pass.
    return qx_tcp_deliver(ctx, worker, wrk, domain, budget);
}

// The second poller, for work that comes from other threads and for reconnects. It has the poller
// signature but ignores domain and budget, and its result of 0 does not tell whether anything ran.
int PosixThreadMsgRunBatch(qx_ctx_t* ctx, qx_worker_t* worker, uint8_t, void*, uint32_t) {
    TcpWrkPriv_t* wrk = Wrk(worker);
    qx_tcp_thread_msg_drain(wrk);
    qx_tcp_run_reconnects(ctx, worker, wrk);
    return 0;
}

}  // namespace zumet::vorn::network
