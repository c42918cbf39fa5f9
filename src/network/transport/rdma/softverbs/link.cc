// The link of an open context: its listening socket, its connections to peer contexts, and the
// progress thread that reads packets, hands them to the QPs, sends their responses and runs
// their timers.
//
// Sockets. The context listens on <fabric>/dev/<device>/<pid>.<n> (0600). A QP moved to RTR
// connects the context to the peer's socket (one connection per peer context, made on first
// use, HELLO first) and sends its requests there; the peer answers on its own connection to us.
// Outgoing sockets are written by any thread (one whole packet per sendmsg, never blocking); the
// progress thread watches them only for the peer's hang-up and, while a QP waits, for room.
// Incoming sockets are read only by the progress thread, up to 16 packets per system call.
//
// The progress thread sleeps in epoll; while the context has QPs in RTR or RTS (or packets held
// by the delay fault) it wakes at least every millisecond to run the timers, and 200 us after a
// message whose acknowledgement no request carried back yet.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "network/transport/net_log.h"
#include "network/transport/rdma/softverbs/objects.h"

namespace zumet::vorn::network::softverbs {

namespace {

// Moves packets between contexts over Unix sockets, with one thread per Link for all reading and
// timing. On the way in, Run calls ReadIncoming, which fills staging_ and gives each packet to
// Dispatch; QPs that took requests collect in touched_, and FinishBatch then sends their
// responses. On the way out, Send either takes a packet or reports a full socket, after which the
// QP waits through AddWaiter until HandleWritable resumes it. A lost packet still counts as sent,
// so recovery is left to the QP timers. qps_mutex is taken shared before a QP's sq_mutex or
// rq_mutex and held as long as QP pointers are in use.
constexpr int kBatchPackets = 16;
// Stopping early loses nothing: epoll is level-triggered here, so a socket with packets left is
// reported again on the next pass.
constexpr int kBatchRounds = 4;  // batches read from one socket before others get a turn
constexpr int kListenBacklog = 128;
// Bounds the wait to about 0.2 s, during which Connect holds peers_mutex_.
constexpr int kConnectTries = 200;  // 1 ms apart, while the listener's backlog is full
constexpr uint64_t kTickNs = 1000 * 1000;
constexpr uint64_t kAckDelayNs = 200 * 1000;  // an acknowledgement waits this long for a ride
constexpr int kSocketBuffer = 4 << 20;

// Shared by all links of the process, so two contexts with the same pid still get different socket
// names.
std::atomic<uint32_t> g_socket_seq{0};

bool FillAddress(const std::string& path, sockaddr_un* address) {
    if (path.size() >= sizeof(address->sun_path)) {
        return false;
    }
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Returns -1 with errno set on failure. The buffer sizes affect speed and not correctness, so the
// results of setsockopt are ignored.
int NewSocket() {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        // Larger than the default where the system allows: fewer stalls on long messages.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
    }
    return fd;
}

// 0 or an errno value; EAGAIN when the socket is full.
int SendPacket(int fd, const iovec* iov, int iovcnt) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(iov);
    message.msg_iovlen = static_cast<size_t>(iovcnt);
    // Just an interrupted call is repeated. A SOCK_SEQPACKET send takes the whole packet or
    // nothing, so there is no partial write to continue.
    for (;;) {
        if (sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

// Separates packets for the responder half of a QP, handled under rq_mutex, from those for its
// requester half, handled under sq_mutex.
bool IsRequest(PacketOp op) {
    return op == PacketOp::kSend || op == PacketOp::kWrite || op == PacketOp::kReadRequest;
}

// The checks every packet passes before a QP sees it: sizes against the fragment and the
// message, flags against the offset, NAK syndromes.
bool WellFormed(const PacketHeader& header, uint32_t payload) {
    switch (header.op) {
        case PacketOp::kSend:
        case PacketOp::kWrite:
        case PacketOp::kReadResponse: {
            // The offset is compared with the length before the subtraction, which is unsigned and
            // would wrap. A message of two and a half fragments must come as offsets 0, 1 and 2
            // fragments with payloads of one, one and half a fragment.
            if (header.length > kMaxMessageBytes || header.offset % kFragmentBytes != 0 ||
                header.offset > header.length ||
                payload != std::min(kFragmentBytes, header.length - header.offset)) {
                return false;
            }
            const bool first = header.offset == 0;
            const bool last = header.offset + payload == header.length;
            // The flags must agree with the offset in both directions: a missing flag is refused
            // like a wrong one. A message of length 0 is a single packet with both flags, and
            // immediate data may come only with the last packet.
            return ((header.flags & kPacketFirst) != 0) == first &&
                   ((header.flags & kPacketLast) != 0) == last &&
                   ((header.flags & kPacketImm) == 0 || last);
        }
        case PacketOp::kReadRequest:
        case PacketOp::kAck:
            return payload == 0;
        case PacketOp::kNak:
            // A range test on the enum, so a new syndrome must be placed between these two to be
            // let through.
            return payload == 0 && header.syndrome >= NakSyndrome::kSequence &&
                   header.syndrome <= NakSyndrome::kRemoteOperation;
        default:
            return false;
    }
}

}  // namespace

Link::~Link() {
    Stop();
}

// Builds everything the progress thread needs and starts the thread last. Each failure after the
// address check goes through Stop, which copes with a half-built link, and the errno is saved
// first because Stop makes system calls of its own.
int Link::Start() {
    const Fabric& fabric = *context_->fabric;
    // The first link of process 1234 is named 1234.0, the next 1234.1.
    socket_name_ = std::to_string(getpid()) + "." + std::to_string(g_socket_seq.fetch_add(1));
    socket_path_ = fabric.SocketPath(*context_->device, socket_name_);
    sockaddr_un address;
    if (!FillAddress(socket_path_, &address)) {
        return ENAMETOOLONG;
    }
    // One buffer of kMaxPacketBytes for each packet of a batch. The nothrow form turns a failed
    // allocation into ENOMEM instead of an exception.
    staging_.reset(new (std::nothrow) uint8_t[size_t{kBatchPackets} * kMaxPacketBytes]);
    listen_fd_ = NewSocket();
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (staging_ == nullptr || listen_fd_ < 0 || epoll_fd_ < 0 || wake_fd_ < 0) {
        const int error = staging_ == nullptr ? ENOMEM : errno;
        Stop();
        return error;
    }
    unlink(socket_path_.c_str());  // a socket left by a process that had our pid
    // chmod comes before listen, so no connection is accepted while the socket has its default
    // mode.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(socket_path_.c_str(), 0600) != 0 || listen(listen_fd_, kListenBacklog) != 0) {
        const int error = errno;
        Stop();
        return error;
    }
    listen_source_.fd = listen_fd_;
    wake_source_.fd = wake_fd_;
    for (PollSource* source : {&listen_source_, &wake_source_}) {
        epoll_event event{};
        event.events = EPOLLIN;
        // Run gets this pointer back with each event and picks the handler by the `kind` of the
        // source, so the source must stay at its address while it is registered.
        event.data.ptr = source;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, source->fd, &event) != 0) {
            const int error = errno;
            Stop();
            return error;
        }
    }
    thread_ = std::thread(&Link::Run, this);
    return 0;
}

