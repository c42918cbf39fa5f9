// The socket calls that read or set a socket's addresses, options and modes, and the port and
// route queries the socket layer passes on to the core.
#include <arpa/inet.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tcpstack/config/config.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/ip/ipv4.h"
#include "tcpstack/log/log.h"
#include "tcpstack/socket/socket_checks.h"
#include "tcpstack/socket/stack_socket.h"
#include "tcpstack/socket/zare_socket.h"
#include "tcpstack/tcp/ephemeral_port.h"
#include "tcpstack/tcp/tcp_rcv_queue.h"
#include "tcpstack/tcp/tcp_stream.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char* kModule = "api";

// The calls below that need an address, an option or an ioctl accept these two types only. They
// turn false into ENOTSOCK, except zare_socket_ioctl, which uses EBADF.
bool StreamOrListener(const stack_socket* socket) {
    return socket->type == ZARE_SOCK_STREAM || socket->type == ZARE_SOCK_LISTENER;
}

// Writes `in` to the caller's address buffer: at most *addrlen bytes; *addrlen becomes 16.
void WriteAddress(const sockaddr_in& in, sockaddr* addr, socklen_t* addrlen) {
    // The copy has to come first, because the next line overwrites the caller's length. A buffer
    // of 8 gets 8 bytes and a returned length of 16, which tells the caller that the address was
    // cut.
    std::memcpy(addr, &in, std::min<size_t>(*addrlen, sizeof(in)));
    *addrlen = sizeof(in);
}

// The socket for a name query: common checks, then the buffer and its length.
stack_socket* NameQuerySocket(mctx_t mctx, int sockid, sockaddr* addr, socklen_t* addrlen) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = CheckedSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return nullptr;
    }
    if (addr == nullptr || addrlen == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    // The length is read through the pointer, so this test must follow the null check.
    if (*addrlen == 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Invalid addrlen: %d\n",
                 static_cast<int>(*addrlen));
        errno = EINVAL;
        return nullptr;
    }
    if (!StreamOrListener(socket)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Invalid socket id: %d\n", sockid);
        errno = ENOTSOCK;
        return nullptr;
    }
    return socket;
}

// Nothing is byte-swapped here, so both values must already be in network order, as sockaddr_in
// requires.
sockaddr_in Inet(uint32_t addr, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = addr;
    in.sin_port = port;
    return in;
}

// SO_ERROR of a stream: the value and the call's result.
int StreamError(const tcp_stream* stream, int* value) {
    const uint8_t reason = stream->close_reason;
    // A failed connect, a lost connection and a timeout all come out as ETIMEDOUT. The 0 returned
    // means that the query worked; the error itself travels in the value.
    if (stream->state == TCP_ST_CLOSED &&
        (reason == TCP_CONN_FAIL || reason == TCP_CONN_LOST || reason == TCP_TIMEDOUT)) {
        *value = ETIMEDOUT;
        return 0;
    }
    // A reset also counts in CLOSE_WAIT, whereas the timeout group above needs the stream to be
    // CLOSED.
    if ((stream->state == TCP_ST_CLOSED || stream->state == TCP_ST_CLOSE_WAIT) &&
        reason == TCP_RESET) {
        *value = ECONNRESET;
        return 0;
    }
    if (stream->state == TCP_ST_SYN_SENT && errno == EINPROGRESS) {
        *value = EINPROGRESS;
        return -1;
    }
    if (reason == TCP_NOT_CLOSED) {
        *value = 0;
        return 0;
    }
    // The stream has a close reason that no test above maps to an error. The value stays as the
    // caller set it and the query itself fails.
    errno = ENOSYS;
    return -1;
}

}  // namespace

