// Stackful coroutines on one scheduling thread, resumed only with the sign of the wait in force.
//
// A coroutine (a subclass of CoroutineBase) runs straight-line code in CoEntry and suspends
// wherever it waits for something outside itself: an RPC reply, a chunk-store completion, a timer
// or a child coroutine. Every wait takes a fresh number from GetSign, its sign; whatever ends the
// wait resumes the coroutine with that sign, and a resume acts only when its sign is the sign of
// the suspension in force. So a late or duplicated callback of an earlier wait can never wake the
// coroutine at the wrong place: it is ignored, silently.
//
//     class CoAsk : public CoroutineBase {
//         int CoEntry(std::weak_ptr<CoroutineBase>) override {
//             uint32_t sign = GetSign();
//             auto self = shared_from_this();
//             StartRequest([self, sign] { self->env()->AsyncResume(self, sign); });  // any thread
//             Suspend(sign);                        // back here once the request answered
//             return Call<CoChild>(args...);        // a child coroutine, run to completion
//         }
//     };
//     env->Spawn(std::make_shared<CoAsk>(), [](CoroutineBase*, int result) { ... });
//
// The scheduler is a CoroutineEnv: Spawn prepares a coroutine and hands its first run to the
// env's job queue (Run); AsyncResume hands a resume to that queue from any thread; AddTimer runs a
// function on the scheduling thread after a delay (SleepMs). Collector lets one coroutine start
// several children and take their results in the order in which they finish.
//
// Ownership: every coroutine and every Collector is owned by a std::shared_ptr (operations that
// need a strong reference throw std::bad_weak_ptr otherwise). Once Spawn has run, the caller may
// drop its reference: the queued job keeps the coroutine alive until it runs, and from then on the
// coroutine keeps itself alive until CoEntry returns and its done callback has run. Resume
// callbacks, timers and resume jobs hold further references. A coroutine that suspends and is
// never resumed is freed only when its env unwinds it (UnwindStarted, for an env whose queue
// stops for good): its Suspend then throws, its stack unwinds with every destructor run, and its
// done callback is dropped without running. A body therefore never swallows every exception
// (catch (...) without a rethrow) around a wait. Each coroutine has a stack of its own
// (kCoroutineStackSize bytes with a guard page below, see coroutine_stack.h), taken at Prepare and
// given back to the thread as soon as CoEntry and the done callback have returned; running past it
// faults at once on the guard page.
//
// Errors: an exception that escapes CoEntry is kept and rethrown from the Run or Resume call that
// last entered the coroutine, on the scheduling thread; the coroutine then stays in state
// kRunning for good, its result is not set and its done callback never runs. A refused job
// (the env's Run returning non-zero) reaches the callers of Spawn, AsyncResume and Call as that
// code; Collector hands it over as the refused child's result. Prepare (and so Spawn) throws
// std::bad_alloc when no stack can be had.
//
// Threads: everything runs on the env's scheduling thread, except AsyncResume (any thread; as
// thread-safe as the env's Run) and Spawn of a coroutine that no other thread knows yet (its first
// run still happens on the scheduling thread). Only one coroutine runs at a time; no coroutine
// state is locked. The sign counter and the live counts are atomic. Logs go to channel "common".
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "common/call_site.h"
#include "common/coroutine_fiber.h"
#include "common/error_code.h"
#include "vorn_log.h"

namespace zumet::vorn::common::coroutine {

// A fresh sign: the process-wide counter incremented atomically; the first sign is 1 and the
// counter wraps at 2^32. Any thread.
uint32_t GetSign();

class CoroutineEnv;

class CoroutineBase : public std::enable_shared_from_this<CoroutineBase> {
  public:
    enum State : uint32_t {
        kNew = 0,        // constructed
        kPrepared = 1,   // stack and context exist; waits for Run
        kRunning = 2,    // the body runs (or a coroutine resumed from it runs); also after a throw
        kSuspended = 3,  // waits in Suspend for the recorded sign
        kFinished = 4,   // CoEntry returned; result() is valid
        kUnwound = 5,    // ended by its env's UnwindStarted while it waited; no result
    };
    // Called once with the coroutine and its result when CoEntry has returned, on the
    // coroutine's own stack: whatever it resumes runs at once and returns here when it stops.
    using DoneCallback = std::function<void(CoroutineBase*, int)>;

