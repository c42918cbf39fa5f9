// Task: one piece of deferred work that a completion hands to the thread owning a chunk client
// engine (ChunkClientImpl). RPC answers arrive on the RPC runtime's threads; they are wrapped into
// tasks there and run later, on the owning thread, inside its ProcessCompletion.
//
// HandlerTask<&ChunkClientImpl::HandleX> binds one engine handler to its arguments. The answer
// messages and RPC controllers that the handler takes over are held by the task until it runs,
// so a task dropped without running (its engine is gone) frees them instead of leaking them.
// Every other argument (shard requests, the caller's records and arguments) is carried as it is:
// their owners keep them.
//
// Ownership: a task is a heap object owned by whoever holds the pointer (the producer until the
// push, then the queue, then the polling loop, which deletes it after Run).
#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "rpc/controller.h"

namespace zumet::vorn::store::cc {

class Task {
  public:
    Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    virtual ~Task() = default;

    // Runs the work once; the caller deletes the task afterwards.
    virtual void Run() = 0;

  private:
    friend class TaskQueue;
    // The queue's link to the task pushed after this one; a task is in one queue at a time.
    std::atomic<Task*> queue_next_{nullptr};
};

// An unbounded multi-producer, single-consumer FIFO of tasks, linked through the tasks
// themselves, so that a push never allocates and never fails. Push: one atomic exchange and one
// store, from any thread. Pop: only on the consumer thread; it may report empty while a push is
// between its two steps (that task and the ones pushed after it show on a later pop), which a
// polling consumer does not notice.
class TaskQueue {
  public:
    TaskQueue() : head_(&stub_), tail_(&stub_) {}
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    void Push(Task* task) {
        task->queue_next_.store(nullptr, std::memory_order_relaxed);
        Task* previous = head_.exchange(task, std::memory_order_acq_rel);
        previous->queue_next_.store(task, std::memory_order_release);
    }

    // The oldest task, now the caller's, or null.
    Task* Pop() {
        Task* tail = tail_;
        Task* next = tail->queue_next_.load(std::memory_order_acquire);
        if (tail == &stub_) {
            if (next == nullptr) {
                return nullptr;
            }
            tail_ = next;
            tail = next;
            next = next->queue_next_.load(std::memory_order_acquire);
        }
        if (next != nullptr) {
            tail_ = next;
            return tail;
        }
        if (tail != head_.load(std::memory_order_acquire)) {
            return nullptr;  // a push is half done
        }
        // `tail` is the last task: put the stub behind it so that it can be taken.
        Push(&stub_);
        next = tail->queue_next_.load(std::memory_order_acquire);
        if (next == nullptr) {
            return nullptr;
        }
        tail_ = next;
        return tail;
    }

  private:
    class Stub final : public Task {
      public:
        void Run() override {}
    };

    Stub stub_;
    alignas(64) std::atomic<Task*> head_;  // the task pushed last; written by producers
    alignas(64) Task* tail_;               // the consumer's end
};

// A task that runs a callable without arguments.
template <class Fn>
class FunctionTask final : public Task {
  public:
    explicit FunctionTask(Fn fn) : fn_(std::move(fn)) {}
    void Run() override { fn_(); }

  private:
    Fn fn_;
};

template <class Fn>
Task* MakeTask(Fn&& fn) {
    return new FunctionTask<std::decay_t<Fn>>(std::forward<Fn>(fn));
}

namespace task_detail {

// Pointers the handlers take ownership of: answer messages and RPC controllers.
template <class T>
inline constexpr bool kHandlerOwned =
    std::is_base_of_v<google::protobuf::Message, T> || std::is_same_v<T, rpc::Controller>;

// How a task holds one handler argument until it runs, and how it passes it on.
template <class T>
struct HeldArg {
    using Type = T;
    static T Pass(Type& held) { return std::move(held); }
};

template <class T>
requires kHandlerOwned<T>
struct HeldArg<T*> {
    using Type = std::unique_ptr<T>;
    static T* Pass(Type& held) { return held.release(); }
};

}  // namespace task_detail

template <auto kHandler>
class HandlerTask;

// A task that calls `(engine->*kHandler)(args...)`; the arguments are bound by value at
// construction, in the order of the handler's parameters.
template <class Engine, class... Params, void (Engine::*kHandler)(Params...)>
class HandlerTask<kHandler> final : public Task {
  public:
    // `engine` is only dereferenced by Run, on the engine's owning thread.
    template <class... Args>
    explicit HandlerTask(Engine* engine, Args&&... args)
        : engine_(engine),
          args_(typename task_detail::HeldArg<Params>::Type(std::forward<Args>(args))...) {}

    void Run() override { Call(std::index_sequence_for<Params...>{}); }

  private:
    template <size_t... I>
    void Call(std::index_sequence<I...>) {
        (engine_->*kHandler)(task_detail::HeldArg<Params>::Pass(std::get<I>(args_))...);
    }

    Engine* const engine_;
    std::tuple<typename task_detail::HeldArg<Params>::Type...> args_;
};

}  // namespace zumet::vorn::store::cc
