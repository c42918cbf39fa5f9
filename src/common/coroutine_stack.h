// The stacks of coroutines: fixed-size, each with a guard page below it, reused per thread.
//
// Every coroutine stack has kCoroutineStackSize usable bytes. Directly below the lowest usable
// byte lies one page mapped without any access right, so a call chain that runs past the end of
// its stack faults on that page (SIGSEGV) instead of overwriting whatever memory lies below.
//
// Reuse: a released stack goes to a cache of the releasing thread (at most kCachedStacksPerThread
// stacks; beyond that it is unmapped), and an acquire takes the most recently released stack of
// the calling thread's cache first. So once a thread has as many stacks cached as it has
// coroutines starting at a time, starting one costs no system call. Pages that a stack touched
// stay resident while it waits in the cache. A thread's cache is unmapped when the thread ends.
//
// Threads: both calls use only the calling thread's cache and take no lock; a stack may be
// acquired on one thread and released on another.
#pragma once

#include <cstddef>

namespace zumet::vorn::common::coroutine {

inline constexpr size_t kCoroutineStackSize = 131072;
inline constexpr size_t kCachedStacksPerThread = 64;

// The lowest usable byte of a stack; the stack grows down from base + kCoroutineStackSize.
// Throws std::bad_alloc when no stack can be mapped.
void* AcquireStack();
// Returns a stack that AcquireStack handed out and that no context runs on any more.
void ReleaseStack(void* base);
// The size of the guard page below each stack, in bytes.
size_t GuardSize();

}  // namespace zumet::vorn::common::coroutine
