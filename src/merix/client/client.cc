#include "merix/client/client.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <utility>

#include "common/error_code.h"
#include "common/local_timer.h"
#include "merix/client/cc_wrapper/chunk_client_wrapper.h"
#include "merix/client/client_configs.h"
#include "merix/client/client_coroutine_env.h"
#include "merix/client/client_lease.h"
#include "merix/client/client_sync_ops.h"
#include "merix/client/coroutines/co_store.h"
#include "merix/client/filesystem/file.h"
#include "merix/client/filesystem/file_system.h"
#include "merix/client/work_queue.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kOpeningTimeout = std::chrono::seconds(5);
constexpr int64_t kSlowPollMs = 50;
// How long a stopping client thread waits for its lease work to return: a call in flight ends
// within its own time-out (mrx_client_heartbeat_timeout_ms, 1 s by default, per try).
constexpr auto kLeaseFinishLimit = std::chrono::seconds(5);
// How long an ending client thread polls its chunk client for the requests still in flight: the
// chunk client ends each within its own time-outs.
constexpr auto kStoreDrainLimit = std::chrono::seconds(5);

int64_t ElapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count() /
           1'000'000;
}

uint32_t ToCount(uint64_t value) {
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

}  // namespace

int Client::GlobalInit(uint32_t sub_queues) {
    return ChunkClientWrapper::GlobalInit(sub_queues);
}

void Client::GlobalFinit() {
    ChunkClientWrapper::GlobalFinit();
}

std::shared_ptr<Client> Client::CreateInstance(const std::string& name,
                                               WrapperFactory make_wrapper) {
    if (!make_wrapper) {
        make_wrapper = [] {
            return std::shared_ptr<ChunkClientWrapper>(ChunkClientWrapper::CreateInstance());
        };
    }
    // Operations hold the client too, and the last of them may let go on the client thread,
    // which cannot join itself: the client is then destroyed on a thread of its own.
    return std::shared_ptr<Client>(new Client(name, std::move(make_wrapper)), [](Client* client) {
        if (std::this_thread::get_id() == client->thread_id_.load()) {
            std::thread([client] { delete client; }).detach();
        } else {
            delete client;
        }
    });
}

Client::Client(const std::string& name, WrapperFactory make_wrapper)
    : fsmaster_addrs_(ClientConfigs::GetInstance()->options->fm_addr_list),
      instance_id_(instance_num_.fetch_add(1)),
      name_(name),
      work_queue_(std::make_shared<WorkQueue>()),
      co_env_(std::make_shared<CoroutineEnvImpl>(work_queue_)),
      make_wrapper_(std::move(make_wrapper)) {
    backend_ = std::make_shared<CoClientBackendWork>(this);
    state_.store(kCreated);
}

Client::~Client() {
    Stop();
    instance_num_.fetch_sub(1);
}

void Client::Start() {
    state_.store(kApplyingForId);
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        serving_ = true;
    }
    (void)co_env_->Spawn(backend_);
    stop_.store(false);
    thread_ = std::make_unique<std::thread>(&Client::Process, this);
}

void Client::Stop() {
    stop_.store(true);
    if (thread_ != nullptr && thread_->joinable()) {
        thread_->join();
    }
    thread_.reset();
}

void Client::Process() {
    thread_id_.store(std::this_thread::get_id());
    ClientConfigs* configs = ClientConfigs::GetInstance();
    cc_wrapper_ = make_wrapper_();
    // The chunk client belongs to the thread that initialises it, and only it polls it.
    if (const int r = cc_wrapper_->Init(); r != 0) {
        CHANNEL_LOG(merixclient_logger, error)
            << "Failed to init the chunk client of merix client " << name_ << ". r=" << r
            << ". The client cannot serve.";
        EndClientThread();
        start_error_.store(r < 0 ? -r : r);
        return;
    }
    name_ += "_" + std::to_string(getpid()) + "_" + std::to_string(gettid());
    const std::string thread_name = "fsclient:" + std::to_string(instance_id_);
    (void)pthread_setname_np(pthread_self(), thread_name.c_str());

    while (!stop_.load()) {
        Clock::time_point noted = Clock::now();
        cc_wrapper_->ProcessCompletion(ToCount(configs->configs->mrx_client_polling_count_cc));
        if (const int64_t ms = ElapsedMs(noted); ms > kSlowPollMs) {
            CHANNEL_LOG_LIMITED(merixclient_logger, warning, 10, 1)
                << ms << "ms was costed to poll chunkclient.";
        }
        noted = Clock::now();
        const uint64_t ran = work_queue_->Process(configs->configs->mrx_client_polling_count_wq);
        if (const int64_t ms = ElapsedMs(noted); ms > kSlowPollMs) {
            CHANNEL_LOG_LIMITED(merixclient_logger, warning, 10, 1)
                << ms << "ms was costed to poll work queue.";
        }
        if (ran == 0) {
            // Nothing to run: what this thread waits for (a reply read by an RPC thread, a
            // caller's next operation) is made by threads that may share its processor. A
            // busy loop would hold the processor until its slice ends; the yield hands it over
            // and costs one system call when no other thread is runnable here.
            sched_yield();
        }
    }
    FinishLeaseWork();
    EndClientThread();
    CHANNEL_LOG(merixclient_logger, trace) << "Client mainloop exited.";
}

