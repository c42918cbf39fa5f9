// The network layer's per-message helpers, each beside its plain alternative measured in the
// same run.
//
// BM_AllocFree/local: batches of 32 AllocateBuf(4 KiB) then 32 FreeBuf on the owning I/O thread,
// over the real buffer domains (BufImpl, a 256 MiB pool), against malloc/free of the same size.
// Reports `net_ns`, `malloc_ns` per take-and-give-back pair and `ratio` = malloc / net.
// BM_AllocFree/foreign: the owner takes 32 buffers, a second thread frees them (queued to the
// owner), the owner's ThreadTick gives them back. Reports `alloc_ns`, `foreign_free_ns`,
// `drain_ns` per buffer and `net_ns`, their sum; `malloc_ns` is a malloc on the first thread and
// its free on the second.
// BM_DataCrc/size: CRC32Data full and sampled over an IOSlice of 32 KiB blocks, against the
// plain crc32c of the same bytes in one buffer. Reports `full_ns`, `sample_ns`, `plain_ns`,
// `full_vs_plain` = full / plain (target at most 1.1) and `full_vs_sample` = full / sample
// (target at least 20 at 1 MiB).
// BM_IOSliceToIoVec/pieces: the conversion of a 64 KiB slice of 1 or 16 separate pieces
// (transport limit 32 entries, so nothing is copied), per call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/crc32c.h"
#include "common/perf_clock.h"
#include "network/interface.h"
#include "network/network_test_support.h"
#include "network/protocol/allocator.h"
#include "network/transport/buf.h"
#include "network/transport/memory_region.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"

namespace zumet::vorn::network {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 32;
constexpr uint32_t kBufSize = 4096;
constexpr uint64_t kPoolBytes = 256ull << 20;

double NsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The real buffer domains behind BufInterface for the benchmark's life.
class BufferPool {
  public:
    BufferPool() {
        region_ = static_cast<char*>(std::aligned_alloc(4096, kPoolBytes));
        std::memset(region_, 0, kPoolBytes);  // no page fault inside a measurement
        qx_buf_domain_init();
        qx_mr_t mr{};
        mr.addr = region_;
        mr.len = kPoolBytes;
        qx_buf_init(&mr);
        BufInterface::Init();
    }
    ~BufferPool() {
        BufInterface::Clear();
        qx_buf_uninit();
        qx_buf_domain_uninit();
        std::free(region_);
    }

  private:
    char* region_;
};

// A second thread that runs one job at a time for the benchmark thread.
class Helper {
  public:
    Helper() : thread_([this] { Loop(); }) {}
    ~Helper() {
        Run(nullptr);
        thread_.join();
    }
    // Runs `job` there (null ends the thread) and waits for it.
    void Run(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = std::move(job);
        pending_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !pending_; });
    }

  private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            cv_.wait(lock, [this] { return pending_; });
            if (!job_) {
                pending_ = false;
                cv_.notify_all();
                return;
            }
            job_();
            pending_ = false;
            cv_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool pending_ = false;
    std::thread thread_;
};

void BM_AllocFreeLocal(benchmark::State& state) {
    BufferPool pool;
    double net_ns = 0;
    double malloc_ns = 0;
    Helper owner;  // a fresh thread: its domain is its own
    owner.Run([&] {
        protocol::alloc::ThreadInitialize();
        void* handles[kBatch];
        void* blocks[kBatch];
        constexpr int kBatches = 20000;
        auto net_batch = [&] {
            for (void*& handle : handles) {
                static_cast<char*>(protocol::AllocateBuf(kBufSize, &handle))[0] = 1;
            }
            benchmark::ClobberMemory();
            for (void* handle : handles) {
                protocol::FreeBuf(handle);
            }
        };
        auto malloc_batch = [&] {
            for (void*& block : blocks) {
                block = std::malloc(kBufSize);
                static_cast<char*>(block)[0] = 1;
                benchmark::DoNotOptimize(block);
            }
            benchmark::ClobberMemory();
            for (void* block : blocks) {
                std::free(block);
            }
        };
        for (int i = 0; i < kBatches / 10; ++i) {  // warm
            net_batch();
            malloc_batch();
        }
        auto start = Clock::now();
        for (int i = 0; i < kBatches; ++i) {
            net_batch();
        }
        net_ns = NsSince(start) / (kBatches * kBatch);
        start = Clock::now();
        for (int i = 0; i < kBatches; ++i) {
            malloc_batch();
        }
        malloc_ns = NsSince(start) / (kBatches * kBatch);
        protocol::alloc::ThreadShutdown();
    });
    for (auto _ : state) {
    }
    state.counters["net_ns"] = net_ns;
    state.counters["malloc_ns"] = malloc_ns;
    state.counters["ratio"] = malloc_ns / net_ns;
}
BENCHMARK(BM_AllocFreeLocal)->Iterations(1);

