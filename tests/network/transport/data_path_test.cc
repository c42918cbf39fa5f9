// The data path over the in-memory fake transport: SendMessage's batches and refusals,
// PollCompletion's deliveries and budget, the layers of receive callbacks, ReturnMem, and the
// statistics dumps.
#include <arpa/inet.h>
#include <sys/uio.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_transport.h"
#include "network/transport/api_lock.h"
#include "network/transport/context.h"
#include "network/transport/data_path.h"
#include "network/transport/endpoint.h"
#include "network/transport/flow_control.h"
#include "network/transport/load_balancer.h"
#include "network/transport/wr_pool.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::FakeConnection;
using testing::FakeTransportSlot;
using testing::g_fake;
using testing::kBaseMask;
using testing::kClient;
using testing::kHighClient;
using testing::kHighServer;
using testing::kServer;
using testing::LogCapture;
using testing::Options;

// Worker 0 is started for the client service and worker 1 for the server service, so in these
// tests messages go from worker 0 to worker 1 and each side is polled separately.
constexpr uint16_t kClientWorker = 0;
constexpr uint16_t kServerWorker = 1;
constexpr uint64_t kPoolBytes = 4u << 20;  // the buffer pool: one chunk

// Outgoing messages: meta blocks (header in front, the transport's records at the end) and data,
// as one array of BufVectorT for SendMessage.
class Batch {
  public:
    // Each message lives in its own heap block, because vectors_ holds pointers to its iovecs and
    // the iovecs point into it; those stay valid while messages_ grows. The data differs in length
    // by index, 100 fill characters for message 0 and 103 for message 3, so a mixed-up length
    // shows in the comparison.
    explicit Batch(int count, const std::string& tag = "m") {
        for (int i = 0; i < count; ++i) {
            auto message = std::make_unique<Message>();
            message->header = "hdr-" + tag + std::to_string(i);
            message->data = "data-" + tag + std::to_string(i) + std::string(100 + i, 'x');
            std::memcpy(message->meta.data(), message->header.data(), message->header.size());
            // Only the header text is announced as the first buffer. The rest of the meta block
            // stays out of the message, which leaves room for the transport's record at
            // ctx_->tx_wr_off.
            message->iov[0] = iovec{message->meta.data(), message->header.size()};
            message->iov[1] = iovec{message->data.data(), message->data.size()};
            vectors_.push_back(BufVectorT{message->iov, 2});
            messages_.push_back(std::move(message));
        }
    }
    BufVectorT* vectors() { return vectors_.data(); }
    const std::string& header(int i) const { return messages_[i]->header; }
    const std::string& data(int i) const { return messages_[i]->data; }

  private:
    struct Message {
        // The transport's record is written into this block as a struct, so the block itself needs
        // a suitable alignment.
        alignas(64) std::array<char, QX_DEFAULT_META_BLOCK> meta{};
        std::string header;
        std::string data;
        iovec iov[2];
    };
    std::vector<std::unique_ptr<Message>> messages_;
    std::vector<BufVectorT> vectors_;
};

// What the callbacks saw.
struct Received {
    // Headers and data are copied into strings and stay readable after the buffers have gone back.
    // The iovecs still point at the receive buffers and are good only until ReturnMem.
    unsigned long conn;
    unsigned short sub_queue;
    unsigned char priority;
    void* rx_ctx;
    char which;  // the callback that ran
    std::vector<std::string> headers;
    std::vector<std::string> data;
    std::vector<std::array<iovec, 2>> iovs;  // to return the messages later
    std::vector<int> counts;
};
// `polling_worker` is the value of g_polling_worker when the callback ran; -1 would mean that it
// ran outside Poll.
struct Completed {
    unsigned long conn;
    void* user_ctx;
    unsigned status;
    int polling_worker;
};
// The callbacks are plain functions, so they record into globals. These outlive a fixture, which
// is why Start clears them.
std::vector<Received> g_received;
std::vector<Completed> g_completed;
int g_polling_worker = -1;

// Each letter makes a separate function with its own address, so a test can compare registered
// pointers and also see from `which` which one ran.
template <char kWhich>
void OnReceive(unsigned long conn, unsigned short sub_queue, unsigned char priority,
               BufVectorT* msgs, int num, void* rx_ctx) {
    Received batch{conn, sub_queue, priority, rx_ctx, kWhich, {}, {}, {}, {}};
    for (int i = 0; i < num; ++i) {
        const iovec* iov = msgs[i].iov;
        batch.headers.emplace_back(static_cast<char*>(iov[0].iov_base), iov[0].iov_len);
        batch.data.emplace_back(
            msgs[i].count > 1 ? std::string(static_cast<char*>(iov[1].iov_base), iov[1].iov_len)
                              : std::string());
        // The descriptors are copied by value because the messages are returned after the callback
        // has ended. A message with a single buffer gets an empty second entry, and `counts`
        // remembers that it must not be used.
        batch.iovs.push_back({iov[0], msgs[i].count > 1 ? iov[1] : iovec{}});
        batch.counts.push_back(msgs[i].count);
    }
    g_received.push_back(std::move(batch));
}

