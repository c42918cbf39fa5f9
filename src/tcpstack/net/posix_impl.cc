// The "posix" socket implementation: kernel TCP sockets behind the socket layer.
//
// A sock holds a descriptor; the context is a constant token, since the kernel needs none and
// there is no stack pass to run. Connecting and listening socks are non-blocking, with address
// reuse and TCP_NODELAY; accepted ones are made non-blocking too, so that a write to a peer that
// stopped reading returns EAGAIN instead of holding the polling thread. A group is a kernel epoll
// whose events carry the sock; the kernel writes them straight into the caller's array, which
// has the kernel's own event layout, so a poll returns as many events as the caller asks for.
//
// Operations this implementation has no use for (init, fini, destroy_context, is_connected, send,
// readv, set_cb, the port and route calls) are absent: the socket layer answers them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <new>

#include "tcpstack/log/log.h"
#include "tcpstack/net/impl_support.h"
#include "tcpstack/net/net_impl.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "posix";

// What create_context answers: no kernel state stands behind it.
void* const kPosixContext = reinterpret_cast<void*>(uintptr_t{0x78901234});
constexpr int kListenBacklog = 512;
// getsockname's buffer, as large as any address family's.
constexpr socklen_t kAddressBytes = 128;

static_assert(sizeof(epoll_event) == sizeof(sock_event) &&
                  offsetof(epoll_event, data) == offsetof(sock_event, data),
              "the kernel writes group events in place");
static_assert(sizeof(epoll_event) == sizeof(sock_epoll_event));

enum class Role { kClient, kListener };

// A connecting (client) or listening sock; null, with the descriptor closed, on failure.
sock* posix_sock_create(Role role, const char* addr, int port, const char* local_addr) {
    sockaddr_in target{};
    if (!ParseIpv4Address(addr, port, &target)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid address %s port %d\n",
                 addr != nullptr ? addr : "(null)", port);
        return nullptr;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "can't create socket\n");
        return nullptr;
    }
    auto fail = [fd] {
        const int saved_errno = errno;
        close(fd);
        errno = saved_errno;
        return nullptr;
    };
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "can't set so reuse addr\n");
        return fail();
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "can't set tcp no delay\n");
        return fail();
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "fcntl can't set nonblocking mode for socket, fd: %d (%d)\n", fd, errno);
        return fail();
    }
    if (role == Role::kListener) {
        if (bind(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "bind() failed, errno = %d\n", errno);
            if (errno == EADDRNOTAVAIL) {
                ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                         "IP address %s not available. Verify IP address in config file and make "
                         "sure setup script is run before starting zare app.\n",
                         addr);
            }
            return fail();
        }
        if (listen(fd, kListenBacklog) != 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "listen() failed, errno = %d\n", errno);
            return fail();
        }
    } else {
        sockaddr_in local{};
        if (local_addr != nullptr) {
            int rc = -1;
            if (ParseIpv4Address(local_addr, 0, &local)) {
                rc = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
            }
            if (rc != 0) {
                ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                         "client failed to bond ip %s, errno=%d.<rc:%d>\n", local_addr, errno, rc);
            }
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0 &&
            errno != EINPROGRESS && errno != EAGAIN) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "connect() failed, errno = %d\n", errno);
            return fail();
        }
    }
    sock* s = NewSock(fd, nullptr, kModule);
    if (s == nullptr) {
        return fail();
    }
    return s;
}

sock* PosixConnect(const char* addr, int port, const char* local_addr, void*) {
    return posix_sock_create(Role::kClient, addr, port, local_addr);
}

sock* PosixListen(const char* addr, int port, void*) {
    return posix_sock_create(Role::kListener, addr, port, nullptr);
}

sock* posix_sock_accept(sock* listener) {
    sockaddr_storage peer{};
    socklen_t len = kAddressBytes;
    const int fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    sock* s = NewSock(fd, nullptr, kModule);
    if (s == nullptr) {
        const int saved_errno = errno;
        close(fd);
        errno = saved_errno;
    }
    return s;
}

// The local address's family, or -1 (logged).
int LocalFamily(sock* s) {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (getsockname(s->fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "getsockname() failed (errno=%d)\n", errno);
        return -1;
    }
    return local.ss_family;
}

// The text of an IPv4 or IPv6 socket address into `out`; false (logged) when it cannot be made.
bool AddressText(const sockaddr_storage& address, char* out, socklen_t out_len) {
    const void* raw =
        address.ss_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
    if (out == nullptr || inet_ntop(address.ss_family, raw, out, out_len) == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "getnameinfo() failed (errno=%d)\n", errno);
        return false;
    }
    return true;
}

// Both ends' addresses as text; the ports are not written. A Unix-domain sock writes nothing.
int PosixGetaddr(sock* s, char* laddr, socklen_t laddr_len, uint16_t*, char* paddr,
                 socklen_t paddr_len, uint16_t*) {
    sockaddr_storage address{};
    socklen_t len = sizeof(address);
    if (getsockname(s->fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "getsockname() failed (errno=%d)\n", errno);
        return -1;
    }
    if (address.ss_family == AF_UNIX) {
        return 0;
    }
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) {
        return -1;
    }
    if (!AddressText(address, laddr, laddr_len)) {
        return -1;
    }
    len = sizeof(address);
    if (getpeername(s->fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "getpeername() failed (errno=%d)\n", errno);
        return -1;
    }
    return AddressText(address, paddr, paddr_len) ? 0 : -1;
}

