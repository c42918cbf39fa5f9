// The per-thread network: ThreadLocalInit / ThreadLocalClear, sub-queue ids, channel priorities
// and the order of work inside PollCompletion, over scripted doubles.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_code.h"
#include "common/local_timer.h"
#include "network/global_init.h"
#include "network/mempool/block_pool.h"
#include "network/perf_logger.h"
#include "network/protocol/allocator.h"
#include "network/protocol/env.h"
#include "network/protocol/send_ctx.h"
#include "network/thread_init.h"
#include "network_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::EventLog;
using testing::InMemoryBuf;
using testing::LogCapture;
using testing::RunOnNewThread;
using testing::ScriptedTransport;
using testing::SlotGuard;
using testing::ThreadRunner;

// Notes every buffer given back to the transport.
class LoggingBuf : public InMemoryBuf {
  public:
    explicit LoggingBuf(EventLog* events) : events_(events) {}
    // The note is written before the base class takes the buffer, so its place in the log marks
    // when the return began.
    void PutBuf(qx_buf_t* buf) override {
        events_->Add("return");
        InMemoryBuf::PutBuf(buf);
    }

  private:
    EventLog* events_;
};

// Run and Cancel leave different words in the log, so a test can tell a timer that fired from one
// that was cancelled, and both from one dropped without a callback.
class EventTimer : public common::LocalTimerContext {
  public:
    explicit EventTimer(EventLog* events) : events_(events) {}
    void Run(uint64_t) override { events_->Add("timer"); }
    void Cancel(uint64_t) override { events_->Add("cancel"); }

  private:
    EventLog* events_;
};

// The doubles and the protocol module's hooks, as network start-up leaves them.
class ThreadInitTest : public ::testing::Test {
  protected:
    // The body runs after the members are built, so the address of events is valid here. events is
    // declared first and the guards last, so on teardown the guards go before the doubles they
    // point to, and the log outlives the doubles that write to it.
    ThreadInitTest() {
        transport.events = &events;
        g_env_init = &protocol::ThreadInitialize;
        g_env_poll = &protocol::ThreadPoll;
        g_env_shut = &protocol::ThreadShutdown;
    }
    ~ThreadInitTest() override { g_env_init = g_env_poll = g_env_shut = nullptr; }

    // The sub-queue id belongs to the calling thread, so call this inside the lambda that runs on
    // the thread under test, not from the test body.
    ThreadInitNetOption Option(std::vector<uint8_t> service_types = {1}) {
        return {GetTlsSubQueueId(), std::move(service_types)};
    }

    EventLog events;
    ScriptedTransport transport;
    LoggingBuf buf{&events};
    SlotGuard<TransportInterface> transport_guard{&transport};
    SlotGuard<BufInterface> buf_guard{&buf};
};

TEST_F(ThreadInitTest, InitOnceClearOnce) {
    RunOnNewThread([&] {
        const int sub_queue = GetTlsSubQueueId();
        ASSERT_EQ(ThreadLocalInit(Option()).Code(), 0);
        EXPECT_TRUE(mempool::GetHeadPool().inited());
        EXPECT_TRUE(mempool::GetDataPool().inited());
        // Kept in a local because the check after the clear still needs the id to ask the buffer
        // double whether that domain is taken.
        const int domain = protocol::alloc::ThreadState().domain_id;
        EXPECT_GE(domain, 0);
        {
            LogCapture log;
            EXPECT_EQ(ThreadLocalInit(Option()).Code(), 0);
            EXPECT_EQ(log.Count("network local thread init success already."), 1);
        }
        // Two successful inits left one worker start and two registered regions, one for each
        // pool, so the second call returned before doing any work.
        EXPECT_EQ(transport.WorkerInits().size(), 1u);
        EXPECT_EQ(transport.Mem().size(), 2u);

        // A pending timer is dropped with the thread's timer set.
        EventTimer timer(&events);
        // The timer object lives on this lambda's stack, so the thread's timer set must let go of
        // it before the lambda returns.
        common::LocalTimer::GetInstance()->StartTimer(60000, &timer);
        ThreadLocalClear();
        EXPECT_FALSE(mempool::GetHeadPool().inited());
        EXPECT_FALSE(mempool::GetDataPool().inited());
        EXPECT_FALSE(buf.Taken(domain));
        EXPECT_EQ(transport.WorkerExits(), std::vector<uint16_t>{static_cast<uint16_t>(sub_queue)});
        EXPECT_EQ(transport.UnregisteredMem().size(), 2u);
        {
            LogCapture log;
            ThreadLocalClear();
            EXPECT_EQ(log.Count("network local thread clear already or not init yet."), 1);
        }
        EXPECT_EQ(transport.WorkerExits().size(), 1u);
    });
    // An empty log shows that the pending timer neither ran nor got a Cancel call, and that no
    // buffer was handed back.
    EXPECT_TRUE(events.Take().empty());
}

