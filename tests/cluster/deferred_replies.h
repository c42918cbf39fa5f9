// Replies of a fake service that are sent later: delayed ones, which its own thread sends when
// their time comes, and held ones (dropped replies), which wait until the service stops.
//
// While closed (between Close and Open) nothing is deferred: SendAfter and Hold refuse, and the
// caller sends the reply itself at once. Close sends everything pending; a service closes before
// its server joins, since the server waits for every call to be answered. The destructor closes.
//
// Thread-safe: RPC workers add replies while the test thread closes and opens. The replies run on
// the internal thread, or on the thread that calls Close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zumet::vorn::testcluster {

class DeferredReplies {
  public:
    using Reply = std::function<void()>;

    DeferredReplies();
    ~DeferredReplies();
    DeferredReplies(const DeferredReplies&) = delete;
    DeferredReplies& operator=(const DeferredReplies&) = delete;

    // false when closed; the reply is then the caller's to send.
    [[nodiscard]] bool SendAfter(std::chrono::milliseconds delay, Reply reply);
    [[nodiscard]] bool Hold(Reply reply);
    // Sends every delayed and held reply now, on the calling thread, and defers nothing more
    // until Open.
    void Close();
    void Open();
    size_t held() const;

  private:
    using Clock = std::chrono::steady_clock;

    void Run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, Reply> delayed_;
    std::vector<Reply> held_;
    bool closed_ = false;
    bool ending_ = false;  // the destructor runs: the thread leaves
    std::thread thread_;   // last: starts after the members it uses
};

}  // namespace zumet::vorn::testcluster
