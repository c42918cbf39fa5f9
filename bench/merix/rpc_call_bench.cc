// One RPC call coroutine per round trip beside the runtime's own asynchronous call of the same
// method, in one run, against a file-system master in the same process that answers at once.
//
// Each iteration runs a batch of kBatch calls on each road with `depth` calls in flight,
// rotating which road goes first, timed on the wall clock (every road spans threads):
//
//   raw        Stub::DealGetFSInfoRequest with a closure that issues the slot's next call, on
//              one rpc::Channel: the runtime's best case
//   queued     the same calls, but each closure posts a plain job to a client thread (a work
//              queue polled without pause, as the merix client's thread does), and that job
//              issues the next call: the cost of handing every reply to one polling thread
//   coroutine  on such a client thread, `depth` coroutines each run their calls one after
//              another as child coroutines (CoroutineBase::Call), every call a new call object
//              over the merix client's call layers and channel cache
//
// Counters: `calls_per_s` of the coroutine road, `raw_calls_per_s`, `queued_calls_per_s`,
// `x_raw` = coroutine calls/s over raw calls/s (the target is at least 0.8) and `x_queued` =
// coroutine over queued (what the coroutine, the call object and the cache add to the hand-off).
// A polling thread competes for a processor with the runtime's threads: on a machine with fewer
// idle processors than busy threads the hand-off waits for the scheduler, which the queued road
// shows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/coroutine.h"
#include "common/local_timer.h"
#include "merix/client/client_coroutine_env.h"
#include "merix/client/coroutines/co_master.h"
#include "merix/client/work_queue.h"
#include "merix/common/master_client.pb.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {
namespace {

using Clock = std::chrono::steady_clock;
using common::coroutine::CoroutineBase;

constexpr int64_t kBatch = 2000;

class InstantFsMaster final : public ::merix::ClientToFsMasterService {
  public:
    void DealGetFSInfoRequest(google::protobuf::RpcController*,
                              const ::merix::GetFSInfoRequest* request,
                              ::merix::GetFSInfoResponse* response,
                              google::protobuf::Closure* done) override {
        response->set_r(0);
        response->set_fs_name(request->fs_name());
        response->set_fs_id(2);
        done->Run();
    }
};

struct SharedMaster {
    SharedMaster() {
        Logger::SetCoreSeverityLvl(severity_level::warning);
        server.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE);
        server.Start("127.0.0.1:0");
        address = "127.0.0.1:" + std::to_string(server.listen_port());
    }
    InstantFsMaster service;
    rpc::Server server;
    std::string address;
};

SharedMaster& Master() {
    static SharedMaster* master = new SharedMaster;
    return *master;
}

// Counts down to zero from any thread; the bench thread waits for it.
class Latch {
  public:
    explicit Latch(int64_t count) : count_(count) {}
    void CountDown() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) {
            done_.notify_all();
        }
    }
    void Wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return count_ <= 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    int64_t count_;
};

// --- the runtime's own asynchronous calls ----------------------------------------------------

struct RawSlot {
    rpc::Controller cntl;
    ::merix::GetFSInfoRequest request;
    ::merix::GetFSInfoResponse response;
};

// A client thread: a work queue polled without pause, as the merix client's thread polls, and
// its coroutine env. It polls only between Start and Stop (one batch), so that it takes no
// processor from the other roads' batches, and keeps its queue and its coroutine stacks.
class ClientThread {
  public:
    ClientThread()
        : queue_(std::make_shared<WorkQueue>()), env_(queue_), thread_([this] { Loop(); }) {}
    ~ClientThread() {
        {
            std::lock_guard lock(mutex_);
            exit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void Start() {
        {
            std::lock_guard lock(mutex_);
            polling_ = true;
        }
        wake_.notify_one();
    }
    void Stop() {
        std::lock_guard lock(mutex_);
        polling_ = false;
    }
    WorkQueue& queue() { return *queue_; }
    Client::CoroutineEnvImpl& env() { return env_; }

  private:
    void Loop() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return polling_ || exit_; });
                if (exit_) {
                    common::LocalTimer::Destroy();
                    return;
                }
            }
            for (int pass = 0; pass < 1024; ++pass) {
                queue_->Process(10);
            }
        }
    }

    std::shared_ptr<WorkQueue> queue_;
    Client::CoroutineEnvImpl env_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool polling_ = false;
    bool exit_ = false;
    std::thread thread_;
};

// Keeps `depth` calls in flight until kBatch have ended; each closure issues its slot's next
// call, directly or (with a client thread) through a job on that thread.
class RawLoad {
  public:
    RawLoad(rpc::Channel* channel, int64_t depth)
        : stub_(channel), slots_(static_cast<size_t>(depth)) {}

    // Seconds for one batch; negative when a call failed.
    double RunBatch(ClientThread* client) {
        client_ = client;
        if (client != nullptr) {
            client->Start();
        }
        to_issue_ = kBatch;
        Latch done(static_cast<int64_t>(slots_.size()));
        done_ = &done;
        const auto start = Clock::now();
        for (RawSlot& slot : slots_) {
            Issue(&slot);
        }
        done.Wait();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (client != nullptr) {
            client->Stop();
        }
        return failed_ ? -1 : seconds;
    }

