// Client: the file-system client of a process.
//
// One Client owns one thread, the client thread, on which every file-system operation runs as a
// coroutine (common/coroutine.h) driven by the client's work queue (work_queue.h) through its
// coroutine environment, Client::CoroutineEnvImpl (client_coroutine_env.h).
#pragma once

#include <memory>

namespace zumet::vorn::merix::client {

class Client : public std::enable_shared_from_this<Client> {
  public:
    class CoroutineEnvImpl;
};

}  // namespace zumet::vorn::merix::client
