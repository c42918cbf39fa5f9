// The socket calls that move data: copies into and out of a stream's queues (or, for zero-copy
// sockets, references to the application's and the card's memory), the window update a read
// owes the peer, and the level-triggered re-arming of a watched socket's events. The pass sends
// what these calls queue.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tcpstack/config/config.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/kwbuf/kwbuf.h"
#include "tcpstack/log/log.h"
#include "tcpstack/socket/socket_checks.h"
#include "tcpstack/socket/stack_socket.h"
#include "tcpstack/socket/zare_epoll.h"
#include "tcpstack/socket/zare_socket.h"
#include "tcpstack/tcp/stream_queue.h"
#include "tcpstack/tcp/tcp_rcv_queue.h"
#include "tcpstack/tcp/tcp_snd_queue.h"
#include "tcpstack/tcp/tcp_stream.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char* kModule = "api";

// The socket's stream when it may be read: ESTABLISHED, FIN_WAIT_1/2 or CLOSE_WAIT; else null
// with ENOTCONN.
tcp_stream* ReadableStream(stack_socket* socket) {
    tcp_stream* stream = socket->stream;
    if (stream != nullptr &&
        (stream->state == TCP_ST_ESTABLISHED || stream->state == TCP_ST_FIN_WAIT_1 ||
         stream->state == TCP_ST_FIN_WAIT_2 || stream->state == TCP_ST_CLOSE_WAIT)) {
        return stream;
    }
    // A missing stream is logged as state 0, so the log call doesn't read through a null pointer.
    ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "socket's<%p> stream<%p> state<%u> is error.\n",
             static_cast<void*>(socket), static_cast<void*>(stream),
             stream != nullptr ? stream->state : 0u);
    errno = ENOTCONN;
    return nullptr;
}

// The socket's stream when it may be written: ESTABLISHED or CLOSE_WAIT; else null, ENOTCONN.
tcp_stream* WritableStream(stack_socket* socket) {
    tcp_stream* stream = socket->stream;
    if (stream != nullptr &&
        (stream->state == TCP_ST_ESTABLISHED || stream->state == TCP_ST_CLOSE_WAIT)) {
        return stream;
    }
    errno = ENOTCONN;
    return nullptr;
}

// A stream without a receive queue counts as having nothing unread. zare_recv relies on this: it
// returns on a count of 0 before it uses the queue pointer.
uint64_t Unread(const tcp_stream* stream) {
    const zsock_rcv_queue* rbuf = stream->rcvvar->rcvbuf;
    return rbuf != nullptr ? rbuf->merged_len : 0;
}

// After a read: the window offered is the queue's free space; a stream that advertised a closed
// window and now has more than a segment of room gets its window update from the next pass.
void UpdateWindow(zare_manager* mgr, tcp_stream* stream) {
    const zsock_rcv_queue* rbuf = stream->rcvvar->rcvbuf;
    // The subtraction is unsigned, so a queue filled past its size has to give 0 here and not a
    // huge window: size 65536 with 70000 bytes merged gives 0, with 60000 it gives 5536.
    const uint64_t room = rbuf->size > rbuf->merged_len ? rbuf->size - rbuf->merged_len : 0;
    stream->rcvvar->rcv_wnd = static_cast<uint32_t>(room);
    // The room must exceed one segment, so the peer isn't told about a window too small to be
    // useful. With an mss of 1460, room of 1460 leaves need_wnd_adv set for a later read, and 1461
    // triggers the update.
    if (stream->need_wnd_adv != 0 && room > stream->sndvar->mss) {
        tcp_send_vars* sndvar = stream->sndvar;
        // on_ackq marks that the stream is in ackq already; without the test it could be queued
        // there twice. The mark is set only once the enqueue has succeeded.
        if (sndvar->on_ackq == 0 && StreamEnqueue(mgr->ackq, stream) == 0) {
            sndvar->on_ackq = 1;
        }
        stream->need_wnd_adv = 0;
        mgr->wakeup_flag.store(1, std::memory_order_relaxed);
    }
}

