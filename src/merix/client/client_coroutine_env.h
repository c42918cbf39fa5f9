// Client::CoroutineEnvImpl: the coroutine environment of the client thread, over its work queue.
//
// Every coroutine start and every resume of the merix client is posted with priority 0
// (kJobPrioCoroutine). A start (Spawn) or a plain job (Run) is answered with 12530 ("Client is
// busy.") when the queue is full; a resume (AsyncResume) never is: the queue keeps it until the
// client thread can run it, so that a completion is never lost and the coroutine waiting for it
// never stuck. SleepMs and the other delays go through AddTimer, a one-shot timer of the client
// thread.
// The env shares the work queue with the Client, which creates the queue first and this env right
// after it; both live as long as the client, and an RPC call in flight keeps the env (and so the
// queue) alive until its reply has been handed over (co_brpc_base.h), even past the client.
//
// Threads: Run (and so CoroutineEnv::Spawn of a new coroutine and AsyncResume) from any thread;
// AddTimer only on the client thread, which calls WorkQueue::Process.
#pragma once

#include <functional>
#include <memory>

#include "common/coroutine.h"
#include "merix/client/client.h"
#include "merix/client/work_queue.h"

namespace zumet::vorn::merix::client {

class Client::CoroutineEnvImpl final : public common::coroutine::CoroutineEnv,
                                       public std::enable_shared_from_this<CoroutineEnvImpl> {
  public:
    explicit CoroutineEnvImpl(std::shared_ptr<WorkQueue> work_queue)
        : work_queue_(std::move(work_queue)) {}
    CoroutineEnvImpl(const CoroutineEnvImpl&) = delete;
    CoroutineEnvImpl& operator=(const CoroutineEnvImpl&) = delete;

    // WorkQueue::AddTimer with the same delay; always 0 (the timer id is not kept).
    int AddTimer(std::function<void()>&& fn, unsigned ms, common::CallSite origin = {}) override;
    // WorkQueue::SubmitJob with priority 0: 0 when queued, 12530 when refused.
    int Run(std::function<void()>&& job, common::CallSite origin = {}) override;

  protected:
    // The step goes into the queue as it is, with priority 0: no allocation per start or resume.
    // A first run is refused with 12530 when the queue is full; a resume is kept (always 0).
    int RunStep(common::coroutine::CoroutineStep&& step, common::CallSite origin) override;

  private:
    std::shared_ptr<WorkQueue> work_queue_;
};

}  // namespace zumet::vorn::merix::client