// Test-cluster endpoints and benches start workers of their own choosing; leaving must stop that
// worker, never the one a fresh sub-queue id would name (another thread's, still polling).
TEST_F(ThreadInitTest, ClearExitsTheWorkerInitStartedNotTheThreadsSubQueue) {
    // This must differ from the id GetTlsSubQueueId would give the thread, or the test could not
    // tell which of the two the clear used.
    constexpr uint16_t kChosenWorker = 250;
    RunOnNewThread([&] {
        ASSERT_EQ(ThreadLocalInit({kChosenWorker, {1}}).Code(), 0);
        ThreadLocalClear();
    });
    EXPECT_EQ(transport.WorkerExits(), std::vector<uint16_t>{kChosenWorker});
}

TEST_F(ThreadInitTest, ClearOnAThreadNeverInitialisedOnlyLogs) {
    RunOnNewThread([&] {
        LogCapture log;
        ThreadLocalClear();
        EXPECT_EQ(log.Count("network local thread clear already or not init yet."), 1);
    });
    EXPECT_TRUE(transport.WorkerExits().empty());
}

TEST_F(ThreadInitTest, ServiceTypesAreOredIntoTheWorkerMask) {
    RunOnNewThread([&] {
        ASSERT_EQ(ThreadLocalInit(Option({1, 2})).Code(), 0);
        ThreadLocalClear();
    });
    const auto inits = transport.WorkerInits();
    ASSERT_EQ(inits.size(), 1u);
    // Service types 1 and 2 give 1 | 2 = 3, passed in a single worker start.
    EXPECT_EQ(inits[0].second, 3);
}

TEST_F(ThreadInitTest, RefusedWorkerKeepsThePoolsForTheRetry) {
    transport.worker_init_ret = QX_E_INVALID_PARAM;
    RunOnNewThread([&] {
        EXPECT_EQ(ThreadLocalInit(Option()).Code(), QX_E_INVALID_PARAM);
        EXPECT_TRUE(mempool::GetHeadPool().inited());
        EXPECT_TRUE(mempool::GetDataPool().inited());
        // A negative domain id means the thread holds no domain after the refused start, although
        // both pools are already built.
        EXPECT_LT(protocol::alloc::ThreadState().domain_id, 0);
        transport.worker_init_ret = 0;
        ASSERT_EQ(ThreadLocalInit(Option()).Code(), 0);
        EXPECT_EQ(transport.Mem().size(), 2u);  // the pools were not made again
        ThreadLocalClear();
    });
}

TEST_F(ThreadInitTest, PoolFailureIsReturned) {
    // The caller sees the negated network error code, not this transport code. Registration comes
    // before the worker start, so a failure here leaves the list of worker starts empty.
    transport.register_mem_fail = QX_E_TOO_MANY_MR;
    RunOnNewThread(
        [&] { EXPECT_EQ(ThreadLocalInit(Option()).Code(), -error::kNetRegisterMemoryFailed); });
    EXPECT_TRUE(transport.WorkerInits().empty());
}

