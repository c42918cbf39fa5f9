// The RDMA pollers over real soft CQs and the stub transport: batching of received messages,
// send completions and their report (success, flush error, closed channel, foreign ids), the
// send-CQ rotation and a CQ that leaves it, the refill rotation and its slow path, and the
// receive-CQ list.
#include <sys/mman.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/connection.h"
#include "network/transport/hooks.h"
#include "network/transport/memory_region.h"
#include "network/transport/scheduler.h"
#include "rdma_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::g_stub;
using testing::LogCapture;
using testing::RdmaContext;
using testing::StubDev;
using testing::TestQp;
using testing::WaitCompletions;
using testing::WaitFor;

// The tests call the poller functions on the test thread and feed worker 0 by hand: Queue puts
// receive records on its event ring and Track adds sends to its pending list. RecordRx and
// RecordTx store what the pollers deliver in global vectors that the tests then inspect.
// SendCompletions adds a connected queue pair for real completions: PollTxCqs marks a send as
// complete, and a later TxDone reports it. What the connection thread does arrives at its own
// time, so tests wait for it.
struct RxCall {
    unsigned long conn;
    unsigned short worker;
    int count;
    int iovs;
    std::vector<void*> metas;
};
std::vector<RxCall> g_rx_calls;  // the test thread (the pollers run on it)

void RecordRx(unsigned long conn, unsigned short worker, unsigned char, BufVectorT* msgs, int num,
              void*) {
    RxCall call{conn, worker, num, 0, {}};
    for (int i = 0; i < num; ++i) {
        // A message has one iovec for its meta block and a second one if it carries data, so the
        // sum shows how many messages had data.
        call.iovs += msgs[i].count;
        call.metas.push_back(msgs[i].iov[0].iov_base);
    }
    g_rx_calls.push_back(call);
}

struct TxReport {
    void* user_ctx;
    unsigned status;
};
std::vector<TxReport> g_tx_reports;

void RecordTx(unsigned long, void* user_ctx, unsigned int status) {
    g_tx_reports.push_back(TxReport{user_ctx, status});
}

// Channels a_ and b_ share one endpoint and one device, so a batch that breaks between them does
// so because of the channel alone. Worker 1 exists to stand in for a wrong worker.
class RdmaPollers : public RdmaContext {
  protected:
    void SetUp() override {
        // The vectors are global and would otherwise still hold the calls of the test before.
        g_rx_calls.clear();
        g_tx_reports.clear();
        StartContext({"198.18.0.1"}, 2);
        worker_ = &ctx_->workers[0];
        group_ = qx_sched_group(worker_, QX_TRANSPORT_TYPE_RC);
        ASSERT_NE(group_, nullptr);
        ep_ = AddEndpoint();
        ep_->rx[0] = qx_ep_rx_t{&RecordRx, nullptr};
        ep_->send_cb = &RecordTx;
        a_ = &AddChannel(ep_, &ctx_->devs[0])->base;
        b_ = &AddChannel(ep_, &ctx_->devs[0])->base;
        // Receive meta blocks in a registered receive region, as ReturnMem wants them.
        blocks_ = static_cast<char*>(std::aligned_alloc(4096, kBlocks * ctx_->meta_block));
        meta_id_ = RegisterMem(blocks_, kBlocks * ctx_->meta_block, QX_MR_META_RX);
        ASSERT_GE(meta_id_, 0);
    }
    void TearDown() override {
        // The region is unregistered while the context still exists, and its memory is freed only
        // after the context is gone.
        UnRegisterMem(meta_id_);
        RdmaContext::TearDown();
        std::free(blocks_);
    }

