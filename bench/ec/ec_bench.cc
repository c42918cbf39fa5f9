// Encode and decode throughput of the ISA codec beside raw ISA-L on the same buffers.
//
// Each iteration runs the codec's operation and the raw `ec_encode_data` call that does the same
// work (with tables this program builds itself from ISA-L), alternating which goes first so that
// neither always meets a warm cache. Each side's turn runs its operation on a run of stripes
// (at least 256 KiB of data, one stripe from 64 KiB shards on), as a read or write of a chunk
// does stripe after stripe: every call still pays its own fixed costs, while the clock is read
// once per turn. The reported time is the codec's per stripe; the counters give both throughputs
// in GB/s of data (k shards per stripe) and `ratio` = raw time / codec time, so 1.0 means the
// codec costs nothing over raw ISA-L.
//
// Decode loses the first one or two data chunks and rebuilds them from the k lowest-indexed
// survivors. The raw side does what a program using ISA-L alone does for that loss: one
// `ec_encode_data` with tables expanded once from the inverted survivor rows. The codec finds
// its tables in its cache after the first iteration (two erasures) or rebuilds by XOR with the
// first coding chunk (one erasure, Vandermonde).
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "common/erasure_code/erasure_code.h"
#include "vorn_log.h"

namespace zumet::vorn::common {
namespace {

struct Buffers {
    Buffers(int k, int m, size_t shard) : n(k + m), shard(shard) {
        for (int i = 0; i < n; ++i) {
            auto* chunk = static_cast<unsigned char*>(std::aligned_alloc(64, shard));
            std::mt19937 random(i);
            for (size_t b = 0; b < shard; ++b) {
                chunk[b] = static_cast<unsigned char>(random());
            }
            chunks.push_back(chunk);
        }
    }
    ~Buffers() {
        for (unsigned char* chunk : chunks) {
            std::free(chunk);
        }
    }
    std::vector<void*> pointers() const { return {chunks.begin(), chunks.end()}; }

