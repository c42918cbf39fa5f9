// One TCP connection speaking baidu_std, on one event loop.
//
// Reading and parsing run on the thread holding the socket's read turn: the poller of the
// socket's loop (see event_loop.h) on its events, or a synchronous caller waiting for its answer
// (ReadForCaller), which thus reads it off the connection itself instead of being woken by the
// poller. Bytes land in blocks (large frames in one block of their own size) and complete frames
// go to the handler on that thread. An event the poller gets while a caller holds the turn is
// marked, and the caller reads once more before it lets the turn go. While a caller holds the
// turn the socket's loop is not told of arriving bytes at all (its epoll interest leaves them out
// until the turn is let go), so that the poller is not woken for what the caller reads. On a
// channel's socket the loop stays deaf to them after the turn is let go too, as long as no call
// sent on it awaits an answer (a server sends only answers): a lone synchronous caller then
// changes the epoll interest neither when it takes the turn nor when it lets it go. The first
// call whose answer the poller must read (an asynchronous one, or a synchronous one whose caller
// finds the turn taken) makes the loop listen again; the loop always hears of a hang-up. Writing is
// done by the thread that queues a frame when no write is under way (so a call usually leaves in
// the caller's own send), by whichever writer is active for frames queued meanwhile (batched into
// one sendmsg), and by the poller once the kernel's buffer, full before, has room again. Each
// sendmsg offers all that is queued, so a frame of any size usually leaves in the queuing thread's
// first one; what the kernel's buffer does not take waits for the loop's writable event. The
// queuing thread and the poller start no further sendmsg once they have sent 64 KiB and leave what
// was queued meanwhile to a pool thread (an I/O item, which needs no work slot), so that the caller
// returns after a bounded time and the poller goes back to reading its other sockets. One thread
// at a time holds the write turn, so frames leave whole and in the order queued.
//
// A socket fails once (peer closed, I/O error, bad frame, connect time-out, or on request): it
// then refuses writes, leaves its loop, and tells its handler; the descriptor is closed when
// the last reference goes, so a thread still writing never writes into a reused descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/iobuf.h"
#include "rpc/baidu_std.h"
#include "rpc/endpoint.h"
#include "rpc/event_loop.h"

namespace zumet::vorn::rpc {

class Socket;
class SyncWaiter;

// The owner of a socket's frames and failure: a channel or a server.
class SocketHandler {
  public:
    virtual ~SocketHandler() = default;
    // Read-turn holder: a complete frame; the handler may take its payload and attachment.
    virtual void OnFrame(Socket* socket, baidu_std::Frame* frame) = 0;
    // Once, on the thread that failed the socket, after it refuses writes.
    virtual void OnSocketFailed(Socket* socket) = 0;
};

class Socket final : public Pollable, public std::enable_shared_from_this<Socket> {
  public:
    // Starts a non-blocking connect to `remote`, failing the socket when it has not completed
    // after connect_timeout_ms (<= 0: the kernel's own limit). Null, with the errno and a text,
    // when the connect failed at once.
    static std::shared_ptr<Socket> Connect(const EndPoint& remote, int connect_timeout_ms,
                                           std::weak_ptr<SocketHandler> handler, int* error_code,
                                           std::string* error_text);
    // Takes over an accepted connection.
    static std::shared_ptr<Socket> Adopt(int fd, const EndPoint& remote,
                                         std::weak_ptr<SocketHandler> handler);

    Socket(int fd, const EndPoint& remote, bool connecting, std::weak_ptr<SocketHandler> handler);
    ~Socket() override;

    const EndPoint& remote_side() const { return remote_; }

    // Whether a write gives way when the connection is overcrowded: a new call does (the limit
    // pushes back on callers), an answer does not (it is owed, and dropping it would leave its
    // caller waiting for the whole time-out).
    enum class Backlog { kLimited, kUnlimited };
    // Queues a frame (moved out of *frame on success). 0; EOVERCROWDED when `backlog` is
    // kLimited and more than socket_max_unwritten_bytes are already queued; or the socket's
    // error code once failed.
    int Write(IOBuf* frame, Backlog backlog = Backlog::kLimited);