    // Receive record `i` of `channel` queued on worker 0's event ring, as dispatch_rx_done does.
    qx_rx_wr_t* Queue(int i, qx_channel_t* channel, uint32_t data_len) {
        char* meta = blocks_ + i * ctx_->meta_block;
        // The record lives inside its own meta block, at the context's offset, so `i` must be
        // below kBlocks and its block must not still be queued.
        auto* wr = reinterpret_cast<qx_rx_wr_t*>(meta + ctx_->rx_wr_off);
        *wr = qx_rx_wr_t{};
        wr->channel = channel;
        wr->meta = meta;
        wr->raw = raw_;
        wr->data_len = data_len;
        wr->meta_len = 32;
        wr->worker = 0;
        // Counted as received, so that a later return balances the worker's backlog.
        worker_->domains[0].received.add(1);
        EXPECT_EQ(qx_ring_enqueue(worker_->domains[0].rx_evq, wr), 0);
        return wr;
    }
    // `arg` is the worker the poller was scheduled for, by default the right one. Passing another
    // imitates a poller run on the wrong worker.
    int RxDone(uint32_t budget, void* arg = nullptr) {
        return qx_poller_process_rx_done(ctx_, worker_, 0, arg != nullptr ? arg : worker_, budget);
    }
    int TxDone(void* arg = nullptr) {
        return qx_poller_process_tx_done(ctx_, worker_, 0, arg != nullptr ? arg : worker_, 0);
    }
    void PollTxCqs() { qx_poller_poll_tx_cq(ctx_, worker_, 0, group_->tx_cq_rings, 0); }
    // Clears slot `i` and links it into the worker's pending list, so a slot must not be tracked
    // again while it is still linked.
    qx_tx_wr_t* Track(int i, qx_channel_t* channel) {
        qx_tx_wr_t* wr = &tx_[i];
        *wr = qx_tx_wr_t{};
        wr->channel = channel;
        // The record's own address serves as the user context, which lets a report be matched to
        // its send.
        wr->user_ctx = &tx_[i];
        qx_rdma_track_send(worker_, 0, wr);
        return wr;
    }

    static constexpr int kBlocks = 160;
    qx_worker_t* worker_ = nullptr;
    qx_poller_group_t* group_ = nullptr;
    qx_ep_t* ep_ = nullptr;
    qx_channel_t* a_ = nullptr;
    qx_channel_t* b_ = nullptr;
    char* blocks_ = nullptr;
    int meta_id_ = -1;
    char raw_[64] = {};
    alignas(64) qx_tx_wr_t tx_[8] = {};
};

TEST_F(RdmaPollers, ReceivedMessagesGoOutInBatchesOfOneChannel) {
    for (int i = 0; i < 3; ++i) {
        Queue(i, a_, 10);
    }
    // The change of channel ends the first batch. It has 3 messages of two iovecs, 6 in all; the
    // second has one message without data and one with, so 1 + 2 = 3.
    Queue(3, b_, 0);
    Queue(4, b_, 10);
    EXPECT_EQ(RxDone(100), 5);
    ASSERT_EQ(g_rx_calls.size(), 2u);
    EXPECT_EQ(g_rx_calls[0].count, 3);
    EXPECT_EQ(g_rx_calls[0].iovs, 6);
    EXPECT_EQ(g_rx_calls[0].conn, ep_->conn);
    EXPECT_EQ(g_rx_calls[1].count, 2);
    EXPECT_EQ(g_rx_calls[1].iovs, 3);
    EXPECT_EQ(g_rx_calls[0].metas[0], blocks_);  // no copy: the meta block itself
    EXPECT_EQ(worker_->stat_rx.get(), 5u);
}

TEST_F(RdmaPollers, ABatchHoldsAtMost64MessagesAnd128Iovecs) {
    // One message more than a batch holds. The budget of 100 would allow all 65, but the call ends
    // with the full batch.
    for (int i = 0; i < 65; ++i) {
        Queue(i, a_, 0);
    }
    EXPECT_EQ(RxDone(100), 64);
    ASSERT_EQ(g_rx_calls.size(), 1u);
    EXPECT_EQ(g_rx_calls[0].count, 64);
    EXPECT_EQ(RxDone(100), 1);
    ASSERT_EQ(g_rx_calls.size(), 2u);
    EXPECT_EQ(g_rx_calls[1].count, 1);
    // The message left over is the last one queued, so the split neither loses nor reorders any.
    EXPECT_EQ(g_rx_calls[1].metas[0], blocks_ + 64 * ctx_->meta_block);

    g_rx_calls.clear();
    // With data each message takes two iovecs, so 64 messages reach both limits at once: 64 * 2 =
    // 128.
    for (int i = 0; i < 64; ++i) {
        Queue(i, a_, 100);
    }
    EXPECT_EQ(RxDone(64), 64);
    ASSERT_EQ(g_rx_calls.size(), 1u);
    EXPECT_EQ(g_rx_calls[0].count, 64);
    EXPECT_EQ(g_rx_calls[0].iovs, 128);

    g_rx_calls.clear();
    for (int i = 0; i < 10; ++i) {
        Queue(i, a_, 0);
    }
    EXPECT_EQ(RxDone(4), 4);  // the budget bounds a call too
    EXPECT_EQ(RxDone(100), 6);
}

