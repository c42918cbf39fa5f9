#include "common/coroutine_stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace zumet::vorn::common::coroutine {
namespace {

size_t PageSize() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// One mapping per stack: the guard page, then the usable bytes.
void* MapStack() {
    const size_t guard = PageSize();
    void* mapping = ::mmap(nullptr, guard + kCoroutineStackSize, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        throw std::bad_alloc();
    }
    char* base = static_cast<char*>(mapping) + guard;
    if (::mprotect(base, kCoroutineStackSize, PROT_READ | PROT_WRITE) != 0) {
        ::munmap(mapping, guard + kCoroutineStackSize);
        throw std::bad_alloc();
    }
    return base;
}

void UnmapStack(void* base) {
    const size_t guard = PageSize();
    ::munmap(static_cast<char*>(base) - guard, guard + kCoroutineStackSize);
}

// Stacks released on this thread, the most recent last. Owned by the thread; unmapped with it.
class StackCache {
  public:
    StackCache() = default;
    StackCache(const StackCache&) = delete;
    StackCache& operator=(const StackCache&) = delete;
    ~StackCache() {
        while (count_ > 0) {
            UnmapStack(stacks_[--count_]);
        }
    }

    void* Take() { return count_ > 0 ? stacks_[--count_] : nullptr; }
    bool Keep(void* base) {
        if (count_ == stacks_.size()) {
            return false;
        }
        stacks_[count_++] = base;
        return true;
    }

  private:
    std::array<void*, kCachedStacksPerThread> stacks_{};
    size_t count_ = 0;
};

thread_local StackCache t_cache;

}  // namespace

void* AcquireStack() {
    void* base = t_cache.Take();
    return base != nullptr ? base : MapStack();
}

void ReleaseStack(void* base) {
#if defined(__SANITIZE_ADDRESS__)
    // No frame lives on a stack given back, but frames left by an exception (a coroutine unwound
    // where it waited) may still be marked: the next coroutine on this stack, or the next mapping
    // at its address, starts clean.
    ASAN_UNPOISON_MEMORY_REGION(base, kCoroutineStackSize);
#endif
    if (!t_cache.Keep(base)) {
        UnmapStack(base);
    }
}

size_t GuardSize() {
    return PageSize();
}

}  // namespace zumet::vorn::common::coroutine
