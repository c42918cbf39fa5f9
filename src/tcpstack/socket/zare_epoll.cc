// Event polling. The rings are written by one side and read by the other; the only state both
// sides change is a ring's count and a socket's pending bits, both through std::atomic_ref, so a
// waiter on another thread and the core's pass never need a lock.
#include "tcpstack/socket/zare_epoll.h"

#include <rte_malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "tcpstack/config/config.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/log/log.h"
#include "tcpstack/log/log_flags.h"
#include "tcpstack/socket/socket_checks.h"
#include "tcpstack/socket/socket_table.h"
#include "tcpstack/socket/stack_socket.h"
#include "tcpstack/tcp/tcp_rcv_queue.h"
#include "tcpstack/tcp/tcp_snd_queue.h"
#include "tcpstack/tcp/tcp_stream.h"

namespace zumet::vorn::tcpstack {
namespace {

// Carries readiness events from the core's TCP code and socket calls to callers of
// zare_epoll_wait. AddEpollEvent marks a bit pending on the socket and puts an entry in one of
// three rings; FlushEpollEvents moves the stack ring into the user ring and wakes a sleeper
// through an eventfd; Deliver empties the user and shadow rings and checks each entry again before
// handing it out. Interest set by zare_epoll_ctl decides at delivery whether an entry still
// counts, so removing interest needs no search through the rings. An instance must be created and
// entered in the core's table before the flush can see it.
constexpr const char* kModule = "epoll";

// Wraps the ring's plain int for one atomic access, so the struct can live in zeroed DPDK memory
// without a constructor.
std::atomic_ref<int> Count(event_queue* queue) {
    return std::atomic_ref<int>(queue->num_events);
}
std::atomic_ref<uint32_t> Pending(stack_socket* socket) {
    return std::atomic_ref<uint32_t>(socket->events);
}
uint32_t Load(uint32_t& field) {
    return std::atomic_ref<uint32_t>(field).load(std::memory_order_acquire);
}

// The zeroed allocation leaves start, end and num_events at 0, which is an empty ring. `size` must
// be positive, which zare_epoll_create checks. If the slots cannot be allocated the header is
// released, so the caller gets a whole ring or null.
event_queue* CreateEventQueue(int size) {
    auto* queue =
        static_cast<event_queue*>(rte_zmalloc("zare_event_queue", sizeof(event_queue), 0));
    if (queue == nullptr) {
        return nullptr;
    }
    queue->events = static_cast<zare_epoll_event_int*>(
        rte_calloc("zare_event_ring", static_cast<size_t>(size), sizeof(zare_epoll_event_int), 0));
    if (queue->events == nullptr) {
        rte_free(queue);
        return nullptr;
    }
    queue->size = size;
    return queue;
}

// Accepts null, so DestroyEpoll can also take apart an instance of which only some rings were
// made.
void DestroyEventQueue(event_queue* queue) {
    if (queue != nullptr) {
        rte_free(queue->events);
        rte_free(queue);
    }
}

// Frees what the epoll object holds, and the object.
void DestroyEpoll(stack_epoll* ep) {
    if (ep == nullptr) {
        return;
    }
    DestroyEventQueue(ep->usr_queue);
    DestroyEventQueue(ep->usr_shadow_queue);
    DestroyEventQueue(ep->stack_queue);
    // Descriptor 0 is valid, so an unopened descriptor must hold -1 and not the 0 that zeroed
    // memory gives.
    if (ep->ev_fd >= 0) {
        close(ep->ev_fd);
    }
    if (ep->ep_fd >= 0) {
        close(ep->ep_fd);
    }
    rte_free(ep);
}

// Appends an event; false when the ring is full. The producer's side.
bool Push(event_queue* queue, const zare_epoll_event_int& event) {
    if (Count(queue).load(std::memory_order_acquire) >= queue->size) {
        return false;
    }
    // The slot is written before the count goes up, because the consumer takes a higher count as
    // proof that the slot is filled. With size 4 and end 3, the event goes into slot 3 and end
    // wraps to 0.
    queue->events[queue->end] = event;
    queue->end = queue->end + 1 == queue->size ? 0 : queue->end + 1;
    Count(queue).fetch_add(1, std::memory_order_release);
    return true;
}

// The oldest event, taken. The consumer's side; the ring must not be empty.
zare_epoll_event_int Pop(event_queue* queue) {
    // Copied out before the count goes down: once the count drops, the producer may reuse this
    // slot.
    const zare_epoll_event_int event = queue->events[queue->start];
    queue->start = queue->start + 1 == queue->size ? 0 : queue->start + 1;
    Count(queue).fetch_sub(1, std::memory_order_release);
    return event;
}

// Moves the queue's events to `out` (from index `count`, up to `max`), delivering those the
// socket still asks for and has pending and dropping the others; the new count.
int Deliver(zare_manager* mgr, stack_epoll* ep, event_queue* queue, zare_epoll_event* out,
            int count, int max) {
    // A dropped event does not use up room in `out`, so the loop goes on until `max` events are
    // delivered or the ring is empty. What does not fit stays queued for the next call.
    while (count < max && Count(queue).load(std::memory_order_acquire) > 0) {
        const zare_epoll_event_int event = Pop(queue);
        stack_socket* socket = GetSocket(mgr, event.sockid);
        if (socket == nullptr) {
            ++ep->invalidated;
            continue;
        }
        const uint32_t interest = Load(socket->epoll_events);
        // The bit is cleared whether the event is delivered or dropped; otherwise AddEpollEvent
        // would take it as still queued and suppress later ones. fetch_and returns the value from
        // before the clearing, so the test below sees whether the bit was still set. For example,
        // a socket freed after queuing IN has pending 0 here, and its entry is dropped.
        const uint32_t pending = Pending(socket).fetch_and(~event.ev, std::memory_order_acq_rel);
        const int32_t type = std::atomic_ref<int32_t>(socket->type).load(std::memory_order_acquire);
        if ((interest & event.ev) != 0 && (pending & event.ev) != 0 && type != ZARE_SOCK_UNUSED) {
            out[count].events = event.ev;
            out[count].data = event.data;
            ++count;
            ++ep->delivered;
        } else {
            ++ep->invalidated;
            ZARE_DEBUG(ZARE_LOG_EPOLL, kModule, "Socket %d: event %s invalidated.\n", event.sockid,
                       EventToString(event.ev) != nullptr ? EventToString(event.ev) : "?");
        }
    }
    return count;
}

// The epoll object of `epid` after the checks of zare_epoll_ctl and zare_epoll_wait.
stack_epoll* CheckedEpoll(mctx_t mctx, int epid, zare_manager** mgr) {
    *mgr = GetZAREManager(mctx);
    if (*mgr == nullptr) {
        return nullptr;
    }
    if (epid < 0 || epid >= CONFIG.max_concurrency) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Epoll id %d out of range.\n", epid);
        errno = EBADF;
        return nullptr;
    }
    // The index was checked just above, so the record is addressed directly. An unused record
    // gives EBADF, while a record of another type, or an epoll record without its instance, gives
    // EINVAL.
    stack_socket* socket = &(*mgr)->smap[epid];
    if (socket->type == ZARE_SOCK_UNUSED) {
        errno = EBADF;
        return nullptr;
    }
    if (socket->type != ZARE_SOCK_EPOLL || socket->ep == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return socket->ep;
}

// What is already true of a watched stream socket, queued on the shadow queue.
void RaisePendingStreamEvents(stack_epoll* ep, stack_socket* socket) {
    tcp_stream* stream = socket->stream;
    // Relies on the numeric order of the states: those below TCP_ST_ESTABLISHED have nothing to
    // report yet.
    if (stream == nullptr || stream->state < TCP_ST_ESTABLISHED) {
        return;
    }
    ZARE_DEBUG(ZARE_LOG_EPOLL, kModule, "stream: %u:%u at state %s\n", StreamCore(stream),
               StreamSeq(stream), TCPStateToString(stream));
    const uint32_t interest = socket->epoll_events;
    if ((interest & ZARE_EPOLLIN) != 0) {
        const zsock_rcv_queue* rbuf = stream->rcvvar->rcvbuf;
        // Unread bytes and a close by the peer both count as readable, since a read need not wait
        // for more data in either case. The else keeps it to one IN attempt.
        if (rbuf != nullptr && rbuf->merged_len > 0) {
            ZARE_DEBUG(ZARE_LOG_EPOLL, kModule, "Socket %d: Has existing payloads\n", socket->id);
            AddEpollEvent(ep, ZARE_EVENT_QUEUE_SHADOW, socket, ZARE_EPOLLIN);
        } else if (stream->state == TCP_ST_CLOSE_WAIT) {
            ZARE_DEBUG(ZARE_LOG_EPOLL, kModule, "Socket %d: Waiting for close\n", socket->id);
            AddEpollEvent(ep, ZARE_EVENT_QUEUE_SHADOW, socket, ZARE_EPOLLIN);
        }
    }
    if ((interest & ZARE_EPOLLOUT) != 0) {
        const zsock_snd_queue* sbuf = stream->sndvar->sndbuf;
        // A stream that has no send buffer yet counts as writable.
        if (sbuf == nullptr || zsock_snd_free_space(sbuf) > 0) {
            ZARE_DEBUG(ZARE_LOG_EPOLL, kModule, "Socket %d: Adding write event\n", socket->id);
            AddEpollEvent(ep, ZARE_EVENT_QUEUE_SHADOW, socket, ZARE_EPOLLOUT);
        }
    }
}

// Wakes the waiter sleeping on `ep`, if any.
void Wake(stack_epoll* ep) {
    // Skipping the write when nobody sleeps saves a system call in the pass. If the flag is set
    // but the waiter has not yet reached epoll_wait, the eventfd stays readable and the sleep ends
    // at once, so that wake-up is not lost.
    if (std::atomic_ref<uint8_t>(ep->waiting).load(std::memory_order_acquire) == 0) {
        return;
    }
    const uint64_t one = 1;
    ++ep->wakeups;
    if (write(ep->ev_fd, &one, sizeof(one)) != sizeof(one)) {
        ZARE_DEBUG(ZARE_LOG_EPOLL, kModule, "eventfd %d write failed: %d\n", ep->ev_fd, errno);
    }
}

}  // namespace

// Takes a socket record first, then the instance, its rings and its descriptors. Each failure
// undoes the earlier steps, and the instance is published in the table and the record only once it
// is complete.
int zare_epoll_create(mctx_t mctx, int size) {
    if (mctx == nullptr || size <= 0) {
        errno = EINVAL;
        return -1;
    }
    zare_manager* mgr = GetZAREManager(mctx);
    if (mgr == nullptr) {
        return -1;
    }
    stack_socket* socket = AllocateSocket(mgr, ZARE_SOCK_EPOLL, 0);
    if (socket == nullptr) {
        errno = ENFILE;
        return -1;
    }
    auto* ep = static_cast<stack_epoll*>(rte_zmalloc("zare_epoll", sizeof(stack_epoll), 0));
    if (ep == nullptr) {
        FreeSocket(mgr, socket->id, 0);
        errno = ENOMEM;
        return -1;
    }
    // Set before anything can fail, so that DestroyEpoll on an early error does not close
    // descriptor 0.
    ep->ev_fd = -1;
    ep->ep_fd = -1;
    ep->usr_queue = CreateEventQueue(size);
    ep->usr_shadow_queue = CreateEventQueue(size);
    ep->stack_queue = CreateEventQueue(size);
    if (ep->usr_queue == nullptr || ep->usr_shadow_queue == nullptr || ep->stack_queue == nullptr) {
        DestroyEpoll(ep);
        FreeSocket(mgr, socket->id, 0);
        errno = ENOMEM;
        return -1;
    }
    ep->ev_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The second call is skipped if the first failed, which leaves errno describing the eventfd
    // failure.
    ep->ep_fd = ep->ev_fd >= 0 ? epoll_create(1) : -1;
    if (ep->ev_fd < 0 || ep->ep_fd < 0) {
        // Saved because the clean-up calls below may change errno.
        const int error = errno;
        DestroyEpoll(ep);
        FreeSocket(mgr, socket->id, 0);
        errno = error;
        // Returns the negated errno where the other failures return -1, so callers should test for
        // a negative result rather than for -1.
        return -error;
    }
    epoll_event notify{};
    notify.events = EPOLLIN;
    notify.data.fd = ep->ev_fd;
    if (epoll_ctl(ep->ep_fd, EPOLL_CTL_ADD, ep->ev_fd, &notify) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "[cpu:%d]epoll notify event_fd add failed.<epsocket->id:%d,epsocket:%p,ep:%p,"
                 "evt_fd:%d,ep_fd:%d>\n",
                 mctx->cpu, socket->id, static_cast<void*>(socket), static_cast<void*>(ep),
                 ep->ev_fd, ep->ep_fd);
        const int error = errno;
        DestroyEpoll(ep);
        FreeSocket(mgr, socket->id, 0);
        errno = error;
        return -1;
    }
    ZARE_DEBUG(ZARE_LOG_EPOLL, kModule,
               "[cpu:%d]epoll structure of size %d created.<epsocket->id:%d, epsocket:%p,ep:%p,"
               "evt_fd:%d,ep_fd:%d>\n",
               mctx->cpu, size, socket->id, static_cast<void*>(socket), static_cast<void*>(ep),
               ep->ev_fd, ep->ep_fd);
    mgr->ep_table[socket->id] = ep;
    // The range starts out inverted, so the first instance sets both ends: id 5 gives 5 to 5.
    // Adding id 9 then raises only the upper end, and the empty slots between are skipped by the
    // flush.
    if (socket->id < mgr->ep_lo) {
        mgr->ep_lo = socket->id;
    }
    if (socket->id > mgr->ep_hi) {
        mgr->ep_hi = socket->id;
    }
    socket->ep = ep;
    return socket->id;
}

