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
// sleeper checks its state again). Signal touches the waiter's state once, and nothing of the
// waiter after that store.
//
// A pool thread that runs an item in place of polling its loop hands the loop over before it
// sleeps in Wait (WorkerPool::BeforeBlocking): the answer may have to come through that loop.
//
// Threads: Arm and Wait on the owning thread, one call at a time; Signal on any thread, once per
// Arm. Everything the ending thread wrote before Signal is visible to the caller after Wait.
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
    // Ends the wait.
    void Signal();

  private:
    enum : uint32_t { kWaiting, kSleeping, kDone };

    SyncWaiter() = default;

    std::atomic<uint32_t> state_{kDone};
};

}  // namespace zumet::vorn::rpc
