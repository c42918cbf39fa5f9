/*
 * Runs callbacks at given monotonic times on one detached thread. Timers sit in shards, each with
 * its own lock, a min-heap of entry indices ordered by deadline, and a list of entries to reuse.
 * Schedule and Unschedule work under one shard's lock; the thread collects what is due from shard
 * after shard, then runs the callbacks with no lock held. Schedule wakes the thread only for a
 * deadline earlier than the published wakeup_at_.
 */
#include "rpc/timer_thread.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>

namespace zumet::vorn::rpc {

int64_t MonotonicMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

TimerThread& TimerThread::Instance() {
    // Never destroyed: timers may be cancelled from static destructors and other threads
    // until the process ends.
    static TimerThread* instance = new TimerThread;
    return *instance;
}

// The thread starts in the constructor's body, when the members Run uses are already built.
TimerThread::TimerThread() {
    thread_ = std::thread([this] { Run(); });
    thread_.detach();
}

TimerThread::TimerId TimerThread::Schedule(int64_t deadline_us, Function fn, uint64_t arg) {
    // Threads take shards in turn, once.
    thread_local const uint32_t shard_index =
        next_shard_.fetch_add(1, std::memory_order_relaxed) % kShards;
    Shard& shard = shards_[shard_index];
    TimerId id;
    {
        std::lock_guard lock(shard.mu);
        uint32_t index;
        if (shard.free.empty()) {
            index = static_cast<uint32_t>(shard.entries.size());
            shard.entries.emplace_back();
        } else {
            index = shard.free.back();
            shard.free.pop_back();
        }
        Entry& entry = shard.entries[index];
        entry.deadline_us = deadline_us;
        entry.fn = fn;
        entry.arg = arg;
        entry.pending = true;
        // Makes ids from the entry's earlier uses stale: one issued at version 4 no longer matches
        // once the entry is reused at version 5.
        ++entry.version;
        entry.heap_pos = static_cast<uint32_t>(shard.heap.size());
        shard.heap.push_back(index);
        shard.HeapUp(entry.heap_pos);
        // The + 1 keeps an id from being 0, which Unschedule takes as no timer: entry 0 of shard 0
        // at version 1 gives 0x100000001.
        const uint64_t slot = (uint64_t{index} << kShardBits | shard_index) + 1;
        id = (uint64_t{entry.version} << 32) | slot;
    }
    // After the shard's lock: a thread that scanned the shard before this timer was added has
    // published INT64_MAX or its new deadline by now (see wakeup_at_).
    if (deadline_us < wakeup_at_.load(std::memory_order_seq_cst)) {
        std::lock_guard lock(thread_mu_);
        // The flag, set under thread_mu_, keeps a wake-up that comes before the thread waits from
        // being lost.
        kicked_ = true;
        wake_.notify_one();
    }
    return id;
}

// True means the callback will not run. False also covers a timer TakeDue has already taken, whose
// callback may be yet to run, running or finished.
bool TimerThread::Unschedule(TimerId id) {
    if (id == 0) {
        return false;
    }
    const uint64_t slot = (id & 0xffffffffu) - 1;
    const uint32_t version = static_cast<uint32_t>(id >> 32);
    Shard& shard = shards_[slot & (kShards - 1)];
    const uint64_t index = slot >> kShardBits;
    std::lock_guard lock(shard.mu);
    if (index >= shard.entries.size()) {
        return false;
    }
    Entry& entry = shard.entries[index];
    if (!entry.pending || entry.version != version) {
        return false;
    }
    shard.HeapRemove(entry.heap_pos);
    entry.pending = false;
    shard.free.push_back(static_cast<uint32_t>(index));
    return true;
}

// Moves the shard's due timers to *due and returns its earliest remaining deadline, or INT64_MAX
// when none is left. Callbacks are only collected here, so they may call Schedule or Unschedule
// without meeting this lock.
int64_t TimerThread::TakeDue(Shard& shard, int64_t now, std::vector<Due>* due) {
    std::lock_guard lock(shard.mu);
    while (!shard.heap.empty()) {
        const uint32_t index = shard.heap.front();
        Entry& first = shard.entries[index];
        if (first.deadline_us > now) {
            return first.deadline_us;
        }
        due->push_back(Due{first.fn, first.arg});
        shard.HeapRemove(0);
        first.pending = false;
        shard.free.push_back(index);
    }
    return INT64_MAX;
}

void TimerThread::Run() {
    pthread_setname_np(pthread_self(), "rpc_timer");
    std::vector<Due> due;
    while (true) {
        // Must precede the scan: a timer added to a shard already scanned then compares its
        // deadline with INT64_MAX and kicks the thread.
        wakeup_at_.store(INT64_MAX, std::memory_order_seq_cst);
        const int64_t now = MonotonicMicros();
        int64_t next = INT64_MAX;
        for (Shard& shard : shards_) {
            next = std::min(next, TakeDue(shard, now, &due));
        }
        if (!due.empty()) {
            for (const Due& timer : due) {
                timer.fn(timer.arg);
            }
            due.clear();
            // Callbacks take time and may add timers, so `now` and `next` are stale: scan again
            // before sleeping.
            continue;
        }
        std::unique_lock lock(thread_mu_);
        if (kicked_) {
            kicked_ = false;
            continue;
        }
        // Published under thread_mu_ after the check of kicked_. With next at 5000, a new deadline
        // of 3000 kicks the thread, while 7000 needs no wake-up.
        wakeup_at_.store(next, std::memory_order_seq_cst);
        if (next == INT64_MAX) {
            wake_.wait(lock, [this] { return kicked_; });
        } else {
            wake_.wait_for(lock, std::chrono::microseconds(next - now), [this] { return kicked_; });
        }
        kicked_ = false;
    }
}

void TimerThread::Shard::HeapSwap(uint32_t a, uint32_t b) {
    std::swap(heap[a], heap[b]);
    // heap_pos follows every move, so that Unschedule finds its heap slot without a search.
    entries[heap[a]].heap_pos = a;
    entries[heap[b]].heap_pos = b;
}

void TimerThread::Shard::HeapUp(uint32_t pos) {
    while (pos > 0) {
        const uint32_t parent = (pos - 1) / 2;
        if (entries[heap[parent]].deadline_us <= entries[heap[pos]].deadline_us) {
            break;
        }
        HeapSwap(pos, parent);
        pos = parent;
    }
}

void TimerThread::Shard::HeapDown(uint32_t pos) {
    const uint32_t n = static_cast<uint32_t>(heap.size());
    while (true) {
        uint32_t smallest = pos;
        for (uint32_t child = 2 * pos + 1; child <= 2 * pos + 2 && child < n; ++child) {
            if (entries[heap[child]].deadline_us < entries[heap[smallest]].deadline_us) {
                smallest = child;
            }
        }
        if (smallest == pos) {
            return;
        }
        HeapSwap(pos, smallest);
        pos = smallest;
    }
}

void TimerThread::Shard::HeapRemove(uint32_t pos) {
    const uint32_t last = static_cast<uint32_t>(heap.size()) - 1;
    if (pos != last) {
        HeapSwap(pos, last);
    }
    heap.pop_back();
    if (pos < heap.size()) {
        // The entry moved in may come from another subtree and belong higher: removing 11 from 1,
        // 10, 2, 11, 12, 3 puts 3 below 10. If HeapUp moves it, HeapDown finds nothing to do at
        // pos.
        HeapUp(pos);
        HeapDown(pos);
    }
}

}  // namespace zumet::vorn::rpc
