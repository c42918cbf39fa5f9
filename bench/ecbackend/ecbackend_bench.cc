// The EC backend's data path beside its references, measured in the same run:
//
//   BM_AppendEncode  cutting and encoding one 1 MiB append of a chunk (4 KiB units) into its
//                    data- and code-shard requests, beside the raw codec encoding the same
//                    stripes from one contiguous buffer; `ratio` = raw time / encoder time.
//   BM_DegradedRead  assembling a 1 MiB full-stripe read from k shard replies of which `missing`
//                    come from code shards (the missing data units rebuilt), beside the same read
//                    from the k data shards; `ratio` = healthy time / degraded time.
//
// Each iteration runs the measured operation and its reference once, alternating which goes
// first. The reported time is the measured operation's; the counters give both throughputs in
// GB/s of chunk data.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/buffer/aligned.h"
#include "common/buffer/ioslice.h"
#include "common/erasure_code/erasure_code.h"
#include "store/client/chunkclient/ec_append_encoder.h"
#include "store/client/chunkclient/ec_read_collector.h"
#include "store/client/chunkclient/ec_read_planner.h"
#include "store/client/chunkclient/ec_stripe_decoder.h"
#include "store/client/chunkclient/ec_tail_combiner.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {
namespace {

constexpr uint32_t kUnit = 4096;
constexpr uint32_t kAppendBytes = 1u << 20;

using Clock = std::chrono::steady_clock;

class NullStats final : public ECBackendStats {
  public:
    void AddEncodeLat(int64_t, uint64_t) override {}
    void AddECEncodeLat(int64_t, uint64_t) override {}
    void AddDecodeLat(int64_t, uint64_t) override {}
    void AddECDecodeLat(int64_t, uint64_t) override {}
    void AddNewReqLat(int64_t, uint64_t) override {}
    void AddLiveSegments(int64_t) override {}
};

std::string RandomBytes(size_t length, uint32_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(length, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

common::ErasureCodeInterfaceRef MakeCodec(benchmark::State& state, uint32_t k, uint32_t m) {
    Logger::SetCoreSeverityLvl(boost::log::trivial::error);
    common::ErasureCodeInterfaceRef codec;
    if (common::ErasureCodePluginRegistry::instance()->factory("isa", "reed_sol_van", k, m,
                                                               &codec) != 0 ||
        codec->init() != 0) {
        state.SkipWithError("no codec");
        return nullptr;
    }
    return codec;
}

std::vector<ShardInfoS> AllShards(uint32_t count) {
    std::vector<ShardInfoS> shards(count);
    for (uint32_t i = 0; i < count; ++i) {
        shards[i].shard_gen = 1;
        shards[i].vdisk_id = i + 1;
        shards[i].shard_idx = static_cast<uint8_t>(i);
    }
    return shards;
}

// Runs `measured` and `reference` once per iteration, timing each; reports the measured time.
// `ratio` = reference time / measured time.
template <typename Measured, typename Reference>
void RunBeside(benchmark::State& state, double bytes_per_run, Measured measured,
               Reference reference, const char* measured_name, const char* reference_name) {
    double measured_seconds = 0;
    double reference_seconds = 0;
    bool measured_first = true;
    for (auto _ : state) {
        double measured_time = 0;
        double reference_time = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool measured_turn = (turn == 0) == measured_first;
            const auto start = Clock::now();
            if (measured_turn) {
                measured();
            } else {
                reference();
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            (measured_turn ? measured_time : reference_time) = seconds;
        }
        measured_first = !measured_first;
        measured_seconds += measured_time;
        reference_seconds += reference_time;
        state.SetIterationTime(measured_time);
    }
    const double bytes = static_cast<double>(state.iterations()) * bytes_per_run;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters[measured_name] = bytes / measured_seconds / 1e9;
    state.counters[reference_name] = bytes / reference_seconds / 1e9;
    state.counters["ratio"] = reference_seconds / measured_seconds;
}

void BM_AppendEncode(benchmark::State& state) {
    const uint32_t k = static_cast<uint32_t>(state.range(0));
    const uint32_t m = static_cast<uint32_t>(state.range(1));
    common::ErasureCodeInterfaceRef codec = MakeCodec(state, k, m);
    if (codec == nullptr) {
        return;
    }
    ECStripeInfo sinfo;
    MakeStripeInfo(k, kUnit, &sinfo);
    NullStats stats;
    ECAppendEncoder encoder(codec.get(), sinfo, &stats);
    const std::vector<ShardInfoS> shards = AllShards(k + m);
    const size_t cache_bytes = size_t{k + m} * kUnit;
    auto alloc = [](size_t size) { return static_cast<char*>(common::AlignedAlloc(64, size)); };
    std::unique_ptr<char, decltype(&common::AlignedFree)> data_cache(alloc(cache_bytes),
                                                                     &common::AlignedFree);
    std::unique_ptr<char, decltype(&common::AlignedFree)> writing_cache(alloc(cache_bytes),
                                                                        &common::AlignedFree);
    AioAppendChunkContext ctx;
    const std::string bytes = RandomBytes(kAppendBytes, 1);
    ctx.data.append(bytes);

    // The reference: the codec over the same stripes of one contiguous buffer.
    const uint32_t width = sinfo.stripe_width;
    std::unique_ptr<char, decltype(&common::AlignedFree)> source(alloc(kAppendBytes),
                                                                 &common::AlignedFree);
    std::memcpy(source.get(), bytes.data(), kAppendBytes);
    std::unique_ptr<char, decltype(&common::AlignedFree)> code(alloc(size_t{m} * kUnit),
                                                               &common::AlignedFree);
    std::vector<void*> stripe(k + m);

    RunBeside(
        state, kAppendBytes,
        [&] {
            ECAppendCaches caches;
            caches.data = data_cache.get();
            caches.writing_data = writing_cache.get();
            ECChunkGroupIORequest* group = nullptr;
            if (encoder.GenerateChunkIORequest(ctx, 0, shards, &caches, &group) != 0) {
                state.SkipWithError("append refused");
            }
            delete group;
        },
        [&] {
            for (uint32_t pos = 0; pos + width <= kAppendBytes; pos += width) {
                for (uint32_t i = 0; i < k + m; ++i) {
                    stripe[i] = i < k ? source.get() + pos + size_t{i} * kUnit
                                      : code.get() + size_t{i - k} * kUnit;
                }
                codec->encode(&stripe, kUnit);
            }
        },
        "encoder_GBps", "raw_codec_GBps");
}

// Shard replies of a whole chunk of full stripes: data shards hold their units, code shards
// their code units (no tail copy).
struct ChunkShards {
    ChunkShards(common::ErasureCode* codec, uint32_t k, uint32_t m, const std::string& chunk)
        : data(k + m) {
        const uint32_t width = k * kUnit;
        std::vector<std::string> units(k + m, std::string(kUnit, '\0'));
        for (size_t pos = 0; pos < chunk.size(); pos += width) {
            std::vector<void*> stripe(k + m);
            for (uint32_t i = 0; i < k + m; ++i) {
                if (i < k) {
                    units[i].assign(chunk, pos + size_t{i} * kUnit, kUnit);
                }
                stripe[i] = units[i].data();
            }
            codec->encode(&stripe, kUnit);
            for (uint32_t i = 0; i < k + m; ++i) {
                data[i].append(units[i]);
            }
        }
    }

    std::vector<common::IOSlice> data;
};

void BM_DegradedRead(benchmark::State& state) {
    const uint32_t k = static_cast<uint32_t>(state.range(0));
    const uint32_t m = static_cast<uint32_t>(state.range(1));
    const uint32_t missing = static_cast<uint32_t>(state.range(2));
    common::ErasureCodeInterfaceRef codec = MakeCodec(state, k, m);
    if (codec == nullptr) {
        return;
    }
    ECStripeInfo sinfo;
    MakeStripeInfo(k, kUnit, &sinfo);
    NullStats stats;
    ECTailCombiner combiner(sinfo);
    ECStripeDecoder decoder(codec.get(), sinfo, &stats, &combiner);
    ECReadCollector collector(sinfo, &decoder, &combiner);
    const std::vector<ShardInfoS> shards = AllShards(k + m);
    ChunkClientOptions options;
    ECReadPlanner planner(codec.get(), sinfo, &shards, &options);
    const ChunkShards replies(codec.get(), k, m, RandomBytes(kAppendBytes, 2));

    // Healthy: data shards 0..k-1. Degraded: the first `missing` data shards replaced by as many
    // code shards.
    std::set<int> healthy;
    std::set<int> degraded;
    for (uint32_t i = 0; i < k; ++i) {
        healthy.insert(static_cast<int>(i));
        degraded.insert(static_cast<int>(i < missing ? k + i : i));
    }
    auto read = [&](const std::set<int>& chosen) {
        AioReadChunkContext ctx;
        ctx.offset = 0;
        ctx.length = kAppendBytes;
        std::unique_ptr<ECChunkGroupIORequest> group(
            planner.GenerateFullStripeReadRequest(ctx, chosen));
        for (uint32_t i = 0; i < group->TotalCount(); ++i) {
            SingleChunkIORequest* request = group->GetSingleChunkIORequest(i);
            request->data = replies.data[request->GetShardIndex()];
            request->responded = 1;
        }
        if (collector.ConstructReadData(&ctx, group->GetSingleChunkIORequest(0)) != 0 ||
            ctx.data.size() != kAppendBytes) {
            state.SkipWithError("read fell short");
        }
    };
    RunBeside(
        state, kAppendBytes, [&] { read(degraded); }, [&] { read(healthy); }, "degraded_GBps",
        "healthy_GBps");
}

BENCHMARK(BM_AppendEncode)->ArgNames({"k", "m"})->Args({4, 2})->Args({8, 3})->UseManualTime();
BENCHMARK(BM_DegradedRead)
    ->ArgNames({"k", "m", "missing"})
    ->Args({4, 2, 1})
    ->Args({4, 2, 2})
    ->Args({8, 3, 1})
    ->Args({8, 3, 2})
    ->UseManualTime();

}  // namespace
}  // namespace zumet::vorn::store::cc
