// The EC backend's data path beside its references, measured in the same run:
//
//   BM_AppendEncode  cutting and encoding one 1 MiB append of a chunk (4 KiB units) into its
//                    data- and code-shard requests and releasing them, beside the raw codec
//                    encoding the same stripes from the same buffers into as much output;
//                    `ratio` = raw time / encoder time, `build_ratio` the same without the
//                    release of the requests (which the append's completion does),
//                    `codec_ratio` the same against the encoder's own codec calls only.
//   BM_DegradedRead  assembling a 1 MiB full-stripe read from k shard replies of which `missing`
//                    come from code shards (the missing data units rebuilt), beside the same read
//                    from the k data shards and beside the raw codec decoding the same stripes
//                    from the same reply buffers; `ratio` = (healthy time + raw decode time) /
//                    degraded time.
//
// Each iteration runs the measured operation and its references once each, rotating which goes
// first. The reported time is the measured operation's; the counters give every throughput in
// GB/s of chunk data and every ratio from the operations' median times. Operations are timed with
// the chunk client's own clock (the time-stamp counter, calibrated first as the chunk client's
// start-up does): a read of the system clock can cost hundreds of nanoseconds on a virtual
// machine, which an operation timing a part of itself would add to its side only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/buffer/aligned.h"
#include "common/buffer/ioslice.h"
#include "common/erasure_code/erasure_code.h"
#include "common/perf_clock.h"
#include "store/client/chunkclient/ec_append_encoder.h"
#include "store/client/chunkclient/ec_read_collector.h"
#include "store/client/chunkclient/ec_read_planner.h"
#include "store/client/chunkclient/ec_slice_walker.h"
#include "store/client/chunkclient/ec_stripe_decoder.h"
#include "store/client/chunkclient/ec_tail_combiner.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {
namespace {

constexpr uint32_t kUnit = 4096;
constexpr uint32_t kAppendBytes = 1u << 20;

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
    common::PerfClock::Init();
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

using AlignedBuffer = std::unique_ptr<char, decltype(&common::AlignedFree)>;

AlignedBuffer AlignedBytes(size_t size) {
    return AlignedBuffer(static_cast<char*>(common::AlignedAlloc(64, size)), &common::AlignedFree);
}

// One operation of a comparison, and the counter that gives its throughput.
struct Operation {
    const char* name;
    std::function<void()> run;
};

// The median of per-iteration times. The counters report medians rather than sums: on a shared
// machine a sum also holds whatever preempted the operation that happened to be running.
double Median(std::vector<double> seconds) {
    if (seconds.empty()) {
        return 0;
    }
    auto middle = seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2);
    std::nth_element(seconds.begin(), middle, seconds.end());
    return *middle;
}