int zare_getsockname(mctx_t mctx, int sockid, sockaddr* addr, socklen_t* addrlen) {
    stack_socket* socket = NameQuerySocket(mctx, sockid, addr, addrlen);
    if (socket == nullptr) {
        return -1;
    }
    // A listener answers from the address kept in the socket, a stream socket from its
    // connection's own address and port.
    if (socket->type == ZARE_SOCK_LISTENER) {
        WriteAddress(socket->saddr, addr, addrlen);
        return 0;
    }
    if (socket->stream == nullptr) {
        errno = ENOTCONN;
        return -1;
    }
    WriteAddress(Inet(socket->stream->saddr, socket->stream->sport), addr, addrlen);
    return 0;
}

int zare_getpeername(mctx_t mctx, int sockid, sockaddr* addr, socklen_t* addrlen) {
    stack_socket* socket = NameQuerySocket(mctx, sockid, addr, addrlen);
    if (socket == nullptr) {
        return -1;
    }
    // A listener has no peer, so it takes the same ENOTCONN exit as a missing stream, only without
    // the log line.
    const tcp_stream* stream = socket->type == ZARE_SOCK_STREAM ? socket->stream : nullptr;
    if (socket->type == ZARE_SOCK_STREAM && stream == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Stream does not exist\n");
    }
    // Only ESTABLISHED gives an answer; once closing has begun, as in CLOSE_WAIT, the peer's
    // address is no longer reported.
    if (stream == nullptr || stream->state != TCP_ST_ESTABLISHED) {
        errno = ENOTCONN;
        return -1;
    }
    WriteAddress(Inet(stream->daddr, stream->dport), addr, addrlen);
    return 0;
}

int zare_getsockopt(mctx_t mctx, int sockid, int level, int optname, void* optval,
                    socklen_t* optlen) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = LookupSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    if (socket->type == ZARE_SOCK_UNUSED) {
        errno = EBADF;
        return -1;
    }
    if (!StreamOrListener(socket)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Invalid socket id: %d\n", sockid);
        errno = ENOTSOCK;
        return -1;
    }
    // This test precedes the pointer checks, so an unsupported option gives ENOSYS even with a
    // null buffer.
    if (level != SOL_SOCKET || optname != SO_ERROR || socket->type != ZARE_SOCK_STREAM) {
        errno = ENOSYS;
        return -1;
    }
    if (socket->stream == nullptr) {
        errno = EBADF;
        return -1;
    }
    // The buffer must hold a whole int, because the copy below writes all of it whatever length
    // the caller gave.
    if (optval == nullptr || optlen == nullptr || *optlen < sizeof(int)) {
        errno = EFAULT;
        return -1;
    }
    int value = 0;
    const int result = StreamError(socket->stream, &value);
    // The value is written even when StreamError fails, so the caller must look at the result
    // before trusting it. Copying by memcpy asks no alignment of optval.
    std::memcpy(optval, &value, sizeof(value));
    *optlen = sizeof(value);
    return result;
}

int zare_setsockopt(mctx_t mctx, int sockid, int level, int optname, const void* optval,
                    socklen_t optlen) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = CheckedSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    if (!StreamOrListener(socket)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Invalid socket id: %d\n", sockid);
        errno = ENOTSOCK;
        return -1;
    }
    // Other options are accepted and ignored, so a return of 0 doesn't prove that an option took
    // effect.
    if (level != SOL_SOCKET || optname != ZARE_SO_SEND_CB) {
        return 0;
    }
    if (optlen != sizeof(zare_sock_cb) || optval == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Invalid socket optlen for optname: %d\n", optname);
        errno = EINVAL;
        return -1;
    }
    // The callback is stored in the stream and is meant for zero-copy sending only. The socket
    // must therefore be switched to zero-copy and have a stream before this option is set.
    if ((socket->opts & ZARE_SOCK_ZEROCOPY) == 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (socket->stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The structure is copied into a local first, so optval needs no particular alignment.
    zare_sock_cb cb{};
    std::memcpy(&cb, optval, sizeof(cb));
    socket->stream->send_complete = cb.callback;
    socket->stream->send_complete_arg = cb.cb_arg;
    mgr->wakeup_flag.store(1, std::memory_order_relaxed);
    return 0;
}

int zare_setsock_nonblock(mctx_t mctx, int sockid) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = CheckedSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    // The bit decides what an empty zare_write, or a zare_writev that queued nothing, returns:
    // EAGAIN with it, 0 without.
    socket->opts |= ZARE_SOCK_NONBLOCK;
    return 0;
}