  private:
    void Issue(RawSlot* slot) {
        to_issue_.fetch_sub(1);
        slot->cntl.Reset();
        slot->request.set_fs_name("Merix");
        stub_.DealGetFSInfoRequest(&slot->cntl, &slot->request, &slot->response,
                                   rpc::NewCallback(this, &RawLoad::OnEnd, slot));
    }
    void OnEnd(RawSlot* slot) {
        if (slot->cntl.Failed() || slot->response.r() != 0) {
            failed_ = true;
        }
        if (to_issue_.load() <= 0 || failed_) {
            done_->CountDown();
        } else if (client_ == nullptr) {
            Issue(slot);
        } else if (!client_->queue().SubmitJob([this, slot] { Issue(slot); }, kJobPrioCoroutine)) {
            failed_ = true;
            done_->CountDown();
        }
    }

    MasterStub stub_;
    std::vector<RawSlot> slots_;
    std::atomic<int64_t> to_issue_{0};
    std::atomic<bool> failed_{false};
    Latch* done_ = nullptr;
    ClientThread* client_ = nullptr;
};

// --- RPC call coroutines on a client thread --------------------------------------------------

// Runs calls one after another while the shared count lasts, each as a child coroutine.
class Driver : public CoroutineBase {
  public:
    Driver(const std::string& address, std::atomic<int64_t>* to_issue, std::atomic<bool>* failed)
        : address_(address), to_issue_(to_issue), failed_(failed) {}

  protected:
    int CoEntry(std::weak_ptr<CoroutineBase>) override {
        while (to_issue_->fetch_sub(1) > 0) {
            if (Call<CoDealGetFSInfo_Master>(address_, "Merix", nullptr) != 0) {
                *failed_ = true;
                return 1;
            }
        }
        return 0;
    }

  private:
    const std::string& address_;
    std::atomic<int64_t>* const to_issue_;
    std::atomic<bool>* const failed_;
};

class CoroutineLoad {
  public:
    explicit CoroutineLoad(int64_t depth) : depth_(depth) {}

    // Seconds for one batch; negative when a call failed.
    double RunBatch(ClientThread* client) {
        std::atomic<int64_t> to_issue{kBatch};
        std::atomic<bool> failed{false};
        Latch done(depth_);
        client->Start();
        const auto start = Clock::now();
        client->queue().SubmitJob(
            [&] {
                for (int64_t i = 0; i < depth_; ++i) {
                    client->env().Spawn(
                        std::make_shared<Driver>(Master().address, &to_issue, &failed),
                        [&done](CoroutineBase*, int) { done.CountDown(); });
                }
            },
            kJobPrioOperation);
        done.Wait();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        client->Stop();
        return failed ? -1 : seconds;
    }

  private:
    const int64_t depth_;
};

void BM_GetFsInfoRoundTrip(benchmark::State& state) {
    const int64_t depth = state.range(0);
    rpc::Channel channel;
    rpc::ChannelOptions options;
    options.timeout_ms = 30000;
    if (channel.Init(Master().address.c_str(), &options) != 0) {
        state.SkipWithError("channel");
        return;
    }
    RawLoad raw(&channel, depth);
    CoroutineLoad coroutine(depth);
    ClientThread queued_client;
    ClientThread coroutine_client;
    enum Road { kRaw, kQueued, kCoroutine, kRoads };
    double seconds[kRoads] = {};
    int first = 0;
    for (auto _ : state) {
        double batch[kRoads] = {};
        for (int i = 0; i < kRoads; ++i) {
            const int road = (first + i) % kRoads;
            batch[road] = road == kCoroutine
                              ? coroutine.RunBatch(&coroutine_client)
                              : raw.RunBatch(road == kQueued ? &queued_client : nullptr);
        }
        first = (first + 1) % kRoads;
        for (int road = 0; road < kRoads; ++road) {
            if (batch[road] < 0) {
                state.SkipWithError("a call failed");
                return;
            }
            seconds[road] += batch[road];
        }
        state.SetIterationTime(batch[kCoroutine]);
    }
    const double calls = static_cast<double>(state.iterations() * kBatch);
    state.counters["calls_per_s"] = calls / seconds[kCoroutine];
    state.counters["raw_calls_per_s"] = calls / seconds[kRaw];
    state.counters["queued_calls_per_s"] = calls / seconds[kQueued];
    state.counters["x_raw"] = seconds[kRaw] / seconds[kCoroutine];
    state.counters["x_queued"] = seconds[kQueued] / seconds[kCoroutine];
}

BENCHMARK(BM_GetFsInfoRoundTrip)->Arg(1)->Arg(64)->UseManualTime()->MinTime(3.0);

}  // namespace
}  // namespace zumet::vorn::merix::client