// A send the transport still holds has its record and header in the thread's head pool: a leaving
// thread polls the channels it polled until that send completes, and only then leaves the
// transport and frees the pool (a completion polled later by another worker would write into
// freed memory).
class HoldingTransport : public ScriptedTransport {
  public:
    SendDataCtx* held = nullptr;  // completed by the third poll
    // This replaces the base poll entirely, so the log gets the channel as "type/priority" and
    // poll_ret has no effect.
    int PollCompletion(uint16_t, int service_type, int priority, int) override {
        events->Add("poll " + std::to_string(service_type) + "/" + std::to_string(priority));
        // The counter moves on every poll, whether or not a send is held. A send has to be set
        // before the third poll, because no later one completes it.
        if (++polls_ == 3 && held != nullptr) {
            events->Add("completed");
            // The record goes back to its pool while the leaving thread is still polling, so the
            // pool must still exist. Clearing held then keeps the record from being deleted twice.
            DeleteToPool(held);
            held = nullptr;
            return 1;
        }
        return 0;
    }
    int QxWorkerExit(uint16_t worker_id) override {
        events->Add("exit");
        return ScriptedTransport::QxWorkerExit(worker_id);
    }

  private:
    int polls_ = 0;
};

TEST_F(ThreadInitTest, ClearWaitsForTheSendsTheTransportHolds) {
    // A separate log keeps this sequence apart from the fixture's events, and the inner guard puts
    // this transport in place of the fixture's for the length of the test.
    EventLog holding_events;
    HoldingTransport holding;
    holding.events = &holding_events;
    SlotGuard<TransportInterface> guard{&holding};
    RunOnNewThread([&] {
        ASSERT_EQ(ThreadLocalInit(Option()).Code(), 0);
        // This first poll tells the thread which channel it has used. Without it the clear would
        // have no channel to drain.
        PollCompletion(static_cast<uint16_t>(GetTlsSubQueueId()), 1, 1, 64);
        // The record has to be made on this thread and after init, since it comes from the
        // thread's own head pool.
        holding.held = NewFromPool<SendDataCtx>(new ClientLink{nullptr, 0}, 1);
        ASSERT_NE(holding.held, nullptr);
        ThreadLocalClear();
        EXPECT_FALSE(mempool::GetHeadPool().inited());
    });
    // The first poll is the test's own. The next two come from ThreadLocalClear, which goes on
    // after the empty second poll and stops once the third completes the send. The worker exit
    // comes only after that.
    EXPECT_EQ(holding_events.Take(),
              (std::vector<std::string>{"poll 1/1", "poll 1/1", "poll 1/1", "completed", "exit"}));
    EXPECT_EQ(holding.UnregisteredMem().size(), 2u);
}

TEST(SubQueueTest, IdsInOrderOfFirstCalls) {
    ThreadRunner a;
    ThreadRunner b;
    int id_a = -1;
    int id_b = -1;
    a.Run([&] { id_a = GetTlsSubQueueId(); });
    b.Run([&] { id_b = GetTlsSubQueueId(); });
    // Compared relative to id_a because earlier tests in the same process may already have taken
    // ids.
    EXPECT_EQ(id_b, id_a + 1);
    a.Run([&] { EXPECT_EQ(GetTlsSubQueueId(), id_a); });
    // A direct acquire takes the next number from the same sequence, while a repeated
    // GetTlsSubQueueId on one thread keeps returning its first id.
    EXPECT_EQ(AcquireSubQueueId(), id_b + 1);
}