TEST_F(RdmaPollers, AnEndpointWithoutACallbackForTheWorkerGetsItsMessagesBack) {
    ep_->rx[0] = qx_ep_rx_t{nullptr, nullptr};
    Queue(0, a_, 0);
    Queue(1, a_, 10);
    LogCapture capture;
    // Messages without a callback still count as processed. They go back through the transport and
    // are counted as returned, so the worker's backlog does not grow.
    EXPECT_EQ(RxDone(100), 2);
    EXPECT_TRUE(g_rx_calls.empty());
    EXPECT_EQ(g_stub.returns.load(), 2);
    EXPECT_EQ(worker_->domains[0].returned.get(), 2u);
    // One line covers the whole batch and gives its size, rather than one line for each message.
    EXPECT_EQ(capture.Count("ep 0x" +
                            [&] {
                                char hex[32];
                                std::snprintf(hex, sizeof(hex), "%lx", ep_->conn);
                                return std::string(hex);
                            }() +
                            " has no receive callback for worker 0, 2 messages returned.\n"),
              1);
}

// Returning 0 tells the poller that the hook has taken the record, which is then neither delivered
// nor counted.
int32_t TakeOver(void*, void*, void*, void*, void*) {
    return 0;
}

TEST_F(RdmaPollers, AHookThatTakesARecordOverKeepsItOutOfTheBatch) {
    const qx_hook_t hook{&TakeOver, QX_HOOK_PRE_RX, 9};
    qx_rpc_lock_writer();
    ASSERT_EQ(qx_hooks_register(&hook, 1), 0);
    qx_rpc_unlock_writer();
    Queue(0, a_, 0);
    EXPECT_EQ(RxDone(100), 0);
    EXPECT_TRUE(g_rx_calls.empty());
    // The registration names no context, so the test removes the hook itself, again under the API
    // lock.
    qx_rpc_lock_writer();
    qx_hooks_deregister(&hook, 1);
    qx_rpc_unlock_writer();
}

TEST_F(RdmaPollers, AForeignWorkersArgumentDoesNothing) {
    Queue(0, a_, 0);
    // A message and a completed send are both ready, so the wrong argument is the only reason that
    // nothing is delivered.
    Track(0, a_)->completions = 1;
    LogCapture capture;
    EXPECT_EQ(RxDone(100, &ctx_->workers[1]), 0);
    EXPECT_EQ(TxDone(&ctx_->workers[1]), 0);
    EXPECT_TRUE(g_rx_calls.empty());
    EXPECT_TRUE(g_tx_reports.empty());
    // Both are still queued: a poller on the wrong worker must leave the rings and lists as they
    // are.
    EXPECT_EQ(qx_ring_count(worker_->domains[0].rx_evq), 1u);
    EXPECT_EQ(worker_->domains[0].tx_evq.get(), 1u);
    int wrong = 0;
    for (const testing::LoggedLine& line : capture.Lines()) {
        wrong += line.text.find("Poller was scheduled on a Wrong worker") != std::string::npos;
    }
    EXPECT_EQ(wrong, 2);
    // With the right worker the same message and send come through, so the refused calls lost
    // nothing.
    EXPECT_EQ(RxDone(100), 1);
    TxDone();
    EXPECT_EQ(g_tx_reports.size(), 1u);
}