// The range test must come before the table lookup. An ep_id outside 0 to max_concurrency - 1
// gives null, and callers treat that like an empty table slot: nobody is watching, so no event is
// added.
stack_epoll* WatchingEpoll(zare_manager* mgr, const stack_socket* socket) {
    return socket->ep_id >= 0 && socket->ep_id < CONFIG.max_concurrency
               ? mgr->ep_table[socket->ep_id]
               : nullptr;
}

// An edge-triggered socket gives false here, so bytes or room left over don't raise the same event
// again for it.
bool LevelTriggered(const stack_socket* socket, uint32_t event) {
    return (socket->epoll_events & event) != 0 && (socket->epoll_events & ZARE_EPOLLET) == 0;
}

// After a read of `got` bytes: IN again while bytes remain; after the last bytes of a stream the
// peer closed, HUP (always asked for while watched), else RDHUP, else IN.
void RearmAfterRead(zare_manager* mgr, stack_socket* socket, tcp_stream* stream, ssize_t got) {
    stack_epoll* ep = WatchingEpoll(mgr, socket);
    if (ep == nullptr) {
        return;
    }
    if (LevelTriggered(socket, ZARE_EPOLLIN) && Unread(stream) > 0) {
        AddEpollEvent(ep, ZARE_EVENT_QUEUE_SHADOW, socket, ZARE_EPOLLIN);
    } else if (stream->state == TCP_ST_CLOSE_WAIT && Unread(stream) == 0 && got > 0) {
        // This branch doesn't ask LevelTriggered, so an edge-triggered watcher also hears that the
        // last bytes are gone. The got > 0 test keeps a read that took nothing from raising the
        // event again. With interest in IN and RDHUP but not HUP, the event is RDHUP.
        const uint32_t interest = socket->epoll_events;
        const uint32_t event = (interest & ZARE_EPOLLHUP) != 0     ? ZARE_EPOLLHUP
                               : (interest & ZARE_EPOLLRDHUP) != 0 ? ZARE_EPOLLRDHUP
                                                                   : ZARE_EPOLLIN;
        AddEpollEvent(ep, ZARE_EVENT_QUEUE_SHADOW, socket, event);
    }
}

// After a write: OUT again while room remains.
void RearmAfterWrite(zare_manager* mgr, stack_socket* socket, const zsock_snd_queue* sbuf) {
    stack_epoll* ep = WatchingEpoll(mgr, socket);
    // Room is measured after the copy, so a write that filled the queue adds no OUT event here.
    if (ep != nullptr && zsock_snd_free_space(sbuf) > 0 && LevelTriggered(socket, ZARE_EPOLLOUT)) {
        AddEpollEvent(ep, ZARE_EVENT_QUEUE_SHADOW, socket, ZARE_EPOLLOUT);
    }
}

// Hands the stream to the pass's send step unless it is queued for transmission already.
void QueueForSend(zare_manager* mgr, tcp_stream* stream) {
    tcp_send_vars* sndvar = stream->sndvar;
    if (sndvar->on_sendq != 0 || sndvar->on_send_list != 0) {
        return;
    }
    // If the enqueue fails, on_sendq stays clear and the next write tries again. The bytes are in
    // the send queue by then, and the caller still reports them as written.
    if (StreamEnqueue(mgr->sendq, stream) == 0) {
        sndvar->on_sendq = 1;
        mgr->wakeup_flag.store(1, std::memory_order_relaxed);
    }
}

// Copies exactly `len` in-order bytes from the head of the queue without consuming them.
void Peek(const zsock_rcv_queue* rbuf, char* buf, size_t len) {
    size_t copied = 0;
    // The caller must know that `len` bytes are there, as zare_recv does by comparing with the
    // unread count. A shorter list would end the loop early and leave the rest of buf unfilled.
    for (const zsock_rcv_seg* seg = rbuf->inorder.head; seg != nullptr && copied < len;
         seg = seg->next) {
        // With segments of 1000 and 500 bytes and a len of 1200, the first round copies 1000 and
        // the second 200.
        const size_t n = std::min<size_t>(seg->len, len - copied);
        std::memcpy(buf + copied, seg->data, n);
        copied += n;
    }
}

