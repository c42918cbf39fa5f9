// The "zazur" socket implementation: the user-space TCP stack behind the socket layer.
//
// The context is the core's handle (mctx); every sock and group remembers it, and every call runs
// on that core's thread, between its passes (sock_run_stack). Socks are non-blocking stack
// sockets with address reuse and TCP_NODELAY; a listener takes a port of its core's range, so
// that the flow rules send the port's traffic to this core. A group is a stack epoll whose
// events carry the sock; the stack writes them straight into the caller's array, which has the
// stack's own event layout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstddef>
#include <new>

#include "tcpstack/core/context.h"
#include "tcpstack/core/core.h"
#include "tcpstack/core/run_loop.h"
#include "tcpstack/log/log.h"
#include "tcpstack/net/impl_support.h"
#include "tcpstack/net/net_impl.h"
#include "tcpstack/socket/zare_epoll.h"
#include "tcpstack/socket/zare_socket.h"

namespace zumet::vorn::tcpstack {
namespace {

// Passed to each ZARE_LOG call here and to NewSock.
constexpr const char kModule[] = "zazur";
constexpr int kListenBacklog = 512;
// zare_getsockname's and zare_accept's address buffers.
constexpr socklen_t kAddressBytes = 128;

// Group polling casts the caller's sock_event array to zare_epoll_event. Equal sizes keep the
// stride of the array, and equal data offsets put the sock pointer where the caller reads it; with
// a different size, the second event onwards would be misread.
static_assert(sizeof(zare_epoll_event) == sizeof(sock_event) &&
                  offsetof(zare_epoll_event, data) == offsetof(sock_event, data),
              "the stack writes group events in place");
// The epoll_ctl and epoll_wait wrappers cast pointers between these two types as well. This checks
// the size alone, so a change to the field order of one type has to be made in the other too.
static_assert(sizeof(zare_epoll_event) == sizeof(sock_epoll_event));

// The cast is unchecked: the pointer must be a context that ZazurCreateContext returned.
mctx_t Ctx(void* ctx) {
    return static_cast<mctx_t>(ctx);
}

// Picks the branch after the shared socket setup: a listener goes through the port range check,
// bind and listen, a client through an optional local bind and connect.
enum class Role { kClient, kListener };

// A connecting (client) or listening sock of `ctx`; null, with the stack socket closed, on
// failure.
sock* zare_sock_create(Role role, const char* addr, int port, const char* local_addr, void* ctx) {
    mctx_t mctx = Ctx(ctx);
    sockaddr_in target{};
    // Tested before a stack socket exists, so this exit has nothing to close and sets errno
    // itself.
    if (mctx == nullptr || !ParseIpv4Address(addr, port, &target)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid address %s port %d\n",
                 addr != nullptr ? addr : "(null)", port);
        errno = EINVAL;
        return nullptr;
    }
    const int id = zare_socket(mctx, AF_INET, SOCK_STREAM, 0);
    if (id < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "can't create socket\n");
        return nullptr;
    }
    // Every failure after zare_socket has to leave through here, or the stack socket id would
    // leak. errno is saved around the close, so the caller sees why the setup failed and not what
    // zare_close left behind.
    auto fail = [mctx, id] {
        const int saved_errno = errno;
        zare_close(mctx, id);
        errno = saved_errno;
        return nullptr;
    };
    const int one = 1;
    if (zare_setsockopt(mctx, id, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "can't set so reuse addr\n");
        return fail();
    }
    if (zare_setsockopt(mctx, id, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "can't set tcp no delay\n");
        return fail();
    }
    // Has to come before zare_connect, which can then return with EINPROGRESS instead of waiting
    // for the handshake on the very thread that runs the stack.
    if (zare_setsock_nonblock(mctx, id) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "fcntl can't set nonblocking mode for socket, fd: %d (%d)\n", id, errno);
        return fail();
    }
    if (role == Role::kListener) {
        // Both ends belong to the range: with 8000 to 8099, ports 8000 and 8099 pass and 8100
        // fails before the bind. A port outside it would have its traffic steered away from this
        // core.
        if (port < mctx->first_port || port > mctx->last_port) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "tcp port %d is not in the range %u-%u of cpu%d\n", port, mctx->first_port,
                     mctx->last_port, mctx->cpu);
            // Set before fail(), which preserves whatever errno holds at that moment.
            errno = EINVAL;
            return fail();
        }
        if (zare_bind(mctx, id, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "bind() failed, errno = %d\n", errno);
            if (errno == EADDRNOTAVAIL) {
                ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                         "IP address %s not available. Verify IP address in config file and make "
                         "sure setup script is run before starting zare app.\n",
                         addr);
            }
            return fail();
        }
        if (zare_listen(mctx, id, kListenBacklog) != 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "listen() failed, errno = %d\n", errno);
            return fail();
        }
    } else {
        // A local address is a preference, not a condition: if it cannot be parsed or bound, that
        // is logged and the connect below still goes ahead. Callers that depend on the source
        // address have to check it themselves, for instance with ZazurGetaddr.
        if (local_addr != nullptr) {
            sockaddr_in local{};
            // Starts as a failure, so that an address that does not parse is logged by the same
            // branch as a failed bind, with rc -1.
            int rc = -1;
            if (ParseIpv4Address(local_addr, 0, &local)) {
                rc = zare_bind(mctx, id, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
            }
            if (rc != 0) {
                ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                         "client failed to bond ip %s, errno=%d.<rc:%d>\n", local_addr, errno, rc);
            }
        }
        // EINPROGRESS is the usual answer of a non-blocking connect and counts as success. The
        // sock may therefore be returned before the connection is up; ZazurIsConnected tells when
        // it is.
        if (zare_connect(mctx, id, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) !=
                0 &&
            errno != EINPROGRESS) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "connect() failed, errno = %d\n", errno);
            return fail();
        }
    }
    // Made last, so that the failure exits above have just the stack socket to undo.
    sock* s = NewSock(id, ctx, kModule);
    if (s == nullptr) {
        return fail();
    }
    return s;
}