    CoroutineBase();
    CoroutineBase(const CoroutineBase&) = delete;
    CoroutineBase& operator=(const CoroutineBase&) = delete;
    // Logs at fatal "Coroutine destruct with abnormal state which may cause a potential memleak."
    // unless the state is kNew, kFinished or kUnwound.
    virtual ~CoroutineBase();

    void BindEnv(CoroutineEnv* env) { env_ = env; }
    // Installs the done callback unless one is installed already (then nothing changes).
    void SetCallback(DoneCallback&& callback);
    // kNew (or kPrepared, which is prepared anew) -> kPrepared: takes a stack and arms the body.
    // Throws std::bad_weak_ptr (not owned by a shared_ptr) or std::bad_alloc (no stack).
    void Prepare();
    // kPrepared -> kRunning: the first entry; returns when the coroutine suspends or finishes.
    // Rethrows an exception that escaped CoEntry.
    void Run();
    // From inside the running coroutine, on itself: records `sign`, kSuspended, and switches back
    // to the resumer. Returns once Resume(sign) has come; throws (an exception of no standard
    // type, caught at the bottom of the coroutine) when the env unwinds the coroutine instead.
    void Suspend(uint32_t sign) {
        ASSERTION(state_ == kRunning);
        sign_ = sign;
        state_ = kSuspended;
        fiber_.SwitchOut();
        if (unwinding_) [[unlikely]] {
            throw ForcedUnwind{};
        }
    }
    // Continues the coroutine when it is suspended with exactly `sign`; otherwise does nothing.
    // Returns when the coroutine suspends again or finishes; rethrows an exception that escaped
    // CoEntry.
    void Resume(uint32_t sign) {
        if (state_ != kSuspended || sign_ != sign) {
            return;
        }
        state_ = kRunning;
        Enter();
    }
    // Stores a fresh sign through `sign` and returns a callback that resumes this coroutine with
    // it (holding a strong reference to the coroutine for as long as the callback exists). A null
    // `sign` gives an empty function. Throws std::bad_weak_ptr.
    std::function<void()> GenResumeCallback(uint32_t* sign);
    // The same shaped as a done callback: it stores its int argument through `result` (unless
    // null), then resumes.
    DoneCallback GenResumeCallback(uint32_t* sign, int* result);
    // Suspends the calling coroutine for `ms` milliseconds on a timer of the env; 0 returns at
    // once without yielding.
    void SleepMs(unsigned ms);
    // Runs `child` to completion as a coroutine of this env and returns its result; returns the
    // env's refusal code at once (without suspending) when the child cannot be scheduled.
    int Call(std::shared_ptr<CoroutineBase> child);
    template <typename T, typename... Args>
    int Call(Args&&... args) {
        return Call(std::make_shared<T>(std::forward<Args>(args)...));
    }

    State state() const { return state_; }
    int result() const { return result_; }
    uint32_t sign() const { return sign_; }
    CoroutineEnv* env() const { return env_; }

    // Live coroutine objects; kept for diagnosis, read by nothing.
    static std::atomic<uint32_t> co_count;

  protected:
    // The coroutine's body; `self` refers to this coroutine.
    virtual int CoEntry(std::weak_ptr<CoroutineBase> self) = 0;

  private:
    friend class CoroutineEnv;
    friend class CoroutineStep;

    // What Suspend throws to unwind the stack of a coroutine that its env ends.
    struct ForcedUnwind {};

    // Prepare without the ownership check: the caller holds the coroutine by a shared_ptr.
    void PrepareOwned();
    // kPrepared -> kRunning with `owner`, a reference to this coroutine, handed to the body.
    void Start(std::shared_ptr<CoroutineBase>&& owner) {
        ASSERTION(state_ == kPrepared);
        body_owner_ = std::move(owner);
        state_ = kRunning;
        LinkStarted();
        Enter();
    }
    // The env's list of started coroutines (no env: none): joined by Start, left when the body
    // has ended, however it ended.
    void LinkStarted();
    void UnlinkStarted();
    // kSuspended -> the body's end: Suspend throws ForcedUnwind, which the bottom frame catches.
    void Unwind();
    static void Body(void* coroutine);
    // Switches into the fiber and, once the body has ended, calls Finished.
    void Enter() {
        fiber_.SwitchIn();
        if (fiber_.Finished()) {
            Finished();
        }
    }
    // Lets go of the body's own reference (which may destroy this object) and rethrows what
    // escaped CoEntry.
    void Finished();

