// Cost of a log statement below the core level and of a limited statement that its rate limit
// suppresses: the two forms that hot paths reach millions of times without writing anything.
// Each is reported in ns per statement and as a ratio to a reference measured in the same run:
// one read of the monotonic clock, which every limited statement needs.
#include <time.h>

#include <chrono>

#include <benchmark/benchmark.h>
#include <boost/log/core.hpp>

#include "vorn_log.h"

namespace zumet::vorn {
namespace {

// ns per clock_gettime(CLOCK_MONOTONIC), measured once per run.
double ClockReadNs() {
    static const double ns = [] {
        constexpr int kReads = 2'000'000;
        timespec now{};
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kReads; ++i) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            benchmark::DoNotOptimize(now);
        }
        const std::chrono::duration<double, std::nano> elapsed =
            std::chrono::steady_clock::now() - start;
        return elapsed.count() / kReads;
    }();
    return ns;
}

// Runs `statement` for the benchmark's iterations and reports ns per statement and its ratio to
// the clock read.
template <typename Statement>
void Measure(benchmark::State& state, Statement statement) {
    const double reference_ns = ClockReadNs();
    const auto start = std::chrono::steady_clock::now();
    int64_t i = 0;
    for (auto _ : state) {
        statement(i++);
    }
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    const double ns = elapsed.count() / static_cast<double>(state.iterations());
    // Averaged over the threads of a multi-threaded run.
    state.counters["ns_per_statement"] = benchmark::Counter(ns, benchmark::Counter::kAvgThreads);
    state.counters["clock_read_ns"] =
        benchmark::Counter(reference_ns, benchmark::Counter::kAvgThreads);
    state.counters["x_clock_read"] =
        benchmark::Counter(ns / reference_ns, benchmark::Counter::kAvgThreads);
}

void BM_ClockReadReference(benchmark::State& state) {
    timespec now{};
    Measure(state, [&](int64_t) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        benchmark::DoNotOptimize(now);
    });
}

void BM_StatementBelowLevel(benchmark::State& state) {
    Logger::SetCoreSeverityLvl(boost::log::trivial::info);
    Measure(state, [](int64_t i) {
        CHANNEL_LOG(chunkclient_logger, debug) << "append of chunk " << i << " done";
    });
}

void BM_SuppressedLimitedStatement(benchmark::State& state) {
    // The level and enabled tests pass; the core itself refuses every record, so the one record
    // that opens the window is not written anywhere; all later ones are suppressed by the limit.
    Logger::SetCoreSeverityLvl(boost::log::trivial::trace);
    boost::log::core::get()->set_filter(
        [](const boost::log::attribute_value_set&) { return false; });
    Measure(state, [](int64_t i) {
        CHANNEL_LOG_LIMITED(chunkclient_logger, warning, 3600, 20) << "slow disk, op " << i;
    });
}

void BM_SuppressedLimitedStatementTwoSites(benchmark::State& state) {
    // Two call sites alternating: the limiter's look-up is not served by one hot entry alone.
    Logger::SetCoreSeverityLvl(boost::log::trivial::trace);
    boost::log::core::get()->set_filter(
        [](const boost::log::attribute_value_set&) { return false; });
    Measure(state, [](int64_t i) {
        if (i & 1) {
            CHANNEL_LOG_LIMITED(chunkclient_logger, warning, 3600, 20) << "slow disk, op " << i;
        } else {
            CHANNEL_LOG_LIMITED(network_logger, error, 60, 1) << "resend, op " << i;
        }
    });
}

BENCHMARK(BM_ClockReadReference);
BENCHMARK(BM_StatementBelowLevel);
BENCHMARK(BM_SuppressedLimitedStatement);
BENCHMARK(BM_SuppressedLimitedStatementTwoSites);
BENCHMARK(BM_SuppressedLimitedStatement)->Threads(4);

}  // namespace
}  // namespace zumet::vorn