sock* ZazurConnect(const char* addr, int port, const char* local_addr, void* ctx) {
    return zare_sock_create(Role::kClient, addr, port, local_addr, ctx);
}

// The address is already the local one for a listener, so no separate local address is passed.
sock* ZazurListen(const char* addr, int port, void* ctx) {
    return zare_sock_create(Role::kListener, addr, port, nullptr, ctx);
}

// Takes one connection from the listener and gives its sock the listener's context, which keeps
// both on the same core. A failed accept returns null without a log line, since an empty queue is
// an ordinary outcome on a non-blocking listener.
sock* zare_sock_accept(sock* listener) {
    mctx_t mctx = Ctx(listener->ctx);
    // The alignment lets the stack treat the bytes as a socket address. The peer address received
    // here is not kept; ZazurGetaddr asks the stack for it again.
    alignas(sockaddr_in) char address[kAddressBytes] = {};
    socklen_t len = kAddressBytes;
    const int id = zare_accept(mctx, listener->fd, reinterpret_cast<sockaddr*>(address), &len);
    if (id < 0) {
        return nullptr;
    }
    sock* s = NewSock(id, listener->ctx, kModule);
    // Without the close, the accepted connection would hold a stack socket that no sock refers to.
    // errno is kept across it, as in zare_sock_create.
    if (s == nullptr) {
        const int saved_errno = errno;
        zare_close(mctx, id);
        errno = saved_errno;
    }
    return s;
}

// The text of an IPv4 address into `out`; false (logged) when it cannot be made.
bool AddressText(const sockaddr_in& address, char* out, socklen_t out_len) {
    if (out == nullptr || inet_ntop(AF_INET, &address.sin_addr, out, out_len) == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "getnameinfo() failed (errno=%d)\n", errno);
        return false;
    }
    return true;
}

