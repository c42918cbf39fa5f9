// The socket layer's registry and the sock calls, which check what the layer owns (null records,
// missing operations, the group's member list) and hand everything else to the implementation.
#include "tcpstack/net/net_impl.h"

#include <cerrno>
#include <cstring>

#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "sock";

// Written by the start-up constructors only (before main), read afterwards.
constinit net_impl* g_first_impl = nullptr;
// Holds the address of the link that the next registration fills, at first the head itself, so an
// empty list needs no special case. constinit gives both pointers their values before any start-up
// constructor runs, so registration works whichever source file's constructors come first.
constinit net_impl** g_last_impl_next = &g_first_impl;

// A failure the layer itself reports: errno `error`, result `result`.
template <class T>
T Fail(int error, T result) {
    errno = error;
    return result;
}

}  // namespace

// Registering A and then B leaves g_first_impl at A, A's next at B and the tail pointer at B's
// next field. The table itself is linked, not a copy, so it must outlive every lookup.
void net_impl_register(net_impl* impl) {
    impl->next = nullptr;
    *g_last_impl_next = impl;
    g_last_impl_next = &impl->next;
}

net_impl* net_impl_find(const char* name) {
    // A linker takes an object out of a static library only when something refers to it. Without
    // these two calls an implementation could be left out, its registering constructor with it,
    // and the search below would not find its name.
    zare_stub();
    posix_stub();
    // A null name skips the loop and so gives null. If two tables share a name, the one registered
    // first wins.
    for (net_impl* impl = g_first_impl; name != nullptr && impl != nullptr; impl = impl->next) {
        if (strcmp(impl->name, name) == 0) {
            return impl;
        }
    }
    return nullptr;
}

net_impl* sock_library_init(const char* name, const sock_library_options* options) {
    if (name == nullptr) {
        return nullptr;
    }
    net_impl* impl = net_impl_find(name);
    if (impl == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "sock impl %s not found\n", name);
        return nullptr;
    }
    // Only a negative result counts as failure, and a table without init, such as "posix", counts
    // as started. Nothing is logged here for a failed init.
    if (impl->init != nullptr && impl->init(options) < 0) {
        return nullptr;
    }
    return impl;
}

int sock_library_fini(net_impl* impl) {
    if (impl == nullptr) {
        return -1;
    }
    // The result of fini is dropped, so 0 does not prove that the shutdown worked.
    if (impl->fini != nullptr) {
        impl->fini();
    }
    return 0;
}

void* create_sock_context(net_impl* impl, int cpu) {
    if (impl == nullptr || impl->create_context == nullptr) {
        return nullptr;
    }
    return impl->create_context(cpu);
}

void destroy_sock_context(net_impl* impl, void* ctx) {
    if (impl != nullptr && impl->destroy_context != nullptr) {
        impl->destroy_context(ctx);
    }
}

int sock_run_stack(net_impl* impl, void* ctx) {
    if (impl == nullptr || impl->run_stack == nullptr) {
        return -1;
    }
    return impl->run_stack(ctx);
}

int check_sock_res_leak(net_impl* impl, void* ctx) {
    if (impl == nullptr || impl->check_res_leak == nullptr) {
        return -1;
    }
    return impl->check_res_leak(ctx);
}

int sock_check_and_get_tport(net_impl* impl, void* ctx, uint16_t* port) {
    if (impl == nullptr) {
        return -1;
    }
    // Without the operation the answer is 0 and `port` is left unwritten, so callers should set it
    // beforehand. The same holds for the outputs of the range and route calls below.
    return impl->check_and_get_tport != nullptr ? impl->check_and_get_tport(ctx, port) : 0;
}

int sock_release_tcp_port(net_impl* impl, void* ctx, uint16_t port) {
    if (impl == nullptr) {
        return -1;
    }
    return impl->release_tport != nullptr ? impl->release_tport(ctx, port) : 0;
}

