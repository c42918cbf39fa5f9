// Event polling on the stack's sockets: epoll-like readiness, edge- or level-triggered.
//
// An epoll object is a socket of type ZARE_SOCK_EPOLL in the core's socket map. Its events wait in
// three bounded rings of queued events (3 x max_concurrency entries each from zare_epoll_create1):
//   stack queue   filled by the TCP code during the pass (tcp/tcp_stream.h's Raise*Event);
//   user queue    the run loop moves the stack queue's events here after each pass's input;
//   shadow queue  filled by the socket calls of the core's thread (level-triggered re-arming).
// zare_epoll_wait drains the user queue, then the shadow queue. Each event bit is queued at most
// once per socket until it is delivered or dropped (the socket's pending bits). An event is
// delivered only when the socket still asks for it, still has it pending and is in use; otherwise
// it is dropped at delivery, so a socket removed, closed or reused never sees a stale event.
//
// Level-triggered sockets (interest without ZARE_EPOLLET) are re-armed on the shadow queue by the
// socket calls: reads while unread bytes remain (IN; at the end of a stream HUP, RDHUP or IN),
// writes while room remains (OUT), accepts while connections wait (IN), and adding or modifying
// interest raises what is already true. Edge-triggered sockets see only what the stack raises.
//
// Threads: every call runs on the core's own thread, except that one other thread at a time may
// sleep in zare_epoll_wait with a timeout. The pass wakes it through the instance's eventfd
// after moving events into the user queue. The user and shadow rings are single-producer
// single-consumer (the count is atomic), and the sockets' pending bits are changed atomically.
// A wait with timeout 0 makes no system call and allocates nothing.
#pragma once

#include <cstdint>

#include "tcpstack/core/context.h"
#include "tcpstack/socket/epoll_event.h"

namespace zumet::vorn::tcpstack {

struct stack_socket;
struct zare_manager;

// zare_epoll_ctl operations.
enum : int {
    ZARE_EPOLL_CTL_ADD = 1,
    ZARE_EPOLL_CTL_DEL = 2,
    ZARE_EPOLL_CTL_MOD = 3,
};

// Queue numbers of AddEpollEvent.
enum : int {
    ZARE_EVENT_QUEUE_USER = 0,
    ZARE_EVENT_QUEUE_SHADOW = 1,
    // ZARE_EVENT_QUEUE_STACK = 2 (socket/epoll_event.h)
};

// What the caller hands to zare_epoll_ctl and receives from zare_epoll_wait: 12 bytes.
struct __attribute__((packed)) zare_epoll_event {
    uint32_t events;
    uint64_t data;
};
static_assert(sizeof(zare_epoll_event) == 12);

// One queued event: a single event bit, the socket's data when queued, the socket id.
struct __attribute__((packed)) zare_epoll_event_int {
    uint32_t ev;
    uint64_t data;
    int32_t sockid;
};

// A ring: added at `end`, taken at `start`, both wrapping at `size`. `num_events` is changed
// atomically (producer adds after writing the slot, consumer subtracts after reading it).
struct event_queue {
    zare_epoll_event_int* events;
    int start;
    int end;
    int size;
    int num_events;
};

struct stack_epoll {
    event_queue* usr_queue;
    event_queue* usr_shadow_queue;
    event_queue* stack_queue;
    uint8_t waiting;  // a thread sleeps in zare_epoll_wait (atomic byte)

    // Counters (diagnostics).
    uint64_t wait_calls;
    uint64_t timed_waits;
    uint64_t wakeups;      // eventfd writes by the run loop
    uint64_t add_calls;    // AddEpollEvent calls
    uint64_t queued;       // events queued
    uint64_t invalidated;  // dropped at delivery
    uint64_t delivered;

    int ev_fd;  // eventfd (non-blocking, close-on-exec) the run loop writes to wake a waiter
    int ep_fd;  // kernel epoll watching ev_fd
};

// A new epoll socket id whose rings hold `size` events each. EINVAL for a null context or a size
// below 1; ENFILE without a free record; -1 when memory runs out; the negated errno when the
// eventfd or the kernel epoll cannot be made. Nothing is kept on failure.
int zare_epoll_create(mctx_t mctx, int size);
// zare_epoll_create(mctx, 3 x max_concurrency); flags other than 0 and EPOLL_CLOEXEC (0x80000)
// log "[CPU %d] Invalid flags for %s set!\n" and fail with EINVAL, as does a null context.
int zare_epoll_create1(mctx_t mctx, int flags);

// Add, modify or delete the interest of socket `sockid` on epoll `epid`. Add and modify store
// event->events | ERR | HUP and event->data and raise what is already true of a stream (step of
// level-triggering above); delete clears the interest only. EBADF for an epoll or socket id out
// of range or an unused epoll record; EINVAL when `epid` is not an epoll socket, or a null event
// for add or modify; EEXIST for adding a watched socket; ENOENT for modifying or deleting an
// unwatched one. Any other operation: 0, nothing done.
int zare_epoll_ctl(mctx_t mctx, int epid, int op, int sockid, zare_epoll_event* event);

// Up to `maxevents` events into `events`: the user queue's, then the shadow queue's. `timeout`
// in ms: 0 returns at once, negative waits without end, positive at most that long, for the pass
// to wake the caller (a waiter that finds events already queued still sleeps until the next wake
// or the timeout). The number written, 0 to maxevents. EBADF and EINVAL as zare_epoll_ctl, and
// EINVAL for a null output or maxevents below 1.
int zare_epoll_wait(mctx_t mctx, int epid, zare_epoll_event* events, int maxevents, int timeout);

// Closes the polling instance of epoll socket `epid` (zare_close's part for epoll sockets): its
// rings and descriptors go, the core's epoll range shrinks. 0; -1 with EINVAL without an instance.
int CloseEpollSocket(zare_manager* mgr, int epid);

// Queues `event` (one bit) for socket `socket` on queue `queue` (ZARE_EVENT_QUEUE_*) of `ep`.
// 0 when queued or already pending on the socket; -1 for a null epoll or socket, event 0, an
// unknown queue ("Non-existing event queue type!\n") or a full ring ("Exceeded epoll event queue!
// num_events: %d, size: %d\n"; the event is lost).
int AddEpollEvent(stack_epoll* ep, int queue, stack_socket* socket, uint32_t event);

// The pass's hand-over (core/run_loop.h): for every epoll of the core, stack queue into user queue
// while there is room; a sleeping waiter with events in the user or shadow queue is woken.
// `interrupt` (thread-context flag ZARE_CTX_INTERRUPT) wakes every sleeping waiter regardless.
void FlushEpollEvents(zare_manager* mgr, uint32_t cur_ts, bool interrupt);

// "NONE", "IN", "PRI", "OUT", "ERR", "HUP", "RDHUP" for 0 or a single bit; null otherwise.
const char* EventToString(uint32_t event);

}  // namespace zumet::vorn::tcpstack
