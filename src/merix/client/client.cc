#include "merix/client/client.h"

#include "merix/client/client_coroutine_env.h"
#include "merix/client/work_queue.h"

namespace zumet::vorn::merix::client {

std::shared_ptr<Client> Client::CreateInstance(const std::string& name) {
    return std::shared_ptr<Client>(new Client(name));
}

Client::Client(const std::string& name)
    : name_(name),
      work_queue_(std::make_shared<WorkQueue>()),
      co_env_(std::make_shared<CoroutineEnvImpl>(work_queue_)) {}

Client::~Client() = default;

void Client::OnNewIDApplied(const ClientLeaseInfo& lease, const std::string& master_addr) {
    lease_info_ = lease;
    last_refresh_ = std::chrono::steady_clock::now();
    master_addr_ = master_addr;
    state_.store(kIdHeld);
}

}  // namespace zumet::vorn::merix::client