int sock_get_tport_range(net_impl* impl, void* ctx, uint16_t* min_port, uint16_t* max_port) {
    if (impl == nullptr) {
        return -1;
    }
    return impl->get_tport_cfg_range != nullptr ? impl->get_tport_cfg_range(ctx, min_port, max_port)
                                                : 0;
}

int sock_get_route_outif(net_impl* impl, uint32_t daddr, uint32_t saddr, uint8_t* is_gateway,
                         uint32_t* nexthop) {
    if (impl == nullptr) {
        return -1;
    }
    return impl->get_route_outif != nullptr
               ? impl->get_route_outif(daddr, saddr, is_gateway, nexthop)
               : 0;
}

int sock_check_port_link_status(net_impl* impl, uint32_t ip_addr) {
    if (impl == nullptr) {
        return 1;
    }
    return impl->check_port_link_status != nullptr ? impl->check_port_link_status(ip_addr) : 0;
}

sock* sock_connect(net_impl* impl, const char* addr, int port, const char* local_addr, void* ctx) {
    if (impl == nullptr || impl->connect == nullptr) {
        return Fail<sock*>(EINVAL, nullptr);
    }
    sock* s = impl->connect(addr, port, local_addr, ctx);
    // The implementation returns a record whose owner is not yet set. Every later call on the sock
    // finds its operations through `net`, so it must be filled before the sock reaches the caller.
    if (s != nullptr) {
        s->net = impl;
    }
    return s;
}

sock* sock_listen(net_impl* impl, const char* addr, int port, void* ctx) {
    if (impl == nullptr || impl->listen == nullptr) {
        return Fail<sock*>(EINVAL, nullptr);
    }
    sock* s = impl->listen(addr, port, ctx);
    if (s != nullptr) {
        s->net = impl;
    }
    return s;
}

sock* sock_accept(sock* listener) {
    if (listener == nullptr) {
        return Fail<sock*>(EBADF, nullptr);
    }
    // No null test on `net`: a listener has to come from sock_listen, which fills it.
    if (listener->net->accept == nullptr) {
        return Fail<sock*>(EOPNOTSUPP, nullptr);
    }
    sock* s = listener->net->accept(listener);
    if (s != nullptr) {
        s->net = listener->net;
    }
    return s;
}

int sock_close(sock* s) {
    if (s == nullptr) {
        return Fail(EBADF, -1);
    }
    // The operation runs first because it still needs the record, for instance its descriptor. The
    // record is freed whatever the result, so the caller must not use the sock again or retry
    // after -1.
    const int rc = s->net->close != nullptr ? s->net->close(s) : Fail(EOPNOTSUPP, -1);
    // Freeing memory may change errno, so the value belonging to `rc` is kept across the delete.
    const int saved_errno = errno;
    delete s;
    errno = saved_errno;
    return rc;
}

// Calls the sock's operation `Op`; EBADF and `null_result` for a null sock, EOPNOTSUPP and
// `absent` for an operation the implementation lacks.
template <auto Op, class R, class... Args>
R Forward(sock* s, R null_result, R absent, Args... args) {
    if (s == nullptr) {
        return Fail(EBADF, null_result);
    }
    // `Op` is a pointer to a table member fixed at compile time, so one body serves all these
    // calls and each gets the slot of the sock's own implementation.
    const auto op = s->net->*Op;
    if (op == nullptr) {
        return Fail(EOPNOTSUPP, absent);
    }
    return op(s, args...);
}

ssize_t sock_recv(sock* s, void* buf, size_t len, int flags) {
    // R is deduced from the two fallback values. A plain -1 would make it int and cut a large byte
    // count down to int on return; ssize_t{-1} keeps the full width.
    return Forward<&net_impl::recv>(s, ssize_t{-1}, ssize_t{-1}, buf, len, flags);
}

ssize_t sock_send(sock* s, const void* buf, size_t len) {
    // "posix" leaves this slot and readv empty, so both calls fail there with EOPNOTSUPP;
    // sock_writev and sock_recv are the ones that work on either kind of table entry it fills.
    return Forward<&net_impl::send>(s, ssize_t{-1}, ssize_t{-1}, buf, len);
}

