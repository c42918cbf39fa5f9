/*
 * Forwards timers, jobs and coroutine steps to the shared work queue, turning a refused submission
 * into an error code that the caller must handle.
 */
#include "merix/client/client_coroutine_env.h"

#include "common/error_code.h"

namespace zumet::vorn::merix::client {

int Client::CoroutineEnvImpl::AddTimer(std::function<void()>&& fn, unsigned ms,
                                       common::CallSite origin) {
    work_queue_->AddTimer(ms, std::move(fn), origin);
    return 0;
}

int Client::CoroutineEnvImpl::Run(std::function<void()>&& job, common::CallSite origin) {
    return work_queue_->SubmitJob(std::move(job), kJobPrioCoroutine, origin)
               ? 0
               : error::kMerixClientClientIsBusy;
}

int Client::CoroutineEnvImpl::RunStep(common::coroutine::CoroutineStep&& step,
                                      common::CallSite origin) {
    // Only a first run takes the path that can be refused; a step that has already run goes to
    // SubmitResume and reports 0.
    if (!step.first_run()) {
        work_queue_->SubmitResume(std::move(step), origin);
        return 0;
    }
    return work_queue_->SubmitJob(std::move(step), kJobPrioCoroutine, origin)
               ? 0
               : error::kMerixClientClientIsBusy;
}

}  // namespace zumet::vorn::merix::client