void BM_AllocFreeForeign(benchmark::State& state) {
    BufferPool pool;
    Helper owner;
    Helper other;
    owner.Run([] { protocol::alloc::ThreadInitialize(); });
    other.Run([] { protocol::alloc::ThreadInitialize(); });
    void* handles[kBatch];
    void* blocks[kBatch];
    double alloc_ns = 0, free_ns = 0, drain_ns = 0, malloc_ns = 0, free_malloc_ns = 0;
    constexpr int kBatches = 5000;
    for (int i = 0; i < kBatches; ++i) {
        owner.Run([&] {
            const auto start = Clock::now();
            for (void*& handle : handles) {
                static_cast<char*>(protocol::AllocateBuf(kBufSize, &handle))[0] = 1;
            }
            alloc_ns += NsSince(start);
            const auto malloc_start = Clock::now();
            for (void*& block : blocks) {
                block = std::malloc(kBufSize);
                static_cast<char*>(block)[0] = 1;
                benchmark::DoNotOptimize(block);
            }
            malloc_ns += NsSince(malloc_start);
        });
        other.Run([&] {
            const auto start = Clock::now();
            for (void* handle : handles) {
                protocol::FreeBuf(handle);
            }
            free_ns += NsSince(start);
            const auto free_start = Clock::now();
            for (void* block : blocks) {
                std::free(block);
            }
            free_malloc_ns += NsSince(free_start);
        });
        owner.Run([&] {
            const auto start = Clock::now();
            protocol::alloc::ThreadTick();
            drain_ns += NsSince(start);
        });
    }
    owner.Run([] { protocol::alloc::ThreadShutdown(); });
    other.Run([] { protocol::alloc::ThreadShutdown(); });
    for (auto _ : state) {
    }
    const double n = kBatches * kBatch;
    state.counters["alloc_ns"] = alloc_ns / n;
    state.counters["foreign_free_ns"] = free_ns / n;
    state.counters["drain_ns"] = drain_ns / n;
    state.counters["net_ns"] = (alloc_ns + free_ns + drain_ns) / n;
    state.counters["malloc_ns"] = (malloc_ns + free_malloc_ns) / n;
}
BENCHMARK(BM_AllocFreeForeign)->Iterations(1);

void BM_DataCrc(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    // The payload in IOSlice blocks of 32 KiB; the plain checksum reads the same bytes from one
    // buffer.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 131 + 7);
    }
    common::IOSlice slice;
    for (size_t at = 0; at < size; at += 32768) {
        slice.append(bytes.data() + at, std::min<size_t>(32768, size - at));
    }
    const CrcInfo full{true, true, kDataCrcFull};
    const CrcInfo sample{true, true, kDataCrcSample};
    // Each figure is the fastest of 15 interleaved runs of about 2 ms: the least disturbed by
    // other load on the machine.
    const int rounds = static_cast<int>((8u << 20) / size) + 20;
    auto time = [&](auto&& fn) {
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            benchmark::DoNotOptimize(fn());
        }
        return NsSince(start) / rounds;
    };
    auto plain = [&] { return common::crc32v(bytes.data(), static_cast<uint32_t>(size)); };
    auto full_crc = [&] { return CRC32Data(full, slice); };
    auto sample_crc = [&] { return CRC32Data(sample, slice); };
    double full_ns = 1e18, sample_ns = 1e18, plain_ns = 1e18;
    for (auto _ : state) {
        for (int rep = 0; rep < 15; ++rep) {
            plain_ns = std::min(plain_ns, time(plain));
            full_ns = std::min(full_ns, time(full_crc));
            sample_ns = std::min(sample_ns, time(sample_crc));
        }
    }
    state.counters["full_ns"] = full_ns;
    state.counters["sample_ns"] = sample_ns;
    state.counters["plain_ns"] = plain_ns;
    state.counters["full_vs_plain"] = full_ns / plain_ns;
    state.counters["full_vs_sample"] = full_ns / sample_ns;
}
BENCHMARK(BM_DataCrc)->ArgName("size")->Arg(4096)->Arg(65536)->Arg(1 << 20)->Iterations(1);

void BM_IOSliceToIoVec(benchmark::State& state) {
    const int pieces = static_cast<int>(state.range(0));
    common::PerfClock::Init();  // as network start-up does: FioNow on the TSC
    testing::RecordingTransport transport;
    transport.trans_info = TransInfo{32, 32, 1 << 20};
    TransportInterface::SetMockPtr(&transport);
    static std::vector<char> memory(1 << 20);
    const size_t piece = (64u << 10) / pieces;
    common::IOSlice slice;
    for (int i = 0; i < pieces; ++i) {
        slice.append_user_data(memory.data() + i * (piece + 64), piece, nullptr, nullptr);
    }
    std::vector<iovec> out;
    out.reserve(64);
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(IOSliceToIoVec(&slice, &out));
        benchmark::DoNotOptimize(out.data());
    }
    TransportInterface::SetMockPtr(nullptr);
}
BENCHMARK(BM_IOSliceToIoVec)->ArgName("pieces")->Arg(1)->Arg(16);

}  // namespace
}  // namespace zumet::vorn::network
