// SyncWaiter: how a synchronous caller waits for its call to end (Channel::CallMethod without a
// closure), and how the thread that ends the call hands it over.
//
// The caller sleeps on the waiter's own futex word, and the ending thread wakes it with one
// system call, made only when the caller does sleep: no lock is shared between the two, so the
// woken caller never runs into a lock its waker still holds. (The caller does not spin first:
// on a host with more runnable threads than processors a spinning caller takes the processor
// from the very threads that would end its call; measured, spinning for 20 or 50 microseconds
// doubled the latency of one call in flight.)
//
// Lifetime: each thread has one waiter, taken from a process-wide list the first time the
// thread calls and given back when it exits. Waiters are never freed: the ending thread may
// still issue its wake-up after the caller has seen the call end, returned and called again (or
// exited), and such a stray wake-up, which only names the waiter's address, is harmless (a
// sleeper checks its state again). Signal touches the waiter's state once, and after that store
// only the waiter's eventfd, which never changes once set.
//
// A caller that reads its answer off the connection itself (Socket::ReadForCaller) sleeps in
// WaitReadable instead: in poll() on the connection and on the waiter's own eventfd, which Signal
// writes only when the caller does sleep there. The eventfd is made the first time a thread
// polls and, like the waiter, never closed: a late Signal may still write it, and the caller's
// next poll then returns at once, drains it and looks at its state again.
//
// A pool thread that runs an item in place of polling its loop hands the loop over before it
// sleeps in Wait or WaitReadable (WorkerPool::BeforeBlocking): the answer may have to come
// through that loop.
//
// Threads: Arm, Wait, WaitReadable and Done on the owning thread, one call at a time; Signal on
// any thread, once per Arm. Everything the ending thread wrote before Signal is visible to the
// caller after Wait, or once Done returns true.
#pragma once

#include <atomic>
#include <cstdint>

namespace zumet::vorn::rpc {

class SyncWaiter {
  public:
    // The calling thread's waiter.
    static SyncWaiter* OfThisThread();

    // Before the call can end.
    void Arm() { state_.store(kWaiting, std::memory_order_relaxed); }
    // Returns once Signal has run.
    void Wait();
    // Whether Signal has run.
    bool Done() const { return state_.load(std::memory_order_acquire) == kDone; }
    // Sleeps until `fd` is readable (or hung up) or Signal has run, and returns the poll
    // revents of `fd` (0 when only Signal ended the sleep). -1 when this thread cannot poll
    // (no eventfd to be had): the caller then waits with Wait.
    int WaitReadable(int fd);
    // Ends the wait.
    void Signal();

  private:
    enum : uint32_t { kWaiting, kSleeping, kPolling, kDone };

    SyncWaiter() = default;

    std::atomic<uint32_t> state_{kDone};
    // The eventfd Signal writes for a caller in WaitReadable; set once by the owning thread
    // before its first poll, then never changed or closed.
    int wake_fd_ = -1;
};

}  // namespace zumet::vorn::rpc