void Client::EndClientThread() {
    EndService();
    DrainStoreCalls();
    // Nothing resumes a coroutine from here on: what still waits (an operation stopped mid-mount,
    // the calls of a fan-out that had decided) is unwound, with what its stack holds.
    co_env_->UnwindStarted();
    // The thread's timers and the chunk client go with it, on it: the queue's timers with their
    // functions, the chunk client (whose own timers are in this thread's set), then the set.
    work_queue_->CancelTimers();
    cc_wrapper_->Finit();
    common::LocalTimer::Destroy();
}

void Client::DrainStoreCalls() {
    const Clock::time_point deadline = Clock::now() + kStoreDrainLimit;
    ClientConfigs* configs = ClientConfigs::GetInstance();
    while (StoreCallsInFlight() != 0 && Clock::now() < deadline) {
        cc_wrapper_->ProcessCompletion(ToCount(configs->configs->mrx_client_polling_count_cc));
        if (StoreCallsInFlight() != 0) {
            sched_yield();  // as in the loop: the answers come from other threads
        }
    }
    if (const uint64_t left = StoreCallsInFlight(); left != 0) {
        CHANNEL_LOG(merixclient_logger, warning)
            << left << " chunk-store requests of merix client " << name_ << " did not end within "
            << kStoreDrainLimit.count() << " s; they are dropped.";
    }
}

void Client::FinishLeaseWork() {
    backend_->Wake();
    const Clock::time_point deadline = Clock::now() + kLeaseFinishLimit;
    ClientConfigs* configs = ClientConfigs::GetInstance();
    while (backend_->state() != common::coroutine::CoroutineBase::kFinished &&
           Clock::now() < deadline) {
        cc_wrapper_->ProcessCompletion(ToCount(configs->configs->mrx_client_polling_count_cc));
        if (work_queue_->ProcessCoroutines(configs->configs->mrx_client_polling_count_wq) == 0) {
            sched_yield();  // as in the loop: the reply waited for comes from another thread
        }
    }
}

void Client::EndService() {
    std::unordered_set<std::shared_ptr<AsyncContext>> pending;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        serving_ = false;
        pending.swap(pending_);
    }
    for (const std::shared_ptr<AsyncContext>& ctx : pending) {
        ctx->Complete(error::kMerixClientClientIsBusy);
    }
    // What the queued jobs hold (operations, their contexts, through them this client) goes now.
    work_queue_->Close();
}

int Client::RunAndWait(const std::shared_ptr<AsyncContext>& ctx, SyncToAsyncHelper& bridge,
                       const std::function<int()>& submit) {
    bridge.SetResumeCBToAsyncCtx(ctx.get());
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        if (!serving_) {
            return error::kMerixClientClientIsBusy;
        }
        pending_.insert(ctx);
    }
    if (const int r = submit(); r != 0) {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        pending_.erase(ctx);
        return r;
    }
    bridge.WaitCond();
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        pending_.erase(ctx);
    }
    return ctx->result;
}

int Client::SubmitOperation(std::function<void()> job) {
    if (!work_queue_->SubmitJob(std::move(job), kJobPrioOperation)) {
        CHANNEL_LOG(merixclient_logger, warning) << " Client is busy!";
        return error::kMerixClientClientIsBusy;
    }
    return 0;
}

int Client::UnMountFS(uint32_t fs_id) {
    return FileSystemOp<&FileSystem::UnMountFSAsync, UnMountFSAsyncContext>(fs_id, {}, {});
}