// May be called on a half-built link and more than once: descriptors are set to -1, the lists are
// emptied and the path is cleared, so a second call finds nothing to do. The thread is joined
// first because it uses everything released below.
void Link::Stop() {
    if (thread_.joinable()) {
        // The flag is set before the wake, so the woken thread finds it at the top of its loop;
        // without the wake it could sleep in epoll without limit.
        stop_.store(true);
        Wake();
        thread_.join();
    }
    for (auto& source : incoming_) {
        close(source->fd);
    }
    incoming_.clear();
    for (auto& peer : peers_) {
        if (peer->poll.fd >= 0) {
            close(peer->poll.fd);
        }
    }
    peers_.clear();
    for (int* fd : {&listen_fd_, &epoll_fd_, &wake_fd_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    if (!socket_path_.empty()) {
        // The path is cleared after this so that a later Stop cannot remove a socket that has
        // since been made under the same name.
        unlink(socket_path_.c_str());
        socket_path_.clear();
    }
}

// Adds to the eventfd counter, which makes epoll return. Several wakes before the thread reads the
// counter merge into one. A write can fail because the counter is full, but then the descriptor is
// readable anyway.
void Link::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof(one));
}

// Returns the peer for `path`, never null. The mutex is held from the search to the end, so two
// QPs that connect at once share one connection. The pointer stays good until Stop, because growth
// of the vector moves the unique_ptrs and not the peers. A peer that could not be reached stays in
// the list marked gone, and later calls for the path get that same peer.
Peer* Link::Connect(const std::string& path) {
    std::lock_guard<std::mutex> guard(peers_mutex_);
    for (auto& peer : peers_) {
        if (peer->path == path) {
            return peer.get();
        }
    }
    peers_.push_back(std::make_unique<Peer>());
    Peer* peer = peers_.back().get();
    peer->path = path;
    if (path.empty()) {
        return peer;  // the void
    }
    sockaddr_un address;
    int fd = FillAddress(path, &address) ? NewSocket() : -1;
    bool connected = false;
    for (int tries = 0; fd >= 0 && tries < kConnectTries; ++tries) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            connected = true;
            break;
        }
        // A non-blocking connect to a Unix socket gives EAGAIN while the backlog is full, which
        // passes. Other errors, such as no listener at that path, end the attempt at once.
        if (errno != EAGAIN && errno != EINTR) {
            break;
        }
        usleep(1000);
    }
    // HELLO names our device, and the receiver's Dispatch drops every other packet on a connection
    // that has no name yet. It goes out before the peer is returned, so no QP can get a packet in
    // ahead of it.
    PacketHeader hello{};
    hello.magic = kWireMagic;
    hello.op = PacketOp::kHello;
    const std::string& name = context_->device->name;
    const iovec iov[2] = {{&hello, sizeof(hello)}, {const_cast<char*>(name.data()), name.size()}};
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &peer->poll;
    if (!connected || SendPacket(fd, iov, 2) != 0 ||
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        // The time is stored before the flag, so whoever sees `gone` set also finds a valid time.
        peer->gone_since_ns.store(NowNs());
        peer->gone.store(true);
        return peer;
    }
    peer->poll.fd = fd;
    return peer;
}