TEST_F(RdmaPollers, SendDoneReportsCompletedAndClosedSendsAndKeepsTheOthers) {
    qx_tx_wr_t* done = Track(0, a_);
    qx_tx_wr_t* pending = Track(1, a_);
    qx_tx_wr_t* closed = Track(2, b_);
    // Three cases in one list: the first send has completed, the second is still open on an open
    // channel, and the third has no completion but its channel is closed.
    done->completions = 1;
    b_->state = QX_CHANNEL_STATE_CLOSED;
    TxDone();
    ASSERT_EQ(g_tx_reports.size(), 2u);
    EXPECT_EQ(g_tx_reports[0].user_ctx, done);
    EXPECT_EQ(g_tx_reports[0].status, QX_TX_STATUS_OK);
    EXPECT_EQ(g_tx_reports[1].user_ctx, closed);
    EXPECT_EQ(g_tx_reports[1].status, QX_TX_STATUS_CLOSED);
    qx_worker_domain_t& domain = worker_->domains[0];
    // The first and last sends have been unlinked, so the middle one must be both head and tail.
    // The count of tracked sends falls from 3 to 1.
    EXPECT_EQ(domain.pending_head, pending);
    EXPECT_EQ(domain.pending_tail, pending);
    EXPECT_EQ(domain.tx_evq.get(), 1u);
    EXPECT_EQ(domain.tx_done.get(), 2u);
    EXPECT_EQ(worker_->stat_tx_done.get(), 2u);
    EXPECT_EQ(qx_ep_stat(ep_, 0, 0)->tx_done.get(), 2u);
}

// A connected RC pair whose sender completes on the send CQ the scheduler placed for channel a.
class SendCompletions : public RdmaPollers {
  protected:
    void SetUp() override {
        RdmaPollers::SetUp();
        // Attaching gives the channel a send CQ and puts that CQ on the worker's ring, where
        // PollTxCqs finds it.
        ASSERT_EQ(ctx_->sched->attach_txq(ctx_, a_), 0);
        ASSERT_NE(a_->tx_cq, nullptr);
        ASSERT_EQ(qx_ring_count(group_->tx_cq_rings[0]), 1u);
        qx_rdma_dev_t* dev = StubDev(&ctx_->devs[0]);
        scratch_cq_ = qx_verbs()->create_cq(dev->context, 256, nullptr, nullptr, 0);
        // Only the sender's send completions go to the scheduled CQ; everything else lands on the
        // scratch CQ and stays out of the poller's way.
        sender_ = std::make_unique<TestQp>(dev, qx_rdma_verbs_cq(a_->tx_cq), scratch_cq_);
        receiver_ = std::make_unique<TestQp>(dev, scratch_cq_, scratch_cq_);
        ASSERT_EQ(sender_->Connect(*receiver_), 0);
        ASSERT_EQ(receiver_->Connect(*sender_), 0);
        // Every SEND uses up one posted receive, even an empty one, so a test can send at most
        // eight messages.
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(receiver_->PostRecv(100 + i, ibv_sge{0, 0, 0}), 0);
        }
    }
    void TearDown() override {
        // The queue pairs go first, because a CQ cannot be destroyed while one still uses it.
        sender_.reset();
        receiver_.reset();
        qx_verbs()->destroy_cq(scratch_cq_);
        // A test may have detached the channel itself.
        if (a_->tx_cq != nullptr) {
            ctx_->sched->detach_txq(ctx_, a_);
        }
        RdmaPollers::TearDown();
    }

    // Posts an empty SEND with `wr_id` and waits until the receiver has it.
    void SendAndWait(uint64_t wr_id) {
        ASSERT_EQ(sender_->Send(wr_id, {}), 0);
        // This is the receiver's completion. The sender's own goes to the channel's CQ and may
        // arrive a little later, so callers still have to poll for it.
        ASSERT_EQ(WaitCompletions(scratch_cq_, 1).size(), 1u);
    }

    ibv_cq* scratch_cq_ = nullptr;
    std::unique_ptr<TestQp> sender_;
    std::unique_ptr<TestQp> receiver_;
};