int zare_epoll_create1(mctx_t mctx, int flags) {
    if (mctx == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The flag is only validated; it does not change how the instance is made.
    if (flags != 0 && flags != EPOLL_CLOEXEC) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "[CPU %d] Invalid flags for %s set!\n", mctx->cpu,
                 "zare_epoll_create1");
        errno = EINVAL;
        return -1;
    }
    // Three entries per possible socket: a max_concurrency of 1000 gives each of the three rings
    // 3000 slots.
    return zare_epoll_create(mctx, 3 * CONFIG.max_concurrency);
}

// Releases the instance but leaves the socket record allocated, with its type unchanged; giving
// the record back is a separate step for FreeSocket.
int CloseEpollSocket(zare_manager* mgr, int epid) {
    stack_socket* socket = GetSocket(mgr, epid);
    if (socket == nullptr || socket->ep == nullptr) {
        errno = EINVAL;
        return -1;
    }
    DestroyEpoll(socket->ep);
    mgr->ep_table[epid] = nullptr;
    socket->ep = nullptr;
    // The upper end is adjusted first because the lower test uses the new value. Closing the only
    // instance, id 5, sets the upper end to 4 and leaves the lower at 5, an empty range. With ids
    // 3 and 7, closing 3 moves the lower end to 4. The epid > 0 test keeps the upper end from
    // becoming -1.
    if (epid == mgr->ep_hi && epid > 0) {
        mgr->ep_hi = epid - 1;
    }
    if (epid == mgr->ep_lo && epid < mgr->ep_hi) {
        mgr->ep_lo = epid + 1;
    }
    return 0;
}