// kSent means that the caller is done with the packet, even if it was lost, dropped or put aside.
// kBlocked is the one result that leaves the packet with the caller, to be sent again once the
// socket has room.
SendResult Link::Send(Peer* peer, const iovec* iov, int iovcnt) {
    SoftContext* context = context_;
    if (peer->poll.fd < 0 || peer->gone.load(std::memory_order_relaxed) ||
        context->port_state.load(std::memory_order_relaxed) != IBV_PORT_ACTIVE) {
        return SendResult::kSent;  // lost on the way
    }
    int drop = context->drop_left.load(std::memory_order_relaxed);
    // Takes one from the counter without a lock. `drop` keeps the value before the decrement, so
    // above 0 means this packet is one to lose: with 2 left, two packets vanish and the third goes
    // out. Packets of every kind count, acknowledgements included.
    while (drop > 0 && !context->drop_left.compare_exchange_weak(drop, drop - 1)) {
    }
    if (drop > 0) {
        return SendResult::kSent;
    }
    int delay = context->delay_left.load(std::memory_order_relaxed);
    while (delay > 0 && !context->delay_left.compare_exchange_weak(delay, delay - 1)) {
    }
    // The second test catches packets that are not to be delayed themselves but have held ones
    // ahead of them. The bytes are copied because the iovecs point at memory of the caller.
    if (delay > 0 || peer->delayed_count.load() > 0) {
        std::string bytes;
        for (int i = 0; i < iovcnt; ++i) {
            bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        }
        std::lock_guard<std::mutex> guard(peer->mutex);
        // Packets behind a delayed one wait with it: the link keeps its order.
        uint64_t due = peer->delayed.empty() ? 0 : peer->delayed.back().due_ns;
        // Due times in the queue never decrease, which lets SendDelayed look just at the front. If
        // the last held packet is due at 1000 ms, an ordinary one behind it also gets 1000 ms. Had
        // the queue emptied since the test above, due is 0 and the packet leaves at the next tick.
        if (delay > 0) {
            due = std::max(due, NowNs() + uint64_t(context->delay_ms.load()) * 1000 * 1000);
        }
        peer->delayed.push_back(Peer::Delayed{due, std::move(bytes)});
        peer->delayed_count.fetch_add(1);
        // The total over all peers; Run keeps ticking while it is above 0.
        delayed_packets_.fetch_add(1);
        return SendResult::kSent;
    }
    const int error = SendPacket(peer->poll.fd, iov, iovcnt);
    if (error == EAGAIN) {
        return SendResult::kBlocked;
    }
    // An error other than a full socket means that the connection is lost. The packet is reported
    // as sent, and the requester's timers find out.
    if (error != 0 && !peer->gone.load()) {
        peer->gone_since_ns.store(NowNs());
        peer->gone.store(true);
    }
    return SendResult::kSent;
}