TEST_F(SendCompletions, ASuccessfulSendIsReportedAndForeignIdsAreSkipped) {
    qx_tx_wr_t* wr = Track(0, a_);
    qx_tx_wr_t foreign{};
    // Record addresses are aligned, so an id with bit 0 set cannot be one. It is sent first:
    // completions of a queue pair come in order, so once the second send is seen complete, this
    // one has been polled and skipped.
    SendAndWait(reinterpret_cast<uintptr_t>(&foreign) | 1);
    SendAndWait(reinterpret_cast<uintptr_t>(wr));
    ASSERT_TRUE(WaitFor([&] {
        PollTxCqs();
        return std::atomic_ref<uint8_t>(wr->completions).load() == 1;
    }));
    EXPECT_EQ(foreign.completions, 0);
    EXPECT_EQ(foreign.status, 0u);
    TxDone();
    ASSERT_EQ(g_tx_reports.size(), 1u);
    EXPECT_EQ(g_tx_reports[0].user_ctx, wr);
    EXPECT_EQ(g_tx_reports[0].status, QX_TX_STATUS_OK);
    EXPECT_EQ(qx_ring_count(group_->tx_cq_rings[0]), 1u);  // still attached: it stays
}

TEST_F(SendCompletions, AFlushedSendFailsAndItsChannelGetsAQpErrorFromTheConnectionThread) {
    qx_tx_wr_t* wr = Track(0, a_);
    // A queue pair in the error state does not transmit; it completes a posted send with a flush
    // error.
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_ERR;
    ASSERT_EQ(qx_verbs()->modify_qp(sender_->qp, &attr, IBV_QP_STATE), 0);
    ASSERT_EQ(sender_->Send(reinterpret_cast<uintptr_t>(wr), {}), 0);
    ASSERT_TRUE(WaitFor([&] {
        PollTxCqs();
        return std::atomic_ref<uint8_t>(wr->completions).load() == 1;
    }));
    // The poll already stores the failure in the record, and TxDone passes it on to the callback.
    EXPECT_EQ(wr->status, QX_TX_STATUS_DEVICE);
    TxDone();
    ASSERT_EQ(g_tx_reports.size(), 1u);
    EXPECT_EQ(g_tx_reports[0].status, QX_TX_STATUS_DEVICE);
    // The error reaches the channel through a message to the connection thread, so the event may
    // come after TxDone has returned.
    ASSERT_TRUE(WaitFor([&] {
        for (const testing::ChannelEvent& event : g_stub.Events()) {
            if (event.channel == a_ && event.event == QX_CHANNEL_EV_QP_ERROR) {
                return true;
            }
        }
        return false;
    }));
}

TEST_F(SendCompletions, ACqWithoutChannelsIsPolledOnceMoreThenLeaves) {
    qx_tx_wr_t* wr = Track(0, a_);
    SendAndWait(reinterpret_cast<uintptr_t>(wr));
    // Kept in a local, because the test looks at the CQ after the channel has been detached from
    // it.
    qx_cq_t* cq = a_->tx_cq;
    // The sender's completion follows the receiver's closely; the attached CQ is polled until then.
    ASSERT_TRUE(WaitFor([&] {
        PollTxCqs();
        return std::atomic_ref<uint8_t>(wr->completions).load() == 1;
    }));
    qx_tx_wr_t* last = Track(1, a_);
    // Posted just before the detach, so its completion may still be on its way to a CQ that no
    // channel uses.
    SendAndWait(reinterpret_cast<uintptr_t>(last));
    ASSERT_EQ(ctx_->sched->detach_txq(ctx_, a_), 0);
    EXPECT_EQ(cq->attached.load(), 0u);
    LogCapture capture;
    const int before = g_stub.tx_dispatches.load();
    // With no channel attached, this pass dispatches the CQ once more, then takes it off the ring
    // and clears its owned flag.
    PollTxCqs();
    EXPECT_EQ(g_stub.tx_dispatches.load(), before + 1);
    EXPECT_EQ(qx_ring_count(group_->tx_cq_rings[0]), 0u);
    EXPECT_EQ(cq->flags.load() & QX_CQ_OWNED, 0);
    char line[96];
    std::snprintf(line, sizeof(line), "tx cq 0x%lx detach from tx worker 0 success.\n",
                  reinterpret_cast<unsigned long>(cq));
    EXPECT_EQ(capture.Count(line), 1);
    // The count does not move, so a CQ that has left is not polled again.
    PollTxCqs();
    EXPECT_EQ(g_stub.tx_dispatches.load(), before + 1);
    // Whatever the last pass found, the rest is still in the CQ that left.
    EXPECT_TRUE(WaitFor([&] {
        qx_rdma_dispatch_tx_done(ctx_, worker_, cq);
        return std::atomic_ref<uint8_t>(last->completions).load() == 1;
    }));
}