void OnSent(unsigned long conn, void* user_ctx, unsigned int status) {
    g_completed.push_back({conn, user_ctx, status, g_polling_worker});
}

std::string ToHex(unsigned long value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%lx", value);
    return text;
}

int Poll(uint16_t worker, uint8_t service_type, int budget = 64,
         uint8_t priority = QX_CHANNEL_PRIORITY_NORMAL) {
    // Set around the call only, so a completion can be tied to the worker whose poll delivered it.
    g_polling_worker = worker;
    const int done = PollCompletion(worker, service_type, priority, budget);
    g_polling_worker = -1;
    return done;
}

// Gives every message of every batch seen back (on the receiving worker).
void ReturnAll() {
    // Each message is rebuilt from the saved iovecs with its original count. The list is cleared
    // afterwards because returning a message a second time ends the process.
    for (Received& batch : g_received) {
        for (size_t i = 0; i < batch.iovs.size(); ++i) {
            BufVectorT message{batch.iovs[i].data(), batch.counts[i]};
            ReturnMem(&message);
        }
    }
    g_received.clear();
}

class DataPathBase : public ::testing::Test {
  protected:
    // The order matters: the context has to exist before the amount of memory can be computed, and
    // the default callbacks must be registered before the connection is made, because an endpoint
    // takes over the defaults at its creation. A failed assertion leaves Start early, so TearDown
    // must cope with a half-built fixture.
    void Start(std::vector<DomainAttr> domains) {
        g_received.clear();
        g_completed.clear();
        InitOptions options = Options(2, domains);
        ASSERT_EQ(QxInit(&options, kBaseMask), 0);
        ctx_ = get_qx_ctx();
        // The buffers of all domains come from one registered block, so their numbers are added up
        // first.
        for (uint32_t d = 0; d < ctx_->domain_num; ++d) {
            total_ += qx_wr_total_num(ctx_, d);
        }
        // Each work request needs one meta block and one raw buffer; the 4u << 20 = 4194304 bytes
        // of the buffer pool come on top.
        bytes_ = total_ * (QX_DEFAULT_META_BLOCK + QX_DEFAULT_RAW_LEN) + kPoolBytes;
        memory_ = std::aligned_alloc(4096, bytes_);
        ASSERT_EQ(RegisterMems(memory_, bytes_), 0);
        WorkerInitOptions client{QX_SERVICE_CLIENT};
        WorkerInitOptions server{QX_SERVICE_SERVER};
        ASSERT_EQ(QxWorkerInit(kClientWorker, &client), 0);
        ASSERT_EQ(QxWorkerInit(kServerWorker, &server), 0);
        ASSERT_EQ(RegisterSendCallback(0, &OnSent), 0);
        // Connection 0 stands for the defaults of later connections and 0xFFFF for all workers.
        ASSERT_EQ(RegisterReceiveCallback(0, 0xFFFF, &OnReceive<'d'>), 0);
        connection_ = std::make_unique<FakeConnection>(ctx_);
    }

    void TearDown() override {
        // Teardown runs from the users of the memory to the memory itself: messages go back while
        // their endpoints exist, then the connection goes, then the registration and the context.
        // The block is freed last because the pools refer to it until then. ctx_ is null when
        // initialization failed.
        ReturnAll();
        connection_.reset();
        if (ctx_ != nullptr) {
            UnRegisterMems(0);
        }
        QxExit();
        std::free(memory_);
    }

    unsigned long client_conn() const { return connection_->client_conn(); }
    unsigned long server_conn() const { return connection_->server_conn(); }
    // The number of free receive entries in the shared pool. It falls when messages are handed out
    // and rises again through ReturnMem, so tests use it to find lost buffers.
    uint32_t shared_pool(uint8_t domain) const { return qx_wr_pool_count(ctx_->wr_pools[domain]); }

    LogCapture capture_{QX_LOG_INFO};
    // Being a member, it is constructed before SetUp runs and so exists before QxInit is called.
    FakeTransportSlot fake_;
    qx_ctx_t* ctx_ = nullptr;
    uint64_t total_ = 0;
    uint64_t bytes_ = 0;
    void* memory_ = nullptr;
    std::unique_ptr<FakeConnection> connection_;
    // The last field is the worker on the peer that shall receive the message.
    Mode to_server_{1, QX_CHANNEL_PRIORITY_NORMAL, kServerWorker};
};

class DataPath : public DataPathBase {
  protected:
    // A domain's index is its place in this list, which gives the two constants below their
    // values.
    void SetUp() override { Start({kClient, kServer}); }
    static constexpr uint8_t kClientDomain = 0;
    static constexpr uint8_t kServerDomain = 1;
};