    State state_ = kNew;
    Fiber fiber_;
    DoneCallback done_;
    int result_ = 0;
    uint32_t sign_ = 0;
    CoroutineEnv* env_ = nullptr;
    std::exception_ptr escaped_;  // set by the body, taken by Finished
    bool unwinding_ = false;      // set by Unwind: the next return from Suspend throws
    // Neighbours in the env's list of started coroutines.
    CoroutineBase* started_prev_ = nullptr;
    CoroutineBase* started_next_ = nullptr;
    // The body's own reference: handed to the body by Start, back to Finished when it ends.
    std::shared_ptr<CoroutineBase> body_owner_;
};

// A coroutine whose body is a stored function, called with a weak reference to the coroutine.
// An empty function throws std::bad_function_call from CoEntry.
class AnonymousCoroutine : public CoroutineBase {
  public:
    using BodyFunction = std::function<int(std::weak_ptr<CoroutineBase>)>;
    explicit AnonymousCoroutine(BodyFunction body) : body_(std::move(body)) {}

  protected:
    int CoEntry(std::weak_ptr<CoroutineBase> self) override;

  private:
    BodyFunction body_;
};

// One step of a coroutine waiting in an env's queue: its first run (Spawn) or a resume with a
// sign (AsyncResume). It holds the coroutine until it has run or is destroyed unrun; run it once,
// on the scheduling thread.
class CoroutineStep {
  public:
    CoroutineStep() = default;
    static CoroutineStep FirstRun(std::shared_ptr<CoroutineBase> coroutine) {
        return CoroutineStep(std::move(coroutine), 0, true);
    }
    static CoroutineStep Resume(std::shared_ptr<CoroutineBase> coroutine, uint32_t sign) {
        return CoroutineStep(std::move(coroutine), sign, false);
    }
    // True for a first run, false for a resume.
    bool first_run() const { return first_run_; }
    // CoroutineBase::Run (its reference becomes the body's own) or CoroutineBase::Resume.
    void operator()() {
        if (first_run_) {
            CoroutineBase* coroutine = coroutine_.get();
            coroutine->Start(std::move(coroutine_));
        } else {
            coroutine_->Resume(sign_);
        }
    }

  private:
    CoroutineStep(std::shared_ptr<CoroutineBase> coroutine, uint32_t sign, bool first_run)
        : coroutine_(std::move(coroutine)), sign_(sign), first_run_(first_run) {}

    std::shared_ptr<CoroutineBase> coroutine_;
    uint32_t sign_ = 0;
    bool first_run_ = false;
};

// The scheduler of coroutines: a queue of jobs run on one scheduling thread, and its timers.
// `origin` names the code that handed the job over, for the report of a job that throws.
class CoroutineEnv {
  public:
    // Runs `fn` once on the scheduling thread when `ms` milliseconds have passed. Called on the
    // scheduling thread. Returns 0, or a code when refused.
    virtual int AddTimer(std::function<void()>&& fn, unsigned ms, common::CallSite origin = {}) = 0;
    // Queues `job` to run soon on the scheduling thread: 0 when accepted, a code when refused.
    virtual int Run(std::function<void()>&& job, common::CallSite origin = {}) = 0;
    // Coroutines of this env that started and have not ended are left without an env (env()
    // null); only Resume may still reach them.
    virtual ~CoroutineEnv();

    // Binds `coroutine` to this env, installs `done` (when not empty), prepares it and queues its
    // first run. Returns 0, or the env's refusal code: the coroutine then stays prepared and never
    // runs. Throws what Prepare throws.
    int Spawn(std::shared_ptr<CoroutineBase> coroutine, CoroutineBase::DoneCallback&& done = {},
              common::CallSite origin = {});
    // Queues Resume(sign) of `coroutine` (kept alive until the job has run). Returns 0, or the
    // env's refusal code: the resume is then lost and the caller decides what to do. An env may
    // instead keep a resume that its queue cannot take at once and deliver it later, never
    // refusing one (Client::CoroutineEnvImpl does). Any thread.
    int AsyncResume(std::shared_ptr<CoroutineBase> coroutine, uint32_t sign,
                    common::CallSite origin = {});
    // Scheduling thread, outside every coroutine, once nothing will resume this env's coroutines
    // any more (its queue closed for good, its timers about to be dropped): every coroutine of the
    // env that started and has not ended is unwound where it waits, and freed unless something
    // else still holds it (a call in flight keeps its object until the call ends). Children and
    // parents alike; done callbacks are dropped unrun, so no parent continues.
    void UnwindStarted();

