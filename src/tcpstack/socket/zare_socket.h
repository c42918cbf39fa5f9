// The stack socket API: BSD-like calls on the sockets of one core. Every call takes the core's
// handle `mctx` (core/context.h) and, but for zare_socket, a socket id of that core's socket map
// (socket/socket_table.h). The calls move no packets: they create and change streams, copy data
// into and out of the streams' buffers, put streams on the core's stream queues and set the
// manager's wake flag; the core's next pass (zazur_run_stack, core/run_loop.h) does the rest.
//
// Failures return -1 (or 0 where a call says so) with errno set. Checks common to every call with
// a context and a socket id, in this order (calls that differ say so):
//   1. null context, or its CPU above 255, or no manager for it: EINVAL;
//   2. the core is stopping (thread-context flag ZARE_CTX_DONE): EPERM;
//   3. id negative or not below max_concurrency: "Socket id %d out of range.\n", EBADF;
//   4. the record is unused (type 0): "Invalid socket id: %d\n", EBADF.
//
// Blocking. A socket is blocking until zare_setsock_nonblock or FIONBIO. Only a call from a thread
// other than the core's own ever waits: a blocking zare_accept sleeps on its listener's condition
// until the core's pass has accepted a connection for it (EINTR once the core stops or the
// listener closes), a blocking zare_connect polls the stream's state every millisecond
// (ECONNREFUSED / ETIMEDOUT when it falls back to CLOSED). On the core's own thread the pass that
// would end the wait cannot run, so there both behave as non-blocking (EAGAIN, EINPROGRESS).
//
// Threads: the core's own thread (the one that created the context and runs its passes); nothing
// here takes a lock on the data path. From another thread only the blocking waits above and
// zare_accept of either kind: the core's pass accepts for it too, so a non-blocking one waits
// for that pass while a connection is queued (EAGAIN at once when none is). Such a zare_accept
// touches no stream and no record of the socket map but the one handed to it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "tcpstack/core/context.h"

