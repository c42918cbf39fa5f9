// FSMap::QueryMdsByPath beside a bare lookup of the same keys in one sorted vector of shard
// starts (std::upper_bound, then the shard's MDS id), at 1, 64 and 4,096 name shards.
//
// Each iteration looks up one batch of keys through the map and the same batch through the bare
// vector, alternating which goes first. The reported time is the map's batch; the counter
// `ratio` = map time / bare time says what the map's shared lock, path checks, range check and
// address copy cost on top of the search (the target at 4,096 shards: at most 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "merix/common/fs_map.h"
#include "merix/common/merix_type.pb.h"

namespace zumet::vorn::merix {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1024;
constexpr uint32_t kMdsCount = 16;

std::string ShardStart(uint32_t index) {
    if (index == 0)
        return "Merix";
    char text[32];
    std::snprintf(text, sizeof(text), "Merix/d%06u", index);
    return text;
}

struct Setup {
    FSMap map;
    std::vector<std::string> starts;  // the bare vector
    std::vector<uint32_t> mds_ids;    // beside it
    std::vector<std::string> keys;    // the batch, in random shard order
};

void Build(uint32_t shard_count, Setup* setup) {
    ::merix::GetFsMapResponse reply;
    ::merix::FsMapInfo* info = reply.mutable_fsmap_info();
    info->set_fs_name("Merix");
    info->set_fs_id(2);
    for (uint32_t i = 0; i < shard_count; ++i) {
        ::merix::ShardRangeInFsMap* shard = info->add_shardrange_list();
        shard->set_start(ShardStart(i));
        shard->set_end(i + 1 == shard_count ? "" : ShardStart(i + 1));
        shard->set_mds_id(i % kMdsCount + 1);
        shard->set_version(1);
        setup->starts.push_back(shard->start());
        setup->mds_ids.push_back(shard->mds_id());
    }
    for (uint32_t mds = 1; mds <= kMdsCount; ++mds) {
        ::merix::MdsAddrInFsMap* addr = info->add_mds_addr_list();
        addr->set_mds_id(mds);
        addr->set_addr("10.0.0." + std::to_string(mds) + ":9400");
    }
    setup->map.DecodeFsMap(&reply);
    std::mt19937 random(7);
    std::uniform_int_distribution<uint32_t> pick(0, shard_count - 1);
    for (int i = 0; i < kBatch; ++i) {
        const uint32_t shard = pick(random);
        std::string key = shard == 0 ? "Merix/a" : ShardStart(shard);
        setup->keys.push_back(key + "/file" + std::to_string(i));
    }
}

template <typename Work>
double TimeOf(Work& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_QueryMdsByPath(benchmark::State& state) {
    Setup setup;
    Build(static_cast<uint32_t>(state.range(0)), &setup);
    uint64_t map_sum = 0;
    uint64_t bare_sum = 0;
    auto through_map = [&] {
        PathInfo info;
        for (const std::string& key : setup.keys) {
            setup.map.QueryMdsByPath(key, &info);
            map_sum += info.mds_id;
        }
        benchmark::DoNotOptimize(map_sum);
    };
    auto bare = [&] {
        for (const std::string& key : setup.keys) {
            const auto above = std::upper_bound(setup.starts.begin(), setup.starts.end(), key);
            bare_sum += setup.mds_ids[static_cast<size_t>(above - setup.starts.begin()) - 1];
        }
        benchmark::DoNotOptimize(bare_sum);
    };
    double map_seconds = 0;
    double bare_seconds = 0;
    bool map_first = true;
    for (auto _ : state) {
        double map_time = 0;
        if (map_first) {
            map_time = TimeOf(through_map);
            bare_seconds += TimeOf(bare);
        } else {
            bare_seconds += TimeOf(bare);
            map_time = TimeOf(through_map);
        }
        map_first = !map_first;
        map_seconds += map_time;
        state.SetIterationTime(map_time);
    }
    if (map_sum != bare_sum)
        state.SkipWithError("the map and the bare search disagree");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
    state.counters["ratio"] = map_seconds / bare_seconds;
    state.counters["bare_ns"] =
        bare_seconds * 1e9 / (static_cast<double>(state.iterations()) * kBatch);
}

BENCHMARK(BM_QueryMdsByPath)->Arg(1)->Arg(64)->Arg(4096)->UseManualTime();

}  // namespace
}  // namespace zumet::vorn::merix
