// The engine's life and polling: construction, start, ProcessCompletion, the task queues, the
// status log and teardown.
#include "store/client/chunkclient/chunkclientimpl.h"

#include <thread>

#include "common/local_timer.h"
#include "common/perf_clock.h"
#include "store/client/chunkclient/own_protocol_network.h"
#include "store/client/chunkclient/pool.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

thread_local ChunkClientImpl* ChunkClientImpl::p_instance = nullptr;

namespace {

// The own protocol's service type of chunk I/O and its two channel priorities.
constexpr int kChunkIOServiceType = 1;
constexpr int kHighPriorityChannel = 1;
constexpr int kNormalChannel = 0;

}  // namespace

ChunkClientImpl::ChunkClientImpl(const std::vector<std::string>& cm_addr_list, int sub_queue,
                                 bool use_brpc, ClockFn clock)
    : cm_addr_list_(cm_addr_list),
      local_sub_queue_(static_cast<uint32_t>(sub_queue)),
      handoff_(std::make_shared<CompletionHandoff>()),
      use_brpc_(use_brpc),
      clock_(clock != nullptr ? clock : &common::PerfClock::FioNow) {
    for (uint32_t pool_id = 0; pool_id <= kMaxPoolId; ++pool_id) {
        pool_cdmap_vers_[pool_id].pool_id = pool_id;
    }
}

ChunkClientImpl::~ChunkClientImpl() {
    deleting_ = true;
    WaitForAllJobDone();
    if (chunk_master_client_ != nullptr) {
        chunk_master_client_->Shutdown();
        chunk_master_client_.reset();
    }
    if (chunk_server_client_ != nullptr) {
        chunk_server_client_->Shutdown();
        chunk_server_client_.reset();
    }
    cdmap_.reset();
    pools_.clear();
    // The rings free their objects with their members; the hand-off drops its queued tasks now
    // and any that race in later, and lives on while completions still hold it.
    handoff_->Close();
    if (p_instance == this) {
        p_instance = nullptr;
    }
}

int ChunkClientImpl::Init(ChunkClientOptions* options) {
    options_ = options;

    ChunkMasterClientOptions master_options;
    master_options.cm_rpc_timeout_ms = options->cm_rpc_timeout_ms;
    master_options.cm_addr_list = cm_addr_list_;
    chunk_master_client_ = std::make_unique<ChunkMasterClient>();
    int ret = chunk_master_client_->Init(&master_options);
    if (ret != 0) {
        CHANNEL_LOG(chunkclient_logger, warning) << "chunk_master_client init failed, ret=" << ret;
        return ret;
    }

    chunk_server_client_ = std::make_unique<ChunkServerClient>(
        static_cast<int32_t>(local_sub_queue_), clock_,
        [](int sub_queue) { return OwnProtocolNetwork::Get()->NewClient(sub_queue); });
    ret = chunk_server_client_->Init(options);
    if (ret != 0) {
        CHANNEL_LOG(chunkclient_logger, warning) << "chunk_server_client init failed, ret=" << ret;
        return ret;
    }

    cdmap_ = std::make_unique<ChunkDistributionMap>();
    if (!cdmap_->Init()) {
        CHANNEL_LOG(chunkclient_logger, warning) << "ChunkDistributionMap Init failed";
        return -1;
    }

    p_instance = this;
    chunk_master_client_->AskChunkMasterSync();
    CHANNEL_LOG(chunkclient_logger, info)
        << " ChunkClient init finish, use_brpc=" << (use_brpc_ ? 1 : 0)
        << " subqueue_id=" << local_sub_queue_;
    return 0;
}

void ChunkClientImpl::PollNetwork(uint32_t n) {
    OwnProtocolNetwork* network = OwnProtocolNetwork::Get();
    const auto sub_queue = static_cast<uint16_t>(local_sub_queue_);
    if (options_->high_priority_channel_enabled) {
        network->PollCompletion(sub_queue, kChunkIOServiceType, kHighPriorityChannel,
                                static_cast<int>(2 * n));
    }
    network->PollCompletion(sub_queue, kChunkIOServiceType, kNormalChannel, static_cast<int>(n));
}

uint32_t ChunkClientImpl::ProcessCompletion(uint32_t n) {
    if (!use_brpc_) {
        PollNetwork(n);
    }
    uint32_t ran = PollingAsyncIOJobs(n);
    ran += PollingAsyncManageJobs(n);
    UpdateChunkMaster();
    common::LocalTimer::GetInstance()->Process();
    PrintRecordLog();
    return ran;
}

uint32_t ChunkClientImpl::PollingAsyncIOJobs(uint32_t n) {
    return handoff_->Run(CompletionHandoff::Lane::kIO, n);
}

uint32_t ChunkClientImpl::PollingAsyncManageJobs(uint32_t n) {
    return handoff_->Run(CompletionHandoff::Lane::kManage, n);
}

void ChunkClientImpl::SubmitAsyncJob(Task* task) {
    handoff_->Push(CompletionHandoff::Lane::kIO, task);
}

void ChunkClientImpl::SubmitAsyncManageJob(Task* task) {
    handoff_->Push(CompletionHandoff::Lane::kManage, task);
}

void ChunkClientImpl::WaitForAllJobDone() {
    // Map fetches first (their answers must not be applied any more), and every call still in
    // flight: its completion holds the hand-off (an own-protocol request: its protocol client),
    // and running what it queues (or what the network layer dispatches) ends the operation while
    // the pools and the caller's records are still there. At most kWaitJobsDoneMs.
    const uint64_t start_ms = NowMs();
    for (;;) {
        bool fetch_pending = false;
        for (const PoolCdmapVersion& entry : pool_cdmap_vers_) {
            if (entry.cdmap_ver != 0 && entry.updating) {
                fetch_pending = true;
                break;
            }
        }
        bool calls_in_flight = handoff_->live_completions() != 0;
        if (!use_brpc_ && options_ != nullptr && chunk_server_client_ != nullptr &&
            chunk_server_client_->OwnProtocolInFlight() != 0) {
            calls_in_flight = true;
            PollNetwork(10);
        }
        uint32_t ran = PollingAsyncManageJobs(10);
        ran += PollingAsyncIOJobs(10);
        if (!fetch_pending && !calls_in_flight && ran == 0) {
            return;
        }
        const uint64_t now_ms = NowMs();
        if (now_ms > start_ms && now_ms - start_ms > kWaitJobsDoneMs) {
            CHANNEL_LOG(chunkclient_logger, warning)
                << " ChunkClient teardown stops waiting, completions in flight="
                << handoff_->live_completions();
            return;
        }
        if (ran == 0) {
            std::this_thread::yield();
        }
    }
}

void ChunkClientImpl::PrintRecordLog() {
    const uint64_t now_s = NowSec();
    if (now_s <= last_print_record_s_ + kRecordLogIntervalS) {
        return;
    }
    CHANNEL_LOG(chunkclient_logger, info)
        << " RepNum=" << rep_chunk_ring_.in_use() << " ECNum=" << ec_chunk_ring_.in_use()
        << " SegNum=" << seg_num_;
    last_print_record_s_ = now_s;
}

}  // namespace zumet::vorn::store::cc