TEST_F(RdmaPollers, RefillRotatesFourChannelsAPassAndDropsThoseLeaving) {
    // Bare channels with only a device and a transport are enough here. Each has its own
    // allocation, because the ring keeps their addresses while the vector grows.
    std::vector<std::unique_ptr<qx_channel_t>> channels;
    for (int i = 0; i < 6; ++i) {
        auto channel = std::make_unique<qx_channel_t>();
        channel->dev = &ctx_->devs[0];
        channel->transport = ctx_->transports[QX_TRANSPORT_TYPE_RC];
        ASSERT_EQ(ctx_->sched->attach_refill(ctx_, channel.get()), 0);
        channels.push_back(std::move(channel));
    }
    // Runs one pass and returns only the channels refilled by it.
    auto pass = [&] {
        g_stub.refilled.clear();
        qx_poller_refill_rx_buffer(ctx_, worker_, 0, &group_->refill, 0);
        return g_stub.refilled;
    };
    using List = std::vector<qx_channel_t*>;
    auto of = [&](std::initializer_list<int> indexes) {
        List list;
        for (int i : indexes) {
            list.push_back(channels[i].get());
        }
        return list;
    };
    // The first four channels are served and go to the back, leaving 4, 5, 0, 1, 2, 3. The second
    // pass therefore takes 4, 5, 0, 1 and leaves 2, 3, 4, 5, 0, 1.
    EXPECT_EQ(pass(), of({0, 1, 2, 3}));
    EXPECT_EQ(pass(), of({4, 5, 0, 1}));
    // Channel 2 is now at the head of the ring. Detaching leaves its removal to the next pass,
    // which then serves 3, 4, 5, 0 and leaves channel 1 in front.
    ASSERT_EQ(ctx_->sched->detach_refill(ctx_, channels[2].get()), 0);
    EXPECT_EQ(pass(), of({3, 4, 5, 0}));  // the slow path dropped channel 2 first
    EXPECT_EQ(channels[2]->refill_poller, nullptr);
    EXPECT_EQ(group_->refill.attached[0].load(), 5u);
    EXPECT_EQ(pass(), of({1, 3, 4, 5}));
    // The ring holds plain pointers, so one more pass has to take all the channels out before the
    // vector frees them.
    for (auto& channel : channels) {
        ctx_->sched->detach_refill(ctx_, channel.get());
    }
    pass();
    EXPECT_EQ(group_->refill.attached[0].load(), 0u);
}

// A ring holds everything attached to it, so a pass that holds its burst can always put it back.
TEST_F(RdmaPollers, ARefillRingRefusesAnAttachBeyondItsCapacity) {
    qx_ring_t* ring = group_->refill.rings[0];
    const uint32_t capacity = ring->capacity;
    // One channel more than the ring can hold. The vector gets its full size at once, so the
    // addresses given to the ring stay valid.
    std::vector<qx_channel_t> channels(capacity + 1);
    for (uint32_t i = 0; i < capacity; ++i) {
        channels[i].transport = ctx_->transports[QX_TRANSPORT_TYPE_RC];
        // Both workers serve domain 0, only worker 0 is started: every channel goes to worker 0.
        ASSERT_EQ(ctx_->sched->attach_refill(ctx_, &channels[i]), 0) << i;
    }
    void* burst[QX_RDMA_REFILL_BURST];
    // Takes a burst out, as a pass does while it refills. The ring now has free slots, yet the
    // next attach must fail: the limit counts attached channels, not those in the ring at the
    // moment.
    ASSERT_EQ(qx_ring_dequeue_burst(ring, burst, QX_RDMA_REFILL_BURST), QX_RDMA_REFILL_BURST);
    channels[capacity].transport = ctx_->transports[QX_TRANSPORT_TYPE_RC];
    EXPECT_EQ(ctx_->sched->attach_refill(ctx_, &channels[capacity]), QX_E_ATTACH_SCHED);
    // The whole burst fits back in, which it would not if the attach had taken one of the slots.
    EXPECT_EQ(qx_ring_enqueue_n(ring, burst, QX_RDMA_REFILL_BURST, false), QX_RDMA_REFILL_BURST);
    for (qx_channel_t& channel : channels) {
        ctx_->sched->detach_refill(ctx_, &channel);
    }
    // One pass drops every detached channel, before the vector that owns them goes away.
    qx_poller_refill_rx_buffer(ctx_, worker_, 0, &group_->refill, 0);
    EXPECT_EQ(qx_ring_count(ring), 0u);
}

