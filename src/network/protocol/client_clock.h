// The clock and the timers of the protocol clients of one thread: when a request was sent, how
// long it has waited, and the one-shot timers of its resends and reply time-outs.
//
// By default these are PerfClock::FioNow() and the thread's LocalTimer, whose due timers fire
// inside the thread's PollCompletion. A test may install a ClientClock of its own for one thread
// (SetThreadClientClock) and so decide when time passes and which timers fire; nothing else
// installs one. The installed object stays the caller's and must outlive every timer armed
// through it; installing null goes back to the default.
//
// Units: NowNs in nanoseconds; timer delays in microseconds; timer ids as LocalTimer gives them
// (never 0).
//
// Threads: thread-local; only the owning thread arms, cancels and fires its timers.
#pragma once

#include <cstdint>

#include "common/local_timer.h"
#include "common/perf_clock.h"

namespace zumet::vorn::network {

class ClientClock {
  public:
    virtual ~ClientClock() = default;
    virtual uint64_t NowNs() = 0;
    // Arms a one-shot timer `delay_us` from now whose expiry calls ctx->Run(id): the id.
    virtual uint64_t StartTimerUs(uint64_t delay_us, common::LocalTimerContext* ctx) = 0;
    // Disarms timer `id` and calls its context's Cancel(id); an id not armed does nothing.
    virtual void CancelTimer(uint64_t id) = 0;
};

namespace client_clock {

// The calling thread's installed clock, or null for the default.
inline thread_local ClientClock* tls_installed = nullptr;

inline uint64_t NowNs() {
    return tls_installed == nullptr ? common::PerfClock::FioNow() : tls_installed->NowNs();
}
inline uint64_t NowUs() {
    return NowNs() / 1000;
}
inline uint64_t StartTimerUs(uint64_t delay_us, common::LocalTimerContext* ctx) {
    return tls_installed == nullptr ? common::LocalTimer::GetInstance()->StartTimerUs(delay_us, ctx)
                                    : tls_installed->StartTimerUs(delay_us, ctx);
}
inline void CancelTimer(uint64_t id) {
    if (tls_installed == nullptr) {
        common::LocalTimer::GetInstance()->CancelTimer(id);
    } else {
        tls_installed->CancelTimer(id);
    }
}

}  // namespace client_clock

inline void SetThreadClientClock(ClientClock* clock) {
    client_clock::tls_installed = clock;
}

}  // namespace zumet::vorn::network
