// Codecs from the process-wide registry shared by eight threads that encode and decode at once,
// meeting the same loss patterns at the same time (cache misses racing each other).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/erasure_code/erasure_code.h"
#include "ec_test_support.h"

namespace zumet::vorn::common {
namespace {

struct SharedCodec {
    const char* technique;
    int k;
    int m;
    ErasureCodeInterfaceRef codec;
    std::vector<std::vector<int>> patterns;  // every loss pattern up to m
};

TEST(ErasureCodeConcurrency, EightThreadsOnSharedCodecs) {
    std::vector<SharedCodec> shared = {
        {"reed_sol_van", 8, 3, nullptr, {}},
        {"cauchy", 4, 2, nullptr, {}},
        {"cauchy", 6, 1, nullptr, {}},
    };
    for (SharedCodec& s : shared) {
        ASSERT_EQ(
            ErasureCodePluginRegistry::instance()->factory("isa", s.technique, s.k, s.m, &s.codec),
            0);
        for (int lost = 1; lost <= s.m; ++lost) {
            for (auto& pattern : ec_test::Subsets(s.k + s.m, lost)) {
                s.patterns.push_back(pattern);
            }
        }
    }

    constexpr int kThreads = 8;
    constexpr uint32_t kLength = 4096;
    std::atomic<int> failures{0};
    auto work = [&](int thread) {
        for (SharedCodec& s : shared) {
            const int n = s.k + s.m;
            // Every thread encodes its own content; its first encode is its reference (the code
            // itself is checked against the GF(2^8) reference below and in the codec suite).
            ec_test::Stripe stripe(s.k, s.m, kLength, 1000 + thread);
            std::vector<void*> pointers = stripe.pointers();
            s.codec->encode(&pointers, kLength);
            const auto original = stripe.all_bytes();
            std::set<int> all;
            for (int i = 0; i < n; ++i) {
                all.insert(i);
            }
            // Threads walk the patterns from different starting points, so misses collide.
            const size_t count = s.patterns.size();
            for (size_t step = 0; step < count; ++step) {
                const std::vector<int>& lost = s.patterns[(step + thread * 7) % count];
                std::vector<void*> decoded = stripe.pointers();
                std::vector<void*> chunks = decoded;
                for (int i : lost) {
                    chunks[i] = nullptr;
                    std::memset(stripe.chunk(i), 0, kLength);
                }
                if (s.codec->decode(all, chunks, &decoded, kLength) != 0 ||
                    stripe.all_bytes() != original) {
                    failures.fetch_add(1);
                    return;
                }
                // Re-encode over the rebuilt stripe: the code must not move.
                if (step % 16 == 0) {
                    s.codec->encode(&pointers, kLength);
                    if (stripe.all_bytes() != original) {
                        failures.fetch_add(1);
                        return;
                    }
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(work, t);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);

    // The shared code is the GF(2^8) reference for one thread's content.
    ec_test::Stripe stripe(8, 3, 256, 1000);
    std::vector<void*> pointers = stripe.pointers();
    shared[0].codec->encode(&pointers, 256);
    const auto code =
        ec_test::ReferenceCode(ec_test::VandermondeMatrix(8, 3), 8, 3, stripe.all_bytes());
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(stripe.bytes(8 + c), code[c]);
    }
}

}  // namespace
}  // namespace zumet::vorn::common
