// Coroutine costs beside an indirect call and a raw Boost.Context fiber, in one run.
//
// Each iteration runs a batch of the measured operation and a batch of the reference, alternating
// which goes first, each timed in the thread's processor time; the reported time is the measured
// batch's (kBatch operations). Counters:
// `ns_per_op` and `reference_ns`, the time of one operation of each, and `x_reference` = measured
// time / reference time (spawn-to-finish: at most 3 against the raw fiber).
//
//   spawn_to_finish/client_env   CoroutineEnv::Spawn of a coroutine whose body returns at once,
//                                through the client's work queue (Client::CoroutineEnvImpl) and
//                                WorkQueue::Process, until it has finished and been destroyed;
//                                reference: a raw fiber created on a kept stack, resumed once,
//                                finished
//   suspend_resume               one Suspend of a running coroutine and the Resume that continues
//                                it, called on the scheduling thread; reference: one switch into a
//                                raw fiber and back
//   indirect_call                the floor: a call through a function pointer the compiler cannot
//                                see through, beside the raw fiber's switch pair
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <limits>
#include <memory>

#include <boost/context/fiber.hpp>

#include "common/coroutine.h"
#include "common/coroutine_stack.h"
#include "merix/client/client_coroutine_env.h"
#include "merix/client/work_queue.h"

namespace zumet::vorn::merix::client {
namespace {

namespace ctx = boost::context;
using common::coroutine::CoroutineBase;

constexpr int kBatch = 1000;

// Seconds of this thread's processor time: a loaded machine that takes the processor away in the
// middle of a batch does not count against either side.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <typename Work>
double TimeOf(Work& work) {
    const double start = ThreadSeconds();
    work();
    return ThreadSeconds() - start;
}

// Runs `measured` and `reference` (kBatch operations each) once per iteration.
template <typename Measured, typename Reference>
void RunBeside(benchmark::State& state, Measured measured, Reference reference) {
    double measured_seconds = 0;
    double reference_seconds = 0;
    bool measured_first = true;
    for (auto _ : state) {
        double measured_time = 0;
        if (measured_first) {
            measured_time = TimeOf(measured);
            reference_seconds += TimeOf(reference);
        } else {
            reference_seconds += TimeOf(reference);
            measured_time = TimeOf(measured);
        }
        measured_first = !measured_first;
        measured_seconds += measured_time;
        state.SetIterationTime(measured_time);
    }
    const double ops = static_cast<double>(state.iterations()) * kBatch;
    state.SetItemsProcessed(static_cast<int64_t>(ops));
    state.counters["x_reference"] = measured_seconds / reference_seconds;
    state.counters["ns_per_op"] = measured_seconds / ops * 1e9;
    state.counters["reference_ns"] = reference_seconds / ops * 1e9;
}

// The reference's stack: one stack for the whole run, never given back. The fiber takes a view.
class KeptStack {
  public:
    struct View {
        ctx::stack_context allocate() {
            ctx::stack_context stack;
            stack.size = common::coroutine::kCoroutineStackSize;
            stack.sp = static_cast<char*>(base) + stack.size;
            return stack;
        }
        void deallocate(ctx::stack_context&) noexcept {}
        void* base;
    };

    KeptStack() : base_(common::coroutine::AcquireStack()) {}
    ~KeptStack() { common::coroutine::ReleaseStack(base_); }
    View Allocator() const { return View{base_}; }

  private:
    void* base_;
};

// A raw fiber created on the kept stack, resumed once, finished.
void RawFiberToFinish(KeptStack& stack) {
    ctx::fiber fiber{std::allocator_arg, stack.Allocator(), [](ctx::fiber&& caller) {
                         benchmark::ClobberMemory();
                         return std::move(caller);
                     }};
    std::move(fiber).resume();
}

// Built from its result, as real coroutines are built from their inputs.
class CoReturn : public CoroutineBase {
  public:
    explicit CoReturn(int result) : result_(result) {}

  protected:
    int CoEntry(std::weak_ptr<CoroutineBase>) override { return result_; }

  private:
    int result_;
};

void BM_SpawnToFinish(benchmark::State& state) {
    auto queue = std::make_shared<WorkQueue>();
    Client::CoroutineEnvImpl env(queue);
    KeptStack stack;
    RunBeside(
        state,
        [&] {
            for (int i = 0; i < kBatch; ++i) {
                env.Spawn(std::make_shared<CoReturn>(i));
                queue->Process(1);
            }
        },
        [&] {
            for (int i = 0; i < kBatch; ++i) {
                RawFiberToFinish(stack);
            }
        });
}
BENCHMARK(BM_SpawnToFinish)->Name("spawn_to_finish/client_env")->UseManualTime();

// A coroutine that suspends with the sign it is given, for ever.
class CoPingPong : public CoroutineBase {
  public:
    uint32_t next_sign = 1;

  protected:
    int CoEntry(std::weak_ptr<CoroutineBase>) override {
        for (;;) {
            Suspend(next_sign);
        }
    }
};

void BM_SuspendResume(benchmark::State& state) {
    auto queue = std::make_shared<WorkQueue>();
    Client::CoroutineEnvImpl env(queue);
    auto co = std::make_shared<CoPingPong>();
    env.Spawn(co);
    queue->Process(1);

    KeptStack stack;
    ctx::fiber fiber{std::allocator_arg, stack.Allocator(), [](ctx::fiber&& caller) {
                         for (;;) {
                             caller = std::move(caller).resume();
                         }
                         return std::move(caller);
                     }};
    RunBeside(
        state,
        [&] {
            for (int i = 0; i < kBatch; ++i) {
                co->Resume(co->next_sign);
            }
        },
        [&] {
            for (int i = 0; i < kBatch; ++i) {
                fiber = std::move(fiber).resume();
            }
        });
    // The coroutine stays suspended for good (and is never freed), as a coroutine never resumed.
}
BENCHMARK(BM_SuspendResume)->Name("suspend_resume")->UseManualTime();

int Increment(int x) {
    return x + 1;
}

void BM_IndirectCall(benchmark::State& state) {
    int (*volatile call)(int) = &Increment;
    int sink = 0;
    KeptStack stack;
    ctx::fiber fiber{std::allocator_arg, stack.Allocator(), [](ctx::fiber&& caller) {
                         for (;;) {
                             caller = std::move(caller).resume();
                         }
                         return std::move(caller);
                     }};
    RunBeside(
        state,
        [&] {
            for (int i = 0; i < kBatch; ++i) {
                sink = call(sink);
            }
            benchmark::DoNotOptimize(sink);
        },
        [&] {
            for (int i = 0; i < kBatch; ++i) {
                fiber = std::move(fiber).resume();
            }
        });
}
BENCHMARK(BM_IndirectCall)->Name("indirect_call")->UseManualTime();

}  // namespace
}  // namespace zumet::vorn::merix::client
