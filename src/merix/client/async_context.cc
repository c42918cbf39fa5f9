/*
 * The thread that finishes an operation hands its result to a waiting caller here: Complete runs
 * the callback that SetResumeCBToAsyncCtx installed, and that callback's Resume ends WaitCond.
 */
#include "merix/client/async_context.h"

namespace zumet::vorn::merix::client {

bool AsyncContext::Complete(int r) {
    // The atomic exchange lets one of several racing calls through, so the callback cannot run
    // twice.
    if (completed_.exchange(true)) {
        return false;
    }
    result = r;
    if (callback) {
        callback(this, user_arg);
    }
    return true;
}

void ReadAsyncContext::ToPReadCtx(PReadAsyncContext* pread, uint32_t at) const {
    // bytes_read is not copied, so the count must be fetched from pread afterwards.
    pread->user_arg = user_arg;
    pread->callback = callback;
    pread->result = result;
    pread->client = client;
    pread->file = file;
    pread->offset = at;
    pread->length = length;
    pread->buffer = buffer;
}

void SyncToAsyncHelper::SetResumeCBToAsyncCtx(AsyncContext* ctx) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = false;
    }
    ctx->callback = [this](AsyncContext*, void*) { Resume(); };
}

void SyncToAsyncHelper::WaitCond() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return done_; });
}

void SyncToAsyncHelper::Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    cond_.notify_all();
}

}  // namespace zumet::vorn::merix::client