  protected:
    // How Spawn and AsyncResume queue their step, with Run's contract. This one wraps the step in
    // a function for Run; an env whose queue can hold a step as it is saves that allocation, and
    // an env that keeps refused resumes does it here (CoroutineStep::first_run tells them apart).
    virtual int RunStep(CoroutineStep&& step, common::CallSite origin);

  private:
    friend class CoroutineBase;

    // Scheduling thread: the first of the started coroutines that have not ended; linked through
    // CoroutineBase::started_next_.
    CoroutineBase* started_ = nullptr;
};

// Fan-out: one coroutine (the parent) starts children and takes their results one at a time, in
// the order in which they finish, each with the handle the parent gave it.
//
// Children that finish while the parent waits for something else only queue their results; a
// child that finishes after the parent stopped collecting (or returned) queues a result that is
// never taken. The done callback of each child holds the parent and the collector, so both live
// until the last child is destroyed. Called on the scheduling thread, Collect only by the parent.
template <typename T>
class Collector : public std::enable_shared_from_this<Collector<T>> {
  public:
    explicit Collector(std::weak_ptr<CoroutineBase> parent)
        : parent_(std::move(parent)), sign_(GetSign()) {
        ++cl_count;
    }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;
    ~Collector() { --cl_count; }

    // Starts `child` on the parent's env. Returns 0, or the env's refusal code, which is then
    // also queued as this child's result. Throws std::bad_weak_ptr (collector not owned by a
    // shared_ptr) and what Spawn throws.
    int AddTarget(std::shared_ptr<CoroutineBase> child, const T& handle) {
        const uint32_t key = GetSign();
        std::shared_ptr<CoroutineBase> parent = parent_.lock();
        std::shared_ptr<Collector> self = this->shared_from_this();
        // Pending before Spawn, so that an env that runs the child at once finds the key.
        pending_.emplace(key, handle);
        const int r =
            parent->env()->Spawn(std::move(child), [self, parent, key](CoroutineBase*, int result) {
                self->OnChildDone(key, result, parent.get());
            });
        if (r != 0) {
            pending_.erase(key);
            results_.emplace_back(r, handle);
            return r;
        }
        ++spawned_;
        return 0;
    }

    // Parent side: the next finished child's result, its handle stored through `handle`;
    // suspends the parent while children run and none has finished. -kCoroutineCollectorEmpty
    // (-11201) once every result has been taken and no child is outstanding.
    int Collect(T* handle) {
        if (spawned_ == finished_ && results_.empty()) {
            return -error::kCoroutineCollectorEmpty;
        }
        if (results_.empty()) {
            std::shared_ptr<CoroutineBase> parent = parent_.lock();
            while (results_.empty()) {
                parent->Suspend(sign_);
            }
        }
        auto [result, taken] = std::move(results_.front());
        results_.pop_front();
        *handle = std::move(taken);
        return result;
    }

    // Children not yet taken by Collect: running ones plus queued results.
    uint64_t Remaining() const { return spawned_ - finished_ + results_.size(); }

    // Live collectors of this instantiation; kept for diagnosis, read by nothing.
    static inline std::atomic<uint32_t> cl_count{0};

  private:
    void OnChildDone(uint32_t key, int result, CoroutineBase* parent) {
        auto it = pending_.find(key);
        if (it == pending_.end()) {
            return;
        }
        results_.emplace_back(result, std::move(it->second));
        pending_.erase(it);
        ++finished_;
        parent->Resume(sign_);
    }

    std::weak_ptr<CoroutineBase> parent_;
    std::map<uint32_t, T> pending_;           // started children by key
    std::deque<std::tuple<int, T>> results_;  // finished children, in order of completion
    std::atomic<uint64_t> finished_{0};
    std::atomic<uint64_t> spawned_{0};
    const uint32_t sign_;  // the parent always waits in Collect with this sign
};

}  // namespace zumet::vorn::common::coroutine