bool Link::Unread(const Peer* peer) const {
    // A Unix socket's send queue holds what the peer has not read yet.
    int bytes = 0;
    // A peer that is gone, or an ioctl that fails, counts as nothing unread.
    return peer->poll.fd >= 0 && !peer->gone.load(std::memory_order_relaxed) &&
           ioctl(peer->poll.fd, SIOCOUTQ, &bytes) == 0 && bytes > 0;
}

// The caller holds peer->mutex, which guards write_armed. Room is watched for just while someone
// waits, since a socket with room is reported on every epoll call and would keep the thread
// spinning. If epoll_ctl fails the flag stays false, so the next call tries again.
void Link::ArmWritable(Peer* peer) {
    if (peer->write_armed || peer->gone.load()) {
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    event.data.ptr = &peer->poll;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, peer->poll.fd, &event) == 0) {
        peer->write_armed = true;
    }
}

// The waiter is queued and the watch armed under one lock, so HandleWritable cannot run between
// the two. Room that appeared before the arming is not missed, because epoll reports the present
// state.
void Link::AddWaiter(Peer* peer, SoftQp* qp, bool requester) {
    std::lock_guard<std::mutex> guard(peer->mutex);
    peer->waiters.push_back(Peer::Waiter{qp, requester});
    ArmWritable(peer);
}

// Takes out both the requester and the responder entries of the QP, from the lists of all peers.
// The lock order is peers_mutex_, then the mutex of a peer.
void Link::RemoveWaiters(SoftQp* qp) {
    std::lock_guard<std::mutex> guard(peers_mutex_);
    for (auto& peer : peers_) {
        std::lock_guard<std::mutex> waiters(peer->mutex);
        auto& list = peer->waiters;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [qp](const Peer::Waiter& waiter) { return waiter.qp == qp; }),
                   list.end());
    }
}