TEST_F(DataPath, SixtyFourMessagesPerCallEachCompletedOnceOnTheSender) {
    // One message more than a call may take, so the same batch serves the refusal and the full
    // call of 64.
    Batch batch(65);
    int token = 0;
    // A value no call would store, so it shows whether `sent` was written: the refused call leaves
    // -5, while the call with no messages succeeds and stores 0.
    int sent = -5;
    EXPECT_EQ(
        SendMessage(client_conn(), kClientWorker, batch.vectors(), 65, &to_server_, &token, &sent),
        -1706);
    EXPECT_EQ(sent, -5);
    EXPECT_EQ(capture_.Count("Invalid param, ep->conn 0x" + ToHex(client_conn()) + ", conn 0x" +
                             ToHex(client_conn()) + " num 65, max 64.\n"),
              1);
    EXPECT_EQ(
        SendMessage(client_conn(), kClientWorker, batch.vectors(), 0, &to_server_, &token, &sent),
        0);
    EXPECT_EQ(sent, 0);
    ASSERT_EQ(
        SendMessage(client_conn(), kClientWorker, batch.vectors(), 64, &to_server_, &token, &sent),
        0);
    EXPECT_EQ(sent, 64);
    // One send is counted on three levels: the worker, the worker's domain, and the endpoint by
    // domain and worker.
    EXPECT_EQ(ctx_->workers[kClientWorker].stat_tx.get(), 64u);
    EXPECT_EQ(ctx_->workers[kClientWorker].domains[kClientDomain].tx.get(), 64u);
    EXPECT_EQ(connection_->client()->stats[kClientDomain][kClientWorker].tx.get(), 64u);
    EXPECT_TRUE(g_completed.empty());  // only inside the sender's PollCompletion

    // The receiver gets them in one call, in order, for its worker and at normal priority.
    EXPECT_EQ(Poll(kServerWorker, QX_SERVICE_SERVER, 100), 64);
    ASSERT_EQ(g_received.size(), 1u);
    const Received& batch_seen = g_received[0];
    EXPECT_EQ(batch_seen.conn, server_conn());
    EXPECT_EQ(batch_seen.sub_queue, kServerWorker);
    EXPECT_EQ(batch_seen.priority, QX_CHANNEL_PRIORITY_NORMAL);
    ASSERT_EQ(batch_seen.headers.size(), 64u);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(batch_seen.headers[i], batch.header(i)) << i;
        EXPECT_EQ(batch_seen.data[i], batch.data(i)) << i;
    }
    EXPECT_EQ(ctx_->workers[kServerWorker].stat_rx.get(), 64u);
    // The delivered messages keep their entries until ReturnMem, so the pool is short by exactly
    // 64 here.
    EXPECT_EQ(shared_pool(kServerDomain), qx_wr_total_num(ctx_, kServerDomain) - 64);

    // The sender hears of each send once, inside its own poll.
    EXPECT_EQ(Poll(kClientWorker, QX_SERVICE_CLIENT), 0);
    ASSERT_EQ(g_completed.size(), 64u);
    for (const Completed& done : g_completed) {
        EXPECT_EQ(done.conn, client_conn());
        EXPECT_EQ(done.user_ctx, &token);
        EXPECT_EQ(done.status, QX_SEND_OK);
        EXPECT_EQ(done.polling_worker, kClientWorker);
    }
    // Further polls on both sides must not report a send again, and the counter of open send
    // events has to be back at 0.
    Poll(kClientWorker, QX_SERVICE_CLIENT);
    Poll(kServerWorker, QX_SERVICE_SERVER);
    EXPECT_EQ(g_completed.size(), 64u);
    EXPECT_EQ(ctx_->workers[kClientWorker].stat_tx_done.get(), 64u);
    EXPECT_EQ(ctx_->workers[kClientWorker].domains[kClientDomain].tx_evq.get(), 0u);
}

// A flow-control table that counts the credits taken and given back.
int g_credits_taken = 0;
int g_credits_returned = 0;
// Returning 0 lets the send go ahead, so the test only observes and never blocks.
int CountCheck(qx_ctx_t*, qx_ep_t*, uint16_t, uint32_t count, uint8_t) {
    g_credits_taken += static_cast<int>(count);
    return 0;
}
void CountUndo(qx_ctx_t*, qx_ep_t*, uint16_t, uint32_t count, uint8_t) {
    g_credits_returned += static_cast<int>(count);
}