TEST(ChannelPriorityTest, PrioritiesFiveToNineTakeTheHighChannel) {
    // The pairs 4 and 5, 9 and 10 sit on either side of the range's edges. Values outside it,
    // negative ones included, fall back to channel 0.
    const std::pair<int, int> cases[] = {{-1, 0}, {0, 0}, {4, 0},  {5, 1},
                                         {7, 1},  {9, 1}, {10, 0}, {255, 0}};
    for (const auto& [priority, channel] : cases) {
        EXPECT_EQ(GetChannelPriority(priority), channel) << priority;
    }
}

// Transport completions, then due timers, then buffers other threads freed: B's free of A's
// buffer is back in A's domain after A's next poll, not before.
TEST_F(ThreadInitTest, PollRunsTransportThenTimersThenReturnedBuffers) {
    ThreadRunner a;
    ThreadRunner b;
    void* handle = nullptr;
    int domain = -1;
    EventTimer timer(&events);
    a.Run([&] {
        ASSERT_EQ(ThreadLocalInit(Option()).Code(), 0);
        domain = protocol::alloc::ThreadState().domain_id;
        ASSERT_NE(protocol::AllocateBuf(4096, &handle), nullptr);
    });
    b.Run([&] { protocol::FreeBuf(handle); });
    // B's free has returned, yet the buffer still counts against A's domain, because only A's poll
    // hands it back.
    EXPECT_EQ(buf.Outstanding(domain), 1);
    // An unusual count shows that PollCompletion returns the transport's result alone: the timer
    // and the returned buffer are not added to it.
    transport.poll_ret = 7;
    a.Run([&] {
        // A delay of 0 makes the timer due by the very next poll, so all three kinds of work fall
        // into one call.
        common::LocalTimer::GetInstance()->StartTimer(0, &timer);
        EXPECT_EQ(PollCompletion(static_cast<uint16_t>(GetTlsSubQueueId()), 1, 0, 64), 7);
    });
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"poll", "timer", "return"}));
    EXPECT_EQ(buf.Outstanding(domain), 0);
    EXPECT_EQ(buf.ForeignUses(), 0);
    // The pools, domain and worker are per-thread state, so the clear must run on A, which made
    // them.
    a.Run([&] { ThreadLocalClear(); });
}

TEST_F(ThreadInitTest, LongGapBetweenPollsIsLoggedOnce) {
    RunOnNewThread([&] {
        ASSERT_EQ(ThreadLocalInit(Option()).Code(), 0);
        const uint16_t sub_queue = static_cast<uint16_t>(GetTlsSubQueueId());
        LogCapture log;
        // The first poll has no earlier one to measure from, so it cannot log a gap.
        PollCompletion(sub_queue, 1, 0, 64);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        PollCompletion(sub_queue, 1, 0, 64);
        // This poll follows at once, so its gap is short and the count of log lines stays at one.
        PollCompletion(sub_queue, 1, 0, 64);
        const std::string line = "poll interval time is too long. interval(ms): ";
        ASSERT_EQ(log.Count(line), 1) << log.Text();
        const std::string text = log.Text();
        // stol stops at the first character that is not a digit, so the text after the number does
        // no harm.
        const long interval_ms = std::stol(text.substr(text.find(line) + line.size()));
        EXPECT_GE(interval_ms, 1500);
        EXPECT_NE(text.find(", local_sub_queue: " + std::to_string(sub_queue) +
                            ", service_type: 1, channel_priority: 0, num: 64"),
                  std::string::npos);
        const common::PerfPoint* gap = ThreadPerfLogger().Find(kPerfPollGap);
        ASSERT_NE(gap, nullptr);
        // The counter is in nanoseconds: 1500 ms is 1,500,000,000 ns, and sleep_for never sleeps
        // for less than asked.
        EXPECT_GE(gap->max, 1500000000u);
        const common::PerfPoint* poll = ThreadPerfLogger().Find(kPerfPoll);
        ASSERT_NE(poll, nullptr);
        EXPECT_GE(poll->count, 3u);
        ThreadLocalClear();
    });
}

}  // namespace
}  // namespace zumet::vorn::network
