// The socket layer: what the transport library calls to open, poll, read and write connections
// without knowing which network stack carries them.
//
// Implementations. A `net_impl` is a table of operations under a name; each implementation
// registers its table before main runs: "zazur", the user-space stack (net/zazur_impl.cc), and
// "posix", kernel sockets (net/posix_impl.cc).
// sock_library_init(name, options) picks one and starts it; the caller keeps the pointer it
// returns and passes it to every later call. A slot an implementation does not fill is null: the
// calls below say what each answers then (never a call through null).
//
// Objects. A context is the implementation's per-core state (the core's mctx for "zazur", a
// constant token for "posix"), made by create_sock_context on the core's thread. A `sock` is one
// connection or listener of a context; a `sock_group` is an event set of a context with the list
// of its member socks, which the caller polls after each pass of the stack (sock_run_stack). The
// layer allocates socks and groups; sock_close closes the connection and frees the sock record,
// sock_group_close the group's. Socks in a group must be removed from it before they are closed.
//
// Events. sock_group_impl_poll writes `sock_event` records: the epoll event bits (EPOLLIN 0x1,
// EPOLLOUT 0x4, EPOLLERR 0x8, EPOLLHUP 0x10, EPOLLRDHUP 0x2000) and the sock they are for.
//
// Errors. Calls report failure as the implementation does (-1 with errno, or null); the layer's
// own are EBADF for a null sock, handle or group record where the table below says so, and EINVAL
// for a null group. Messages go to the stack log at error level.
//
// Threads. A context, its socks and its groups belong to the thread of the context's core, which
// also runs the core's passes; the registry is written only before main and read afterwards.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct net_impl;

// Called when acknowledged zero-copy memory is given back: (its start, 0 kwbuf memory or 1 other
// memory, the callback argument).
using sock_send_complete_fn = void (*)(void* addr, int flag, void* arg);

struct sock {
    net_impl* net;
    void* app_arg;     // the caller's own pointer (sock_get_app_argaddr)
    sock* next;        // in its group's member list
    sock** prev_next;  // the field that points at this sock
    int fd;            // the stack socket id or the kernel descriptor
    void* ctx;         // "zazur": the core's context; "posix": unused
};

struct sock_group {
    net_impl* net;
    sock* first;
    sock** last_next;  // the last member's next field, or &first when empty
    int epfd;          // the stack epoll id or the kernel epoll descriptor
    void* ctx;         // "zazur": the core's context
};

// One event of sock_group_impl_poll: 12 bytes, the events then the sock.
struct __attribute__((packed)) sock_event {
    uint32_t events;
    uint64_t data;  // the sock (sock*)
};
static_assert(sizeof(sock_event) == 12);

// The event record of sock_epoll_ctl and sock_epoll_wait: the layout of the kernel's epoll_event
// and of the stack's zare_epoll_event.
struct __attribute__((packed)) sock_epoll_event {
    uint32_t events;
    uint64_t data;
};
static_assert(sizeof(sock_epoll_event) == 12);

// An epoll instance of sock_epoll_*: its implementation, context and id or descriptor.
struct sock_epoll_handle {
    net_impl* net;
    void* ctx;
    int epfd;
};

// What sock_library_init hands to the implementation's start-up ("zazur": zare_init's options,
// core/core.h; "posix" takes none).
using sock_library_options = void;