TEST_F(DataPath, APartialBatchCountsWhatWentAndGivesTheFailedCreditBack) {
    // A copy of the regular table with two entries replaced, so the rest of flow control behaves
    // as usual.
    qx_fc_policy_t counting = *ctx_->fc;
    counting.check_send = &CountCheck;
    counting.undo_send = &CountUndo;
    const qx_fc_policy_t* normal = ctx_->fc;
    ctx_->fc = &counting;
    g_credits_taken = 0;
    g_credits_returned = 0;
    // The counter holds the number of posts made so far, n. The next post has index n, so n + 1
    // picks the second message of the batch.
    g_fake.fail_post_at = g_fake.post_sends.load() + 1;  // the second message
    g_fake.fail_code = QX_E_SQ_FULL;

    Batch batch(3);
    int sent = -1;
    // The error is returned although one message went out; the caller learns from `sent` where to
    // resume.
    EXPECT_EQ(
        SendMessage(client_conn(), kClientWorker, batch.vectors(), 3, &to_server_, nullptr, &sent),
        QX_E_SQ_FULL);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(ctx_->workers[kClientWorker].stat_tx.get(), 1u);
    EXPECT_EQ(connection_->client()->stats[kClientDomain][kClientWorker].tx.get(), 1u);
    // The first message takes one credit and keeps it, the second takes one and gives it back when
    // the post fails. That makes 2 taken and 1 returned, and the difference equals the one message
    // sent.
    EXPECT_EQ(g_credits_taken, 2);  // the third message was never tried
    EXPECT_EQ(g_credits_returned, 1);
    EXPECT_EQ(capture_.Count(
                  "Failed to post send, errno -1742, ep = 0x" + ToHex(client_conn()) + ", ch = 0x" +
                  ToHex(reinterpret_cast<unsigned long>(testing::FakeChannelOf(
                      connection_->client(), kClientWorker, kServerWorker))) +
                  ", worker = 0x" +
                  ToHex(reinterpret_cast<unsigned long>(&ctx_->workers[kClientWorker])) + ".\n"),
              1);
    // The replacement is a local of this test, and the context is still used by the polls below
    // and by TearDown, so the regular table has to be back before the function ends.
    ctx_->fc = normal;

    EXPECT_EQ(Poll(kServerWorker, QX_SERVICE_SERVER), 1);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].headers[0], batch.header(0));
    Poll(kClientWorker, QX_SERVICE_CLIENT);
    EXPECT_EQ(g_completed.size(), 1u);
}

TEST_F(DataPath, RefusedSendsChangeNothing) {
    Batch batch(1);
    int sent = -5;
    // Sends the same single message each time, so only the argument under test differs between the
    // calls.
    auto send = [&](unsigned long conn, uint16_t worker, Mode* mode, int* out) {
        return SendMessage(conn, worker, batch.vectors(), 1, mode, nullptr, out);
    };
    qx_ep_t stale{};  // a record that does not name itself
    // The sends run while this array is being built, in the order listed; the loop afterwards only
    // compares the stored results. `sent` keeps its first value because none of these calls may
    // write it.
    const struct {
        const char* what;
        int code;
        int result;
    } cases[] = {
        {"handle 0", -1706, send(0, kClientWorker, &to_server_, &sent)},
        {"stale handle", -1706,
         send(reinterpret_cast<unsigned long>(&stale), kClientWorker, &to_server_, &sent)},
        {"worker id 2", -1706, send(client_conn(), 2, &to_server_, &sent)},
        {"no sent", -1706, send(client_conn(), kClientWorker, &to_server_, nullptr)},
        {"no mode", -1706, send(client_conn(), kClientWorker, nullptr, &sent)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, c.code) << c.what;
    }
    EXPECT_EQ(sent, -5);

    // The id is in range but the worker is not running, which has its own code, -1707 instead of
    // -1706. The worker is started again so that the next steps get past this check.
    ASSERT_EQ(QxWorkerExit(kClientWorker), 0);
    EXPECT_EQ(send(client_conn(), kClientWorker, &to_server_, &sent), -1707);
    EXPECT_EQ(capture_.Count("worker id 0 is not valid\n"), 1);
    WorkerInitOptions client{QX_SERVICE_CLIENT};
    ASSERT_EQ(QxWorkerInit(kClientWorker, &client), 0);

    qx_ep_t* ep = connection_->client();
    // State and ready flag are spoiled one at a time and put right in between, so each code can be
    // traced to a single condition.
    ep->state.store(QX_EP_STATE_ERROR);
    EXPECT_EQ(send(client_conn(), kClientWorker, &to_server_, &sent), -1751);
    ep->state.store(QX_EP_STATE_CONNECTED);
    ep->flags.fetch_and(static_cast<uint16_t>(~QX_EP_READY));
    EXPECT_EQ(send(client_conn(), kClientWorker, &to_server_, &sent), -1739);
    ep->flags.fetch_or(QX_EP_READY);
    // The peer has two workers: a worker beyond them is refused like one beyond 32.
    for (uint16_t remote : {2, 32}) {
        Mode far{1, QX_CHANNEL_PRIORITY_NORMAL, remote};
        EXPECT_EQ(send(client_conn(), kClientWorker, &far, &sent), -1749) << remote;
        EXPECT_EQ(capture_.Count("ep 0x" + ToHex(client_conn()) + " remote sub queue " +
                                 std::to_string(remote) + " is out of range, max 1.\n"),
                  1);
    }
    // Refused sends must show neither in the statistics nor at the transport.
    EXPECT_EQ(ctx_->workers[kClientWorker].stat_tx.get(), 0u);
    EXPECT_EQ(g_fake.post_sends.load(), 0);

    // The peer closed: the transport refuses; this side closed: no channel is left.
    qx_rpc_lock_writer();
    // Channels are changed under the writer lock. With only the server's channels gone, the client
    // still finds its own and gets as far as the transport, which refuses. Therefore `sent` is now
    // 0 and no longer -5. Once the client's channels are gone too, the call fails earlier with
    // -1719.
    ctx_->lb->destroy_channels(ctx_, connection_->server());
    qx_rpc_unlock_writer();
    EXPECT_EQ(send(client_conn(), kClientWorker, &to_server_, &sent), QX_E_CONN_CLOSED);
    EXPECT_EQ(sent, 0);
    qx_rpc_lock_writer();
    ctx_->lb->destroy_channels(ctx_, ep);
    qx_rpc_unlock_writer();
    EXPECT_EQ(send(client_conn(), kClientWorker, &to_server_, &sent), -1719);
    EXPECT_EQ(capture_.Count("ep 0x" + ToHex(client_conn()) +
                             " No available channel, worker id 0 channel priority 0 remote worker "
                             "id 1.\n"),
              1);
    // A refused send has no completion either; the return code is the only notice the caller gets.
    Poll(kClientWorker, QX_SERVICE_CLIENT);
    EXPECT_TRUE(g_completed.empty());
}

