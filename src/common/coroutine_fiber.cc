#include "common/coroutine_fiber.h"

#include "vorn_log.h"

namespace zumet::vorn::common::coroutine {

namespace fcontext = boost::context::detail;

Fiber::~Fiber() {
    ASSERTION(!entered_ || finished_);
    GiveBackStack();
}

void Fiber::Create(Entry entry, void* arg) {
    ASSERTION(!entered_);
    GiveBackStack();
    stack_ = AcquireStack();
    context_ = fcontext::make_fcontext(static_cast<char*>(stack_) + kCoroutineStackSize,
                                       kCoroutineStackSize, &Fiber::Trampoline);
    entry_ = entry;
    arg_ = arg;
#if defined(__SANITIZE_THREAD__)
    tsan_fiber_ = __tsan_create_fiber(0);
#endif
}

void Fiber::GiveBackStack() {
    if (stack_ == nullptr) {
        return;
    }
#if defined(__SANITIZE_THREAD__)
    __tsan_destroy_fiber(tsan_fiber_);
    tsan_fiber_ = nullptr;
#endif
    ReleaseStack(stack_);
    stack_ = nullptr;
}

void Fiber::Trampoline(transfer_t from) {
    Fiber* fiber = static_cast<Fiber*>(from.data);
    fiber->caller_ = from.fctx;
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, &fiber->caller_bottom_, &fiber->caller_size_);
#endif
    fiber->entry_(fiber->arg_);

    // The last switch is made from this frame itself, not from a function it calls: a call left
    // pending here would stay on the processor's return stack and make every return of the
    // resumer mispredict.
    fiber->finished_ = true;
#if defined(__SANITIZE_ADDRESS__)
    // No fake stack to keep: this fiber never runs again.
    __sanitizer_start_switch_fiber(nullptr, fiber->caller_bottom_, fiber->caller_size_);
#endif
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(fiber->tsan_caller_, 0);
#endif
    fcontext::jump_fcontext(fiber->caller_, nullptr);
    __builtin_unreachable();
}

}  // namespace zumet::vorn::common::coroutine
