// Doubles and helpers of the network layer's tests.
//
//   RecordingTransport  a TransportInterface that answers GetTransInfo and GetConnInfo from what
//                       the test sets, records every ReturnMem (the entries and the calling
//                       thread) and counts calls; every other operation records its name and
//                       answers QX_E_NOT_SUPPORTED.
//   InMemoryBuf         a BufInterface over the heap with `domain_count` domain ids: GetBuf
//                       hands out fresh buffers (len = size, user_data = the tag) up to
//                       `max_buf_size` bytes each; it notes the first thread that takes from a
//                       domain as its owner and counts every take or give-back of a domain's
//                       buffer on another thread (which the real transport cannot survive).
//   ScriptedTransport   a RecordingTransport that also answers start-up, workers, polls and
//                       memory registration as the test scripts them, records what it was given
//                       (the InitOptions and mask of QxInit, regions, worker ids and masks) and
//                       notes "poll" in an event list shared with the test's other doubles.
//   EventLog            names of events in the order they happened, from any thread.
//   SlotGuard           installs a double in a slot for its scope and empties the slot after.
//   ThreadRunner        one thread that runs the test's steps in order, synchronously.
//   LogCapture          the text of every log record pushed while it lives.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock/log_capture.h"
#include "network/interface.h"
#include "vorn_log.h"

namespace zumet::vorn::network::testing {

class RecordingTransport : public TransportInterface {
  public:
    struct Returned {
        std::vector<iovec> entries;
        int tid;
    };

    // ---- what the test sets ----
    int trans_info_ret = 0;
    TransInfo trans_info{QX_DEFAULT_MAX_SEND_SGE, 105, QX_DEFAULT_RAW_LEN};
    std::map<unsigned long, ConnInfo> conns;  // handles GetConnInfo accepts

    // ---- what it saw ----
    std::atomic<int> trans_info_calls{0};
    std::vector<std::string> calls;  // names of the operations without an answer of their own

    std::vector<Returned> Returns() {
        std::lock_guard<std::mutex> lock(mutex_);
        return returns_;
    }

    int GetTransInfo(TransInfo* info) override {
        trans_info_calls += 1;
        if (trans_info_ret == 0) {
            *info = trans_info;
        }
        return trans_info_ret;
    }
    int GetConnInfo(unsigned long conn, ConnInfo* info) override {
        const auto it = conns.find(conn);
        if (it == conns.end()) {
            return -1;
        }
        *info = it->second;
        return 0;
    }
    void ReturnMem(BufVectorT* msg) override {
        std::lock_guard<std::mutex> lock(mutex_);
        returns_.push_back(
            {std::vector<iovec>(msg->iov, msg->iov + msg->count), common::sysutils::GetTid()});
    }

    int StartServer(EntityAddrT*, int, AcceptCallback, void*) override {
        return Other("StartServer");
    }
    int StopServer(EntityAddrT*) override { return Other("StopServer"); }
    long OpenConnection(EntityAddrT*, ConnOptions*, ConnStatusCallback, void*) override {
        return Other("OpenConnection");
    }
    int CloseConnection(unsigned long) override { return Other("CloseConnection"); }
    int ResetConnection(unsigned long) override { return Other("ResetConnection"); }
    int RegisterConnStatusCallback(unsigned long, ConnStatusCallback, void*) override {
        return Other("RegisterConnStatusCallback");
    }
    int RegisterSendCallback(unsigned long, SendCallback) override {
        return Other("RegisterSendCallback");
    }
    int SendMessage(unsigned long, uint16_t, BufVectorT*, int, Mode*, void*, int*) override {
        return Other("SendMessage");
    }
    int RegisterReceiveCallback(unsigned long, uint16_t, ReceiveCallback) override {
        return Other("RegisterReceiveCallback");
    }
    int RegisterConnectionRxContext(unsigned long, uint16_t, void*) override {
        return Other("RegisterConnectionRxContext");
    }
    int PollCompletion(uint16_t, int, int, int) override { return Other("PollCompletion"); }
    int RegisterMem(void*, unsigned long, int) override { return Other("RegisterMem"); }
    int UnRegisterMem(int) override { return Other("UnRegisterMem"); }
    int RegisterMems(void*, unsigned long) override { return Other("RegisterMems"); }
    int UnRegisterMems(int) override { return Other("UnRegisterMems"); }
    int QxDumpStat(char*, int) override { return Other("QxDumpStat"); }
    int QxDumpWorkerStat(char*, int) override { return Other("QxDumpWorkerStat"); }
    int QxInit(InitOptions*, unsigned) override { return Other("QxInit"); }
    void QxExit() override { Other("QxExit"); }
    int QxWorkerInit(uint16_t, WorkerInitOptions*) override { return Other("QxWorkerInit"); }
    int QxWorkerExit(uint16_t) override { return Other("QxWorkerExit"); }