int Client::Seek(uint32_t file_id, uint32_t offset) {
    return FileOp<&File::Seek, SeekAsyncContext>(
        file_id,
        [offset](FileOpAsyncContext* ctx) { static_cast<SeekAsyncContext*>(ctx)->offset = offset; },
        {});
}

int Client::Tell(int32_t file_id, uint32_t* position) {
    return FileOp<&File::Tell, TellAsyncContext>(
        static_cast<uint32_t>(file_id), {}, [position](FileOpAsyncContext* ctx) {
            *position = static_cast<TellAsyncContext*>(ctx)->position;
        });
}

std::shared_ptr<FileSystem> Client::GetMountedFS(uint32_t fs_id) const {
    auto it = mounted_fs_.find(fs_id);
    return it == mounted_fs_.end() ? nullptr : it->second;
}

void Client::AddMountedFS(uint32_t fs_id, std::shared_ptr<FileSystem> fs) {
    mounted_fs_.emplace(fs_id, std::move(fs));
}

void Client::ReleaseFileSystem(uint32_t fs_id) {
    auto it = mounted_fs_.find(fs_id);
    if (it == mounted_fs_.end()) {
        return;
    }
    CHANNEL_LOG(merixclient_logger, trace) << "FileSystem with id:" << fs_id << " is released.";
    mounted_fs_.erase(it);
}

std::shared_ptr<File> Client::GetOpenedFile(uint32_t file_id) const {
    auto it = opened_files_.find(file_id);
    return it == opened_files_.end() ? nullptr : it->second;
}

int Client::OpenFilePrepare(const std::string& path) {
    CHANNEL_LOG(merixclient_logger, debug) << "Prepare to open file:'" << path << "'.";
    const Clock::time_point now = Clock::now();
    auto it = opening_files_.find(path);
    if (it != opening_files_.end() && now - it->second.start_time < kOpeningTimeout) {
        CHANNEL_LOG(merixclient_logger, warning) << "File:'" << path << "' is opening.";
        return error::kMerixClientFileIsOpening;
    }
    const uint32_t room = fd_limit_ - static_cast<uint32_t>(opened_files_.size());
    if (opening_files_.size() < room) {
        if (it != opening_files_.end()) {
            it->second.start_time = now;
        } else {
            opening_files_.emplace(path, OpeningFile{path, now});
        }
        return 0;
    }
    CHANNEL_LOG(merixclient_logger, warning)
        << "File:'" << path << "' cannot be opened due to leak of FD.";
    return error::kMerixClientReachedTheMaxLimitationOfFilesNumber;
}

int Client::OpenFileFinish(const std::string& path, const Inode& inode,
                           const std::shared_ptr<FileSystem>& fs, FileOpenMode mode,
                           uint32_t* file_id, std::weak_ptr<File>* file) {
    opening_files_.erase(path);
    auto opened = std::make_shared<File>(weak_from_this(), fs, inode);
    uint32_t id = 0;
    if (opened_files_.size() >= fd_limit_ || !fd_bitmap_.FindFirstClear(&id)) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Open file:'" << path << "' failed. Reached the max opened file number.";
        return error::kMerixClientReachedMaxOpenedFileNumber;
    }
    opened_files_.emplace(id, opened);
    fd_bitmap_.Set(id);
    opened->set_open_mode(mode);
    CHANNEL_LOG(merixclient_logger, debug) << "Open file:'" << path << "' success. fd=" << id;
    if (file_id != nullptr) {
        *file_id = id;
    }
    if (file != nullptr) {
        *file = opened;
    }
    return 0;
}

void Client::OpenFileAbort(const std::string& path) {
    opening_files_.erase(path);
}

void Client::RemoveOpenedFile(uint32_t file_id) {
    auto it = opened_files_.find(file_id);
    if (it == opened_files_.end()) {
        return;
    }
    const std::shared_ptr<File> held = std::move(it->second);
    opened_files_.erase(it);
    if (fd_bitmap_.Test(file_id)) {
        fd_bitmap_.Clear(file_id);
    }
}

void Client::OnNewIDApplied(const ClientLeaseInfo& lease, const std::string& master_addr) {
    lease_info_ = lease;
    last_refresh_ = Clock::now();
    master_addr_ = master_addr;
    state_.store(kIdHeld);
}

void Client::LeaseRefresh() {
    last_refresh_ = Clock::now();
}

bool Client::IsHeartBeatExpired() const {
    const int64_t elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_refresh_).count();
    return elapsed_ms > int64_t{lease_info_.lease_length} * 1000;
}

}  // namespace zumet::vorn::merix::client