void Link::Run() {
    epoll_event events[64];
    while (!stop_.load()) {
        // Worked out before the sleep and used again after it, so the timers run only in a pass
        // that also limited its sleep.
        const bool ticking = context_->active_qps.load() > 0 || delayed_packets_.load() > 0;
        uint64_t sleep_ns = ticking ? kTickNs : ~0ull;
        // Done before the sleep is chosen, so an acknowledgement that a request has already
        // carried does not cause a needless early wake.
        PruneDeferredAcks();
        if (!deferred_acks_.empty()) {
            const uint64_t now = NowNs();
            // With a deadline 150 us ahead and a tick of 1 ms, the thread sleeps 150 us. A
            // deadline already passed gives 0, which polls without sleeping.
            sleep_ns = ack_deadline_ns_ > now ? std::min(sleep_ns, ack_deadline_ns_ - now) : 0;
        }
        timespec timeout{static_cast<time_t>(sleep_ns / 1000000000),
                         static_cast<long>(sleep_ns % 1000000000)};
        // epoll_wait counts in whole milliseconds, too coarse for the acknowledgement delay; this
        // call takes nanoseconds. A null timeout sleeps until an event. On an interrupted call n
        // is -1, so the event loop is skipped and the timers below still get their turn.
        const int n =
            epoll_pwait2(epoll_fd_, events, 64, sleep_ns == ~0ull ? nullptr : &timeout, nullptr);
        for (int i = 0; i < n; ++i) {
            auto* source = static_cast<PollSource*>(events[i].data.ptr);
            if (source->fd < 0) {
                continue;  // closed earlier in this batch
            }
            switch (source->kind) {
                case PollSource::kListen:
                    Accept();
                    break;
                case PollSource::kWake: {
                    uint64_t count;
                    // Resets the counter; otherwise epoll would report the descriptor again at
                    // once.
                    [[maybe_unused]] ssize_t got = read(wake_fd_, &count, sizeof(count));
                    break;
                }
                case PollSource::kIncoming:
                    ReadIncoming(source);
                    break;
                case PollSource::kPeer:
                    if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                        HandlePeerHangup(source->peer);
                    }
                    if ((events[i].events & EPOLLOUT) != 0) {
                        HandleWritable(source->peer);
                    }
                    break;
            }
        }
        // Sources closed in this batch are freed only now, because later entries of `events` may
        // still have pointed at them.
        closed_.clear();
        const uint64_t now = NowNs();
        if (!deferred_acks_.empty() && now >= ack_deadline_ns_) {
            SendDeferredAcks();
        }
        // Packets can wake the thread far more often than once per tick, so the time is tested
        // too. The next tick counts from now, so a late pass is not followed by a burst of
        // catch-up ticks.
        if (ticking && now >= next_tick_ns_) {
            next_tick_ns_ = now + kTickNs;
            RunTimers(now);
        }
    }
}

void Link::Accept() {
    // The listening socket is non-blocking, so the loop takes all waiting connections and ends
    // with EAGAIN.
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        ucred credentials{};
        socklen_t size = sizeof(credentials);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
            credentials.uid != geteuid()) {
            close(fd);  // only processes of our own user share the fabric
            continue;
        }
        // Held by pointer, so the address given to epoll stays valid when the vector grows.
        incoming_.push_back(std::make_unique<PollSource>());
        PollSource* source = incoming_.back().get();
        source->kind = PollSource::kIncoming;
        source->fd = fd;
        source->peer = nullptr;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = source;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
            close(fd);
            incoming_.pop_back();
        }
    }
}

// `source` must be in incoming_, as the result of the search is used unchecked. The object moves
// to closed_ instead of being freed, and its descriptor becomes -1, so that Run skips events still
// queued for it.
void Link::CloseIncoming(PollSource* source) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, source->fd, nullptr);
    close(source->fd);
    source->fd = -1;
    auto it = std::find_if(incoming_.begin(), incoming_.end(),
                           [source](const auto& entry) { return entry.get() == source; });
    closed_.push_back(std::move(*it));
    incoming_.erase(it);
}