// The operations, in table order. getaddr takes the argument list of "zazur" for both (the ports
// may be null; "posix" leaves them unwritten).
struct net_impl {
    const char* name;
    int (*getaddr)(sock* s, char* laddr, socklen_t laddr_len, uint16_t* lport, char* paddr,
                   socklen_t paddr_len, uint16_t* pport);
    int (*get_fd)(sock* s);
    int (*init)(const sock_library_options* options);
    int (*fini)();
    void* (*create_context)(int cpu);
    void (*destroy_context)(void* ctx);
    int (*run_stack)(void* ctx);
    sock* (*connect)(const char* addr, int port, const char* local_addr, void* ctx);
    sock* (*listen)(const char* addr, int port, void* ctx);
    sock* (*accept)(sock* listener);
    int (*is_connected)(sock* s);
    int (*close)(sock* s);
    ssize_t (*recv)(sock* s, void* buf, size_t len, int flags);
    ssize_t (*send)(sock* s, const void* buf, size_t len);
    ssize_t (*readv)(sock* s, iovec* iov, int iovcnt);
    ssize_t (*writev)(sock* s, const iovec* iov, int iovcnt);
    int (*getsockopt)(sock* s, int level, int optname, void* optval, socklen_t* optlen);
    int (*setsockopt)(sock* s, int level, int optname, const void* optval, socklen_t optlen);
    int (*set_recvlowat)(sock* s, int bytes);
    int (*set_recvbuf)(sock* s, int bytes);
    int (*set_sendbuf)(sock* s, int bytes);
    int (*set_zerocopy)(sock* s);
    int (*set_cb)(sock* s, void* arg1, void* arg2, sock_send_complete_fn cb, void* cb_arg);
    int (*is_ipv6)(sock* s);
    int (*is_ipv4)(sock* s);
    int (*epoll_create)(void* ctx, int size);
    int (*epoll_create1)(void* ctx, int flags);
    int (*epoll_ctl)(void* ctx, int epfd, int op, int fd, sock_epoll_event* event);
    int (*epoll_wait)(void* ctx, int epfd, sock_epoll_event* events, int maxevents, int timeout);
    sock_group* (*group_impl_create)(void* ctx);
    int (*group_impl_add_sock)(sock_group* group, sock* s);
    int (*group_impl_remove_sock)(sock_group* group, sock* s);
    int (*group_impl_poll)(sock_group* group, int max_events, sock_event* events);
    int (*group_impl_close)(sock_group* group);
    int (*check_and_get_tport)(void* ctx, uint16_t* port);
    int (*release_tport)(void* ctx, uint16_t port);
    int (*get_tport_cfg_range)(void* ctx, uint16_t* min_port, uint16_t* max_port);
    int (*check_res_leak)(void* ctx);
    int (*check_port_link_status)(uint32_t ip_addr);
    int (*get_route_outif)(uint32_t daddr, uint32_t saddr, uint8_t* is_gateway, uint32_t* nexthop);
    net_impl* next;  // registry link, set by net_impl_register
};

// Appends `impl` to the registry (its next link cleared). Before main only.
void net_impl_register(net_impl* impl);

// The registered implementation called `name` once its init (when it has one) returned 0 or more;
// null for a null name, a failed init, or no such name ("sock impl %s not found\n").
net_impl* sock_library_init(const char* name, const sock_library_options* options);
// The registered implementation called `name`, not started; null when none. For a caller that
// started the stack itself (the stack's own tests).
net_impl* net_impl_find(const char* name);
// Runs its fini (when it has one); 0, or -1 for null.
int sock_library_fini(net_impl* impl);

// The context of `cpu`; null without implementation or operation.
void* create_sock_context(net_impl* impl, int cpu);
void destroy_sock_context(net_impl* impl, void* ctx);
// One pass of the stack; -1 without implementation or operation.
int sock_run_stack(net_impl* impl, void* ctx);
// Non-zero while the context still holds socket resources; -1 without implementation or
// operation.
int check_sock_res_leak(net_impl* impl, void* ctx);

// The port calls and the route lookup: the implementation's result; -1 without implementation,
// 0 without the operation.
int sock_check_and_get_tport(net_impl* impl, void* ctx, uint16_t* port);
int sock_release_tcp_port(net_impl* impl, void* ctx, uint16_t port);
int sock_get_tport_range(net_impl* impl, void* ctx, uint16_t* min_port, uint16_t* max_port);
int sock_get_route_outif(net_impl* impl, uint32_t daddr, uint32_t saddr, uint8_t* is_gateway,
                         uint32_t* nexthop);
// 1 when the port owning the local address `ip_addr` (network order) has link: 1 without
// implementation, 0 without the operation.
int sock_check_port_link_status(net_impl* impl, uint32_t ip_addr);

