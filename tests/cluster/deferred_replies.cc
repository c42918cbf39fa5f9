/*
 * A multimap ordered by due time feeds one internal thread, which sleeps until the earliest entry
 * is due, while held replies sit in a vector that waits for Close. One mutex guards both
 * containers and the two flags. A reply is taken out of its container under that mutex but called
 * after it is released, so it can call back into the object without a deadlock.
 */
#include "cluster/deferred_replies.h"

#include <utility>

namespace zumet::vorn::testcluster {

DeferredReplies::DeferredReplies() : thread_([this] { Run(); }) {}

DeferredReplies::~DeferredReplies() {
    Close();
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool DeferredReplies::SendAfter(std::chrono::milliseconds delay, Reply reply) {
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return false;
        delayed_.emplace(Clock::now() + delay, std::move(reply));
    }
    // The new reply may be due before the one the thread sleeps on: after a 60 ms reply, a 10 ms
    // one must shorten the wait.
    wake_.notify_all();
    return true;
}

bool DeferredReplies::Hold(Reply reply) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return false;
    held_.push_back(std::move(reply));
    return true;
}

void DeferredReplies::Close() {
    std::vector<Reply> due;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& [when, reply] : delayed_)
            due.push_back(std::move(reply));
        delayed_.clear();
        for (Reply& reply : held_)
            due.push_back(std::move(reply));
        held_.clear();
    }
    for (Reply& reply : due)
        reply();
}

void DeferredReplies::Open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
}

size_t DeferredReplies::held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void DeferredReplies::Run() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
        if (delayed_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto first = delayed_.begin();
        // A copy: Close may erase the element while this thread waits, and wait_until reads
        // the time again when it wakes.
        const Clock::time_point due = first->first;
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        // Taken out of the map before unlocking, so that a Close in the meantime cannot send it a
        // second time.
        Reply reply = std::move(first->second);
        delayed_.erase(first);
        lock.unlock();
        reply();
        lock.lock();
    }
}

}  // namespace zumet::vorn::testcluster