void Link::ReadIncoming(PollSource* source) {
    mmsghdr messages[kBatchPackets];
    iovec iov[kBatchPackets];
    // Held over all rounds, because Dispatch leaves QP pointers in touched_ that FinishBatch uses
    // afterwards.
    std::shared_lock<std::shared_mutex> qps(context_->qps_mutex);
    for (int round = 0; round < kBatchRounds; ++round) {
        for (int i = 0; i < kBatchPackets; ++i) {
            iov[i] = {staging_.get() + size_t(i) * kMaxPacketBytes, kMaxPacketBytes};
            // Reset in every round, since recvmmsg writes lengths and flags into these structures.
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(source->fd, messages, kBatchPackets, MSG_DONTWAIT, nullptr);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            break;
        }
        bool closed = n <= 0;
        for (int i = 0; i < n && !closed; ++i) {
            if (messages[i].msg_len == 0 || (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                closed = true;  // end of stream, or a packet no peer of ours sends
                break;
            }
            Dispatch(source, static_cast<const uint8_t*>(iov[i].iov_base), messages[i].msg_len);
        }
        // Comes before the close, so requests that arrived ahead of the end of the stream are
        // still worked through.
        FinishBatch();
        if (closed) {
            CloseIncoming(source);
            return;
        }
        // A short batch means that the socket was drained, which saves a call that would just
        // return EAGAIN.
        if (n < kBatchPackets) {
            break;
        }
    }
}

// Checks a packet and hands it to its QP; whatever fails a check is dropped without an answer,
// like a packet lost on the wire. The caller holds qps_mutex shared.
void Link::Dispatch(PollSource* source, const uint8_t* packet, uint32_t bytes) {
    PacketHeader header;
    if (bytes < sizeof(header)) {
        return;
    }
    // Copied out because the buffer is plain bytes, and so that all later steps read one fixed
    // copy.
    std::memcpy(&header, packet, sizeof(header));
    const uint8_t* payload = packet + sizeof(header);
    const uint32_t payload_bytes = bytes - static_cast<uint32_t>(sizeof(header));
    if (header.magic != kWireMagic ||
        context_->port_state.load(std::memory_order_relaxed) != IBV_PORT_ACTIVE) {
        return;
    }
    if (header.op == PacketOp::kHello) {
        const std::string name(reinterpret_cast<const char*>(payload), payload_bytes);
        // The first HELLO that names a device of the fabric settles the name for the life of the
        // connection; later ones change nothing.
        if (source->device.empty() && context_->fabric->FindDevice(name) != nullptr) {
            source->device = name;
        }
        return;
    }
    if (source->device.empty() || !WellFormed(header, payload_bytes)) {
        return;
    }
    auto it = context_->qps.find(header.dst_qpn);
    if (it == context_->qps.end()) {
        return;  // no such QP: lost, as on a card
    }
    SoftQp* qp = it->second;
    // A packet counts only if both the sending QP number and the device of the connection match
    // what this QP is connected to. Each use below is made with one of the QP's mutexes held.
    const auto from_peer = [&] {
        return header.src_qpn == qp->attr.dest_qp_num && source->device == qp->peer_device;
    };
    if (IsRequest(header.op)) {
        if ((header.flags & kPacketAck) != 0) {  // the acknowledgement it carries comes first
            // The carried acknowledgement is made into a packet of its own, with ack_psn as its
            // PSN, so HandleAck needs no second form. Its sq_mutex is released before rq_mutex is
            // taken.
            PacketHeader ack = header;
            ack.op = PacketOp::kAck;
            ack.psn = header.ack_psn & kPsnMask;
            std::lock_guard<std::mutex> sq(qp->sq_mutex);
            if (from_peer()) {
                HandleAck(qp, ack);
            }
        }
        std::lock_guard<std::mutex> rq(qp->rq_mutex);
        if (from_peer()) {
            HandleRequest(qp, header, payload, payload_bytes);
        }
        // Avoids repeats while a run of packets goes to one QP; FinishBatch removes the remaining
        // ones.
        if (touched_.empty() || touched_.back() != qp) {
            touched_.push_back(qp);
        }
        return;
    }
    std::lock_guard<std::mutex> sq(qp->sq_mutex);
    if (!from_peer()) {
        return;
    }
    switch (header.op) {
        case PacketOp::kAck:
            HandleAck(qp, header);
            break;
        case PacketOp::kNak:
            HandleNak(qp, header);
            break;
        case PacketOp::kReadResponse:
            HandleReadResponse(qp, header, payload, payload_bytes);
            break;
        default:
            break;
    }
}

// Sends the responses of the QPs that took requests in this batch, and moves those that found
// an error to ERR. The caller holds qps_mutex shared.
void Link::FinishBatch() {
    // Sorting brings equal pointers together for unique: A, B, A becomes A, B. Each QP is then
    // flushed once per batch, however many requests it took.
    std::sort(touched_.begin(), touched_.end());
    touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
    for (SoftQp* qp : touched_) {
        FlushResponses(qp);
        // The plain load keeps sq_mutex out of the normal case. The exchange under the lock then
        // makes sure that one taker alone moves the QP to ERR.
        if (qp->error_pending.load()) {
            std::lock_guard<std::mutex> sq(qp->sq_mutex);
            if (qp->error_pending.exchange(false)) {
                EnterError(qp);
            }
        }
        // A QP is held at most once. The first entry sets the deadline for the whole list, so
        // those added later wait less than the full delay.
        if (qp->deferred_ack.load() != 0 &&
            std::none_of(deferred_acks_.begin(), deferred_acks_.end(),
                         [qp](const DeferredAck& held) { return held.qp == qp; })) {
            if (deferred_acks_.empty()) {
                ack_deadline_ns_ = NowNs() + kAckDelayNs;
            }
            deferred_acks_.push_back(DeferredAck{qp->base.qp_num, qp});
        }
    }
    touched_.clear();
}

// Drops the held acknowledgements that requests carried meanwhile (they need no timer) and those
// of QPs destroyed meanwhile, which are looked up by number, never read.
void Link::PruneDeferredAcks() {
    if (deferred_acks_.empty()) {
        return;
    }
    std::shared_lock<std::shared_mutex> qps(context_->qps_mutex);
    deferred_acks_.erase(std::remove_if(deferred_acks_.begin(), deferred_acks_.end(),
                                        [this](const DeferredAck& held) {
                                            auto it = context_->qps.find(held.qp_num);
                                            // The tests run in this order so that held.qp is read
                                            // only after the map has shown that it is still the
                                            // live QP. Comparing the pointer also catches a number
                                            // that was given to a new QP.
                                            return it == context_->qps.end() ||
                                                   it->second != held.qp ||
                                                   held.qp->deferred_ack.load() == 0;
                                        }),
                         deferred_acks_.end());
}

// Sends as ACK packets the acknowledgements that no request carried in time.
void Link::SendDeferredAcks() {
    std::shared_lock<std::shared_mutex> qps(context_->qps_mutex);
    for (const DeferredAck& held : deferred_acks_) {
        auto it = context_->qps.find(held.qp_num);
        if (it == context_->qps.end() || it->second != held.qp) {
            continue;  // destroyed meanwhile
        }
        SoftQp* qp = held.qp;
        std::lock_guard<std::mutex> rq(qp->rq_mutex);
        QueueDeferredAck(qp);
        touched_.push_back(qp);
    }
    // Must come before FinishBatch, which may hold new acknowledgements and sets a fresh deadline
    // just when the list is empty.
    deferred_acks_.clear();
    FinishBatch();
}

void Link::ResumeWaiters(Peer* peer) {
    std::vector<Peer::Waiter> waiters;
    {
        std::lock_guard<std::mutex> guard(peer->mutex);
        // Taken out under the lock and worked on without it, because a QP that finds the socket
        // full again has to add itself through AddWaiter, which needs the same mutex.
        waiters.swap(peer->waiters);
    }
    std::shared_lock<std::shared_mutex> qps(context_->qps_mutex);
    for (const Peer::Waiter& waiter : waiters) {
        auto it = context_->qps.find(waiter.qp->base.qp_num);
        if (it == context_->qps.end() || it->second != waiter.qp) {
            continue;  // destroyed meanwhile
        }
        SoftQp* qp = waiter.qp;
        if (waiter.requester) {
            std::lock_guard<std::mutex> sq(qp->sq_mutex);
            // Cleared before the push, so that the QP can register again if the socket fills up
            // once more.
            qp->tx_waiting = false;
            PushRequests(qp);
        } else {
            {
                std::lock_guard<std::mutex> rq(qp->rq_mutex);
                // Only the flag changes under rq_mutex here; the responses themselves go out in
                // FinishBatch, called below.
                qp->resp_waiting = false;
            }
            touched_.push_back(qp);
        }
    }
    FinishBatch();
}

// Drops the watch for room first, so that whoever finds the socket full again below can arm it
// anew; clearing it afterwards would wipe out that request. Held packets go before the waiters
// because they are older.
void Link::HandleWritable(Peer* peer) {
    {
        std::lock_guard<std::mutex> guard(peer->mutex);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &peer->poll;
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, peer->poll.fd, &event);
        peer->write_armed = false;
    }
    SendDelayed(peer);
    ResumeWaiters(peer);
}