// A fixed result for each dispatch: a total of 7 rather than 14 shows that just one CQ was polled.
int DispatchSeven(qx_ctx_t*, qx_worker_t*, qx_cq_t*) {
    return 7;
}

TEST_F(RdmaPollers, TheReceiveCqPollerStopsAtAnEmptySlotOrACqWithoutTransport) {
    g_stub.rx_dispatch = &DispatchSeven;
    qx_cq_t with{};
    with.transport = ctx_->transports[QX_TRANSPORT_TYPE_RC];
    qx_cq_t without{};
    qx_rx_cq_list_t lists[QX_MAX_DOMAIN_NUM] = {};
    // An empty list is no error; the poller finds nothing and returns 0.
    EXPECT_EQ(qx_poller_poll_rx_cq(ctx_, worker_, 0, lists, 0), 0);
    // The middle CQ has no transport. The poller stops there, so the valid third entry is not
    // reached even though the list says three.
    lists[0] = qx_rx_cq_list_t{3, {&with, &without, &with}};
    EXPECT_EQ(qx_poller_poll_rx_cq(ctx_, worker_, 0, lists, 0), 7);
    EXPECT_EQ(g_stub.rx_dispatches.load(), 1);
    lists[0] = qx_rx_cq_list_t{3, {&with, nullptr, &with}};
    EXPECT_EQ(qx_poller_poll_rx_cq(ctx_, worker_, 0, lists, 0), 7);
    // The counter runs on over both calls, so 2 means one dispatch in each.
    EXPECT_EQ(g_stub.rx_dispatches.load(), 2);
}

TEST_F(RdmaPollers, AQpErrorThatCannotBeQueuedWaitsForTheChannelsNextCheck) {
    // Fill the connection thread's ring while it is held off by the API lock.
    qx_rpc_lock_writer();
    while (qx_ring_count(ctx_->msg_ring) < ctx_->msg_ring->capacity) {
        // Allocated with calloc because a queued message belongs to the connection thread, which
        // frees it. Only one that the ring refuses is freed here.
        auto* message = static_cast<qx_channel_msg_t*>(std::calloc(1, sizeof(qx_channel_msg_t)));
        message->kind = QX_CONN_MSG_CHANNEL;
        message->event = QX_CHANNEL_MSG_CALL;  // without a function: nothing to do
        if (qx_ring_enqueue(ctx_->msg_ring, message) != 0) {
            std::free(message);
            break;
        }
    }
    LogCapture capture;
    EXPECT_EQ(
        qx_internal_channel_msg_notify(ctx_, a_, QX_CHANNEL_MSG_QP_ERROR, nullptr, nullptr, 0), -1);
    EXPECT_EQ(capture.Count("Enqueue internal msg queue failed.\n"), 1);
    // With no room for the message, the error is kept as a flag on the channel, so it is delayed
    // rather than lost.
    EXPECT_NE(a_->flags.load() & QX_CHANNEL_QP_ERROR_PENDING, 0);
    qx_rpc_unlock_writer();
    // The endpoint's periodic check gives the channel its QP error, once, before the check.
    ASSERT_TRUE(WaitFor([&] {
        for (const testing::ChannelEvent& event : g_stub.Events()) {
            if (event.channel == a_ && event.event == QX_CHANNEL_EV_QP_ERROR) {
                return true;
            }
        }
        return false;
    }));
    // The flag is cleared once the error has been handed over, so the next check does not raise it
    // again.
    EXPECT_EQ(a_->flags.load() & QX_CHANNEL_QP_ERROR_PENDING, 0);
    qx_eventfd_notify(ctx_);  // the fillers are taken off and freed
}

}  // namespace
}  // namespace zumet::vorn::network