// Copies at most `len` bytes into the send queue; the bytes copied (0: no room).
uint32_t CopyFromUser(tcp_stream* stream, const void* data, size_t len, int part, int parts) {
    tcp_send_vars* sndvar = stream->sndvar;
    zsock_snd_queue* sbuf = sndvar->sndbuf;
    // Cutting the request to the free space turns a large write into a short one: 10000 bytes with
    // 4000 free asks for 4000, and the caller learns the smaller count.
    const auto want = static_cast<uint32_t>(std::min<size_t>(len, zsock_snd_free_space(sbuf)));
    if (want == 0) {
        return 0;
    }
    // With TSO on, the card cuts large segments to wire size, so the queue may build them up to
    // tso_seg_size; otherwise they are limited to eff_mss.
    const uint32_t seg_max = sndvar->tso_on != 0 ? sndvar->tso_seg_size : sndvar->eff_mss;
    const uint32_t copied = queue_snd_buf_merge_copy(sbuf, data, want, part, parts, seg_max);
    // snd_wnd mirrors the queue's free space, so it is refreshed after the copy has used some of
    // it.
    sndvar->snd_wnd = zsock_snd_free_space(sbuf);
    if (copied > 0 && sndvar->snd_wnd == 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, "CopyFromUser",
                 "stream: %u:%u Sending buffer became full!! snd_wnd: %u\n", StreamCore(stream),
                 StreamSeq(stream), sndvar->snd_wnd);
    }
    return copied;
}

// Queues one reference per entry and returns the number of entries taken, not bytes. The
// application must not reuse an entry's memory while it is queued, because no copy exists. Entries
// after a refused one are not tried, so the caller has to offer them again.
ssize_t ZeroCopyWritev(zare_manager* mgr, tcp_stream* stream, const iovec* iov, int iovcnt) {
    tcp_send_vars* sndvar = stream->sndvar;
    zsock_snd_queue* sbuf = sndvar->sndbuf;
    const uint32_t seg_max = sndvar->tso_seg_size;
    // The backlog is tested before any entry is queued, so this refusal leaves the whole vector
    // with the caller.
    if (check_backlog_queue(sbuf, seg_max) != 0) {
        ++sbuf->stats.backlog_refusals;
        errno = EAGAIN;
        return -1;
    }
    if (iovcnt <= 0 || iov == nullptr) {
        errno = EAGAIN;
        return -1;
    }
    int queued = 0;
    for (int i = 0; i < iovcnt; ++i) {
        void* base = iov[i].iov_base;
        const uint8_t kind =
            is_kwbuf_mem(base, iov[i].iov_len) != 0 ? ZSOCK_MEM_KWBUF : ZSOCK_MEM_OTHER;
        const int result = queue_snd_buf(sbuf, base, iov[i].iov_len, seg_max, kind);
        if (result != 0) {
            ++sbuf->stats.iov_refusals;
            // A result of -2 ends the loop but still counts the entry as taken; another nonzero
            // result leaves it out. Results of 0, 0, -2 return 3, while 0, 0 and a different
            // failure return 2.
            queued += result == -2 ? 1 : 0;
            break;
        }
        ++queued;
    }
    if (queued == 0) {
        errno = EAGAIN;
        return -1;
    }
    sndvar->snd_wnd = zsock_snd_free_space(sbuf);
    QueueForSend(mgr, stream);
    return queued;
}

}  // namespace

