// Worker threads of the two-process tests: each starts its worker (QxWorkerInit), runs the test's
// body with a function that polls its completions, then polls on until Stop. What a worker's
// receive callback gets is copied into that worker's inbox (CopyToInbox).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transport_test_support.h"

namespace zumet::vorn::network::testing {

// A received message, copied out of the transport's buffers.
struct Message {
    unsigned long conn;
    uint16_t worker;
    std::string meta;
    std::string data;
};

// The inbox of the calling worker thread (NULL outside PollingWorkers' threads).
inline thread_local std::vector<Message>* t_inbox = nullptr;

// For a receive callback: copies `num` messages into the calling worker's inbox and gives their
// buffers back to the transport.
inline void CopyToInbox(unsigned long conn, uint16_t worker, BufVectorT* msgs, int num) {
    for (int i = 0; i < num; ++i) {
        const iovec* iov = msgs[i].iov;
        Message message{
            conn, worker, std::string(static_cast<char*>(iov[0].iov_base), iov[0].iov_len),
            msgs[i].count > 1 ? std::string(static_cast<char*>(iov[1].iov_base), iov[1].iov_len)
                              : std::string()};
        ReturnMem(&msgs[i]);
        if (t_inbox != nullptr) {
            t_inbox->push_back(std::move(message));
        }
    }
}

// Polls the next message into the calling worker's inbox; false when none came (generous bound).
inline bool WaitForInbox(const std::function<void()>& poll) {
    return WaitFor([&] {
        poll();
        return !t_inbox->empty();
    });
}

class PollingWorkers {
  public:
    // Threads for workers 0 .. count-1 of `service`, polling the domains of `priority`.
    PollingWorkers(uint16_t count, uint16_t service, uint8_t priority)
        : count_(count), service_(service), priority_(priority) {}
    ~PollingWorkers() { Stop(); }
    PollingWorkers(const PollingWorkers&) = delete;
    PollingWorkers& operator=(const PollingWorkers&) = delete;

    // Runs body(worker id, poll) on every worker thread; returns once all have started.
    void Run(std::function<void(uint16_t, const std::function<void()>&)> body) {
        for (uint16_t w = 0; w < count_; ++w) {
            threads_.emplace_back([this, w, body] {
                std::vector<Message> inbox;
                t_inbox = &inbox;
                WorkerInitOptions options{service_};
                if (QxWorkerInit(w, &options) != 0) {
                    ADD_FAILURE() << "worker " << w << " did not start";
                    ++started_;
                    ++ended_;
                    return;
                }
                const std::function<void()> poll = [this, w] {
                    PollCompletion(w, static_cast<uint8_t>(service_), priority_, 64);
                };
                ++started_;
                body(w, poll);
                ++ended_;
                while (!stop_.load()) {
                    poll();
                }
                QxWorkerExit(w);
                t_inbox = nullptr;
            });
        }
        WaitFor([&] { return started_.load() == count_; });
    }
    // As Run, and returns once every body has returned (an assertion that failed in one ends it
    // too). The bodies use the caller's frame, so the caller may go on only once they ended,
    // however long that takes: each of their waits is bounded, so they do. Past WaitFor's bound
    // the overrun is reported as a failure and the wait goes on.
    void RunToEnd(std::function<void(uint16_t, const std::function<void()>&)> body) {
        Run(std::move(body));
        const auto ended = [this] { return ended_.load() == count_; };
        if (!WaitFor(ended)) {
            ADD_FAILURE() << "the workers' steps still run after the usual bound; waiting for "
                             "their end";
            while (!ended()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    void Stop() {
        stop_.store(true);
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

  private:
    uint16_t count_;
    uint16_t service_;
    uint8_t priority_;
    std::atomic<bool> stop_{false};
    std::atomic<int> started_{0};
    std::atomic<int> ended_{0};  // bodies returned
    std::vector<std::thread> threads_;
};

}  // namespace zumet::vorn::network::testing
