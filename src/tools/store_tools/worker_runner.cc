#include "tools/store_tools/worker_runner.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

#include "common/affinity_list.h"
#include "common/local_timer.h"
#include "rpc/quit.h"
#include "store/client/chunkclient/chunkclient_records.h"
#include "store/client/chunkclient/own_protocol_network.h"
#include "tools/store_tools/bench.h"
#include "tools/store_tools/long_test.h"
#include "tools/store_tools/tool_args.h"
#include "tools/store_tools/vorn_cc_flags.h"

namespace zumet::vorn::store {

rpc::LatencyRecorder g_latency_recorder("client_lat");
rpc::LatencyRecorder g_width_recorder("client_width");
rpc::LatencyRecorder g_read_latency_recorder("client_read_lat");
rpc::LatencyRecorder g_read_width_recorder("client_read_width");

namespace {

constexpr size_t kThreadNameMax = 15;  // without the terminating zero
constexpr int kInvalidArgument = -22;

// The first start failure and the first run failure that workers reported; 0 for none. The
// condition wakes the report loop at a start failure.
std::atomic<int> g_start_failure{0};
std::atomic<int> g_run_failure{0};
std::mutex g_failure_mutex;
std::condition_variable g_failure_reported;

void KeepFirst(std::atomic<int>* slot, int code) {
    int none = 0;
    slot->compare_exchange_strong(none, code == 0 ? -1 : code);
}

// Waits up to one second; true when a worker reported a start failure by then.
bool StartFailedWithinASecond() {
    std::unique_lock lock(g_failure_mutex);
    return g_failure_reported.wait_for(lock, std::chrono::seconds(1),
                                       [] { return g_start_failure.load() != 0; });
}

// A worker whose body returned leaves the network layer when it joined it: a transport worker
// that no longer polls would hold back every deferred release of the transport's channels (a
// reset connection would never finish its tear-down, and the sends of the other workers on it
// would never complete), and a minute without its polls ends the process through the health
// check. The thread's timer set, which the client used, goes with the thread.
void LeaveNetwork() {
    if (!cc::ChunkClientOptions::GetInstance()->use_brpc) {
        cc::OwnProtocolNetwork::Get()->ThreadLocalClear();
    }
    common::LocalTimer::Destroy();
}

// Thread entries. A worker's chunk client is gone when its body returns.
void* BenchThreadMain(void* arg) {
    BenchThread(static_cast<Args*>(arg));
    LeaveNetwork();
    return nullptr;
}

void* LongTestThreadMain(void* arg) {
    LongTestThread(static_cast<LongTestArg*>(arg));
    LeaveNetwork();
    return nullptr;
}

bool IsLongTest(const std::string& type) {
    return type == "long_test" || type == "long_test_unalign";
}

}  // namespace

void GetIOThreadCPUs(const std::string& cpu_set, std::vector<int>* cpus) {
    if (FLAGS_thread_num == 0 || cpu_set.empty()) {
        return;
    }
    const size_t open = cpu_set.find('[');
    const size_t close = cpu_set.find(']');
    std::string text;
    if (open == std::string::npos && close == std::string::npos) {
        text = "[" + cpu_set + "]";
    } else if (open == 0 && cpu_set.rfind('[') == 0 && close == cpu_set.size() - 1 &&
               cpu_set.size() > 2) {
        text = cpu_set;
    } else {
        return;
    }
    try {
        *cpus = common::affinity_list::ParseCPURangeString(text);
    } catch (const std::exception& error) {
        std::cout << "Warning: invalid cpu list " << cpu_set << ": " << error.what() << std::endl;
        cpus->clear();
        return;
    }
    if (!cpus->empty() && cpus->size() < FLAGS_thread_num) {
        std::cout << "Warning: io thread cpu cnt " << cpus->size()
                  << " is smaller than io thread num " << FLAGS_thread_num << std::endl;
    }
}

int WorkerCpu(uint32_t index, const std::vector<int>& cpus, long online_cpus) {
    if (cpus.empty()) {
        return -1;
    }
    const int cpu = cpus[index % cpus.size()];
    if (cpu < 1 || cpu >= online_cpus) {
        std::cout << "Warning: invalid cpu id " << cpu << std::endl;
        return -1;
    }
    return cpu;
}

void PinCurrentThread(const char* prefix, int cpu) {
    const std::string name = std::string(prefix) + std::to_string(cpu);
    pthread_setname_np(pthread_self(), name.substr(0, kThreadNameMax).c_str());
    if (cpu < 0 || cpu >= CPU_SETSIZE) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

void ReportWorkerStartFailure(int code) {
    {
        std::lock_guard lock(g_failure_mutex);
        KeepFirst(&g_start_failure, code);
    }
    g_failure_reported.notify_all();
}

void ReportWorkerFailure(int code) {
    if (code != 0) {
        KeepFirst(&g_run_failure, code);
    }
}

bool WorkersShouldStop() {
    return g_start_failure.load(std::memory_order_relaxed) != 0 || rpc::IsAskedToQuit();
}

int WorkerSubQueue(uint32_t index) {
    if (cc::ChunkClientOptions::GetInstance()->use_brpc) {
        return static_cast<int>(index);
    }
    return static_cast<int>(cc::OwnProtocolNetwork::Get()->GetTlsSubQueueId());
}

int RunWorkers() {
    if (FLAGS_thread_num == 0) {
        std::fprintf(stderr, "invalid --thread_num=0: --type=%s needs one worker thread at least\n",
                     FLAGS_type.c_str());
        return kInvalidArgument;
    }
    // Installs the stop handlers before any worker starts, so that SIGINT is seen by all.
    rpc::IsAskedToQuit();
    const bool long_test = IsLongTest(FLAGS_type);
    std::vector<int> cpus;
    GetIOThreadCPUs(FLAGS_cpu_set, &cpus);
    const long online_cpus = sysconf(_SC_NPROCESSORS_ONLN);

    // The benchmark workers' records live until every worker has been joined; a long-test
    // worker owns and frees its own record.
    std::vector<std::unique_ptr<Args>> bench_args;
    std::vector<pthread_t> threads;
    bool created_all = true;
    for (uint32_t i = 0; i < FLAGS_thread_num; ++i) {
        const int cpu = WorkerCpu(i, cpus, online_cpus);
        pthread_t thread;
        int rc = 0;
        if (long_test) {
            auto* arg = new LongTestArg(LongTestArgFromFlags(i, cpu));
            rc = pthread_create(&thread, nullptr, LongTestThreadMain, arg);
            if (rc != 0) {
                delete arg;
            }
        } else {
            bench_args.push_back(std::make_unique<Args>(ArgsFromFlags()));
            Args* args = bench_args.back().get();
            args->index = i;
            args->cpu = cpu;
            args->recorder = &g_latency_recorder;
            rc = pthread_create(&thread, nullptr, BenchThreadMain, args);
        }
        if (rc != 0) {
            std::cout << " fail to create pthread" << std::endl;
            // The workers already running stop as at a start failure and are joined below, so
            // that the process's shutdown finds no worker in the network layer.
            created_all = false;
            ReportWorkerStartFailure(-1);
            break;
        }
        threads.push_back(thread);
    }

    while (!rpc::IsAskedToQuit()) {
        if (StartFailedWithinASecond()) {
            break;
        }
        if (long_test) {
            std::printf("iops: %ld, latency: %ld, width: %ldBytes\n", g_latency_recorder.qps(1),
                        g_latency_recorder.latency(1), g_width_recorder.latency(1));
        } else {
            std::printf("iops: %ld, latency: %ld\n", g_latency_recorder.qps(1),
                        g_latency_recorder.latency(1));
        }
        std::fflush(stdout);
    }
    for (pthread_t thread : threads) {
        pthread_join(thread, nullptr);
    }
    if (!created_all) {
        return -1;
    }
    const int start_failure = g_start_failure.load();
    return start_failure != 0 ? start_failure : g_run_failure.load();
}

}  // namespace zumet::vorn::store