int zare_epoll_ctl(mctx_t mctx, int epid, int op, int sockid, zare_epoll_event* event) {
    zare_manager* mgr = nullptr;
    stack_epoll* ep = CheckedEpoll(mctx, epid, &mgr);
    if (ep == nullptr) {
        return -1;
    }
    stack_socket* socket = GetSocket(mgr, sockid);
    if (socket == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Socket id %d out of range.\n", sockid);
        return -1;
    }
    if (op != ZARE_EPOLL_CTL_DEL && event == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::atomic_ref<uint32_t> interest(socket->epoll_events);
    switch (op) {
        case ZARE_EPOLL_CTL_ADD:
        case ZARE_EPOLL_CTL_MOD: {
            // Non-zero interest is the sole mark of a watched socket; ep_id is not consulted.
            const bool watched = interest.load(std::memory_order_relaxed) != 0;
            if (op == ZARE_EPOLL_CTL_ADD && watched) {
                errno = EEXIST;
                return -1;
            }
            if (op == ZARE_EPOLL_CTL_MOD && !watched) {
                errno = ENOENT;
                return -1;
            }
            // The two added bits also keep the stored interest non-zero when the caller asks for
            // no events, so the socket still counts as watched.
            const uint32_t events = event->events | ZARE_EPOLLERR | ZARE_EPOLLHUP;
            socket->ep_id = epid;
            // Stored before the interest, whose release store publishes it: a thread that sees the
            // new interest also sees this data.
            std::atomic_ref<uint64_t>(socket->ep_data)
                .store(event->data, std::memory_order_relaxed);
            interest.store(events, std::memory_order_release);
            if (op == ZARE_EPOLL_CTL_ADD) {
                ZARE_DEBUG(ZARE_LOG_EPOLL, kModule,
                           "[cpu%d]Adding socket %d(%p),type %d, ET: %u, IN: %u, OUT: %u to epoll "
                           "%d(%p)\n",
                           mctx->cpu, sockid, static_cast<void*>(socket), socket->type,
                           events & ZARE_EPOLLET, events & ZARE_EPOLLIN, events & ZARE_EPOLLOUT,
                           epid, static_cast<void*>(ep));
            }
            // Readiness that arose before the interest was set would otherwise go unreported until
            // the stack raised it again. Only stream sockets are examined here.
            if (socket->type == ZARE_SOCK_STREAM) {
                RaisePendingStreamEvents(ep, socket);
            }
            return 0;
        }
        case ZARE_EPOLL_CTL_DEL:
            if (interest.load(std::memory_order_relaxed) == 0) {
                errno = ENOENT;
                return -1;
            }
            // Entries already queued stay in their rings, and the socket's pending bits stay set.
            // Deliver finds the interest gone, clears the bit and drops the entry.
            interest.store(0, std::memory_order_release);
            return 0;
        default:
            return 0;
    }
}

int zare_epoll_wait(mctx_t mctx, int epid, zare_epoll_event* events, int maxevents, int timeout) {
    zare_manager* mgr = nullptr;
    stack_epoll* ep = CheckedEpoll(mctx, epid, &mgr);
    if (ep == nullptr) {
        return -1;
    }
    if (events == nullptr || maxevents <= 0) {
        errno = EINVAL;
        return -1;
    }
    ++ep->wait_calls;
    if (timeout != 0) {
        ++ep->timed_waits;
        std::atomic_ref<uint8_t> waiting(ep->waiting);
        // Must be set before sleeping, because Wake writes nothing while the flag is 0.
        waiting.store(1, std::memory_order_release);
        epoll_event ready[10];
        // Only the eventfd is registered, so one entry at most comes back. A time-out or an
        // interrupted sleep skips the read but still goes on to collect whatever is queued.
        if (epoll_wait(ep->ep_fd, ready, 10, timeout) > 0) {
            uint64_t counter = 0;
            // Reading resets the eventfd counter, so several wake-ups collapse into one. Left
            // unread, it would stay readable and end the next timed wait at once.
            if (read(ep->ev_fd, &counter, sizeof(counter)) < 0) {
                ZARE_DEBUG(ZARE_LOG_EPOLL, kModule, "eventfd %d read failed: %d\n", ep->ev_fd,
                           errno);
            }
        }
        // Cleared after a time-out too, so that the pass writes no wake-up nobody reads.
        waiting.store(0, std::memory_order_release);
    }
    // The second call continues at the index the first one reached: with maxevents 4 and 3 user
    // events, the shadow ring can add one more, at index 3.
    int count = Deliver(mgr, ep, ep->usr_queue, events, 0, maxevents);
    count = Deliver(mgr, ep, ep->usr_shadow_queue, events, count, maxevents);
    return count;
}

int AddEpollEvent(stack_epoll* ep, int queue, stack_socket* socket, uint32_t event) {
    if (ep == nullptr || socket == nullptr || event == 0) {
        return -1;
    }
    ++ep->add_calls;
    // A bit still pending already has an entry on its way, so a second raise succeeds without
    // queuing. This keeps a busy socket from filling the ring with copies.
    if ((Pending(socket).load(std::memory_order_acquire) & event) != 0) {
        return 0;
    }
    event_queue* target = nullptr;
    switch (queue) {
        case ZARE_EVENT_QUEUE_USER:
            target = ep->usr_queue;
            break;
        case ZARE_EVENT_QUEUE_SHADOW:
            target = ep->usr_shadow_queue;
            break;
        case ZARE_EVENT_QUEUE_STACK:
            target = ep->stack_queue;
            break;
        default:
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Non-existing event queue type!\n");
            return -1;
    }
    // Checked before the pending bit is set. A bit set without an entry in a ring would make later
    // raises of this event return 0 and never reach the caller.
    if (Count(target).load(std::memory_order_acquire) >= target->size) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "Exceeded epoll event queue! num_events: %d, size: %d\n",
                 Count(target).load(std::memory_order_relaxed), target->size);
        return -1;
    }
    // The bit first: a consumer that takes the event clears it after.
    Pending(socket).fetch_or(event, std::memory_order_acq_rel);
    // The result can be ignored because room was checked above and the consumer only lowers the
    // count. The caller's data is copied now, so a later modify does not change entries already
    // queued.
    Push(target, zare_epoll_event_int{event, socket->ep_data, socket->id});
    ++ep->queued;
    return 0;
}

