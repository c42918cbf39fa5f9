// The threads of the RPC runtime, and the event loops they poll.
//
// Up to bthread_concurrency threads run work at once (call completions, server methods); as
// many more as there are event loops stand ready to poll, so a loop is polled again within a
// watch period however long user code runs, and one more stands ready for I/O items, which take
// no work slot.
// Leader/follower: the thread polling a loop handles the round's I/O and collects the work it
// produced; when a work slot is free it runs the round's last item itself, queuing the others.
// A round of several items hands the loop to another thread at once (there is more to do). A
// round of one item keeps the loop: the poller runs the item in place and then polls again, so a
// lone request or response costs no wake-up of a worker beyond the one its data caused. Meanwhile
// the loop is offered: an idle thread, the watcher, sleeps at most a watch period at a time while
// such rounds go on, and takes over a loop whose item has run for a whole period; a poller that
// finds no watcher hands the loop over at once instead. An item that waits in the runtime (a
// synchronous call, see BeforeBlocking) hands its loop over before it sleeps, so a call nested in
// a method or a closure never waits for the watcher. Without a free slot the work waits in the
// queue and the poller keeps polling.
//
// Wake-ups: idle threads sleep on one futex word, and whoever adds work wakes, in one system
// call, as many of them as there is work no thread is already on its way to (a thread woken but
// not yet running counts as on its way; so does the one thread that spins before it sleeps). A
// round that produced ten requests thus starts them side by side rather than each woken thread
// waking the next.
//
// The pool starts with the first use and grows when bthread_concurrency is raised; lowering the
// flag takes effect at the next start of the process. Loops: a quarter of the cores, 1 to 4.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace zumet::vorn::rpc {

class EventLoop;

struct WorkItem {
    void (*run)(void* arg);
    void* arg;
};

class WorkerPool {
  public:
    static WorkerPool& Instance();

    // Runs item.run(item.arg) on a pool thread, never inside the calling function. Work
    // submitted while polling is kept until the end of the poller's round.
    void Submit(WorkItem item);
    // Runs item.run(item.arg) on a pool thread, never inside the calling function, without
    // waiting for a work slot: for short non-blocking I/O (the rest of a socket's write) that
    // must go on while every slot runs user code that may wait for that very I/O. Ahead of
    // queued work; submitted while polling, it may start before the poller's round ends.
    void SubmitIo(WorkItem item);

    // A loop for a new socket, round robin.
    EventLoop* PickLoop();

    // The calling thread is about to sleep until another thread acts: when it runs an item in
    // place of polling its loop, the loop passes to another thread now. Any thread; costs a
    // thread-local read on the others.
    static void BeforeBlocking();

    // Threads started (for tests).
    int thread_count();

  private:
    WorkerPool();
    void GrowIfNeeded();
    void Run();
    // Polls `loop` until a round produces work that this thread may run itself.
    void Poll(EventLoop* loop);
    // Under mu_: how many sleeping threads to wake for the work pending now, counted as woken.
    size_t ToWakeLocked();
    // Under mu_: recomputes pending_.
    void UpdatePendingLocked();
    // Under mu_: whether work beyond what the calling thread just took may start now.
    bool MoreWorkLocked() const;
    // Without mu_: waits a short while for pending work; true when there is some.
    bool SpinForWork();
    // Without mu_: wakes `count` sleeping threads (one system call).
    void Wake(size_t count);
    // Under mu_, released while it sleeps: waits for a wake-up, or watches the offered loops.
    void Sleep(std::unique_lock<std::mutex>& lock);
    // Under mu_: removes the offer of `loop`; false when another thread has taken the loop.
    bool WithdrawOfferLocked(EventLoop* loop);
    // Under mu_: makes the offers made up to `seq` loops without poller; how many.
    size_t TakeOffersLocked(uint64_t seq);
    // Without mu_: hands an offered loop over to another thread now (BeforeBlocking).
    void HandOver(EventLoop* loop);

    std::vector<EventLoop*> loops_;  // fixed at construction
    std::mutex mu_;
    // Idle threads sleep on it; every wake-up advances it.
    std::atomic<uint32_t> wake_seq_{0};
    // Guarded by mu_.
    std::deque<WorkItem> queue_;
    std::deque<WorkItem> io_queue_;     // I/O items, which need no slot
    std::vector<EventLoop*> unpolled_;  // loops waiting for a poller
    // Loops whose poller runs its round's one item in place, by offer number (at most one per
    // loop: reserved, never grows).
    struct Offer {
        EventLoop* loop;
        uint64_t seq;
    };
    std::vector<Offer> offered_;
    uint64_t offers_ = 0;             // offers made so far
    bool watching_ = false;           // a sleeping thread watches the offers
    bool single_item_round_ = false;  // a round of one item ran since the watcher last looked
    int free_slots_ = 0;              // work that may start now
    int slots_ = 0;                   // bthread_concurrency when the pool last grew
    int threads_ = 0;
    int sleeping_ = 0;
    int signaled_ = 0;  // sleeping threads woken and not yet running
    uint32_t next_loop_ = 0;
    // slots_, readable without the lock.
    std::atomic<int> grown_to_{0};
    // Work waiting for a thread (queued items that may start, I/O items, loops without
    // poller), and whether a thread spins for it instead of sleeping; read without the lock.
    std::atomic<int> pending_{0};
    std::atomic<bool> spinning_{false};
};

}  // namespace zumet::vorn::rpc