int PosixGetFd(sock* s) {
    return s->fd;
}

void* PosixCreateContext(int) {
    return kPosixContext;
}

int PosixRunStack(void*) {
    return 0;
}

int PosixClose(sock* s) {
    return close(s->fd);
}

ssize_t PosixRecv(sock* s, void* buf, size_t len, int) {
    return recv(s->fd, buf, len, MSG_DONTWAIT);
}

ssize_t PosixWritev(sock* s, const iovec* iov, int iovcnt) {
    return writev(s->fd, iov, iovcnt);
}

int PosixGetsockopt(sock* s, int level, int optname, void* optval, socklen_t* optlen) {
    return getsockopt(s->fd, level, optname, optval, optlen);
}

int PosixSetsockopt(sock* s, int level, int optname, const void* optval, socklen_t optlen) {
    return setsockopt(s->fd, level, optname, optval, optlen);
}

template <int Option>
int SetSocketInt(sock* s, int value) {
    return setsockopt(s->fd, SOL_SOCKET, Option, &value, sizeof(value)) == 0 ? 0 : -1;
}

int PosixSetZerocopy(sock*) {
    return -EOPNOTSUPP;
}

template <int Family>
int HasFamily(sock* s) {
    return LocalFamily(s) == Family ? 1 : 0;
}

int PosixEpollCreate(void*, int size) {
    return epoll_create(size);
}

int PosixEpollCreate1(void*, int flags) {
    return epoll_create1(flags);
}

int PosixEpollCtl(void*, int epfd, int op, int fd, sock_epoll_event* event) {
    return epoll_ctl(epfd, op, fd, reinterpret_cast<epoll_event*>(event));
}

int PosixEpollWait(void*, int epfd, sock_epoll_event* events, int maxevents, int timeout) {
    return epoll_wait(epfd, reinterpret_cast<epoll_event*>(events), maxevents, timeout);
}

sock_group* posix_sock_group_impl_create(void*) {
    const int epfd = epoll_create1(0);
    if (epfd < 0) {
        return nullptr;
    }
    sock_group* group = new (std::nothrow) sock_group{};
    if (group == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "group_impl allocation failed\n");
        close(epfd);
        errno = ENOMEM;
        return nullptr;
    }
    group->epfd = epfd;
    return group;
}

int PosixGroupAdd(sock_group* group, sock* s) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = s;
    return epoll_ctl(group->epfd, EPOLL_CTL_ADD, s->fd, &event);
}

int PosixGroupRemove(sock_group* group, sock* s) {
    return epoll_ctl(group->epfd, EPOLL_CTL_DEL, s->fd, nullptr);
}

int PosixGroupPoll(sock_group* group, int max_events, sock_event* events) {
    return epoll_wait(group->epfd, reinterpret_cast<epoll_event*>(events), max_events, 0);
}

int PosixGroupClose(sock_group* group) {
    return close(group->epfd);
}

net_impl g_posix_impl = {
    .name = "posix",
    .getaddr = PosixGetaddr,
    .get_fd = PosixGetFd,
    .init = nullptr,
    .fini = nullptr,
    .create_context = PosixCreateContext,
    .destroy_context = nullptr,
    .run_stack = PosixRunStack,
    .connect = PosixConnect,
    .listen = PosixListen,
    .accept = posix_sock_accept,
    .is_connected = nullptr,
    .close = PosixClose,
    .recv = PosixRecv,
    .send = nullptr,
    .readv = nullptr,
    .writev = PosixWritev,
    .getsockopt = PosixGetsockopt,
    .setsockopt = PosixSetsockopt,
    .set_recvlowat = SetSocketInt<SO_RCVLOWAT>,
    .set_recvbuf = SetSocketInt<SO_RCVBUF>,
    .set_sendbuf = SetSocketInt<SO_SNDBUF>,
    .set_zerocopy = PosixSetZerocopy,
    .set_cb = nullptr,
    .is_ipv6 = HasFamily<AF_INET6>,
    .is_ipv4 = HasFamily<AF_INET>,
    .epoll_create = PosixEpollCreate,
    .epoll_create1 = PosixEpollCreate1,
    .epoll_ctl = PosixEpollCtl,
    .epoll_wait = PosixEpollWait,
    .group_impl_create = posix_sock_group_impl_create,
    .group_impl_add_sock = PosixGroupAdd,
    .group_impl_remove_sock = PosixGroupRemove,
    .group_impl_poll = PosixGroupPoll,
    .group_impl_close = PosixGroupClose,
    .check_and_get_tport = nullptr,
    .release_tport = nullptr,
    .get_tport_cfg_range = nullptr,
    .check_res_leak = nullptr,
    .check_port_link_status = nullptr,
    .get_route_outif = nullptr,
    .next = nullptr,
};

[[maybe_unused]] const bool g_posix_registered = [] {
    net_impl_register(&g_posix_impl);
    return true;
}();

}  // namespace

void posix_stub() {}

}  // namespace zumet::vorn::tcpstack