int zare_setsock_zerocopy(mctx_t mctx, int sockid) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = CheckedEndSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    // From here on zare_recv and zare_write refuse the socket with EOPNOTSUPP. Data moves through
    // zare_readv and zare_writev, whose results then count entries instead of bytes.
    socket->opts |= ZARE_SOCK_ZEROCOPY;
    return 0;
}

int zare_socket_ioctl(mctx_t mctx, int sockid, int request, void* argp) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = CheckedSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    if (!StreamOrListener(socket)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Invalid socket id: %d\n", sockid);
        errno = EBADF;
        return -1;
    }
    if (argp == nullptr) {
        errno = EFAULT;
        return -1;
    }
    switch (request) {
        case FIONREAD: {
            if (socket->stream == nullptr) {
                errno = EBADF;
                return -1;
            }
            // This is the same count the read calls test, so the answer agrees with what a read
            // would find. A stream with no queue yet reports 0.
            const zsock_rcv_queue* rbuf = socket->stream->rcvvar->rcvbuf;
            const int unread = rbuf != nullptr ? static_cast<int>(rbuf->merged_len) : 0;
            std::memcpy(argp, &unread, sizeof(unread));
            return 0;
        }
        case FIONBIO: {
            int on = 0;
            std::memcpy(&on, argp, sizeof(on));
            if (on != 0) {
                socket->opts |= ZARE_SOCK_NONBLOCK;
            }
            return 0;
        }
        default:
            errno = EINVAL;
            return -1;
    }
}

// Gives 1 when a port is still in use, 0 when none is, and -1 without a manager. Callers should
// compare with 1, since -1 is nonzero too.
int zare_check_res_leak(mctx_t mctx) {
    zare_manager* mgr = GetZAREManager(mctx);
    return mgr != nullptr ? is_stream_leak(mgr) : -1;
}

// `port` is both input and output: a value inside the core's range is kept, and one outside it is
// replaced by a free port.
int zare_check_and_get_tport(mctx_t mctx, uint16_t* port) {
    zare_manager* mgr = GetZAREManager(mctx);
    if (mgr == nullptr || port == nullptr) {
        return -1;
    }
    return get_ephemeral_dport(mgr, port);
}

// Gives back one hold on the port. A port outside the core's range, or one not in use, is ignored
// further down.
void zare_put_tport(mctx_t mctx, uint16_t port) {
    zare_manager* mgr = GetZAREManager(mctx);
    if (mgr != nullptr) {
        put_ephemeral_port(mgr, port);
    }
}

// Both ends belong to the range, so 1000 and 1999 mean 1000 ports. They are read from the context
// as configured, while the port table shrinks a reversed range to its first port.
int zare_get_tport_cfg_range(mctx_t mctx, uint16_t* min_port, uint16_t* max_port) {
    if (mctx == nullptr || min_port == nullptr || max_port == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *min_port = mctx->first_port;
    *max_port = mctx->last_port;
    return 0;
}

// The I/O module must have been chosen before this call, because its function table is used
// without a null test.
int zare_check_port_link_status(uint32_t ip_addr) {
    return current_iomodule_func->link_status(ip_addr);
}

int zare_get_out_if(uint32_t daddr, uint32_t saddr, uint8_t* is_gateway, uint32_t* nexthop) {
    return GetOutputInterface(daddr, saddr, is_gateway, nexthop);
}

}  // namespace zumet::vorn::tcpstack