  private:
    int Other(const char* name) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.emplace_back(name);
        return QX_E_NOT_SUPPORTED;
    }

    std::mutex mutex_;
    std::vector<Returned> returns_;
};

class EventLog {
  public:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(events_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class ScriptedTransport : public RecordingTransport {
  public:
    struct Registration {
        void* addr;
        unsigned long len;
        int flags;
        int id;
    };

    // ---- what the test scripts (set before the calls) ----
    int qx_init_ret = 0;
    int register_mems_ret = 0;  // the first of three ids, or a refusal
    int register_mem_fail = 0;  // non-zero: RegisterMem answers it
    int worker_init_ret = 0;
    int poll_ret = 0;
    EventLog* events = nullptr;  // receives "poll"

    // ---- what it saw ----
    std::atomic<int> qx_init_calls{0};
    std::atomic<int> qx_exit_calls{0};
    std::atomic<int> poll_calls{0};
    InitOptions init_options{};
    unsigned init_mask = 0;
    std::string init_cpu;  // the core list text QxInit was given ("<null>" for none)

    int QxInit(InitOptions* options, unsigned mask) override {
        std::lock_guard<std::mutex> lock(mutex_);
        qx_init_calls += 1;
        init_options = *options;
        init_mask = mask;
        init_cpu = options->cpu != nullptr ? options->cpu : "<null>";
        return qx_init_ret;
    }
    void QxExit() override { qx_exit_calls += 1; }
    int RegisterMems(void* addr, unsigned long len) override {
        std::lock_guard<std::mutex> lock(mutex_);
        mems_.push_back({addr, len, 0, register_mems_ret});
        return register_mems_ret;
    }
    int UnRegisterMems(int id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        unregistered_mems_.push_back(id);
        return 0;
    }
    int RegisterMem(void* addr, unsigned long len, int flags) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const int id = register_mem_fail != 0 ? register_mem_fail : next_mr_id_++;
        mem_.push_back({addr, len, flags, id});
        return id;
    }
    int UnRegisterMem(int id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        unregistered_mem_.push_back(id);
        return 0;
    }
    int QxWorkerInit(uint16_t worker_id, WorkerInitOptions* options) override {
        std::lock_guard<std::mutex> lock(mutex_);
        worker_inits_.push_back({worker_id, options->service_type});
        return worker_init_ret;
    }
    int QxWorkerExit(uint16_t worker_id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        worker_exits_.push_back(worker_id);
        return 0;
    }
    int PollCompletion(uint16_t, int, int, int) override {
        poll_calls += 1;
        if (events != nullptr) {
            events->Add("poll");
        }
        return poll_ret;
    }

    std::vector<Registration> Mems() { return Locked(mems_); }
    std::vector<int> UnregisteredMems() { return Locked(unregistered_mems_); }
    std::vector<Registration> Mem() { return Locked(mem_); }
    std::vector<int> UnregisteredMem() { return Locked(unregistered_mem_); }
    std::vector<std::pair<uint16_t, uint16_t>> WorkerInits() { return Locked(worker_inits_); }
    std::vector<uint16_t> WorkerExits() { return Locked(worker_exits_); }

  private:
    template <typename T>
    T Locked(const T& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        return value;
    }

    std::mutex mutex_;
    int next_mr_id_ = 10;
    std::vector<Registration> mems_;
    std::vector<int> unregistered_mems_;
    std::vector<Registration> mem_;
    std::vector<int> unregistered_mem_;
    std::vector<std::pair<uint16_t, uint16_t>> worker_inits_;  // (worker id, service mask)
    std::vector<uint16_t> worker_exits_;
};

class InMemoryBuf : public BufInterface {
  public:
    explicit InMemoryBuf(int domain_count = 8, uint32_t max_buf_size = 4u << 20)
        : max_buf_size_(max_buf_size), domains_(domain_count) {}
    ~InMemoryBuf() override {
        for (qx_buf_t* buf : live_) {
            Destroy(buf);
        }
    }