// A non-blocking connecting sock to `addr`:`port` (text address, host-order port), bound first
// to `local_addr` when given (a failed bind is only logged); null on failure.
sock* sock_connect(net_impl* impl, const char* addr, int port, const char* local_addr, void* ctx);
// A listening sock on `addr`:`port`; null on failure.
sock* sock_listen(net_impl* impl, const char* addr, int port, void* ctx);
// A sock of the listener's oldest incoming connection; null when none (errno EAGAIN) or on
// failure.
sock* sock_accept(sock* listener);
// Closes the connection and frees the record: the implementation's result; EBADF and -1 for null.
int sock_close(sock* s);

// The implementation's result; EBADF and -1 for a null sock; EOPNOTSUPP and -1 for an operation
// the implementation lacks. sock_readv may fill the entries themselves: a zero-copy stack socket
// hands its received segments over in place.
ssize_t sock_recv(sock* s, void* buf, size_t len, int flags);
ssize_t sock_send(sock* s, const void* buf, size_t len);
ssize_t sock_readv(sock* s, iovec* iov, int iovcnt);
ssize_t sock_writev(sock* s, const iovec* iov, int iovcnt);
int sock_getaddr(sock* s, char* laddr, socklen_t laddr_len, uint16_t* lport, char* paddr,
                 socklen_t paddr_len, uint16_t* pport);
int sock_set_recvlowat(sock* s, int bytes);
int sock_set_recvbuf(sock* s, int bytes);
int sock_set_sendbuf(sock* s, int bytes);
// "posix": -95 (EOPNOTSUPP).
int sock_set_zerocopy(sock* s);
// Has `cb`(addr, flag, cb_arg) called when acknowledged zero-copy memory of the sock is given
// back; arg1 and arg2 are kept for the layer.
int sock_set_cb(sock* s, void* arg1, void* arg2, sock_send_complete_fn cb, void* cb_arg);
// 1 once established, else 0 (a failed sock included); EBADF and 1 for a null sock.
int sock_is_connected(sock* s);
// Whether the local address is IPv6 / IPv4; EBADF and 1 for a null sock.
int sock_is_ipv6(sock* s);
int sock_is_ipv4(sock* s);
// The stack socket id or descriptor; 0 without the operation; EBADF and -1 for null.
int sock_get_fd(sock* s);
// The address of the sock's application argument word; EBADF and null for null.
void** sock_get_app_argaddr(sock* s);

// A group with no member; null without implementation or when the implementation failed.
sock_group* sock_group_create(net_impl* impl, void* ctx);
// 0 with the sock appended to the member list (and watched for EPOLLIN), or the implementation's
// non-zero result and the list unchanged; EINVAL and -1 for a null group.
int sock_group_add_sock(sock_group* group, sock* s);
// 0 with the sock unlinked, or the implementation's non-zero result; EINVAL and -1 for a null
// group.
int sock_group_remove_sock(sock_group* group, sock* s);
// Up to `max_events` events, without waiting; 0 for a group without members; EINVAL and -1 for a
// null group.
int sock_group_impl_poll(sock_group* group, int max_events, sock_event* events);
// Closes the group's event set (a failure logged "group_impl_close for net(%s) failed.\n") and
// frees the record; 0, EBADF and -1 for null.
int sock_group_close(sock_group* group);

// The epoll calls on `handle`'s instance: the implementation's result; EBADF and -1 for a null
// handle, a null implementation or (ctl) a null sock.
int sock_epoll_create(sock_epoll_handle* handle, int size);
int sock_epoll_create1(sock_epoll_handle* handle, int flags);
int sock_epoll_ctl(sock_epoll_handle* handle, int op, sock* s, sock_epoll_event* event);
int sock_epoll_wait(sock_epoll_handle* handle, sock_epoll_event* events, int maxevents,
                    int timeout);

// Empty: referring to them links both implementations into the program.
void zare_stub();
void posix_stub();

}  // namespace zumet::vorn::tcpstack