    // Fails the socket with an error code (an errno or an Errno value) and a reason; the
    // first call wins.
    void SetFailed(int error_code, const std::string& error_text);
    bool Failed() const { return failed_.load(std::memory_order_seq_cst); }
    int error_code() const;
    std::string error_text() const;

    // A synchronous caller whose call was sent on this socket, with `waiter` armed for it:
    // reads the socket on the calling thread, handing every frame to the handler, until the
    // waiter is signalled. False at once when another thread reads the socket, while it still
    // connects, or when it fails before the call has ended: the caller then waits with
    // waiter->Wait(). Never for a socket whose frames run user code on the reading thread.
    bool ReadForCaller(SyncWaiter* waiter);

    // A channel's count of the calls sent on this socket whose answer is still awaited:
    // BeginCall before the call's frame is queued (with caller_reads when its synchronous caller
    // will try ReadForCaller for it), EndCall once the call is taken from the registry (answered,
    // timed out, cancelled or failed). Any thread.
    void BeginCall(bool caller_reads);
    void EndCall() { awaited_calls_.fetch_sub(1, std::memory_order_seq_cst); }

    void OnEvents(uint32_t events) override;

  private:
    void OnConnectDone();
    // Lets a caller's read turn go, reading first what the poller was told of meanwhile.
    void ReleaseCallerTurn();
    void DoRead(bool until_end);
    ssize_t ReadOnce(size_t* asked);
    bool ParseFrames();
    // Who holds the write turn: the thread that queued a frame or the poller (each bounded to
    // a budget, then a pool worker takes over), or that pool worker (until the kernel's buffer
    // is full or nothing is left).
    enum class Writer { kQueuing, kPoller, kWorker };
    void Flush(Writer writer);
    void HandOffToLoop();
    // Sets the socket's epoll interest from its state: readable events unless a caller holds
    // the read turn or reads are idle, writable events while a write waits for room
    // (write_armed_). Called after every change of any of them; the last call sees the last
    // state. Changes the interest only when it differs, except with rearm_write: a writer that
    // found the kernel's buffer full needs the writable state reported again. Any thread.
    void UpdateInterest(bool rearm_write);
    // Makes the loop listen for readable events again if reads are idle.
    void ListenForAnswers();
    void HandOffToWorker();
    // Pool thread: continues the write of the socket `arg`, holding the turn handed over.
    static void KeepWrite(void* arg);

    const int fd_;
    const EndPoint remote_;
    const std::weak_ptr<SocketHandler> handler_;
    EventLoop* const loop_;

    std::atomic<bool> failed_{false};
    // Set once the connection is established.
    std::atomic<bool> connected_{false};
    // Who reads the socket: nobody, the poller or a caller; kReadMissed is added to kReadCaller
    // when the poller had an event to read meanwhile.
    enum : uint32_t { kReadFree = 0, kReadPoller = 1, kReadCaller = 2, kReadMissed = 4 };
    std::atomic<uint32_t> read_turn_{kReadFree};
    std::atomic<int64_t> unwritten_{0};
    // Set when a writer leaves the rest to the loop's next writable event.
    std::atomic<bool> write_armed_{false};
    // Calls awaiting an answer on this socket (BeginCall, EndCall).
    std::atomic<int64_t> awaited_calls_{0};
    // Set when a caller let the read turn go with no call awaiting an answer: the loop is not
    // told of readable events until a call awaits one again.
    std::atomic<bool> reads_idle_{false};
    // Orders the epoll interest changes, so that the last one made reflects the last state.
    std::mutex interest_mu_;
    // The events the loop watches; guarded by interest_mu_.
    uint32_t interest_;

    mutable std::mutex write_mu_;
    // Guarded by write_mu_.
    IOBuf pending_;
    bool writing_ = false;  // a thread holds the write turn
    bool connecting_ = false;
    int error_code_ = 0;
    std::string error_text_;

    // Owned by the thread holding the write turn.
    IOBuf inflight_;
    std::shared_ptr<Socket> keep_writing_;  // keeps the socket alive while a worker takes the turn

    // The read-turn holder only.
    IOBuf read_buf_;
    baidu_std::Frame frame_;
    size_t frame_size_ = 0;                                // size of the frame being received
    struct iobuf_internal::Block* large_block_ = nullptr;  // receives the rest of a large frame
};

}  // namespace zumet::vorn::rpc