    qx_buf_t* GetBuf(int domain, uint32_t size, uint64_t user_tag) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (domain < 0 || domain >= static_cast<int>(domains_.size()) || size > max_buf_size_ ||
            domains_[domain].full) {
            return nullptr;
        }
        NoteOwner(domain);
        auto* buf = new qx_buf_t{};
        buf->addr = std::malloc(size);
        buf->len = size;
        buf->user_data = user_tag;
        buf->domain = static_cast<uint32_t>(domain);
        domains_[domain].out += 1;
        live_.push_back(buf);
        return buf;
    }
    void PutBuf(qx_buf_t* buf) override {
        std::lock_guard<std::mutex> lock(mutex_);
        NoteOwner(static_cast<int>(buf->domain));
        domains_[buf->domain].out -= 1;
        domains_[buf->domain].returned += 1;
        std::erase(live_, buf);
        Destroy(buf);
    }
    int DumpBuf(qx_buf_stats_t* stats) override {
        std::lock_guard<std::mutex> lock(mutex_);
        stats->cur_used = live_.size();
        stats->max_used = live_.size();
        return 0;
    }
    int AllocDomainId() override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t id = 0; id < domains_.size(); ++id) {
            if (!domains_[id].taken) {
                domains_[id].taken = true;
                domains_[id].owner = std::thread::id();
                return static_cast<int>(id);
            }
        }
        return -1;
    }
    void FreeDomainId(int id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        domains_[id].taken = false;
    }
    uint32_t MaxBufSize() override { return max_buf_size_; }

    // ---- for the test ----
    void SetFull(int domain, bool full) {
        std::lock_guard<std::mutex> lock(mutex_);
        domains_[domain].full = full;
    }
    int Outstanding(int domain) {
        std::lock_guard<std::mutex> lock(mutex_);
        return domains_[domain].out;
    }
    int Returned(int domain) {
        std::lock_guard<std::mutex> lock(mutex_);
        return domains_[domain].returned;
    }
    bool Taken(int domain) {
        std::lock_guard<std::mutex> lock(mutex_);
        return domains_[domain].taken;
    }
    int ForeignUses() const { return foreign_uses_.load(); }

  private:
    struct Domain {
        bool taken = false;
        bool full = false;
        std::thread::id owner;
        int out = 0;
        int returned = 0;
    };

    void NoteOwner(int domain) {
        Domain& d = domains_[domain];
        if (d.owner == std::thread::id()) {
            d.owner = std::this_thread::get_id();
        } else if (d.owner != std::this_thread::get_id()) {
            foreign_uses_ += 1;
        }
    }
    static void Destroy(qx_buf_t* buf) {
        std::free(buf->addr);
        delete buf;
    }

    const uint32_t max_buf_size_;
    std::mutex mutex_;
    std::vector<Domain> domains_;
    std::vector<qx_buf_t*> live_;
    std::atomic<int> foreign_uses_{0};
};

// Installs `impl` (owned by the test) for the scope; the slot is empty afterwards.
template <typename Interface>
class SlotGuard {
  public:
    explicit SlotGuard(Interface* impl) { Interface::SetMockPtr(impl); }
    ~SlotGuard() { Interface::SetMockPtr(nullptr); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
};

class ThreadRunner {
  public:
    ThreadRunner() : thread_([this] { Loop(); }) {}
    ~ThreadRunner() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    ThreadRunner(const ThreadRunner&) = delete;
    ThreadRunner& operator=(const ThreadRunner&) = delete;

    // Runs `step` on the runner's thread and returns once it has run.
    void Run(std::function<void()> step) {
        std::unique_lock<std::mutex> lock(mutex_);
        steps_.push_back(std::move(step));
        cv_.notify_all();
        cv_.wait(lock, [this] { return steps_.empty() && !busy_; });
    }

  private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            cv_.wait(lock, [this] { return stop_ || !steps_.empty(); });
            if (steps_.empty()) {
                return;
            }
            std::function<void()> step = std::move(steps_.front());
            steps_.pop_front();
            busy_ = true;
            lock.unlock();
            step();
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> steps_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// Runs `fn` on a thread of its own (fresh thread-local state) and waits for it.
inline void RunOnNewThread(const std::function<void()>& fn) {
    std::thread(fn).join();
}

using vorn::testing::LogCapture;

}  // namespace zumet::vorn::network::testing
