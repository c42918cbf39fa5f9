#include "network/thread_init.h"

#include <atomic>

#include "common/local_timer.h"
#include "common/perf_clock.h"
#include "network/global_init.h"
#include "network/interface.h"
#include "network/mempool/block_pool.h"
#include "network/perf_logger.h"
#include "network/protocol/protocol_client.h"
#include "vorn_log.h"

namespace zumet::vorn::network {

namespace {

constexpr uint64_t kLongPollNs = 1000000000;  // 1 s: a longer gap or poll is logged
constexpr uint64_t kNsPerMs = 1000000;

std::atomic<int32_t> g_sub_queue_counter{0};

// The calling thread's network state; only its thread reads or writes it.
struct ThreadNetState {
    bool thread_inited = false;
    bool sub_queue_taken = false;
    int32_t sub_queue = 0;
    bool has_poll_end = false;
    uint64_t poll_end_ns = 0;  // end of the previous PollCompletion, PerfClock nanoseconds
};

thread_local ThreadNetState tls_net;

}  // namespace

common::Error ThreadLocalInit(const ThreadInitNetOption& option) {
    if (tls_net.thread_inited) {
        CHANNEL_LOG(network_logger, info)
            << "network local thread init success already. please do not init repeatly.";
        return common::Error();
    }
    if (const int ret = mempool::GetHeadPool().Init(); ret != 0) {
        CHANNEL_LOG(network_logger, error)
            << "init head pool failed: ret: " << ret << ", sub_queue: " << option.sub_queue;
        return ret;
    }
    if (const int ret = mempool::GetDataPool().Init(); ret != 0) {
        CHANNEL_LOG(network_logger, error)
            << "init data pool failed: ret: " << ret << ", sub_queue: " << option.sub_queue;
        return ret;
    }
    WorkerInitOptions worker_options{};
    for (size_t i = 0; i < option.service_types.size(); ++i) {
        worker_options.service_type |= option.service_types[i];
        CHANNEL_LOG(network_logger, info)
            << "get worker init option, seq: " << i << ", sub_queue: " << option.sub_queue
            << ", service type: " << unsigned{option.service_types[i]};
    }
    const int ret = TransportInterface::Get()->QxWorkerInit(static_cast<uint16_t>(option.sub_queue),
                                                            &worker_options);
    if (ret != 0) {
        CHANNEL_LOG(network_logger, error) << "network local thread init failed. ret: " << ret;
        return ret;
    }
    if (g_env_init != nullptr) {
        g_env_init();
    }
    tls_net.thread_inited = true;
    CHANNEL_LOG(network_logger, info)
        << "network local thread init success. sub_queue: " << option.sub_queue
        << ", tid: " << common::sysutils::GetTid();
    return common::Error();
}

void ThreadLocalClear() {
    if (!tls_net.thread_inited) {
        CHANNEL_LOG(network_logger, info) << "network local thread clear already or not init yet.";
        return;
    }
    if (g_env_shut != nullptr) {
        g_env_shut();
    }
    TransportInterface::Get()->QxWorkerExit(static_cast<uint16_t>(GetTlsSubQueueId()));
    mempool::GetDataPool().Clear();
    mempool::GetHeadPool().Clear();
    ProtocolClient::ClearPool();
    common::LocalTimer::Destroy();
    tls_net.thread_inited = false;
    CHANNEL_LOG(network_logger, info)
        << "network local thread clear success. tid: " << common::sysutils::GetTid()
        << ", subqueue: " << GetTlsSubQueueId();
}

int PollCompletion(uint16_t local_sub_queue, int service_type, int channel_priority, int num) {
    ThreadNetState& state = tls_net;
    if (!state.has_poll_end) {
        state.poll_end_ns = common::PerfClock::FioNow();
        state.has_poll_end = true;
    }
    common::PerfLogger& perf = ThreadPerfLogger();
    uint64_t start_ns = 0;
    if (perf.enabled()) {
        start_ns = common::PerfClock::FioNow();
        const uint64_t interval = start_ns - state.poll_end_ns;
        perf.Record(kPerfPollGap, interval);
        if (interval > kLongPollNs) {
            CHANNEL_LOG(network_logger, info)
                << "poll interval time is too long. interval(ms): " << interval / kNsPerMs
                << ", local_sub_queue: " << local_sub_queue << ", service_type: " << service_type
                << ", channel_priority: " << channel_priority << ", num: " << num;
        }
    }

    // Before start-up and after tear-down there is no transport: nothing can have completed.
    TransportInterface* transport = TransportInterface::Get();
    if (transport == nullptr) {
        return 0;
    }
    const int ret = transport->PollCompletion(local_sub_queue, service_type, channel_priority, num);

    if (start_ns != 0) {
        const uint64_t duration = common::PerfClock::FioNow() - start_ns;
        perf.Record(kPerfPoll, duration);
        if (duration > kLongPollNs) {
            CHANNEL_LOG(network_logger, info)
                << "PollCompletion too long. interval(ms): " << duration / kNsPerMs
                << ", local_sub_queue: " << local_sub_queue << ", service_type: " << service_type
                << ", channel_priority: " << channel_priority << ", num: " << num;
        }
    }
    common::LocalTimer::GetInstance()->Process();
    if (g_env_poll != nullptr) {
        g_env_poll();
    }
    state.poll_end_ns = common::PerfClock::FioNow();
    return ret;
}

int AcquireSubQueueId() {
    return g_sub_queue_counter.fetch_add(1, std::memory_order_relaxed);
}

int GetTlsSubQueueId() {
    if (!tls_net.sub_queue_taken) {
        tls_net.sub_queue = AcquireSubQueueId();
        tls_net.sub_queue_taken = true;
    }
    return tls_net.sub_queue;
}

int GetChannelPriority(int priority) {
    return priority >= 5 && priority <= 9 ? 1 : 0;
}

}  // namespace zumet::vorn::network