ssize_t sock_readv(sock* s, iovec* iov, int iovcnt) {
    return Forward<&net_impl::readv>(s, ssize_t{-1}, ssize_t{-1}, iov, iovcnt);
}

ssize_t sock_writev(sock* s, const iovec* iov, int iovcnt) {
    return Forward<&net_impl::writev>(s, ssize_t{-1}, ssize_t{-1}, iov, iovcnt);
}

int sock_getaddr(sock* s, char* laddr, socklen_t laddr_len, uint16_t* lport, char* paddr,
                 socklen_t paddr_len, uint16_t* pport) {
    return Forward<&net_impl::getaddr>(s, -1, -1, laddr, laddr_len, lport, paddr, paddr_len, pport);
}

int sock_set_recvlowat(sock* s, int bytes) {
    return Forward<&net_impl::set_recvlowat>(s, -1, -1, bytes);
}

int sock_set_recvbuf(sock* s, int bytes) {
    return Forward<&net_impl::set_recvbuf>(s, -1, -1, bytes);
}

int sock_set_sendbuf(sock* s, int bytes) {
    return Forward<&net_impl::set_sendbuf>(s, -1, -1, bytes);
}

int sock_set_zerocopy(sock* s) {
    return Forward<&net_impl::set_zerocopy>(s, -1, -1);
}

int sock_set_cb(sock* s, void* arg1, void* arg2, sock_send_complete_fn cb, void* cb_arg) {
    return Forward<&net_impl::set_cb>(s, -1, -1, arg1, arg2, cb, cb_arg);
}

// Without the operation a sock counts as not connected: a caller must never take a failure for
// an established connection.
int sock_is_connected(sock* s) {
    return Forward<&net_impl::is_connected>(s, 1, 0);
}

int sock_is_ipv6(sock* s) {
    return Forward<&net_impl::is_ipv6>(s, 1, 0);
}

int sock_is_ipv4(sock* s) {
    // A 0 does not imply IPv6: on "posix" a failed getsockname makes both family calls answer 0.
    return Forward<&net_impl::is_ipv4>(s, 1, 0);
}

int sock_get_fd(sock* s) {
    if (s == nullptr) {
        return Fail(EBADF, -1);
    }
    // Not done through Forward, because a missing operation here gives 0 and leaves errno alone.
    return s->net->get_fd != nullptr ? s->net->get_fd(s) : 0;
}

void** sock_get_app_argaddr(sock* s) {
    if (s == nullptr) {
        return Fail<void**>(EBADF, nullptr);
    }
    // Points into the record itself, so it is valid only until sock_close frees the sock.
    return &s->app_arg;
}

sock_group* sock_group_create(net_impl* impl, void* ctx) {
    if (impl == nullptr || impl->group_impl_create == nullptr) {
        return nullptr;
    }
    sock_group* group = impl->group_impl_create(ctx);
    if (group != nullptr) {
        // The implementation supplies the record and its event set; the member list belongs to
        // this layer. last_next points into the group itself while it is empty, so a group must
        // not be copied or moved.
        group->net = impl;
        group->first = nullptr;
        group->last_next = &group->first;
    }
    return group;
}

int sock_group_add_sock(sock_group* group, sock* s) {
    if (group == nullptr || s == nullptr) {
        return Fail(EINVAL, -1);
    }
    // A non-null prev_next is the membership mark, whichever group it is, so a sock can be in one
    // group at a time.
    if (s->prev_next != nullptr) {
        return Fail(EEXIST, -1);  // a member of a group already
    }
    // The event set comes first: if it refuses the sock, no list link has been touched and nothing
    // needs undoing.
    const int rc = group->net->group_impl_add_sock(group, s);
    if (rc != 0) {
        return rc;
    }
    // Adding A and then B to an empty group: A's prev_next is &group->first, B's is A's next
    // field, and last_next ends at B's next field.
    s->next = nullptr;
    s->prev_next = group->last_next;
    *group->last_next = s;
    group->last_next = &s->next;
    return 0;
}

