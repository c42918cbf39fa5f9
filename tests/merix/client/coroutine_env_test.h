// The client thread's coroutine environment as the tests drive it: the real work queue and
// Client::CoroutineEnvImpl, with the test thread playing the client thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "merix/client/client_coroutine_env.h"
#include "merix/client/work_queue.h"

namespace zumet::vorn::merix::client::testing {

class CoroutineEnvTest : public ::testing::Test {
  protected:
    // Runs every queued job (and those they queue), and the due timers once.
    void Drain() { queue_->Process(std::numeric_limits<uint64_t>::max()); }

    // Polls as the client thread does until `done` holds; false after `limit` of polling.
    bool PollUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            queue_->Process(10);
        }
        return true;
    }

    // Waits, without polling, until `done` holds (another thread makes it so); false after
    // `limit`.
    static bool PollUntilWithoutProcessing(
        const std::function<bool()>& done,
        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    // Submits no-op jobs of `prio` until the queue refuses one; returns how many were accepted.
    uint64_t FillQueue(JobPrio prio) {
        uint64_t accepted = 0;
        while (queue_->SubmitJob([] {}, prio)) {
            ++accepted;
        }
        return accepted;
    }

    std::shared_ptr<WorkQueue> queue_ = std::make_shared<WorkQueue>();
    Client::CoroutineEnvImpl env_{queue_};
};

}  // namespace zumet::vorn::merix::client::testing