    int n;
    size_t shard;
    std::vector<unsigned char*> chunks;
};

// ISA-L tables for the m coding rows of the Vandermonde matrix.
std::vector<unsigned char> RawEncodeTables(int k, int m) {
    std::vector<unsigned char> matrix(static_cast<size_t>(k + m) * k);
    gf_gen_rs_matrix(matrix.data(), k + m, k);
    std::vector<unsigned char> tables(32 * static_cast<size_t>(k) * m);
    ec_init_tables(k, m, matrix.data() + static_cast<size_t>(k) * k, tables.data());
    return tables;
}

// ISA-L tables that rebuild data chunks 0..lost-1 from chunks lost..lost+k-1.
std::vector<unsigned char> RawDecodeTables(int k, int m, int lost) {
    std::vector<unsigned char> matrix(static_cast<size_t>(k + m) * k);
    gf_gen_rs_matrix(matrix.data(), k + m, k);
    std::vector<unsigned char> survivors(static_cast<size_t>(k) * k);
    std::vector<unsigned char> inverse(static_cast<size_t>(k) * k);
    std::memcpy(survivors.data(), matrix.data() + static_cast<size_t>(lost) * k, survivors.size());
    gf_invert_matrix(survivors.data(), inverse.data(), k);
    // Lost data chunk e is row e of the inverse.
    std::vector<unsigned char> tables(32 * static_cast<size_t>(k) * lost);
    ec_init_tables(k, lost, inverse.data(), tables.data());
    return tables;
}

using Clock = std::chrono::steady_clock;

// Data bytes each side works through per turn.
constexpr size_t kTurnBytes = 256 << 10;

// Runs `codec_op` and `raw_op` on one run of stripes each per iteration, timing each turn;
// reports the codec's time per stripe.
template <typename CodecOp, typename RawOp>
void RunBeside(benchmark::State& state, int k, size_t shard, CodecOp codec_op, RawOp raw_op) {
    const size_t stripes = std::max<size_t>(1, kTurnBytes / (k * shard));
    double codec_seconds = 0;
    double raw_seconds = 0;
    bool codec_first = true;
    for (auto _ : state) {
        double codec_time = 0;
        double raw_time = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool codec_turn = (turn == 0) == codec_first;
            const auto start = Clock::now();
            for (size_t stripe = 0; stripe < stripes; ++stripe) {
                if (codec_turn) {
                    codec_op();
                } else {
                    raw_op();
                }
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            (codec_turn ? codec_time : raw_time) = seconds / static_cast<double>(stripes);
        }
        codec_first = !codec_first;
        codec_seconds += codec_time;
        raw_seconds += raw_time;
        state.SetIterationTime(codec_time);
    }
    const double data_bytes = static_cast<double>(state.iterations()) * k * shard;
    state.SetBytesProcessed(static_cast<int64_t>(data_bytes));
    state.counters["codec_GBps"] = data_bytes / codec_seconds / 1e9;
    state.counters["raw_GBps"] = data_bytes / raw_seconds / 1e9;
    state.counters["ratio"] = raw_seconds / codec_seconds;
}

ErasureCodeInterfaceRef MakeCodec(benchmark::State& state, int k, int m) {
    Logger::SetCoreSeverityLvl(boost::log::trivial::warning);
    ErasureCodeInterfaceRef codec;
    if (ErasureCodePluginRegistry::instance()->factory("isa", "reed_sol_van", k, m, &codec) != 0) {
        state.SkipWithError("factory failed");
    }
    return codec;
}

void BM_Encode(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    const size_t shard = static_cast<size_t>(state.range(2));
    ErasureCodeInterfaceRef codec = MakeCodec(state, k, m);
    if (!codec) {
        return;
    }
    Buffers buffers(k, m, shard);
    std::vector<void*> pointers = buffers.pointers();
    std::vector<unsigned char> tables = RawEncodeTables(k, m);
    unsigned char** data = buffers.chunks.data();
    RunBeside(
        state, k, shard, [&] { codec->encode(&pointers, static_cast<uint32_t>(shard)); },
        [&] { ec_encode_data(static_cast<int>(shard), k, m, tables.data(), data, data + k); });
}

void BM_Decode(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    const size_t shard = static_cast<size_t>(state.range(2));
    const int lost = static_cast<int>(state.range(3));
    ErasureCodeInterfaceRef codec = MakeCodec(state, k, m);
    if (!codec) {
        return;
    }
    Buffers buffers(k, m, shard);
    std::vector<void*> decoded = buffers.pointers();
    codec->encode(&decoded, static_cast<uint32_t>(shard));
    std::vector<void*> chunks = decoded;
    std::set<int> want;
    for (int i = 0; i < lost; ++i) {
        chunks[i] = nullptr;
        want.insert(i);
    }
    std::vector<unsigned char> tables = RawDecodeTables(k, m, lost);
    unsigned char** sources = buffers.chunks.data() + lost;
    unsigned char** targets = buffers.chunks.data();
    RunBeside(
        state, k, shard,
        [&] { codec->decode(want, chunks, &decoded, static_cast<uint32_t>(shard)); },
        [&] { ec_encode_data(static_cast<int>(shard), k, lost, tables.data(), sources, targets); });
}

constexpr std::pair<int, int> kShapes[] = {{4, 2}, {8, 3}, {12, 4}};

void EncodeShapes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"k", "m", "shard"});
    for (auto [k, m] : kShapes) {
        for (int64_t shard = 4 << 10; shard <= 1 << 20; shard *= 4) {
            benchmark->Args({k, m, shard});
        }
    }
    benchmark->UseManualTime();
}

void DecodeShapes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"k", "m", "shard", "lost"});
    for (auto [k, m] : kShapes) {
        for (int64_t shard = 4 << 10; shard <= 1 << 20; shard *= 4) {
            for (int64_t lost = 1; lost <= 2; ++lost) {
                benchmark->Args({k, m, shard, lost});
            }
        }
    }
    benchmark->UseManualTime();
}

BENCHMARK(BM_Encode)->Apply(EncodeShapes);
BENCHMARK(BM_Decode)->Apply(DecodeShapes);

}  // namespace
}  // namespace zumet::vorn::common