TEST_F(DataPath, AConnectionNotYetUsableLogsAtMostEightLinesASecond) {
    Batch batch(1);
    int sent = 0;
    connection_->client()->flags.fetch_and(static_cast<uint16_t>(~QX_EP_READY));
    // Each call must still return the error; only the log lines are limited.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(SendMessage(client_conn(), kClientWorker, batch.vectors(), 1, &to_server_,
                              nullptr, &sent),
                  -1739);
    }
    int lines = 0;
    for (const auto& line : capture_.Lines()) {
        lines += line.text.find("is in initialization<flags:0x") != std::string::npos ? 1 : 0;
    }
    // The lower bound makes sure that the limit does not suppress the message altogether.
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 16);  // 8 a window; the calls may straddle two windows
}

TEST_F(DataPath, DeliveryIsBatchedPerConnectionAndKeepsTheBudget) {
    // Both connections use the same pair of workers, so their messages meet in one poll of worker
    // 1 and have to be told apart by connection.
    FakeConnection second(ctx_);
    Batch a(4, "a");
    Batch b(2, "b");
    int sent = 0;
    ASSERT_EQ(
        SendMessage(client_conn(), kClientWorker, a.vectors(), 3, &to_server_, nullptr, &sent), 0);
    ASSERT_EQ(SendMessage(second.client_conn(), kClientWorker, b.vectors(), 2, &to_server_, nullptr,
                          &sent),
              0);
    ASSERT_EQ(
        SendMessage(client_conn(), kClientWorker, a.vectors() + 3, 1, &to_server_, nullptr, &sent),
        0);
    EXPECT_EQ(Poll(kServerWorker, QX_SERVICE_SERVER, 0), 0);  // budget 0: nothing
    EXPECT_TRUE(g_received.empty());
    // The queue holds a0 a1 a2 b0 b1 a3. A budget of 4 takes a0 to b0, and the second poll gets
    // the remaining two.
    EXPECT_EQ(Poll(kServerWorker, QX_SERVICE_SERVER, 4), 4);
    EXPECT_EQ(Poll(kServerWorker, QX_SERVICE_SERVER, 100), 2);
    ASSERT_EQ(g_received.size(), 4u);
    // A callback gets a run of neighbouring messages of one connection: a0 a1 a2, then b0 where
    // the budget ends, then b1, then a3. Order of arrival is kept, so a3 does not overtake b1.
    const struct {
        unsigned long conn;
        std::vector<std::string> headers;
    } expected[] = {{server_conn(), {a.header(0), a.header(1), a.header(2)}},
                    {second.server_conn(), {b.header(0)}},  // the budget ended the first poll
                    {second.server_conn(), {b.header(1)}},
                    {server_conn(), {a.header(3)}}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_received[i].conn, expected[i].conn) << i;
        EXPECT_EQ(g_received[i].headers, expected[i].headers) << i;
    }
    ReturnAll();
    // A pair of service type and priority that no domain has, and a worker id out of range.
    EXPECT_EQ(Poll(kServerWorker, QX_SERVICE_SERVER, 64, QX_CHANNEL_PRIORITY_HIGH), 0);
    EXPECT_EQ(capture_.Count("could not get domain id, service type 2, channel priority 1.\n"), 1);
    EXPECT_EQ(Poll(2, QX_SERVICE_SERVER), 0);
    EXPECT_EQ(capture_.Count("Not initialized, or Wrong worker ID. worker id 2, worker num 2 \n"),
              1);
}

