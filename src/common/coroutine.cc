#include "common/coroutine.h"

#include "vorn_log.h"

namespace zumet::vorn::common::coroutine {
namespace {

std::atomic<uint32_t> g_sign_counter{0};

}  // namespace

std::atomic<uint32_t> CoroutineBase::co_count{0};

uint32_t GetSign() {
    return g_sign_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

CoroutineBase::CoroutineBase() {
    co_count.fetch_add(1, std::memory_order_relaxed);
}

CoroutineBase::~CoroutineBase() {
    if (state_ != kNew && state_ != kFinished && state_ != kUnwound) {
        CHANNEL_LOG(common_logger, fatal)
            << "Coroutine destruct with abnormal state which may cause a potential memleak.";
    }
    co_count.fetch_sub(1, std::memory_order_relaxed);
    // Members go in reverse order: the done callback before the fiber (and its stack).
    done_ = nullptr;
}

void CoroutineBase::SetCallback(DoneCallback&& callback) {
    if (!done_) {
        done_ = std::move(callback);
    }
}

void CoroutineBase::Prepare() {
    (void)shared_from_this();  // std::bad_weak_ptr now rather than inside the body
    PrepareOwned();
}

void CoroutineBase::PrepareOwned() {
    ASSERTION(state_ == kNew || state_ == kPrepared);
    fiber_.Create(&CoroutineBase::Body, this);
    state_ = kPrepared;
}

void CoroutineBase::Run() {
    Start(shared_from_this());
}

void CoroutineBase::Finished() {
    // The body has ended and handed its reference back: the last owner may go here, off the
    // coroutine's stack. No member is touched after `owner` is released.
    std::shared_ptr<CoroutineBase> owner = std::move(body_owner_);
    if (std::exception_ptr escaped = std::move(escaped_)) {
        std::rethrow_exception(escaped);
    }
}

void CoroutineBase::Body(void* coroutine) {
    auto* self = static_cast<CoroutineBase*>(coroutine);
    // The body and the done callback run on this stack, so the object must outlive them: the
    // reference lives here until the body is over, then goes back to Finished on the resumer's
    // stack.
    std::shared_ptr<CoroutineBase> owner = std::move(self->body_owner_);
    try {
        const int result = self->CoEntry(owner);
        self->UnlinkStarted();
        self->result_ = result;
        self->state_ = kFinished;
        if (self->done_) {
            self->done_(self, result);
        }
    } catch (const ForcedUnwind&) {
        self->UnlinkStarted();
        self->state_ = kUnwound;
        self->done_ = nullptr;  // what it holds (a parent, a collector) goes without running
    } catch (...) {
        self->UnlinkStarted();
        self->escaped_ = std::current_exception();
    }
    self->body_owner_ = std::move(owner);
}

void CoroutineBase::LinkStarted() {
    if (env_ == nullptr) {
        return;
    }
    started_next_ = env_->started_;
    if (started_next_ != nullptr) {
        started_next_->started_prev_ = this;
    }
    env_->started_ = this;
}

void CoroutineBase::UnlinkStarted() {
    if (env_ == nullptr) {
        return;
    }
    if (started_prev_ != nullptr) {
        started_prev_->started_next_ = started_next_;
    } else if (env_->started_ == this) {
        env_->started_ = started_next_;
    }
    if (started_next_ != nullptr) {
        started_next_->started_prev_ = started_prev_;
    }
    started_prev_ = nullptr;
    started_next_ = nullptr;
}

void CoroutineBase::Unwind() {
    ASSERTION(state_ == kSuspended);
    unwinding_ = true;
    state_ = kRunning;
    Enter();
}

std::function<void()> CoroutineBase::GenResumeCallback(uint32_t* sign) {
    if (sign == nullptr) {
        return {};
    }
    *sign = GetSign();
    return [self = shared_from_this(), sign = *sign] {
        std::shared_ptr<CoroutineBase> hold = self;  // lives through the resume
        hold->Resume(sign);
    };
}

CoroutineBase::DoneCallback CoroutineBase::GenResumeCallback(uint32_t* sign, int* result) {
    if (sign == nullptr) {
        return {};
    }
    *sign = GetSign();
    return [self = shared_from_this(), sign = *sign, result](CoroutineBase*, int child_result) {
        if (result != nullptr) {
            *result = child_result;
        }
        std::shared_ptr<CoroutineBase> hold = self;
        hold->Resume(sign);
    };
}

void CoroutineBase::SleepMs(unsigned ms) {
    if (ms == 0) {
        return;
    }
    uint32_t sign = 0;
    env_->AddTimer(GenResumeCallback(&sign), ms);
    Suspend(sign);
}

int CoroutineBase::Call(std::shared_ptr<CoroutineBase> child) {
    int result = 0;
    uint32_t sign = 0;
    const int r = env_->Spawn(std::move(child), GenResumeCallback(&sign, &result));
    if (r != 0) {
        return r;
    }
    Suspend(sign);
    return result;
}

int AnonymousCoroutine::CoEntry(std::weak_ptr<CoroutineBase>) {
    return body_(weak_from_this());
}

int CoroutineEnv::Spawn(std::shared_ptr<CoroutineBase> coroutine,
                        CoroutineBase::DoneCallback&& done, common::CallSite origin) {
    coroutine->BindEnv(this);
    if (done) {
        coroutine->SetCallback(std::move(done));
    }
    coroutine->PrepareOwned();
    return RunStep(CoroutineStep::FirstRun(std::move(coroutine)), origin);
}

int CoroutineEnv::AsyncResume(std::shared_ptr<CoroutineBase> coroutine, uint32_t sign,
                              common::CallSite origin) {
    return RunStep(CoroutineStep::Resume(std::move(coroutine), sign), origin);
}

CoroutineEnv::~CoroutineEnv() {
    while (started_ != nullptr) {
        CoroutineBase* coroutine = started_;
        started_ = coroutine->started_next_;
        coroutine->started_prev_ = nullptr;
        coroutine->started_next_ = nullptr;
        coroutine->env_ = nullptr;
    }
}

void CoroutineEnv::UnwindStarted() {
    while (started_ != nullptr) {
        // Held here: the coroutine's own reference goes when its body ends.
        const std::shared_ptr<CoroutineBase> coroutine = started_->shared_from_this();
        coroutine->Unwind();
        // A body that swallowed the unwind and waits again would be found again for good.
        ASSERTION(coroutine->state() == CoroutineBase::kUnwound);
    }
}

int CoroutineEnv::RunStep(CoroutineStep&& step, common::CallSite origin) {
    return Run([step = std::move(step)]() mutable { step(); }, origin);
}

}  // namespace zumet::vorn::common::coroutine