int sock_group_remove_sock(sock_group* group, sock* s) {
    if (group == nullptr || s == nullptr) {
        return Fail(EINVAL, -1);
    }
    // On failure the sock stays linked and still counts as a member.
    const int rc = group->net->group_impl_remove_sock(group, s);
    if (rc != 0) {
        return rc;
    }
    // Removing B from A, B, C points A's next at C and C's prev_next at A's next field. Removing
    // the last member moves last_next back to the field that pointed at it; otherwise the next add
    // would write into the removed sock.
    if (s->prev_next != nullptr) {
        *s->prev_next = s->next;
        if (s->next != nullptr) {
            s->next->prev_next = s->prev_next;
        } else {
            group->last_next = s->prev_next;
        }
        // Clearing the links lets the sock be added to a group again.
        s->next = nullptr;
        s->prev_next = nullptr;
    }
    return 0;
}

int sock_group_impl_poll(sock_group* group, int max_events, sock_event* events) {
    if (group == nullptr) {
        return Fail(EINVAL, -1);
    }
    // An empty group is answered without calling the implementation, so `max_events` is not
    // examined and `events` is not written.
    if (group->first == nullptr) {
        return 0;
    }
    return group->net->group_impl_poll(group, max_events, events);
}

int sock_group_close(sock_group* group) {
    if (group == nullptr) {
        return Fail(EBADF, -1);
    }
    // A failed close is logged only; the record is freed and the result is still 0. The member
    // list is not walked, so remove the socks first: any left would keep a prev_next that marks
    // them as members.
    if (group->net->group_impl_close(group) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "group_impl_close for net(%s) failed.\n",
                 group->net->name);
    }
    delete group;
    return 0;
}

int sock_epoll_create(sock_epoll_handle* handle, int size) {
    if (handle == nullptr || handle->net == nullptr) {
        return Fail(EBADF, -1);
    }
    if (handle->net->epoll_create == nullptr) {
        return Fail(EOPNOTSUPP, -1);
    }
    // The new id is returned but not stored. The caller has to put it in handle->epfd, which
    // sock_epoll_ctl and sock_epoll_wait read.
    return handle->net->epoll_create(handle->ctx, size);
}

int sock_epoll_create1(sock_epoll_handle* handle, int flags) {
    if (handle == nullptr || handle->net == nullptr) {
        return Fail(EBADF, -1);
    }
    if (handle->net->epoll_create1 == nullptr) {
        return Fail(EOPNOTSUPP, -1);
    }
    return handle->net->epoll_create1(handle->ctx, flags);
}

int sock_epoll_ctl(sock_epoll_handle* handle, int op, sock* s, sock_epoll_event* event) {
    if (handle == nullptr || handle->net == nullptr || s == nullptr) {
        return Fail(EBADF, -1);
    }
    if (handle->net->epoll_ctl == nullptr) {
        return Fail(EOPNOTSUPP, -1);
    }
    // The id comes from the sock's own implementation while the call goes to the handle's, so both
    // must be the same one.
    return handle->net->epoll_ctl(handle->ctx, handle->epfd, op, sock_get_fd(s), event);
}

int sock_epoll_wait(sock_epoll_handle* handle, sock_epoll_event* events, int maxevents,
                    int timeout) {
    if (handle == nullptr || handle->net == nullptr) {
        return Fail(EBADF, -1);
    }
    if (handle->net->epoll_wait == nullptr) {
        return Fail(EOPNOTSUPP, -1);
    }
    // The timeout is passed on as given, so unlike a group poll on "posix", which uses 0, this
    // call may block the thread.
    return handle->net->epoll_wait(handle->ctx, handle->epfd, events, maxevents, timeout);
}

}  // namespace zumet::vorn::tcpstack