TEST_F(DataPath, ReceiveCallbacksComeFromTheEndpointTheWorkerOrTheContext) {
    // Defaults at the time a connection is made: worker 1 has its own, worker 0 takes the
    // context's.
    ASSERT_EQ(RegisterReceiveCallback(0, kServerWorker, &OnReceive<'w'>), 0);
    ASSERT_EQ(RegisterConnectionRxContext(0, kServerWorker, &g_polling_worker), 0);
    FakeConnection later(ctx_);
    EXPECT_EQ(later.server()->rx[kServerWorker].cb, &OnReceive<'w'>);
    EXPECT_EQ(later.server()->rx[kClientWorker].cb, &OnReceive<'d'>);
    // Endpoints copy the callbacks when they are made, so changing a default does not reach
    // existing connections.
    EXPECT_EQ(connection_->server()->rx[kServerWorker].cb, &OnReceive<'d'>);  // made before

    Batch batch(2);
    int sent = 0;
    // Sends one message, polls it and reports the callback that ran and its context. The message
    // is returned before leaving, so calls can follow one another without piling up buffers. The
    // '?' stands for no delivery and avoids reading from an empty list.
    auto deliver_one = [&](unsigned long conn) {
        g_received.clear();
        EXPECT_EQ(SendMessage(conn, kClientWorker, batch.vectors(), 1, &to_server_, nullptr, &sent),
                  0);
        EXPECT_EQ(Poll(kServerWorker, QX_SERVICE_SERVER), 1);
        EXPECT_EQ(g_received.size(), 1u);
        const char which = g_received.empty() ? '?' : g_received[0].which;
        void* rx_ctx = g_received.empty() ? nullptr : g_received[0].rx_ctx;
        ReturnAll();
        return std::make_pair(which, rx_ctx);
    };
    EXPECT_EQ(deliver_one(later.client_conn()),
              std::make_pair('w', static_cast<void*>(&g_polling_worker)));
    EXPECT_EQ(deliver_one(client_conn()).first, 'd');

    // An entry set for one worker stays when every worker is set later; defaults are replaced.
    ASSERT_EQ(RegisterReceiveCallback(later.server_conn(), kServerWorker, &OnReceive<'e'>), 0);
    ASSERT_EQ(RegisterReceiveCallback(later.server_conn(), 0xFFFF, &OnReceive<'f'>), 0);
    EXPECT_EQ(later.server()->rx[kServerWorker].cb, &OnReceive<'e'>);
    EXPECT_EQ(later.server()->rx[kClientWorker].cb, &OnReceive<'f'>);
    EXPECT_EQ(deliver_one(later.client_conn()).first, 'e');

    // Refusals.
    EXPECT_EQ(RegisterReceiveCallback(later.server_conn(), 2, &OnReceive<'x'>), -1);
    EXPECT_EQ(capture_.Count("Wrong sub_queue, sub_queue 2, worker_num is 2.\n"), 1);
    qx_ep_t stale{};
    const auto stale_conn = reinterpret_cast<unsigned long>(&stale);
    EXPECT_EQ(RegisterReceiveCallback(stale_conn, 0, &OnReceive<'x'>), -1);
    EXPECT_EQ(RegisterSendCallback(stale_conn, &OnSent), -1);
    // The status callback has no default, so connection 0 is refused here, while the send and
    // receive registrations accept it.
    EXPECT_EQ(RegisterConnStatusCallback(0, nullptr, nullptr), -1);
    EXPECT_EQ(capture_.Count("Wrong connection ID, conn 0x0.\n"), 1);
    ConnInfo info{};
    EXPECT_EQ(GetConnInfo(stale_conn, &info), -1);
    ASSERT_EQ(GetConnInfo(client_conn(), &info), 0);
    EXPECT_EQ(info.local.addr[0], 127);
    EXPECT_EQ(info.local.addr[3], 1);
    EXPECT_EQ(info.peer.addr[3], 2);
    // The port is stored in network byte order and must be converted before it is compared.
    EXPECT_EQ(ntohs(info.peer.port), 9000);
    TransInfo trans{};
    ASSERT_EQ(GetTransInfo(&trans), 0);
    EXPECT_EQ(trans.max_send_sge, QX_DEFAULT_MAX_SEND_SGE);
    // The division drops the remainder: a raw length of 1100 would give (1100 - 88) / 160 = 6,
    // with 52 bytes left over.
    EXPECT_EQ(trans.max_rndv_sge, (QX_DEFAULT_RAW_LEN - 88) / 160);
    EXPECT_EQ(trans.raw_len, QX_DEFAULT_RAW_LEN);
}