// Fills in the local end first, then the peer's. The two text buffers are required, while either
// port pointer may be null. Ports are handed out in host byte order.
int ZazurGetaddr(sock* s, char* laddr, socklen_t laddr_len, uint16_t* lport, char* paddr,
                 socklen_t paddr_len, uint16_t* pport) {
    mctx_t mctx = Ctx(s->ctx);
    alignas(sockaddr_in) char buffer[kAddressBytes] = {};
    // A view of the buffer, not a copy: after zare_getpeername has overwritten the buffer, the
    // same pointer reads the peer's address.
    const auto* address = reinterpret_cast<const sockaddr_in*>(buffer);
    socklen_t len = kAddressBytes;
    if (zare_getsockname(mctx, s->fd, reinterpret_cast<sockaddr*>(buffer), &len) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "zare_getsockname() failed (errno=%d)\n", errno);
        return -1;
    }
    // The family is tested first because AddressText reads the bytes as an IPv4 address whatever
    // they are.
    if (address->sin_family != AF_INET || !AddressText(*address, laddr, laddr_len)) {
        return -1;
    }
    if (lport != nullptr) {
        *lport = ntohs(address->sin_port);
    }
    // The length is both input and output. The first call may have lowered it to the size of the
    // address it wrote, so the full buffer size is given again.
    len = kAddressBytes;
    if (zare_getpeername(mctx, s->fd, reinterpret_cast<sockaddr*>(buffer), &len) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "zare_getpeername() failed (errno=%d)\n", errno);
        return -1;
    }
    // The local outputs are already written by now, so -1 does not mean that the caller's buffers
    // are untouched.
    if (!AddressText(*address, paddr, paddr_len)) {
        return -1;
    }
    if (pport != nullptr) {
        *pport = ntohs(address->sin_port);
    }
    return 0;
}

// One body serves both is_ipv4 and is_ipv6. A sock whose local name cannot be read yields 0 from
// both, so a 0 from one does not imply the other family.
template <int Family>
int HasFamily(sock* s) {
    sockaddr_in address{};
    socklen_t len = sizeof(address);
    if (zare_getsockname(Ctx(s->ctx), s->fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "zare_getsockname() failed (errno=%d)\n", errno);
        return 0;
    }
    return address.sin_family == Family ? 1 : 0;
}

int ZazurGetFd(sock* s) {
    return s->fd;
}

// The cast is not checked at run time, so the caller has to pass an object that really is a
// zare_init_options.
int ZazurInit(const sock_library_options* options) {
    return zare_init(static_cast<const zare_init_options*>(options));
}

// The 0 is a constant and says nothing about how zare_destroy went.
int ZazurFini() {
    zare_destroy();
    return 0;
}

void* ZazurCreateContext(int cpu) {
    return zare_create_context(cpu);
}

void ZazurDestroyContext(void* ctx) {
    zare_destroy_context(Ctx(ctx));
}

int ZazurRunStack(void* ctx) {
    return zazur_run_stack(Ctx(ctx));
}

// Only an established connection counts: a failure (-1) is not one.
int ZazurIsConnected(sock* s) {
    return zare_sock_is_connected(Ctx(s->ctx), s->fd) == 1 ? 1 : 0;
}

// Closes the stack socket but does not free the sock. s->fd must not be used afterwards, because
// the table can hand the same id to a new socket.
int ZazurClose(sock* s) {
    return zare_close(Ctx(s->ctx), s->fd);
}

ssize_t ZazurRecv(sock* s, void* buf, size_t len, int flags) {
    return zare_recv(Ctx(s->ctx), s->fd, static_cast<char*>(buf), len, flags);
}

ssize_t ZazurSend(sock* s, const void* buf, size_t len) {
    return zare_write(Ctx(s->ctx), s->fd, static_cast<const char*>(buf), len);
}

ssize_t ZazurReadv(sock* s, iovec* iov, int iovcnt) {
    return zare_readv(Ctx(s->ctx), s->fd, iov, iovcnt);
}

ssize_t ZazurWritev(sock* s, const iovec* iov, int iovcnt) {
    return zare_writev(Ctx(s->ctx), s->fd, iov, iovcnt);
}

int ZazurGetsockopt(sock* s, int level, int optname, void* optval, socklen_t* optlen) {
    return zare_getsockopt(Ctx(s->ctx), s->fd, level, optname, optval, optlen);
}

int ZazurSetsockopt(sock* s, int level, int optname, const void* optval, socklen_t optlen) {
    return zare_setsockopt(Ctx(s->ctx), s->fd, level, optname, optval, optlen);
}

