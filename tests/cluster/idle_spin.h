// IdleSpin: when a polling thread that found no work stops spinning and starts to sleep between
// polls. It spins for a time after its last work, not for a number of polls: one poll costs a
// system call or more (1 to 2 µs on a virtual machine), so a count meant as 50 µs spun for most
// of a millisecond, and held the processor that another thread sharing it needed to finish a
// request.
//
//     IdleSpin idle(std::chrono::microseconds(50));
//     for (;;) {
//         const auto now = IdleSpin::Clock::now();
//         if (PollOnce() > 0) idle.Worked(now);
//         else if (idle.ShouldSleep(now)) std::this_thread::sleep_for(kIdleSleep);
//     }
//
// Threads: one polling thread owns it.
#pragma once

#include <chrono>

namespace zumet::vorn::testcluster {

class IdleSpin {
  public:
    using Clock = std::chrono::steady_clock;

    // Spins for `spin` after each piece of work; a new spin starts at construction.
    explicit IdleSpin(Clock::duration spin, Clock::time_point now = Clock::now())
        : spin_(spin), last_work_(now) {}

    // The thread found work at `now`: it spins again for the whole time.
    void Worked(Clock::time_point now) { last_work_ = now; }
    // Whether the thread, idle at `now`, has spun its time and sleeps before its next poll.
    bool ShouldSleep(Clock::time_point now) const { return now - last_work_ >= spin_; }

  private:
    Clock::duration spin_;
    Clock::time_point last_work_;
};

}  // namespace zumet::vorn::testcluster