TEST_F(DataPath, ReturnMemGivesTheBuffersBackOnTheReceivingWorker) {
    const uint64_t total = qx_wr_total_num(ctx_, kServerDomain);
    Batch batch(10);
    int sent = 0;
    ASSERT_EQ(
        SendMessage(client_conn(), kClientWorker, batch.vectors(), 10, &to_server_, nullptr, &sent),
        0);
    ASSERT_EQ(Poll(kServerWorker, QX_SERVICE_SERVER), 10);
    EXPECT_EQ(shared_pool(kServerDomain), total - 10);

    // Not a received message: nothing changes.
    char foreign[QX_DEFAULT_META_BLOCK] = {};
    iovec iov{foreign, 8};
    BufVectorT not_received{&iov, 1};
    ReturnMem(&not_received);
    ReturnMem(nullptr);
    EXPECT_EQ(capture_.Count("The first iov of message is not META_RX.\n"), 2);
    EXPECT_EQ(ctx_->workers[kServerWorker].stat_rx_done.get(), 0u);

    ReturnAll();
    EXPECT_EQ(shared_pool(kServerDomain), total);
    const qx_worker_t& server = ctx_->workers[kServerWorker];
    // The returns are counted for the worker, its domain and the endpoint alike, and each has to
    // match the 10 messages received.
    EXPECT_EQ(server.stat_rx_done.get(), 10u);
    EXPECT_EQ(server.domains[kServerDomain].returned.get(), 10u);
    EXPECT_EQ(connection_->server()->stats[kServerDomain][kServerWorker].returned.get(), 10u);
    EXPECT_EQ(connection_->server()->stats[kServerDomain][kServerWorker].received.get(), 10u);
}

TEST_F(DataPath, ReturningAMessageTwiceEndsTheProcess) {
    // In this style the death test runs the binary again in a child process, so the steps above
    // are repeated there before the fatal call. The parent does not execute that call and goes on
    // to its normal teardown.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Batch batch(1);
    int sent = 0;
    ASSERT_EQ(
        SendMessage(client_conn(), kClientWorker, batch.vectors(), 1, &to_server_, nullptr, &sent),
        0);
    ASSERT_EQ(Poll(kServerWorker, QX_SERVICE_SERVER), 1);
    BufVectorT message{g_received[0].iovs[0].data(), g_received[0].counts[0]};
    ReturnMem(&message);
    EXPECT_DEATH(ReturnMem(&message), "");
    // The message has already been returned once, so it must leave the list before TearDown calls
    // ReturnAll.
    g_received.clear();
}

TEST_F(DataPath, DumpsFillTheBufferAndCutAtItsLength) {
    Batch batch(3);
    int sent = 0;
    ASSERT_EQ(
        SendMessage(client_conn(), kClientWorker, batch.vectors(), 3, &to_server_, nullptr, &sent),
        0);
    Poll(kServerWorker, QX_SERVICE_SERVER);
    // The fill value is not part of the dump text, so unwritten bytes stay recognisable.
    std::vector<char> full(1 << 16, '\x7f');
    const int length = QxDumpStat(full.data(), static_cast<int>(full.size()));
    ASSERT_GT(length, 0);
    ASSERT_LT(length, static_cast<int>(full.size()));
    const std::string text(full.data(), static_cast<size_t>(length));
    // Nothing has polled the client yet and no message has been returned, so the text shows 3 sent
    // and 3 received, with the done and returned counts still at 0.
    for (const std::string& line :
         {std::string("=== worker 0 ===\n"),
          std::string("stat_tx = 3 stat_tx_done = 0 stat_rx = 0 stat_rx_done = 0\n"),
          std::string("domain 1 stat_tx = 0 stat_tx_done = 0 received = 3 returned = 0 tx_evq 0 "
                      "rx_evq 0\n"),
          "=== ep 0x" + ToHex(client_conn()) +
              ": local 127.0.0.1:40000  remote 127.0.0.2:9000 ===\n",
          std::string("domain 0 worker 0 tx = 3 tx_done = 0 received = 0 returned = 0.\n"),
          std::string("domain 1 worker 1 tx = 0 tx_done = 0 received = 3 returned = 0.\n")}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }

    int on = 1;
    ASSERT_EQ(QxSet(&on, QX_SET_POLLER_TIMING), 0);
    // This poll collects the three completions, which is why the next dump has stat_tx_done = 3.
    // It also makes worker 0 the one this thread polled last, and the dump starts with that
    // worker.
    Poll(kClientWorker, QX_SERVICE_CLIENT);
    std::vector<char> worker_text(1 << 14, '\x7f');
    const int worker_length = QxDumpWorkerStat(worker_text.data(), 1 << 14);
    ASSERT_GT(worker_length, 0);
    const std::string mine(worker_text.data(), static_cast<size_t>(worker_length));
    EXPECT_EQ(mine.rfind("=== worker 0 ===\n", 0), 0u) << mine;  // the calling thread's worker
    EXPECT_NE(mine.find("domain 0 stat_tx = 3 stat_tx_done = 3 received 0 returned 0 tx_evq 0 "
                        "rx_evq 0\n"),
              std::string::npos)
        << mine;
    EXPECT_NE(mine.find("--POSIX pollers stat--\n"), std::string::npos) << mine;

    // Short buffers: exactly their length, nothing beyond it, the text's start ended by a zero.
    for (auto dump : {&QxDumpStat, &QxDumpWorkerStat}) {
        // A complete dump is taken just before the short ones, with no traffic in between, so the
        // cut text can be compared with its beginning.
        std::vector<char> whole(1 << 16);
        const std::string fresh(whole.data(), static_cast<size_t>(dump(whole.data(), 1 << 16)));
        for (int len : {0, 1, 64}) {
            // The 16 extra bytes behind the announced length act as a guard that must keep its
            // fill value.
            std::vector<char> buffer(static_cast<size_t>(len) + 16, '\x7f');
            // A cut dump returns the full length it was given, ending zero included: 64 means 63
            // characters and the zero, 1 means only the zero, and 0 writes nothing at all.
            EXPECT_EQ(dump(buffer.data(), len), len) << len;
            for (size_t i = static_cast<size_t>(len); i < buffer.size(); ++i) {
                ASSERT_EQ(buffer[i], '\x7f') << len << " at " << i;
            }
            if (len > 0) {
                EXPECT_EQ(std::string(buffer.data()),
                          fresh.substr(0, static_cast<size_t>(len) - 1));
            }
        }
    }
    ReturnAll();
}

