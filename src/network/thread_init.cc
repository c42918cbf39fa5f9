#include "network/thread_init.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/local_timer.h"
#include "network/global_init.h"
#include "network/interface.h"
#include "network/mempool/block_pool.h"
#include "network/perf_logger.h"
#include "network/protocol/client_clock.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/send_ctx.h"
#include "vorn_log.h"

namespace zumet::vorn::network {

namespace {

constexpr uint64_t kLongPollNs = 1000000000;  // 1 s: a longer gap or poll is logged
constexpr uint64_t kNsPerMs = 1000000;
// How long a leaving thread polls for the sends the transport still holds for it.
constexpr auto kLeaveDrainLimit = std::chrono::seconds(10);
constexpr int kLeaveDrainBudget = 64;

std::atomic<int32_t> g_sub_queue_counter{0};

// The calling thread's network state; only its thread reads or writes it.
struct ThreadNetState {
    bool thread_inited = false;
    bool sub_queue_taken = false;
    int32_t sub_queue = 0;
    // The worker ThreadLocalInit started (the caller's choice, which need not be sub_queue): the
    // one a leaving thread drains and exits.
    uint16_t worker = 0;
    bool has_poll_end = false;
    uint64_t poll_end_ns = 0;  // end of the previous PollCompletion, client-clock nanoseconds
    // The service type this thread last polled each channel priority (0, 1) with, or -1: what
    // a leaving thread polls while it waits for its sends.
    int polled_service_type[2] = {-1, -1};
    // Per channel priority: no later than the start of its last poll that stayed under its
    // budget (TakenInSinceNs); 0 before the first.
    uint64_t taken_in_since_ns[2] = {0, 0};
};

thread_local ThreadNetState tls_net;

// Polls the channels this thread polled until the transport holds none of its sends (each
// points into the thread's head pool and its data), or for kLeaveDrainLimit. The thread's
// protocol clients are gone by now, so their connections are closed or still serve other threads:
// either way every send completes, at the latest with "channel closed" once the channels of a
// closed connection have closed. Whether none is held any more.
bool DrainHeldSends(ThreadNetState& state) {
    const auto deadline = std::chrono::steady_clock::now() + kLeaveDrainLimit;
    while (HeldSendDataCtxs() > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        int polled = 0;
        for (int priority = 0; priority < 2; ++priority) {
            if (state.polled_service_type[priority] >= 0) {
                polled += PollCompletion(state.worker, state.polled_service_type[priority],
                                         priority, kLeaveDrainBudget);
            }
        }
        if (polled == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    return true;
}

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
    tls_net.worker = static_cast<uint16_t>(option.sub_queue);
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
    // A send's record and header lie in the head pool and its data in the thread's buffers: the
    // transport must be done with every one before they go, or a completion polled later (by the
    // worker that takes over this one's send queues) writes into freed memory.
    const bool drained = DrainHeldSends(tls_net);
    if (g_env_shut != nullptr) {
        g_env_shut();
    }
    TransportInterface::Get()->QxWorkerExit(tls_net.worker);
    if (drained) {
        mempool::GetDataPool().Clear();
        mempool::GetHeadPool().Clear();
        ProtocolClient::ClearPool();
    } else {
        // Kept for good rather than freed under the transport: the pools stay registered.
        CHANNEL_LOG(network_logger, error)
            << "network local thread clear: " << HeldSendDataCtxs()
            << " sends still held by the transport after "
            << std::chrono::seconds(kLeaveDrainLimit).count()
            << " s, the thread's pools are kept. worker: " << tls_net.worker;
    }
    common::LocalTimer::Destroy();
    tls_net.polled_service_type[0] = tls_net.polled_service_type[1] = -1;
    tls_net.taken_in_since_ns[0] = tls_net.taken_in_since_ns[1] = 0;
    tls_net.thread_inited = false;
    CHANNEL_LOG(network_logger, info)
        << "network local thread clear success. tid: " << common::sysutils::GetTid()
        << ", worker: " << tls_net.worker;
}

int PollCompletion(uint16_t local_sub_queue, int service_type, int channel_priority, int num) {
    ThreadNetState& state = tls_net;
    const int priority_index = channel_priority != 0 ? 1 : 0;
    state.polled_service_type[priority_index] = service_type;
    if (!state.has_poll_end) {
        state.poll_end_ns = client_clock::NowNs();
        state.has_poll_end = true;
    }
    // This poll starts no earlier than the previous one ended: one clock read less per poll.
    const uint64_t poll_start_bound_ns = state.poll_end_ns;
    common::PerfLogger& perf = ThreadPerfLogger();
    uint64_t start_ns = 0;
    if (perf.enabled()) {
        start_ns = client_clock::NowNs();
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
    if (ret < num) {
        state.taken_in_since_ns[priority_index] = poll_start_bound_ns;
    }

    if (start_ns != 0) {
        const uint64_t duration = client_clock::NowNs() - start_ns;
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
    state.poll_end_ns = client_clock::NowNs();
    return ret;
}

uint64_t TakenInSinceNs() {
    const ThreadNetState& state = tls_net;
    uint64_t since_ns = UINT64_MAX;
    for (int priority = 0; priority < 2; ++priority) {
        if (state.polled_service_type[priority] >= 0) {
            since_ns = std::min(since_ns, state.taken_in_since_ns[priority]);
        }
    }
    return since_ns;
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