namespace zumet::vorn::tcpstack {

struct zare_manager;

// Level SOL_SOCKET option of zare_setsockopt that installs the zero-copy send-completion callback:
// a 32-byte zare_sock_cb.
inline constexpr int ZARE_SO_SEND_CB = 0x4000;
// zare_recv flag: copy without consuming.
inline constexpr int ZARE_MSG_PEEK = 2;

// The value of ZARE_SO_SEND_CB, in this order: the callback's second argument, its first argument
// (both kept for the socket layer's own use), the callback run when acknowledged zero-copy memory
// is given back, and its argument.
struct zare_sock_cb {
    void* arg2;
    void* arg1;
    void (*callback)(void* addr, int flag, void* arg);
    void* cb_arg;
};
static_assert(sizeof(zare_sock_cb) == 32);

// A new stream socket id: domain must be AF_INET (else EAFNOSUPPORT); type 1 makes a copying
// socket, type with bit 2 (4) set a zero-copy one, any other EINVAL; protocol is ignored. ENFILE
// when no record is free.
int zare_socket(mctx_t mctx, int domain, int type, int protocol);

// Binds a stream or listener socket to an IPv4 address and port (network order, as sockaddr_in).
// ENOTSOCK for another type; EINVAL for a null address, a socket bound already, a family other
// than AF_INET or a length below 16; EADDRINUSE when a listener has that address and port.
int zare_bind(mctx_t mctx, int sockid, const sockaddr* addr, socklen_t addrlen);

// Makes a stream socket a listener (it stays one even when the rest fails) with an accept queue of
// `backlog` streams. ENOTSOCK when not a listener then; EINVAL for a backlog below 1 or above
// max_concurrency; EADDRINUSE when another listener has the address and port; ENOMEM when the
// accept queue cannot be made; -1 when the context, mutex or condition cannot be made.
int zare_listen(mctx_t mctx, int sockid, int backlog);

// The id of a new stream socket for the oldest connection of the listener's accept queue: non-
// blocking, with the listener's zero-copy bit, `saddr` the peer's address. `addr`/`addrlen`, when
// both given, receive the peer's address (length 16). EINVAL when the socket is not a listener
// (type 0 included, without a log); EAGAIN when nothing is queued and the call may not wait;
// EINTR when the core stops during a wait; ENFILE when no record is free.
int zare_accept(mctx_t mctx, int sockid, sockaddr* addr, socklen_t* addrlen);

// The pass's part of a zare_accept from another thread (core/run_loop.h, with the
// application's calls): for each listener of the core on which such an accept waits and has
// taken what was handed to it before, the oldest queued connection is accepted and handed over.
// Costs one atomic load while no accept waits. The core's thread only.
void ServeBlockedAccepts(zare_manager* mgr);

// Starts an active open to `addr` (AF_INET, network order). The local address and port are the
// bound ones (EADDRINUSE when that four-tuple cannot be used) or chosen: the address of the
// interface that routes to the peer (EINVAL without a route) and an ephemeral port of the core
// (EBUSY without one). ENOTSOCK for a socket that is not a stream; EFAULT for a null address;
// EAFNOSUPPORT for a family other than AF_INET or a length below 16; EALREADY while a previous
// connect is in progress, EISCONN once established; ENOMEM when no stream can be made; EBUSY
// when the connect queue is full. A non-blocking socket (and any socket on the core's own
// thread) then fails with EINPROGRESS; a blocking one from another thread waits for ESTABLISHED
// (0), ENOSYS for a state past it, ECONNREFUSED (reset) or ETIMEDOUT when the attempt failed.
int zare_connect(mctx_t mctx, int sockid, const sockaddr* addr, socklen_t addrlen);

// 1 when the socket's stream is ESTABLISHED, else 0 (0 also without a stream, "Stream does not
// exist\n"); -1 with ENOTSOCK for a socket that is not a stream, and the common failures.
int zare_sock_is_connected(mctx_t mctx, int sockid);

// Closes and frees the socket id. Listener: its accept queue and context go, a blocked accept is
// woken (EINVAL when it has no context). Epoll: its instance is closed. Stream: the stream is
// detached and handed to the pass to finish the TCP close: CLOSED streams are destroyed,
// ESTABLISHED and CLOSE_WAIT ones send their FIN after their data; SYN_SENT returns -1 (the
// stream is reset by the pass), other states EBADF; ENOTCONN without a stream; an already closed
// stream returns 0. Any other type: EINVAL. The id is free afterwards in every case.
int zare_close(mctx_t mctx, int sockid);

// Copies up to `len` received bytes into `buf` (flags 0), or exactly `len` bytes without consuming
// them (flags ZARE_MSG_PEEK; EAGAIN when fewer are buffered); other flags EINVAL. ENOTSOCK for a
// non-stream, EOPNOTSUPP for a zero-copy socket (use zare_readv), ENOTCONN unless ESTABLISHED,
// FIN_WAIT_1/2 or CLOSE_WAIT. 0 at the end of the stream (CLOSE_WAIT, all read; errno
// ECONNRESET); EAGAIN when nothing is buffered. Reading opens the window: the pass sends the
// window update when one is owed.
ssize_t zare_recv(mctx_t mctx, int sockid, char* buf, size_t len, int flags);

// Copying socket: fills the entries in order, stopping after one not filled completely; the
// total, 0 at the end of the stream, EAGAIN when nothing is buffered. Zero-copy socket: each entry
// receives one buffered segment in place (iov_base, iov_len) and the caller owns its buffer
// reference, given back with zazur_kwbuf_free(iov_base) (mem/kwbuf_dpdk.h); the number of entries
// filled. Failures as zare_recv, and ENOTCONN for a stream with a close reason.
ssize_t zare_readv(mctx_t mctx, int sockid, iovec* iov, int iovcnt);

// Copies min(len, free send space) bytes into the stream's send queue and has the pass send
// them; the bytes queued. ENOTSOCK, EOPNOTSUPP for a zero-copy socket, ENOTCONN unless
// ESTABLISHED or CLOSE_WAIT; EAGAIN when nothing fits (and for len 0 on a non-blocking socket;
// 0 on a blocking one).
ssize_t zare_write(mctx_t mctx, int sockid, const char* buf, size_t len);

// Copying socket: as zare_write over the entries, stopping after one copied in part; the bytes
// queued (EAGAIN, or 0 when blocking, when none). Zero-copy socket: each entry's memory itself is
// queued and must stay untouched until the send-completion callback (ZARE_SO_SEND_CB) returns it,
// or, for kwbuf memory, until its reference is dropped; the number of entries queued, EAGAIN when
// the send queue's backlog or room refuses the first. ENOTCONN unless ESTABLISHED or CLOSE_WAIT
// without a close reason.
ssize_t zare_writev(mctx_t mctx, int sockid, const iovec* iov, int iovcnt);

// Listener: its bound address; stream: AF_INET, the stream's local address and port (ENOTCONN
// without a stream); *addrlen becomes 16. EINVAL for *addrlen 0, ENOTSOCK for other types.
int zare_getsockname(mctx_t mctx, int sockid, sockaddr* addr, socklen_t* addrlen);
// The peer of an ESTABLISHED stream (AF_INET, length 16); ENOTCONN otherwise (no stream, another
// state, a listener); EINVAL for *addrlen 0; ENOTSOCK for other types.
int zare_getpeername(mctx_t mctx, int sockid, sockaddr* addr, socklen_t* addrlen);

// Only SO_ERROR (SOL_SOCKET) on a stream socket, written as an int, *optlen 4: ETIMEDOUT for a
// CLOSED stream that failed to connect, was lost or timed out; ECONNRESET for a reset stream in
// CLOSED or CLOSE_WAIT; EINPROGRESS (and -1) for SYN_SENT while errno is EINPROGRESS; 0 while not
// closed; else ENOSYS. EBADF for an unused record or a missing stream, ENOTSOCK for neither stream
// nor listener, ENOSYS for any other option.
int zare_getsockopt(mctx_t mctx, int sockid, int level, int optname, void* optval,
                    socklen_t* optlen);
// Accepts and ignores every option but ZARE_SO_SEND_CB (SOL_SOCKET), which needs a zero-copy
// socket (EOPNOTSUPP), a 32-byte zare_sock_cb (EINVAL) and a stream (EINVAL). ENOTSOCK for
// neither stream nor listener.
int zare_setsockopt(mctx_t mctx, int sockid, int level, int optname, const void* optval,
                    socklen_t optlen);

int zare_setsock_nonblock(mctx_t mctx, int sockid);
// ENOTSOCK for a socket that is not a stream.
int zare_setsock_zerocopy(mctx_t mctx, int sockid);
// FIONREAD: the stream's unread bytes into *(int*)argp; FIONBIO: a non-zero *(int*)argp makes the
// socket non-blocking (0 changes nothing); other requests EINVAL; EFAULT for a null argp; EBADF
// for neither stream nor listener, or FIONREAD without a stream.
int zare_socket_ioctl(mctx_t mctx, int sockid, int request, void* argp);

// Ephemeral ports and checks the socket layer passes on (tcp/ephemeral_port.h).
int zare_check_res_leak(mctx_t mctx);  // 1 when streams still hold ports, else 0
// In/out *port (host order): a port already in the core's range is kept as it is (not taken);
// any other is replaced by a free port of the range, which is taken. 0, or -1 when none is free.
int zare_check_and_get_tport(mctx_t mctx, uint16_t* port);
// Drops one reference on a port taken above.
void zare_put_tport(mctx_t mctx, uint16_t port);
// 0; the core's configured port range, host order.
int zare_get_tport_cfg_range(mctx_t mctx, uint16_t* min_port, uint16_t* max_port);
// 1 when the port that owns the local address `ip_addr` (network order) has its link up, else 0.
int zare_check_port_link_status(uint32_t ip_addr);
// The interface index that routes to `daddr` (network order), or -1; *is_gateway and *nexthop as
// GetOutputInterface (ip/ipv4.h).
int zare_get_out_if(uint32_t daddr, uint32_t saddr, uint8_t* is_gateway, uint32_t* nexthop);

}  // namespace zumet::vorn::tcpstack
