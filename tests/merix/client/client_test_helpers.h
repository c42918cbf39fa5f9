// Waiting helpers of the merix client's tests, for a test thread that is a caller thread of the
// client: it polls for conditions and looks at the client's own state only through jobs run on
// the client thread.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "merix/client/client.h"
#include "merix/client/work_queue.h"

namespace zumet::vorn::merix::client::testing {

// Polls `done` every millisecond; false after `limit`.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs `fn` on the client thread (as a job of the synchronous API's priority) and returns its
// value; a value-initialised one (and a failure) when it did not run within 30 s.
template <class F>
auto OnClientThread(Client& client, F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto done = std::make_shared<std::promise<R>>();
    std::future<R> future = done->get_future();
    const bool queued = client.work_queue().SubmitJob(
        [done, fn] {
            if constexpr (std::is_void_v<R>) {
                fn();
                done->set_value();
            } else {
                done->set_value(fn());
            }
        },
        kJobPrioOperation);
    EXPECT_TRUE(queued);
    if (!queued || future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the client thread did not run the job";
        return R();
    }
    return future.get();
}

}  // namespace zumet::vorn::merix::client::testing
