// Fiber: one execution context with a stack of its own, the context switch under the coroutines.
//
// A fiber runs one entry function on a stack from coroutine_stack.h. Switching is asymmetric:
// SwitchIn, called by a resumer on any stack (the thread's own or another fiber's), runs the fiber
// until it calls SwitchOut or its entry function returns; control then goes back to that resumer.
// A fiber resumed from inside another fiber returns into that other fiber, so resumes nest like
// calls. The switch itself is Boost.Context's fcontext (a few register moves, no system call).
//
// Lifetime: Create maps or reuses a stack and arms the entry without running it. The stack goes
// back to the calling thread's cache as soon as the entry function has returned (inside the
// SwitchIn that saw it return), or when a fiber that never ran is destroyed or created again.
// A fiber must not be destroyed while its entry function is part-way through (entered and not
// returned): its frames would be lost; that is a broken invariant and fails an assertion.
//
// Errors: the entry function must not let an exception escape (the bottom of a fiber's stack has
// no caller to unwind into); Create throws std::bad_alloc when no stack can be had.
//
// Threads: a fiber is switched by one thread at a time; it may move between threads only while
// it is switched out. Under AddressSanitizer and ThreadSanitizer every switch is announced to the
// sanitizer, so both follow the change of stacks.
#pragma once

#include <cstddef>

#include <boost/context/detail/fcontext.hpp>

#include "common/coroutine_stack.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zumet::vorn::common::coroutine {

class Fiber {
  public:
    using Entry = void (*)(void* arg);

    Fiber() = default;
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;
    ~Fiber();

    // Arms `entry(arg)` on a stack; it starts at the first SwitchIn. A fiber created before and
    // never entered is replaced. Throws std::bad_alloc.
    void Create(Entry entry, void* arg);
    // Resumer side: runs the fiber until it switches out or its entry returns. The fiber must be
    // created, not finished, and not running. Inline, as SwitchOut: every call level between two
    // switches costs a mispredicted return after each switch.
    void SwitchIn() {
        entered_ = true;
#if defined(__SANITIZE_ADDRESS__)
        void* resumer_fake_stack = nullptr;
        __sanitizer_start_switch_fiber(&resumer_fake_stack, stack_, kCoroutineStackSize);
#endif
#if defined(__SANITIZE_THREAD__)
        tsan_caller_ = __tsan_get_current_fiber();
        __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
        context_ = boost::context::detail::jump_fcontext(context_, this).fctx;
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_finish_switch_fiber(resumer_fake_stack, nullptr, nullptr);
#endif
        if (finished_) {
            GiveBackStack();  // the entry returned: nothing runs on the stack any more
        }
    }
    // Fiber side, from inside the running fiber: back to the resumer; returns at the next SwitchIn.
    void SwitchOut() {
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_start_switch_fiber(&fake_stack_, caller_bottom_, caller_size_);
#endif
#if defined(__SANITIZE_THREAD__)
        __tsan_switch_to_fiber(tsan_caller_, 0);
#endif
        caller_ = boost::context::detail::jump_fcontext(caller_, nullptr).fctx;
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_finish_switch_fiber(fake_stack_, &caller_bottom_, &caller_size_);
#endif
    }

    bool Finished() const {
        return finished_;
    }

  private:
    using fcontext_t = boost::context::detail::fcontext_t;
    using transfer_t = boost::context::detail::transfer_t;

    // The bottom frame of every fiber: runs the entry, then leaves the stack for good.
    [[noreturn]] static void Trampoline(transfer_t from);
    void GiveBackStack();

    void* stack_ = nullptr;         // lowest usable byte; null before Create and once finished
    fcontext_t context_ = nullptr;  // where SwitchIn continues the fiber
    fcontext_t caller_ = nullptr;   // where SwitchOut continues the resumer
    Entry entry_ = nullptr;
    void* arg_ = nullptr;
    bool entered_ = false;
    bool finished_ = false;
#if defined(__SANITIZE_ADDRESS__)
    void* fake_stack_ = nullptr;           // the fiber's own fake frames while it is switched out
    const void* caller_bottom_ = nullptr;  // the resumer's stack, for the switch back
    size_t caller_size_ = 0;
#endif
#if defined(__SANITIZE_THREAD__)
    void* tsan_fiber_ = nullptr;
    void* tsan_caller_ = nullptr;
#endif
};

}  // namespace zumet::vorn::common::coroutine