// The option is a template argument, so each instantiation has the plain (sock, int) signature
// that the table entries for the low-water mark and the two buffer sizes take. Any nonzero result
// becomes -1.
template <int Option>
int SetSocketInt(sock* s, int value) {
    return zare_setsockopt(Ctx(s->ctx), s->fd, SOL_SOCKET, Option, &value, sizeof(value)) == 0 ? 0
                                                                                               : -1;
}

int ZazurSetZerocopy(sock* s) {
    return zare_setsock_zerocopy(Ctx(s->ctx), s->fd);
}

int ZazurSetCb(sock* s, void* arg1, void* arg2, sock_send_complete_fn cb, void* cb_arg) {
    // The initialisers are positional and put arg2 ahead of arg1, so reordering the fields of
    // zare_sock_cb means changing this line too.
    const zare_sock_cb record{arg2, arg1, cb, cb_arg};
    return zare_setsockopt(Ctx(s->ctx), s->fd, SOL_SOCKET, ZARE_SO_SEND_CB, &record,
                           sizeof(record));
}

int ZazurEpollCreate(void* ctx, int size) {
    return zare_epoll_create(Ctx(ctx), size);
}

int ZazurEpollCreate1(void* ctx, int flags) {
    return zare_epoll_create1(Ctx(ctx), flags);
}

// Unlike a group, this leaves the event's data to the caller; it need not be a sock.
int ZazurEpollCtl(void* ctx, int epfd, int op, int fd, sock_epoll_event* event) {
    return zare_epoll_ctl(Ctx(ctx), epfd, op, fd, reinterpret_cast<zare_epoll_event*>(event));
}

int ZazurEpollWait(void* ctx, int epfd, sock_epoll_event* events, int maxevents, int timeout) {
    return zare_epoll_wait(Ctx(ctx), epfd, reinterpret_cast<zare_epoll_event*>(events), maxevents,
                           timeout);
}

// The epoll is opened before the group is allocated, so a failed allocation has to close it again.
sock_group* zare_sock_group_impl_create(void* ctx) {
    const int epfd = zare_epoll_create1(Ctx(ctx), 0);
    if (epfd < 0) {
        return nullptr;
    }
    sock_group* group = new (std::nothrow) sock_group{};
    if (group == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "group_impl allocation failed\n");
        zare_close(Ctx(ctx), epfd);
        // Set after the close, which could otherwise replace it.
        errno = ENOMEM;
        return nullptr;
    }
    group->epfd = epfd;
    group->ctx = ctx;
    return group;
}

int ZazurGroupAdd(sock_group* group, sock* s) {
    // Watches for input alone, and without ZARE_EPOLLET. The sock's address travels in the data
    // field and comes back from ZazurGroupPoll, so the sock has to stay alive until it is removed
    // from the group.
    zare_epoll_event event{ZARE_EPOLLIN, reinterpret_cast<uint64_t>(s)};
    return zare_epoll_ctl(Ctx(group->ctx), group->epfd, ZARE_EPOLL_CTL_ADD, s->fd, &event);
}

// Needs s->fd to be still the sock's own, so remove a sock before closing it. A delete carries no
// event, hence the null.
int ZazurGroupRemove(sock_group* group, sock* s) {
    return zare_epoll_ctl(Ctx(group->ctx), group->epfd, ZARE_EPOLL_CTL_DEL, s->fd, nullptr);
}

// The timeout of 0 makes this return at once with what is ready; waiting would hold up the thread
// that also runs the stack. `events` needs room for max_events entries.
int ZazurGroupPoll(sock_group* group, int max_events, sock_event* events) {
    return zare_epoll_wait(Ctx(group->ctx), group->epfd,
                           reinterpret_cast<zare_epoll_event*>(events), max_events, 0);
}

// Closes the epoll; the group object itself is not freed here.
int ZazurGroupClose(sock_group* group) {
    return zare_close(Ctx(group->ctx), group->epfd);
}

