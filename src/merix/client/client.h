// Client: the file-system client of a process.
//
// One Client owns one thread, the client thread, on which every file-system operation runs as a
// coroutine (common/coroutine.h) driven by the client's work queue (work_queue.h) through its
// coroutine environment, Client::CoroutineEnvImpl (client_coroutine_env.h).
//
// What is here so far: the work queue and the environment, made with the client; the lease's
// outcome that the operations read (the client id and its lease, the address of the file-system
// master that granted them, the dead flag that makes every operation refuse to run). The client
// thread, the lease's work and the tables of mounted file systems and open files come with them.
//
// Ownership: CreateInstance returns the only owning reference; the client owns its work queue and
// environment. Mounted file systems and open files hold the client weakly, operations strongly.
//
// Threads: state() may be read by any thread; everything else belongs to the client thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "merix/client/fs_client_records.h"

namespace zumet::vorn::merix::client {

class WorkQueue;

class Client : public std::enable_shared_from_this<Client> {
  public:
    class CoroutineEnvImpl;

    enum State : uint32_t {
        kCreated = 0,
        kApplyingForId = 1,
        kIdHeld = 2,
    };

    // A new client named `name` (the host name), with its work queue and environment.
    static std::shared_ptr<Client> CreateInstance(const std::string& name);
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A master granted `lease` (client id and length): kept with the time of the grant and the
    // granting master's address, which later calls to a master go to; the state becomes kIdHeld.
    void OnNewIDApplied(const ClientLeaseInfo& lease, const std::string& master_addr);

    // Once the lease is lost: set for good, and every operation then ends with 12537.
    bool IsDead() const { return dead_; }
    void SetDead() { dead_ = true; }

    State state() const { return static_cast<State>(state_.load()); }
    const std::string& name() const { return name_; }
    const ClientLeaseInfo& lease_info() const { return lease_info_; }
    // The master that granted the client id; empty until then.
    const std::string& master_addr() const { return master_addr_; }
    WorkQueue& work_queue() const { return *work_queue_; }
    CoroutineEnvImpl& co_env() const { return *co_env_; }

  private:
    explicit Client(const std::string& name);

    bool dead_ = false;
    ClientLeaseInfo lease_info_;
    std::chrono::steady_clock::time_point last_refresh_;
    std::atomic<uint32_t> state_{kCreated};  // written sequentially consistent
    std::string master_addr_;
    std::string name_;
    std::shared_ptr<WorkQueue> work_queue_;
    std::shared_ptr<CoroutineEnvImpl> co_env_;
};

}  // namespace zumet::vorn::merix::client