void FlushEpollEvents(zare_manager* mgr, uint32_t cur_ts, bool interrupt) {
    for (int id = mgr->ep_lo; id <= mgr->ep_hi; ++id) {
        stack_epoll* ep = mgr->ep_table[id];
        if (ep == nullptr) {
            continue;
        }
        event_queue* stack = ep->stack_queue;
        event_queue* user = ep->usr_queue;
        // Room is tested before Pop, since an event taken from the stack ring and refused by the
        // user ring would be lost. What does not fit waits for a later flush. The stack ring's
        // count is read plainly because both its ends belong to the core's thread.
        while (stack->num_events > 0 && Count(user).load(std::memory_order_acquire) < user->size) {
            Push(user, Pop(stack));
        }
        const bool waiting =
            std::atomic_ref<uint8_t>(ep->waiting).load(std::memory_order_acquire) != 0;
        // The shadow ring counts too, since a waiter asleep while a socket call queued an event
        // there is not woken by that call.
        if (waiting && (Count(user).load(std::memory_order_acquire) > 0 ||
                        Count(ep->usr_shadow_queue).load(std::memory_order_acquire) > 0)) {
            ++mgr->ep_broadcasts;
            ZARE_DEBUG(ZARE_LOG_EPOLL, kModule,
                       "Broadcasting events. num: %d, cur_ts: %u, prev_ts: %u\n",
                       Count(user).load(std::memory_order_relaxed), cur_ts, mgr->last_broadcast_ts);
            mgr->last_broadcast_ts = cur_ts;
            Wake(ep);
        }
        // May write a second time after the wake above; the eventfd adds the values up and one
        // read clears them.
        if (interrupt) {
            Wake(ep);
        }
    }
}

const char* EventToString(uint32_t event) {
    switch (event) {
        case ZARE_EPOLLNONE:
            return "NONE";
        case ZARE_EPOLLIN:
            return "IN";
        case ZARE_EPOLLPRI:
            return "PRI";
        case ZARE_EPOLLOUT:
            return "OUT";
        case ZARE_EPOLLERR:
            return "ERR";
        case ZARE_EPOLLHUP:
            return "HUP";
        case ZARE_EPOLLRDHUP:
            return "RDHUP";
        // The switch compares the whole value, so a combined mask such as IN with OUT ends here;
        // Deliver prints a question mark for it.
        default:
            return nullptr;
    }
}

}  // namespace zumet::vorn::tcpstack