// Runs `measured` and every reference once per iteration, timing each and rotating which goes
// first; reports the measured time. Each operation's counter is its throughput at its median
// time; `ratio` = the references' median times together / the measured median time. Returns the
// references' median times together. `*run_start` (when given) holds the clock reading at the
// start of the operation running, for an operation that times a part of itself.
double RunBeside(benchmark::State& state, double bytes_per_run, const Operation& measured,
                 const std::vector<Operation>& references, uint64_t* run_start = nullptr) {
    const size_t count = references.size() + 1;
    std::vector<std::vector<double>> seconds(count);
    size_t first = 0;
    for (auto _ : state) {
        double measured_time = 0;
        for (size_t turn = 0; turn < count; ++turn) {
            const size_t index = (first + turn) % count;
            const uint64_t start = common::PerfClock::FioNow();
            if (run_start != nullptr) {
                *run_start = start;
            }
            (index == 0 ? measured : references[index - 1]).run();
            const double time = static_cast<double>(common::PerfClock::FioNow() - start) / 1e9;
            seconds[index].push_back(time);
            if (index == 0) {
                measured_time = time;
            }
        }
        first = (first + 1) % count;
        state.SetIterationTime(measured_time);
    }
    state.SetBytesProcessed(
        static_cast<int64_t>(static_cast<double>(state.iterations()) * bytes_per_run));
    double measured_median = 0;
    double reference_median = 0;
    for (size_t index = 0; index < count; ++index) {
        const char* name = index == 0 ? measured.name : references[index - 1].name;
        const double median = Median(std::move(seconds[index]));
        state.counters[name] = bytes_per_run / median / 1e9;
        (index == 0 ? measured_median : reference_median) += median;
    }
    state.counters["ratio"] = reference_median / measured_median;
    return reference_median;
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
    AlignedBuffer data_cache = AlignedBytes(cache_bytes);
    AlignedBuffer writing_cache = AlignedBytes(cache_bytes);
    AioAppendChunkContext ctx;
    const std::string bytes = RandomBytes(kAppendBytes, 1);
    ctx.data.append(bytes);

    // The reference: the codec over the same stripes, reading the data units where the encoder
    // reads them (in the append's own buffers) and writing the code units, as the encoder does,
    // one code shard after another into an output of the code shards' length.
    const uint32_t width = sinfo.stripe_width;
    const uint32_t stripes = kAppendBytes / width;
    const size_t code_shard_bytes = size_t{stripes} * kUnit;
    AlignedBuffer code = AlignedBytes(size_t{m} * code_shard_bytes);
    std::vector<std::vector<void*>> stripe_units(stripes, std::vector<void*>(k + m));
    ECSliceWalker walker(&ctx.data);
    for (uint32_t stripe = 0; stripe < stripes; ++stripe) {
        for (uint32_t i = 0; i < k + m; ++i) {
            const char* unit =
                i < k ? walker.Contiguous(uint64_t{stripe} * width + uint64_t{i} * kUnit, kUnit)
                      : code.get() + size_t{i - k} * code_shard_bytes + size_t{stripe} * kUnit;
            if (unit == nullptr) {
                state.SkipWithError("a data unit of the append is not contiguous");
                return;
            }
            stripe_units[stripe][i] = const_cast<char*>(unit);
        }
    }

    // The group is released inside the measured operation, as the append's completion does;
    // the time of building it alone is kept apart for `build_ratio`.
    std::vector<double> build_seconds;
    std::vector<double> codec_seconds;
    uint64_t run_start = 0;
    const Operation encoder_run{
        "encoder_GBps", [&] {
            ECAppendCaches caches;
            caches.data = data_cache.get();
            caches.writing_data = writing_cache.get();
            ECChunkGroupIORequest* group = nullptr;
            const int ret = encoder.GenerateChunkIORequest(ctx, 0, shards, &caches, &group);
            build_seconds.push_back(static_cast<double>(common::PerfClock::FioNow() - run_start) /
                                    1e9);
            codec_seconds.push_back(static_cast<double>(encoder.encode_time_ns()) / 1e9);
            if (ret != 0) {
                state.SkipWithError("append refused");
            }
            delete group;
        }};
    const Operation raw_encode{"raw_codec_GBps", [&] {
                                   for (std::vector<void*>& units : stripe_units) {
                                       codec->encode(&units, kUnit);
                                   }
                               }};
    const double raw_seconds =
        RunBeside(state, kAppendBytes, encoder_run, {raw_encode}, &run_start);
    state.counters["build_ratio"] = raw_seconds / Median(std::move(build_seconds));
    state.counters["codec_ratio"] = raw_seconds / Median(std::move(codec_seconds));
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

    // The raw decode: the codec over the same stripes, the chosen units read where they lie in
    // the replies, the missing data units rebuilt into one output buffer (and the missing code
    // units, which the codec rebuilds too, into one stripe's scratch).
    const uint32_t stripes = kAppendBytes / (k * kUnit);
    AlignedBuffer rebuilt = AlignedBytes(size_t{stripes} * missing * kUnit);
    AlignedBuffer code_scratch = AlignedBytes(size_t{m} * kUnit);
    std::vector<std::vector<void*>> present(stripes, std::vector<void*>(k + m, nullptr));
    std::vector<std::vector<void*>> buffers(stripes, std::vector<void*>(k + m, nullptr));
    for (uint32_t stripe = 0; stripe < stripes; ++stripe) {
        const uint64_t pos = uint64_t{stripe} * kUnit;
        for (const int shard : degraded) {
            ECSliceWalker walker(&replies.data[shard]);
            present[stripe][shard] = const_cast<char*>(walker.Contiguous(pos, kUnit));
            buffers[stripe][shard] = present[stripe][shard];
        }
        for (uint32_t i = 0; i < missing; ++i) {
            buffers[stripe][i] = rebuilt.get() + (size_t{stripe} * missing + i) * kUnit;
        }
        for (uint32_t i = k; i < k + m; ++i) {
            if (buffers[stripe][i] == nullptr) {
                buffers[stripe][i] = code_scratch.get() + size_t{i - k} * kUnit;
            }
        }
    }
    std::set<int> want;
    for (uint32_t i = 0; i < k; ++i) {
        want.insert(static_cast<int>(i));
    }
    const Operation raw_decode{
        "raw_decode_GBps", [&] {
            for (uint32_t stripe = 0; stripe < stripes; ++stripe) {
                if (codec->decode(want, present[stripe], &buffers[stripe], kUnit) != 0) {
                    state.SkipWithError("raw decode failed");
                }
            }
        }};
    RunBeside(state, kAppendBytes, {"degraded_GBps", [&] { read(degraded); }},
              {{"healthy_GBps", [&] { read(healthy); }}, raw_decode});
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