// A read tells a real hang-up from a stray event: 0 is the end of the stream, and a hard error
// counts the same. The descriptor leaves epoll but stays open until Stop, because another thread
// may be in Send with it, and a closed number could be reused for something else.
void Link::HandlePeerHangup(Peer* peer) {
    char byte;
    const ssize_t n = recv(peer->poll.fd, &byte, sizeof(byte), MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) {
        return;  // nothing is ever sent to us on this socket: ignored
    }
    {
        std::lock_guard<std::mutex> guard(peer->mutex);
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, peer->poll.fd, nullptr);
        peer->gone_since_ns.store(NowNs());
        peer->gone.store(true);
    }
    ResumeWaiters(peer);  // their packets now go nowhere; the timers fail them
}

void Link::SendDelayed(Peer* peer) {
    std::lock_guard<std::mutex> guard(peer->mutex);
    const uint64_t now = NowNs();
    // Stops at the first packet that is not due yet; those behind it are due no earlier.
    while (!peer->delayed.empty() && peer->delayed.front().due_ns <= now) {
        Peer::Delayed& front = peer->delayed.front();
        if (!peer->gone.load()) {
            const iovec iov = {front.bytes.data(), front.bytes.size()};
            // A full socket leaves the packet at the front, to go out first when there is room.
            // Other errors lose it, and for a peer that is gone the queue just empties.
            if (SendPacket(peer->poll.fd, &iov, 1) == EAGAIN) {
                ArmWritable(peer);
                return;
            }
        }
        peer->delayed.pop_front();
        // Lowered after the packet has gone out, so a Send that reads 0 and writes straight to the
        // socket comes behind it.
        peer->delayed_count.fetch_sub(1);
        delayed_packets_.fetch_sub(1);
    }
}

// Runs the requester timers of all QPs, then sends the held packets that are due. The block
// releases qps_mutex before the second part, which does not need it.
void Link::RunTimers(uint64_t now) {
    {
        std::shared_lock<std::shared_mutex> qps(context_->qps_mutex);
        for (auto& [qpn, qp] : context_->qps) {
            std::lock_guard<std::mutex> sq(qp->sq_mutex);
            RequesterTimers(qp, now);
        }
    }
    if (delayed_packets_.load() == 0) {
        return;
    }
    // The pointers are copied so that peers_mutex_ is not held during the sends; the peers
    // themselves live until Stop.
    std::vector<Peer*> peers;
    {
        std::lock_guard<std::mutex> guard(peers_mutex_);
        for (auto& peer : peers_) {
            peers.push_back(peer.get());
        }
    }
    for (Peer* peer : peers) {
        if (peer->delayed_count.load() > 0) {
            SendDelayed(peer);
        }
    }
}

}  // namespace zumet::vorn::network::softverbs