// The checks run from the socket to its mode, the stream's state, the unread bytes and last the
// flags. An unsupported flags value is therefore reported as EINVAL only when data is waiting.
ssize_t zare_recv(mctx_t mctx, int sockid, char* buf, size_t len, int flags) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = CheckedEndSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    if ((socket->opts & ZARE_SOCK_ZEROCOPY) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Please use callback model with zerocopy socket\n");
        errno = EOPNOTSUPP;
        return -1;
    }
    tcp_stream* stream = ReadableStream(socket);
    if (stream == nullptr) {
        return -1;
    }
    const uint64_t unread = Unread(stream);
    // In CLOSE_WAIT the peer has finished sending, but bytes already queued are still delivered.
    // The 0 that means end of stream comes only when none are left.
    if (stream->state == TCP_ST_CLOSE_WAIT) {
        errno = ECONNRESET;
        if (unread == 0) {
            return 0;
        }
    }
    if (unread == 0) {
        errno = EAGAIN;
        return -1;
    }
    zsock_rcv_queue* rbuf = stream->rcvvar->rcvbuf;
    ssize_t got = 0;
    if (flags == 0) {
        // The queue takes a 32-bit length, so a larger request is clamped; a plain cast would turn
        // 4294967297 into 1.
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(len, UINT32_MAX));
        const int n = dequeue_tcp_seg_copy(rbuf, reinterpret_cast<uint8_t*>(buf), want);
        if (n <= 0) {
            errno = EAGAIN;
            return -1;
        }
        got = n;
        UpdateWindow(mgr, stream);
    } else if (flags == ZARE_MSG_PEEK) {
        // A peek is all or nothing: with 100 bytes unread, a len of 100 succeeds and 101 gets
        // EAGAIN. A len of 0 is refused too.
        if (unread < len || len == 0) {
            errno = EAGAIN;
            return -1;
        }
        // A peek consumes nothing and frees no room, so the window isn't updated on this path.
        Peek(rbuf, buf, len);
        got = static_cast<ssize_t>(len);
    } else {
        errno = EINVAL;
        return -1;
    }
    // After a peek the bytes are still unread, so a level-triggered IN is raised again.
    RearmAfterRead(mgr, socket, stream, got);
    return got;
}

// Returns bytes for a copying socket, but the number of filled entries for a zero-copy one, so
// callers must read the result according to the socket's mode.
ssize_t zare_readv(mctx_t mctx, int sockid, iovec* iov, int iovcnt) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = CheckedEndSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    tcp_stream* stream = ReadableStream(socket);
    if (stream == nullptr) {
        return -1;
    }
    // A recorded close reason refuses the read even when the state would allow it, and before
    // queued data is looked at.
    if (stream->close_reason != TCP_NOT_CLOSED) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, "zare_readv", "tcp stream<%p> is somehow closed.\n",
                 static_cast<void*>(stream));
        errno = ENOTCONN;
        return -1;
    }
    const bool zerocopy = (socket->opts & ZARE_SOCK_ZEROCOPY) != 0;
    if (!zerocopy && stream->state == TCP_ST_CLOSE_WAIT && Unread(stream) == 0) {
        errno = ENOTCONN;  // the end of the stream, also when it carried no data at all
        return 0;
    }
    zsock_rcv_queue* rbuf = stream->rcvvar->rcvbuf;
    // UpdateWindow uses the queue pointer without a null test, so a stream that has no queue must
    // stop here.
    if (rbuf == nullptr || iov == nullptr || iovcnt <= 0) {
        errno = EAGAIN;
        return -1;
    }
    ssize_t got = 0;
    if (zerocopy) {
        const int entries = dequeue_tcp_seg_iov(rbuf, iov, iovcnt);
        if (entries <= 0) {
            errno = EAGAIN;
            return -1;
        }
        UpdateWindow(mgr, stream);
        // RearmAfterRead only asks whether its last argument is above 0, so a count of entries
        // serves as well as a count of bytes.
        RearmAfterRead(mgr, socket, stream, entries);
        return entries;
    }
    if (Unread(stream) == 0) {
        errno = EAGAIN;
        return -1;
    }
    for (int i = 0; i < iovcnt; ++i) {
        if (iov[i].iov_len == 0) {
            continue;
        }
        // The unread count is taken afresh for each entry, since the previous one consumed bytes.
        // With 1500 unread and two entries of 1000, the first takes 1000, the second asks for 500,
        // and that short fill ends the loop.
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(
            {static_cast<uint64_t>(iov[i].iov_len), Unread(stream), uint64_t{UINT32_MAX}}));
        // When the queue ran dry exactly at an entry's end, want is 0; the -2 then ends the loop
        // without a call to the queue.
        const int n = want > 0
                          ? dequeue_tcp_seg_copy(rbuf, static_cast<uint8_t*>(iov[i].iov_base), want)
                          : -2;
        if (n <= 0) {
            break;
        }
        got += n;
        UpdateWindow(mgr, stream);
        if (static_cast<size_t>(n) < iov[i].iov_len) {
            break;
        }
    }
    RearmAfterRead(mgr, socket, stream, got);
    // Bytes were waiting but none were taken, for instance because all entries have length 0.
    // Returning 0 would look like the end of the stream, so the call fails with EAGAIN.
    if (got == 0) {
        errno = EAGAIN;
        return -1;
    }
    return got;
}

