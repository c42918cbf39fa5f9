#include "rpc/timer_thread.h"

#include <pthread.h>
#include <time.h>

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

TimerThread::TimerThread() {
    thread_ = std::thread([this] { Run(); });
    thread_.detach();
}

TimerThread::TimerId TimerThread::Schedule(int64_t deadline_us, Function fn, uint64_t arg) {
    std::unique_lock lock(mu_);
    uint32_t index;
    if (free_.empty()) {
        index = static_cast<uint32_t>(entries_.size());
        entries_.emplace_back();
    } else {
        index = free_.back();
        free_.pop_back();
    }
    Entry& entry = entries_[index];
    entry.deadline_us = deadline_us;
    entry.fn = fn;
    entry.arg = arg;
    entry.pending = true;
    ++entry.version;
    entry.heap_pos = static_cast<uint32_t>(heap_.size());
    heap_.push_back(index);
    HeapUp(entry.heap_pos);
    const bool wake = deadline_us < wakeup_at_;
    if (wake) {
        wakeup_at_ = deadline_us;
    }
    const TimerId id = (uint64_t{entry.version} << 32) | (uint64_t{index} + 1);
    lock.unlock();
    if (wake) {
        wake_.notify_one();
    }
    return id;
}

bool TimerThread::Unschedule(TimerId id) {
    const uint32_t index = static_cast<uint32_t>(id & 0xffffffffu) - 1;
    const uint32_t version = static_cast<uint32_t>(id >> 32);
    std::lock_guard lock(mu_);
    if (id == 0 || index >= entries_.size()) {
        return false;
    }
    Entry& entry = entries_[index];
    if (!entry.pending || entry.version != version) {
        return false;
    }
    HeapRemove(entry.heap_pos);
    entry.pending = false;
    free_.push_back(index);
    return true;
}

void TimerThread::Run() {
    pthread_setname_np(pthread_self(), "rpc_timer");
    std::unique_lock lock(mu_);
    while (true) {
        if (heap_.empty()) {
            wakeup_at_ = INT64_MAX;
            wake_.wait(lock);
            continue;
        }
        Entry& first = entries_[heap_.front()];
        const int64_t now = MonotonicMicros();
        if (first.deadline_us > now) {
            wakeup_at_ = first.deadline_us;
            wake_.wait_for(lock, std::chrono::microseconds(first.deadline_us - now));
            continue;
        }
        const uint32_t index = heap_.front();
        const Function fn = first.fn;
        const uint64_t arg = first.arg;
        HeapRemove(0);
        entries_[index].pending = false;
        free_.push_back(index);
        lock.unlock();
        fn(arg);
        lock.lock();
    }
}

void TimerThread::HeapSwap(uint32_t a, uint32_t b) {
    std::swap(heap_[a], heap_[b]);
    entries_[heap_[a]].heap_pos = a;
    entries_[heap_[b]].heap_pos = b;
}

void TimerThread::HeapUp(uint32_t pos) {
    while (pos > 0) {
        const uint32_t parent = (pos - 1) / 2;
        if (entries_[heap_[parent]].deadline_us <= entries_[heap_[pos]].deadline_us) {
            break;
        }
        HeapSwap(pos, parent);
        pos = parent;
    }
}

void TimerThread::HeapDown(uint32_t pos) {
    const uint32_t n = static_cast<uint32_t>(heap_.size());
    while (true) {
        uint32_t smallest = pos;
        for (uint32_t child = 2 * pos + 1; child <= 2 * pos + 2 && child < n; ++child) {
            if (entries_[heap_[child]].deadline_us < entries_[heap_[smallest]].deadline_us) {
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

void TimerThread::HeapRemove(uint32_t pos) {
    const uint32_t last = static_cast<uint32_t>(heap_.size()) - 1;
    if (pos != last) {
        HeapSwap(pos, last);
    }
    heap_.pop_back();
    if (pos < heap_.size()) {
        HeapUp(pos);
        HeapDown(pos);
    }
}

}  // namespace zumet::vorn::rpc
