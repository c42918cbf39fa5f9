// Arming and cancelling one timer among `range(0)` other armed timers of the thread's set, as
// the network layer does for every request; and the idle Process of a polling loop.
#include <benchmark/benchmark.h>

#include "common/local_timer.h"

namespace zumet::vorn::common {
namespace {

class NoopContext : public LocalTimerContext {
  public:
    void Run(uint64_t) override {}
    void Cancel(uint64_t) override {}
};

void BM_TimerArmCancel(benchmark::State& state) {
    PerfClock::Init();
    NoopContext ctx;
    LocalTimer* timer = LocalTimer::GetInstance();
    for (int64_t i = 0; i < state.range(0); ++i) {
        timer->StartTimerUs(1000000 + static_cast<uint64_t>(i), &ctx);
    }
    for (auto _ : state) {
        const uint64_t id = timer->StartTimerUs(500000, &ctx);
        timer->CancelTimer(id);
    }
    LocalTimer::Destroy();
}
BENCHMARK(BM_TimerArmCancel)->Arg(0)->Arg(1000)->Arg(100000);

void BM_TimerIdleProcess(benchmark::State& state) {
    PerfClock::Init();
    NoopContext ctx;
    LocalTimer* timer = LocalTimer::GetInstance();
    timer->StartTimer(3600 * 1000, &ctx);
    for (auto _ : state) {
        timer->Process();
    }
    LocalTimer::Destroy();
}
BENCHMARK(BM_TimerIdleProcess);

}  // namespace
}  // namespace zumet::vorn::common