ssize_t zare_write(mctx_t mctx, int sockid, const char* buf, size_t len) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = CheckedEndSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    if ((socket->opts & ZARE_SOCK_ZEROCOPY) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "Please use callback model with zerocopy sockets\n");
        errno = EOPNOTSUPP;
        return -1;
    }
    tcp_stream* stream = WritableStream(socket);
    if (stream == nullptr) {
        return -1;
    }
    // CopyFromUser would return 0 for an empty write as well, and that is reported as a full
    // queue. Answering here lets a blocking socket get 0.
    if (len == 0) {
        if ((socket->opts & ZARE_SOCK_NONBLOCK) != 0) {
            errno = EAGAIN;
            return -1;
        }
        return 0;
    }
    // A plain write goes in as part 0 of 1, the form zare_writev uses for each of its entries.
    const uint32_t copied = CopyFromUser(stream, buf, len, 0, 1);
    // A full queue gives EAGAIN even without ZARE_SOCK_NONBLOCK, because this call doesn't wait
    // for room.
    if (copied == 0) {
        errno = EAGAIN;
        return -1;
    }
    QueueForSend(mgr, stream);
    RearmAfterWrite(mgr, socket, stream->sndvar->sndbuf);
    return copied;
}

ssize_t zare_writev(mctx_t mctx, int sockid, const iovec* iov, int iovcnt) {
    zare_manager* mgr = nullptr;
    stack_socket* socket = CheckedEndSocket(mctx, sockid, &mgr);
    if (socket == nullptr) {
        return -1;
    }
    tcp_stream* stream = WritableStream(socket);
    if (stream == nullptr || stream->close_reason != TCP_NOT_CLOSED) {
        errno = ENOTCONN;
        return -1;
    }
    if ((socket->opts & ZARE_SOCK_ZEROCOPY) != 0) {
        return ZeroCopyWritev(mgr, stream, iov, iovcnt);
    }
    ssize_t total = 0;
    // A null iov skips the loop and is then handled like a vector that queued nothing.
    for (int i = 0; iov != nullptr && i < iovcnt; ++i) {
        if (iov[i].iov_len == 0) {
            continue;
        }
        const uint32_t copied = CopyFromUser(stream, iov[i].iov_base, iov[i].iov_len, i, iovcnt);
        total += copied;
        // After a short copy the later entries must not be tried, or their bytes would follow a
        // gap in the stream. With 4000 bytes free and entries of 3000 and 2000, the call copies
        // 3000 and 1000 and returns 4000, provided the queue takes all it is asked to.
        if (copied < iov[i].iov_len) {
            break;
        }
    }
    // Reached with 0 for a null or empty vector, for entries that are all empty, and for a full
    // queue.
    if (total == 0) {
        if ((socket->opts & ZARE_SOCK_NONBLOCK) != 0) {
            errno = EAGAIN;
            return -1;
        }
        return 0;
    }
    QueueForSend(mgr, stream);
    RearmAfterWrite(mgr, socket, stream->sndvar->sndbuf);
    return total;
}

}  // namespace zumet::vorn::tcpstack