class DataPathPriorities : public DataPathBase {
  protected:
    // With this list the high-priority client domain has index 1 and the high-priority server
    // domain index 3; the test below relies on both numbers.
    void SetUp() override { Start({kClient, kHighClient, kServer, kHighServer}); }
};

TEST_F(DataPathPriorities, TheReceiveCallbackGetsTheChannelPriorityOfTheDomain) {
    // A TCP endpoint's channels serve its normal domain only: join a high-priority pair by hand.
    const qx_transport_t* fake = ctx_->transports[QX_TRANSPORT_TYPE_POSIX_TCP];
    qx_rpc_lock_writer();
    // Both ends are joined in one locked section, so no half-connected pair becomes visible to
    // anyone who takes the lock.
    fake->create_channel(ctx_, nullptr, connection_->client(), 1, 1);
    fake->create_channel(ctx_, nullptr, connection_->server(), 3, 1);
    qx_channel_t* high_client =
        testing::FakeChannelOf(connection_->client(), kClientWorker, kServerWorker);
    qx_channel_t* high_server =
        testing::FakeChannelOf(connection_->server(), kServerWorker, kClientWorker);
    qx_rpc_unlock_writer();
    // The endpoints already have channels in the normal domain; this makes sure that the lookup
    // found the new one.
    ASSERT_EQ(high_client->domain, 1);
    Batch batch(1);
    // The test bypasses SendMessage, so it has to prepare the transport's record itself: find it
    // inside the meta block at tx_wr_off, clear it and enter the channel.
    auto* wr = reinterpret_cast<qx_tx_wr_t*>(
        static_cast<char*>(batch.vectors()[0].iov[0].iov_base) + ctx_->tx_wr_off);
    *wr = qx_tx_wr_t{};
    wr->channel = high_client;
    Mode high{1, QX_CHANNEL_PRIORITY_HIGH, kServerWorker};
    // Posting directly skips the choice of a channel, which would take one of the normal domain.
    ASSERT_EQ(fake->post_send(ctx_, &ctx_->workers[kClientWorker], high_client, wr, batch.vectors(),
                              &high),
              0);
    EXPECT_EQ(Poll(kServerWorker, QX_SERVICE_SERVER), 0);  // the normal domain is empty
    EXPECT_EQ(Poll(kServerWorker, QX_SERVICE_SERVER, 64, QX_CHANNEL_PRIORITY_HIGH), 1);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].priority, QX_CHANNEL_PRIORITY_HIGH);
    EXPECT_EQ(g_received[0].headers[0], batch.header(0));
    ReturnAll();
    // The completion belongs to the high-priority domain too, so the client must be polled at that
    // priority to see it.
    Poll(kClientWorker, QX_SERVICE_CLIENT, 64, QX_CHANNEL_PRIORITY_HIGH);
    EXPECT_EQ(g_completed.size(), 1u);
    qx_rpc_lock_writer();
    // The channels were added by hand and are removed the same way, under the lock, before the
    // fixture takes the connection down.
    fake->destroy_channel(ctx_, high_client, nullptr);
    fake->destroy_channel(ctx_, high_server, nullptr);
    qx_rpc_unlock_writer();
}

}  // namespace
}  // namespace zumet::vorn::network