int ZazurCheckAndGetTport(void* ctx, uint16_t* port) {
    if (ctx == nullptr || port == nullptr) {
        return -1;
    }
    return zare_check_and_get_tport(Ctx(ctx), port);
}

// Gives back a port taken with ZazurCheckAndGetTport. 0 means no more than that ctx was not null,
// as no result of zare_put_tport is passed on.
int ZazurReleaseTport(void* ctx, uint16_t port) {
    if (ctx == nullptr) {
        return -1;
    }
    zare_put_tport(Ctx(ctx), port);
    return 0;
}

int ZazurGetTportRange(void* ctx, uint16_t* min_port, uint16_t* max_port) {
    if (ctx == nullptr || min_port == nullptr || max_port == nullptr) {
        return -1;
    }
    return zare_get_tport_cfg_range(Ctx(ctx), min_port, max_port);
}

int ZazurCheckResLeak(void* ctx) {
    return zare_check_res_leak(Ctx(ctx));
}

// Keeps the low byte: a result of 0x101 would come back as 1 and -1 as 255, so callers cannot test
// for a negative value.
int ZazurCheckPortLinkStatus(uint32_t ip_addr) {
    return zare_check_port_link_status(ip_addr) & 0xFF;
}

int ZazurGetRouteOutif(uint32_t daddr, uint32_t saddr, uint8_t* is_gateway, uint32_t* nexthop) {
    return zare_get_out_if(daddr, saddr, is_gateway, nexthop);
}

// Designated initialisers must follow the order in which net_impl declares its members, so a new
// entry goes where its member stands there.
net_impl g_zazur_impl = {
    .name = "zazur",
    .getaddr = ZazurGetaddr,
    .get_fd = ZazurGetFd,
    .init = ZazurInit,
    .fini = ZazurFini,
    .create_context = ZazurCreateContext,
    .destroy_context = ZazurDestroyContext,
    .run_stack = ZazurRunStack,
    .connect = ZazurConnect,
    .listen = ZazurListen,
    .accept = zare_sock_accept,
    .is_connected = ZazurIsConnected,
    .close = ZazurClose,
    .recv = ZazurRecv,
    .send = ZazurSend,
    .readv = ZazurReadv,
    .writev = ZazurWritev,
    .getsockopt = ZazurGetsockopt,
    .setsockopt = ZazurSetsockopt,
    .set_recvlowat = SetSocketInt<SO_RCVLOWAT>,
    .set_recvbuf = SetSocketInt<SO_RCVBUF>,
    .set_sendbuf = SetSocketInt<SO_SNDBUF>,
    .set_zerocopy = ZazurSetZerocopy,
    .set_cb = ZazurSetCb,
    .is_ipv6 = HasFamily<AF_INET6>,
    .is_ipv4 = HasFamily<AF_INET>,
    .epoll_create = ZazurEpollCreate,
    .epoll_create1 = ZazurEpollCreate1,
    .epoll_ctl = ZazurEpollCtl,
    .epoll_wait = ZazurEpollWait,
    .group_impl_create = zare_sock_group_impl_create,
    .group_impl_add_sock = ZazurGroupAdd,
    .group_impl_remove_sock = ZazurGroupRemove,
    .group_impl_poll = ZazurGroupPoll,
    .group_impl_close = ZazurGroupClose,
    .check_and_get_tport = ZazurCheckAndGetTport,
    .release_tport = ZazurReleaseTport,
    .get_tport_cfg_range = ZazurGetTportRange,
    .check_res_leak = ZazurCheckResLeak,
    .check_port_link_status = ZazurCheckPortLinkStatus,
    .get_route_outif = ZazurGetRouteOutif,
    .next = nullptr,
};

// Registers the implementation during static initialisation. It must stay below g_zazur_impl:
// within one file, initialisation follows the order of definition. The bool exists just to have an
// initialiser to run.
[[maybe_unused]] const bool g_zazur_registered = [] {
    net_impl_register(&g_zazur_impl);
    return true;
}();

}  // namespace

// The rest of this file has internal linkage, so this is the symbol another object can refer to.
// Such a reference makes a linker take this object from a static archive, and the registration
// above comes with it.
void zare_stub() {}

}  // namespace zumet::vorn::tcpstack
