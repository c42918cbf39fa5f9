// The protocol client over a recording transport and a manual clock: connections, sends,
// resends and time-outs, replies, destruction with requests in flight, counters and dumps.
//
// The transport double answers every call as the test scripts it and records what it was
// given; the test plays the transport's side by calling the callbacks the client registered
// (replies, send completions, status reports). The manual clock decides when timers fire.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "common/error_code.h"
#include "network/mempool/block_pool.h"
#include "network/messages/message.h"
#include "network/net_option.h"
#include "network/network_test_support.h"
#include "network/protocol/client_clock.h"
#include "network/protocol/dispatcher.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/send_ctx.h"
#include "network/thread_init.h"
#include "network/utils/crc_io.h"

namespace zumet::vorn::network {
namespace {

using testing::RunOnNewThread;
using testing::ScriptedTransport;

// Five seconds in microseconds. SetUp stores it as the reply time-out, so a test that advances the
// clock by kTimeoutUs lands exactly on a request's reply deadline.
constexpr uint64_t kTimeoutUs = 5000000;

// Time that moves only when the test says so; timers fire one at a time, in expiry order.
class ManualClock : public ClientClock {
  public:
    uint64_t NowNs() override { return now_ns_; }
    // The map key is the expiry in nanoseconds followed by the id, so timers with the same expiry
    // fire in the order they were armed. The first timer armed with a delay of 10 us at the
    // starting time gets the key (1000010000, 1). A zero delay is due at once but still waits for
    // Advance or FireNext.
    uint64_t StartTimerUs(uint64_t delay_us, common::LocalTimerContext* ctx) override {
        const uint64_t id = next_id_++;
        timers_.emplace(std::make_pair(now_ns_ + delay_us * 1000, id), ctx);
        expiry_[id] = now_ns_ + delay_us * 1000;
        armed_delays_us.push_back(delay_us);
        return id;
    }
    // The id leads through expiry_ to the full key in timers_. An id that already fired or was
    // cancelled is no longer in expiry_, and the call does nothing. Both maps lose the entry
    // before the context is told, so a callback that arms or cancels timers sees them in step.
    void CancelTimer(uint64_t id) override {
        const auto it = expiry_.find(id);
        if (it == expiry_.end()) {
            return;
        }
        const auto timer = timers_.find({it->second, id});
        common::LocalTimerContext* ctx = timer->second;
        timers_.erase(timer);
        expiry_.erase(it);
        ctx->Cancel(id);
    }

    // Moves time on by `us`, firing every timer due on the way.
    void Advance(uint64_t us) {
        const uint64_t target = now_ns_ + us * 1000;
        // The first timer is looked up afresh on each round because a callback may arm another one
        // that is also due before the target. A chain of resends therefore runs within one
        // Advance, each callback seeing its own expiry as the current time. A timer due exactly at
        // the target fires too.
        while (!timers_.empty() && timers_.begin()->first.first <= target) {
            FireFirst();
        }
        now_ns_ = target;
    }
    // Moves time on by `us` and fires nothing: the thread stood still meanwhile.
    void Stall(uint64_t us) { now_ns_ += us * 1000; }
    // Moves time to the first armed timer and fires it; false when none is armed.
    bool FireNext() {
        if (timers_.empty()) {
            return false;
        }
        FireFirst();
        return true;
    }
    size_t armed() const { return timers_.size(); }

    // Delays as they were requested, in arming order. Cancelling or firing a timer removes nothing
    // here, so a test can read the whole back-off sequence afterwards; one that cares about a
    // single phase clears the list first.
    std::vector<uint64_t> armed_delays_us;

  private:
    // Key and context are copied out and the entry is erased from both maps before the callback
    // runs. The callback may arm the next timer or try to cancel this one without disturbing the
    // iteration in Advance.
    void FireFirst() {
        const auto it = timers_.begin();
        const auto [expiry, id] = it->first;
        common::LocalTimerContext* ctx = it->second;
        timers_.erase(it);
        expiry_.erase(id);
        // After Stall the expiry can lie in the past. Taking the larger value keeps time from
        // running backwards: a timer due at 6 s that fires when the clock shows 80 s runs at 80 s.
        now_ns_ = std::max(now_ns_, expiry);
        ctx->Run(id);
    }

    uint64_t now_ns_ = 1000000000;
    // Ids start at 1 and only grow, so 0 is never handed out and an old id cannot match a newer
    // timer.
    uint64_t next_id_ = 1;
    // Ordered by (expiry, id), which makes the first entry the next timer to fire. It must hold
    // the same timers as expiry_: CancelTimer uses the result of its lookup here without testing
    // it.
    std::map<std::pair<uint64_t, uint64_t>, common::LocalTimerContext*> timers_;
    std::map<uint64_t, uint64_t> expiry_;
};

// A transport whose connections, registrations and sends are scripted and recorded.
class ClientTransport : public ScriptedTransport {
  public:
    // One SendMessage call, whether accepted or refused. Header and data are copies made during
    // the call, so a test can compare a resend with the first attempt after the buffers have
    // changed or gone. The context is the pointer that the send completion has to carry back.
    struct Sent {
        unsigned long conn;
        uint16_t sub_queue;
        std::string header;
        std::string data;
        Mode mode;
        void* ctx;
        int result;
    };
    // Callback and context arrive through two separate registration calls, each of which fills its
    // half of the entry.
    struct Rx {
        ReceiveCallback cb = nullptr;
        void* ctx = nullptr;
    };
    // A message in the transport that no poll has taken in yet.
    struct Arrived {
        unsigned long conn;
        uint16_t sub_queue;
        std::string header;
        std::string data;
    };

    // ---- what the test scripts ----
    bool open_fails = false;
    int fail_registration = 0;     // 1 status, 2 send, 3 receive callback, 4 receive context
    std::deque<int> send_results;  // answers of the next SendMessage calls; 0 when empty
    std::function<void(unsigned long)> on_close;  // runs inside CloseConnection

    std::deque<Arrived> arrived;  // handed to the receive callbacks by PollCompletion

    // ---- what it saw ----
    std::vector<ConnOptions> opens;
    std::vector<unsigned long> closes;
    std::vector<unsigned long> resets;
    std::vector<Sent> sends;
    // Keyed by the connection alone, so when two clients share a connection the later registration
    // replaces the earlier one, and status reports reach the client that opened last.
    std::map<unsigned long, std::pair<ConnStatusCallback, void*>> status_cbs;
    // Keyed by connection and sub-queue, so clients that share a connection keep separate
    // receivers as long as their sub-queues differ.
    std::map<std::pair<unsigned long, uint16_t>, Rx> rx;
    // One callback serves all connections. The client to which a completion belongs has to be
    // found from the context passed along with it.
    SendCallback send_cb = nullptr;

    long OpenConnection(EntityAddrT* addr, ConnOptions* options, ConnStatusCallback,
                        void*) override {
        // Recorded before the scripted failure is looked at, so refused opens count as well.
        opens.push_back(*options);
        if (open_fails) {
            // Zero means refusal. Handles start at 0x100, so a real connection is never mistaken
            // for one.
            return 0;
        }
        uint32_t in_addr = 0;
        std::memcpy(&in_addr, addr->addr, sizeof(in_addr));
        const uint64_t key = (uint64_t{in_addr} << 16) | addr->port;
        if (options->shared == QX_CONN_SHARED) {
            // The map stores a copy of next_conn_, and NewConn then hands out that same number: on
            // the first open both are 0x100. The two steps must stay together, since another
            // NewConn in between would leave the map naming the wrong connection. When the key
            // exists, no number is used up.
            auto [it, fresh] = shared_.try_emplace(key, next_conn_);
            if (fresh) {
                NewConn(addr);
            }
            return static_cast<long>(it->second);
        }
        return static_cast<long>(NewConn(addr));
    }
    // The close is recorded before the hook runs. The address stays in shared_, so a later shared
    // open of it yields the same handle, and accepted sends stay in held_ until they are
    // completed.
    int CloseConnection(unsigned long conn) override {
        closes.push_back(conn);
        if (on_close) {
            on_close(conn);
        }
        return 0;
    }
    int ResetConnection(unsigned long conn) override {
        resets.push_back(conn);
        return 0;
    }
    // Each of the four registrations fails before it stores anything, so a refused step leaves no
    // callback behind, while the steps before it have left theirs.
    int RegisterConnStatusCallback(unsigned long conn, ConnStatusCallback cb, void* user) override {
        if (fail_registration == 1) {
            return -1;
        }
        status_cbs[conn] = {cb, user};
        return 0;
    }
    int RegisterSendCallback(unsigned long, SendCallback cb) override {
        if (fail_registration == 2) {
            return -1;
        }
        send_cb = cb;
        return 0;
    }
    int RegisterReceiveCallback(unsigned long conn, uint16_t sub_queue,
                                ReceiveCallback cb) override {
        if (fail_registration == 3) {
            return -1;
        }
        rx[{conn, sub_queue}].cb = cb;
        return 0;
    }
    int RegisterConnectionRxContext(unsigned long conn, uint16_t sub_queue, void* ctx) override {
        if (fail_registration == 4) {
            return -1;
        }
        rx[{conn, sub_queue}].ctx = ctx;
        return 0;
    }
    // Each call uses up one scripted answer, and an empty script accepts. The first part of the
    // message is the header; the parts after it are joined into one data string, so tests need not
    // know how the client split the data.
    int SendMessage(unsigned long conn, uint16_t sub_queue, BufVectorT* msgs, int num, Mode* mode,
                    void* ctx, int* sent) override {
        EXPECT_EQ(num, 1);
        const int result = send_results.empty() ? 0 : send_results.front();
        if (!send_results.empty()) {
            send_results.pop_front();
        }
        Sent record{conn, sub_queue, {}, {}, *mode, ctx, result};
        record.header.assign(static_cast<const char*>(msgs->iov[0].iov_base), msgs->iov[0].iov_len);
        for (int i = 1; i < msgs->count; ++i) {
            record.data.append(static_cast<const char*>(msgs->iov[i].iov_base),
                               msgs->iov[i].iov_len);
        }
        sends.push_back(record);
        if (result == 0) {
            // An accepted send stays held until Complete or CompleteHeld reports it. A refused one
            // is not held, since it will get no completion and remains the client's business.
            held_.emplace_back(conn, ctx);
        }
        *sent = result == 0 ? 1 : 0;
        return result;
    }
    // Hands the oldest arrived messages of `sub_queue`, at most `budget`, to their receive
    // callback; how many.
    int PollCompletion(uint16_t sub_queue, int, int, int budget) override {
        int taken = 0;
        for (auto it = arrived.begin(); it != arrived.end() && taken < budget;) {
            if (it->sub_queue != sub_queue) {
                ++it;
                continue;
            }
            // The message leaves the queue before the callback runs, and this local keeps its
            // bytes alive until the callback returns, because the two parts below point into it.
            Arrived message = std::move(*it);
            it = arrived.erase(it);
            iovec iov[2] = {{message.header.data(), message.header.size()},
                            {message.data.data(), message.data.size()}};
            // A reply without data is delivered as a single part, not as a second part of length
            // zero.
            BufVectorT msg{iov, message.data.empty() ? 1 : 2};
            // The lookup throws when nobody registered for this connection and sub-queue, which
            // ends the test visibly instead of losing the message.
            const Rx& receiver = rx.at({message.conn, message.sub_queue});
            receiver.cb(message.conn, message.sub_queue, 0, &msg, 1, receiver.ctx);
            ++taken;
        }
        return taken;
    }
    int QxDumpStat(char* buf, int len) override {
        return std::snprintf(buf, static_cast<size_t>(len), "stat");
    }
    int QxDumpWorkerStat(char* buf, int len) override {
        return std::snprintf(buf, static_cast<size_t>(len), "worker stat");
    }

    // The sends the transport accepted, in order.
    std::vector<Sent> Accepted() const {
        std::vector<Sent> accepted;
        for (const Sent& sent : sends) {
            if (sent.result == 0) {
                accepted.push_back(sent);
            }
        }
        return accepted;
    }
    // The transport completes an accepted send.
    void Complete(const Sent& sent, unsigned status) {
        // The send is taken off the held list before the callback runs, so CompleteHeld will not
        // complete it a second time in TearDown.
        std::erase(held_, std::make_pair(sent.conn, sent.ctx));
        send_cb(sent.conn, sent.ctx, status);
    }
    // Completes, as closed, every accepted send the test left in the transport.
    void CompleteHeld() {
        // The list is emptied by the exchange before the first callback. The loop walks over the
        // old contents, and a send accepted meanwhile goes to the new list without invalidating
        // it.
        for (const auto& [conn, ctx] : std::exchange(held_, {})) {
            send_cb(conn, ctx, QX_SEND_CHANNEL_CLOSED);
        }
    }

  private:
    // Fills conns, which comes from the base class, so that the dumps have an address to show.
    // Both ends get the address that was opened; only the peer's port is compared by a test.
    unsigned long NewConn(EntityAddrT* addr) {
        const unsigned long conn = next_conn_++;
        ConnInfo info{};
        info.peer = *addr;
        info.local = *addr;
        conns[conn] = info;
        return conn;
    }

    unsigned long next_conn_ = 0x100;
    std::map<uint64_t, unsigned long> shared_;
    std::vector<std::pair<unsigned long, void*>> held_;  // accepted and not completed
};

// What one dispatch reported. Everything needed is copied, so the checks can run after the
// controller and the reply's buffers are gone. The context pointer is kept for comparison with the
// one given to Send, and header_type is -1 when there was no reply header.
struct Outcome {
    int err;
    unsigned long conn;
    int channel_priority;
    bool has_header;
    int header_type;
    std::string data;
    void* ctx;
};

// Appends one Outcome per dispatch, which lets tests check that a request ends exactly once by
// counting. It writes through a plain pointer to the fixture's vector, so it has to be out of the
// dispatcher queue before the fixture goes.
class RecordingDispatcher : public Dispatcher {
  public:
    explicit RecordingDispatcher(std::vector<Outcome>* outcomes) : outcomes_(outcomes) {}
    bool MsgCanDispatch(int type) override { return type == kChunkIOReply || type == 2; }
    void MsgDispatch(Controller* cntl, const iovec* response, void* ctx) override {
        // A request that ends by time-out is dispatched without a reply, so the type may be read
        // only after this test has passed.
        const bool has_header = response != nullptr && response->iov_base != nullptr;
        outcomes_->push_back(
            {cntl->error_code, cntl->conn, cntl->channel_priority, has_header,
             has_header ? static_cast<const Message*>(response->iov_base)->type : -1,
             cntl->ResponseAttachment().to_string(), ctx});
    }

  private:
    std::vector<Outcome>* outcomes_;
};

common::IOSlice SliceOf(const std::string& bytes) {
    common::IOSlice slice;
    slice.append(bytes);
    return slice;
}

IoChannelOption TcpOption(const char* conn_type = "DEDICATED") {
    return IoChannelOption{conn_type, "kernel-tcp", ""};
}

// Clients are locals of the test bodies, so they are destroyed before TearDown and before the
// transport, clock and outcomes they use. Tests rely on this when they leave sends uncompleted:
// TearDown finishes those afterwards and then expects all request records back.
class ProtocolClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TransportInterface::SetMockPtr(&transport);
        ASSERT_EQ(mempool::GetHeadPool().Init(), 0);
        SetThreadClientClock(&clock);
        // The whole option set is saved before it is changed, because tests alter the time-out and
        // the checksum switches as well; TearDown puts everything back.
        saved_option_ = g_net_option;
        g_net_option.reply_timeout_us = kTimeoutUs;
        g_net_option.crc = CrcInfo{true, true, kDataCrcSample};
        DispatcherQueue::GetDispatcherQueue().AddDispatch(new RecordingDispatcher(&outcomes));
        // The record pools belong to the thread and outlive a single test, so leaks are measured
        // as a difference from these starting counts rather than from zero.
        data_ctx_base_ = GetSendDataCtxPool().handed_out();
        msg_ctx_base_ = GetSendMsgCtxPool().handed_out();
    }
    void TearDown() override {
        // The clients are gone; a real transport completes what it still holds.
        transport.CompleteHeld();
        // This must follow CompleteHeld: a send record stays out until the transport has completed
        // its send, even when the request itself ended long before.
        EXPECT_EQ(DataCtxOut(), 0);
        EXPECT_EQ(MsgCtxOut(), 0);
        DispatcherQueue::GetDispatcherQueue().Clear();
        SetThreadClientClock(nullptr);
        g_net_option = saved_option_;
        mempool::GetHeadPool().Clear();
        TransportInterface::SetMockPtr(nullptr);
    }

    // A failed open is reported by EXPECT, as ASSERT cannot be used in a function that returns a
    // value. The client is returned all the same, so the test goes on with an unconnected one.
    std::unique_ptr<ProtocolClient> OpenClient(const std::string& addr = "198.18.0.2:9400",
                                               const char* conn_type = "DEDICATED",
                                               int sub_queue = 3) {
        auto client = std::make_unique<ProtocolClient>(sub_queue);
        IoChannelOption option = TcpOption(conn_type);
        EXPECT_EQ(client->Open(addr, option).Code(), 0);
        return client;
    }

    // Sends one request of `type` with `data`; the header the client stamped goes to *stamped.
    common::Error SendRequest(ProtocolClient& client, const common::IOSlice& data,
                              void* ctx = nullptr, int type = kChunkIORequest,
                              size_t header_len = 124, Message* stamped = nullptr) {
        // The buffer lives only for this call, while resends happen later from timers, so the
        // client cannot rely on the caller's header staying alive. The length must be at least
        // sizeof(Message), because the fields below are written through a Message pointer.
        std::vector<char> header(header_len, 0);
        auto* msg = reinterpret_cast<Message*>(header.data());
        msg->magic = kMessageMagic;
        msg->version = 1;
        msg->type = static_cast<uint8_t>(type);
        const common::Error err = client.Send(0, 1, iovec{header.data(), header.size()}, data, ctx);
        // Copied from the caller's own buffer after Send, which shows that the client stamps the
        // header in place. The copy is made even when Send refused the request.
        if (stamped != nullptr) {
            std::memcpy(stamped, header.data(), sizeof(Message));
        }
        return err;
    }

    // The transport delivers a reply to `request`, built as a server would (its seq, type + 1,
    // `ret`, checksums), after `mutate` changed header or data.
    void Reply(const ClientTransport::Sent& request, uint8_t ret, std::string data,
               const std::function<void(std::string& header, std::string& data)>& mutate = {}) {
        ClientTransport::Arrived reply = BuildReply(request, ret, std::move(data), mutate);
        Deliver(reply.conn, reply.sub_queue, reply.header, reply.data);
    }
    // The same reply reaches the transport, which hands it over at the thread's next poll.
    void ReplyArrives(const ClientTransport::Sent& request, std::string data) {
        transport.arrived.push_back(BuildReply(request, 0, std::move(data), {}));
    }
    ClientTransport::Arrived BuildReply(
        const ClientTransport::Sent& request, uint8_t ret, std::string data,
        const std::function<void(std::string& header, std::string& data)>& mutate) {
        std::string header(80, '\0');
        // Only the leading Message part is taken from the request, which carries over the sequence
        // number that the client matches on. The rest of the 80 bytes stays zero, and type,
        // lengths and checksums are replaced below.
        std::memcpy(header.data(), request.header.data(), sizeof(Message));
        auto* msg = reinterpret_cast<Message*>(header.data());
        msg->type = static_cast<uint8_t>(msg->type + 1);
        msg->ret = ret;
        msg->header_len = static_cast<uint8_t>(header.size());
        msg->data_len = static_cast<uint32_t>(data.size());
        // The copied Message still carries the request's checksums. They are cleared before new
        // ones are calculated for the reply's own header and data.
        msg->head_crc = 0;
        msg->data_crc = 0;
        CalcCrc32Io(g_net_option.crc, SliceOf(data), iovec{header.data(), header.size()});
        // Running after the checksums is what makes the damage visible: a flipped data byte no
        // longer fits data_crc. A mutation that should pass the header check has to calculate the
        // checksum again itself, as the wrong-seq case does.
        if (mutate) {
            mutate(header, data);
        }
        return {request.conn, request.sub_queue, std::move(header), std::move(data)};
    }
    void Deliver(unsigned long conn, uint16_t sub_queue, std::string& header, std::string& data) {
        iovec iov[2] = {{header.data(), header.size()}, {data.data(), data.size()}};
        BufVectorT msg{iov, data.empty() ? 1 : 2};
        // Uses the receiver that the client registered, with its context. The callback runs within
        // this call, so a test can look at the outcomes as soon as it returns.
        const ClientTransport::Rx& rx = transport.rx.at({conn, sub_queue});
        rx.cb(conn, sub_queue, 0, &msg, 1, rx.ctx);
    }

    // Request records taken from this thread's pools since the test began and not given back.
    int64_t DataCtxOut() const { return GetSendDataCtxPool().handed_out() - data_ctx_base_; }
    int64_t MsgCtxOut() const { return GetSendMsgCtxPool().handed_out() - msg_ctx_base_; }

    static uint64_t SeqOf(const ClientTransport::Sent& sent) {
        return reinterpret_cast<const Message*>(sent.header.data())->seq;
    }

    ClientTransport transport;
    ManualClock clock;
    std::vector<Outcome> outcomes;

  private:
    NetOption saved_option_;
    int64_t data_ctx_base_ = 0;
    int64_t msg_ctx_base_ = 0;
};

// ---- Connections ----

TEST_F(ProtocolClientTest, SharedOpensShareOneConnectionAndANewAddressOpensAnother) {
    auto a = OpenClient("198.18.0.2:9400", "SHARED", 3);
    auto b = OpenClient("198.18.0.2:9400", "SHARED", 4);
    EXPECT_NE(a->conn(), 0u);
    EXPECT_EQ(a->conn(), b->conn());
    // The client asks the transport on each open, hence two recorded opens. It is the transport
    // that answers both with the same handle, because connection type and address are the same.
    ASSERT_EQ(transport.opens.size(), 2u);
    EXPECT_EQ(transport.opens[0].shared, QX_CONN_SHARED);
    EXPECT_EQ(transport.opens[0].transport, QX_TRANSPORT_POSIX_TCP);

    // The same address again: nothing happens.
    IoChannelOption option = TcpOption("SHARED");
    EXPECT_EQ(a->Open("198.18.0.2:9400", option).Code(), 0);
    EXPECT_EQ(transport.opens.size(), 2u);

    // Another address: the old connection is given back first, then a new one opens.
    const unsigned long old_conn = a->conn();
    EXPECT_EQ(a->Open("198.18.0.2:9401", option).Code(), 0);
    EXPECT_EQ(transport.opens.size(), 3u);
    EXPECT_EQ(transport.closes, std::vector<unsigned long>{old_conn});
    EXPECT_NE(a->conn(), old_conn);
    EXPECT_EQ(a->addr(), "198.18.0.2:9401");
}

TEST_F(ProtocolClientTest, OpenRefusesUnknownWords) {
    struct Case {
        IoChannelOption option;
        int code;
        uint16_t transport_bit;
    };
    // An unknown connection or transport type gives -11810, while rdma with an empty or unknown
    // mode gives -11805. For transports other than rdma the mode may stay empty.
    const Case cases[] = {
        {{"shared", "kernel-tcp", ""}, -11810, 0},  // connection type: case matters
        {{"SHARED", "tcp", "rc"}, -11810, 0},
        {{"SHARED", "rdma", ""}, -11805, 0},
        {{"SHARED", "rdma", "ud"}, -11805, 0},
        {{"SHARED", "RDMA", "xrc"}, 0, QX_TRANSPORT_RDMA_XRC},  // type and mode: any case
        {{"DEDICATED", "rdma", "RC"}, 0, QX_TRANSPORT_RDMA_RC},
        {{"DEDICATED", "OVAT-DPDK", ""}, 0, QX_TRANSPORT_OVAT_TCP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option.conn_type + "/" + c.option.transport_type + "/" + c.option.rdma_mode);
        ProtocolClient client(3);
        IoChannelOption option = c.option;
        const size_t opens = transport.opens.size();
        EXPECT_EQ(client.Open("198.18.0.2:9400", option).Code(), c.code);
        if (c.code == 0) {
            // ASSERT guards the back() below. In the refused cases the count has to stay as it
            // was, which shows that the words are checked before the transport is asked.
            ASSERT_EQ(transport.opens.size(), opens + 1);
            EXPECT_EQ(transport.opens.back().transport, c.transport_bit);
        } else {
            EXPECT_EQ(transport.opens.size(), opens);
            EXPECT_EQ(client.conn(), 0u);
        }
    }
}

TEST_F(ProtocolClientTest, RefusedOpenOrRegistrationLeavesNoConnection) {
    {
        transport.open_fails = true;
        ProtocolClient client(3);
        IoChannelOption option = TcpOption();
        EXPECT_EQ(client.Open("198.18.0.2:9400", option).Code(), -11813);
        EXPECT_EQ(client.conn(), 0u);
        transport.open_fails = false;
    }
    // Indexed by step - 1, in the order of fail_registration: status callback, send callback,
    // receive callback, receive context. A failed send registration (step 2) thus has to return
    // codes[1], which is -11819.
    const int codes[] = {-11829, -11819, -11817, -11818};
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE(step);
        transport.fail_registration = step;
        ProtocolClient client(3);
        IoChannelOption option = TcpOption();
        const size_t closes = transport.closes.size();
        EXPECT_EQ(client.Open("198.18.0.2:9400", option).Code(), codes[step - 1]);
        EXPECT_EQ(client.conn(), 0u);
        EXPECT_EQ(transport.closes.size(), closes + 1);  // the half-registered one is closed
        EXPECT_EQ(GlobalDumpClientConnInfoTable(), "client\n");
    }
}

TEST_F(ProtocolClientTest, LastSharedClientFollowsTheConnectionStatus) {
    auto a = OpenClient("198.18.0.2:9400", "SHARED", 3);
    auto b = OpenClient("198.18.0.2:9400", "SHARED", 4);
    const unsigned long conn = a->conn();
    const auto [cb, user] = transport.status_cbs.at(conn);
    // Both clients registered on the same handle and b came last, so b's pointer is the one
    // reported from here on, and a keeps status 0 although its connection goes down.
    EXPECT_EQ(user, b.get());

    cb(user, conn, QX_CONN_DOWN);
    EXPECT_EQ(b->status(), 1u);
    EXPECT_EQ(a->status(), 0u);
    EXPECT_EQ(GlobalDumpClientConnInfoTable(), "client\n");
    EXPECT_NE(b->DumpMsgStats().find(" , status is abnormal: 1"), std::string::npos);

    cb(user, conn, QX_CONN_UP);
    cb(user, conn, QX_CONN_UP);  // a handle already present stays once
    EXPECT_EQ(b->status(), 0u);
    EXPECT_EQ(GlobalDumpClientConnInfoTable(), "client\n" + ExportConnInfo(conn) + "\n");

    // A report that names a destroyed client changes only the connection set.
    b.reset();
    // The pointer passed here is that of a client already destroyed. The callback therefore has to
    // establish whether the client still exists before it touches it, and must not pass the report
    // on to a.
    cb(user, conn, QX_CONN_DOWN);
    EXPECT_EQ(a->status(), 0u);
    EXPECT_EQ(GlobalDumpClientConnInfoTable(), "client\n");
}

TEST_F(ProtocolClientTest, CloseIsIdempotentAndClientsAreNumberedInOrder) {
    auto a = OpenClient();
    ProtocolClient b(4);
    // The number is given at construction, not at Open: b has one without ever being opened.
    EXPECT_EQ(b.client_seq(), a->client_seq() + 1);
    a->Close();
    a->Close();
    b.Close();  // never opened
    EXPECT_EQ(transport.closes.size(), 1u);
    EXPECT_EQ(a->conn(), 0u);
}

// The transport's connection thread reports status changes under the transport's API lock, which
// CloseConnection waits for: a report that comes while a client closes must get through, so the
// client may not hold the connection set's lock (which the report takes) across the transport's
// close.
TEST_F(ProtocolClientTest, AStatusReportGetsThroughWhileTheTransportCloses) {
    auto client = OpenClient();
    const unsigned long conn = client->conn();
    const auto [cb, user] = transport.status_cbs.at(conn);
    std::thread reporter;
    std::atomic<bool> reported{false};
    bool through = false;
    // The hook runs inside CloseConnection, on the thread that closes the client, and holds that
    // call open until the other thread's report is through. If the client kept the connection
    // set's lock meanwhile, the report would block.
    transport.on_close = [&](unsigned long) {
        reporter = std::thread([&, cb = cb, user = user] {
            cb(user, conn, QX_CONN_DOWN);
            reported = true;
        });
        // The wait uses the real clock and is limited to five seconds. With the lock held the test
        // fails rather than hangs: the hook gives up, Close releases the lock, and the reporter
        // can still be joined.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!reported && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Taken while the close is still in progress. Read after Close the flag would prove
        // nothing, since a blocked report gets through as soon as the lock is free.
        through = reported;
    };
    client->Close();
    reporter.join();
    transport.on_close = nullptr;
    EXPECT_TRUE(through);
    EXPECT_EQ(client->conn(), 0u);
    EXPECT_EQ(GlobalDumpClientConnInfoTable(), "client\n");
}

// ---- Sends, resends and time-outs ----

TEST_F(ProtocolClientTest, SendStampsTheHeaderAndHandsOverHeaderAndData) {
    auto client = OpenClient();
    Message stamped{};
    ASSERT_EQ(
        SendRequest(*client, SliceOf("payload"), nullptr, kChunkIORequest, 124, &stamped).Code(),
        0);
    ASSERT_EQ(transport.sends.size(), 1u);
    const ClientTransport::Sent& sent = transport.sends[0];
    // The bytes sent equal those in the caller's buffer after Send, so sequence number, lengths
    // and checksums were written there and not just into a private copy.
    EXPECT_EQ(std::memcmp(sent.header.data(), &stamped, sizeof(Message)), 0);
    EXPECT_EQ(sent.header.size(), 124u);
    EXPECT_EQ(sent.data, "payload");
    EXPECT_EQ(stamped.subqueue, 3);
    EXPECT_EQ(stamped.header_len, 124);
    EXPECT_EQ(uint32_t{stamped.data_len}, 7u);
    EXPECT_NE(uint32_t{stamped.head_crc}, 0u);
    EXPECT_NE(uint32_t{stamped.data_crc}, 0u);
    EXPECT_EQ(sent.sub_queue, 3);
    EXPECT_EQ(sent.mode.flag, 1);
    EXPECT_EQ(sent.mode.channel_priority, 0);
    EXPECT_EQ(sent.mode.remote_sub_queue, 1);
    // An accepted send arms one timer, for the whole reply time-out.
    EXPECT_EQ(clock.armed_delays_us, std::vector<uint64_t>{kTimeoutUs});

    // Sequence numbers are the thread's: a second client goes on counting.
    auto other = OpenClient("198.18.0.2:9401");
    Message second{};
    ASSERT_EQ(SendRequest(*other, {}, nullptr, kChunkIORequest, 44, &second).Code(), 0);
    EXPECT_EQ(uint64_t{second.seq}, stamped.seq + 1);
    // Without data: the high-priority channel, data_crc as the caller left it.
    EXPECT_EQ(transport.sends.back().mode.channel_priority, 1);
    EXPECT_EQ(uint32_t{second.data_crc}, 0u);
}

TEST_F(ProtocolClientTest, SendRefusesBadHeadersAndReturnsAFirstRefusal) {
    auto client = OpenClient();
    std::vector<char> header(44, 0);
    // The checks are told apart by their codes: no header gives -11801 and 43 bytes, one too few,
    // gives -11803. Then 44 zero bytes pass the length check but lack the magic, giving -11830.
    EXPECT_EQ(client->Send(0, 1, iovec{nullptr, 44}, {}, nullptr).Code(), -11801);
    EXPECT_EQ(client->Send(0, 1, iovec{header.data(), 43}, {}, nullptr).Code(), -11803);
    EXPECT_EQ(client->Send(0, 1, iovec{header.data(), 44}, {}, nullptr).Code(), -11830);
    // With a valid magic, type 0 is refused with -11833, and a header of 129 bytes with -11810.
    EXPECT_EQ(SendRequest(*client, {}, nullptr, 0).Code(), -11833);
    EXPECT_EQ(SendRequest(*client, {}, nullptr, kChunkIORequest, 129).Code(), -11810);
    EXPECT_TRUE(transport.sends.empty());

    // A refusal that waiting cannot cure is returned by Send itself when it meets the first
    // attempt. It must not be dispatched as well, or the caller would see the request end twice,
    // so the clock is run past the time-out to check.
    transport.send_results = {QX_E_CONN_BROKEN};
    EXPECT_EQ(SendRequest(*client, SliceOf("x")).Code(), QX_E_CONN_BROKEN);
    EXPECT_EQ(client->in_flight(), 0u);
    EXPECT_EQ(clock.armed(), 0u);
    EXPECT_EQ(DataCtxOut(), 0);
    EXPECT_EQ(MsgCtxOut(), 0);
    clock.Advance(2 * kTimeoutUs);
    EXPECT_TRUE(outcomes.empty());
    // Five bad headers and one broken connection make six: the counter goes up even when the
    // header is refused. send_failed stays 0 because it counts requests that fail for good during
    // a resend.
    EXPECT_EQ(client->counters().send_msg_num, 6u);
    EXPECT_EQ(client->counters().send_failed, 0u);
}

TEST_F(ProtocolClientTest, PassingRefusalsAreResentWithTheirFirstDelayDoubling) {
    struct Case {
        int code;
        uint64_t first_delay_us;
    };
    const Case cases[] = {
        {QX_E_CONN_INITIALIZING, 10}, {QX_E_NO_FC_CREDIT, 5000}, {QX_E_SQ_FULL, 5000},
        {QX_E_SEND_BY_DEVICE, 5000},  {QX_E_MR_PENDING, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        auto client = OpenClient();
        clock.armed_delays_us.clear();
        transport.sends.clear();
        // Three refusals, after which the empty script accepts the fourth attempt. For a first
        // delay of 10 us the timers are 10, 20 and 40 us, then the full reply time-out, which
        // starts anew with the accepted send.
        transport.send_results = {c.code, c.code, c.code};
        int ctx = 0;
        ASSERT_EQ(SendRequest(*client, SliceOf("data"), &ctx).Code(), 0);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(clock.FireNext());
        }
        EXPECT_EQ(clock.armed_delays_us,
                  (std::vector<uint64_t>{c.first_delay_us, 2 * c.first_delay_us,
                                         4 * c.first_delay_us, kTimeoutUs}));
        EXPECT_EQ(transport.sends.size(), 4u);
        EXPECT_EQ(transport.Accepted().size(), 1u);
        EXPECT_EQ(client->counters().send_retry, 3u);
        EXPECT_EQ(client->counters().send_success, 1u);
        EXPECT_EQ(client->io_depth(), 1);
        // The retries carried the same header and data.
        EXPECT_EQ(transport.sends[0].header, transport.sends[3].header);
        EXPECT_EQ(transport.sends[3].data, "data");

        transport.Complete(transport.Accepted()[0], QX_SEND_OK);
        Reply(transport.Accepted()[0], 0, "");
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].err, 0);
        EXPECT_EQ(outcomes[0].ctx, &ctx);
        outcomes.clear();
        // The cases share one clock, so the reply must have cancelled the time-out. A timer left
        // over would be fired by the next case's FireNext in place of its own.
        EXPECT_EQ(clock.armed(), 0u);
    }
}

TEST_F(ProtocolClientTest, ResendsStopAtHalfASecondAndTheTimeOutEndsTheRequestOnce) {
    auto client = OpenClient();
    transport.send_results.assign(100, QX_E_MR_PENDING);
    int ctx = 0;
    ASSERT_EQ(SendRequest(*client, SliceOf("data"), &ctx).Code(), 0);
    // Goes one second beyond the time-out, so a second dispatch or a further resend would show in
    // the checks below.
    clock.Advance(kTimeoutUs + 1000000);

    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].err, -11824);
    EXPECT_EQ(outcomes[0].ctx, &ctx);
    EXPECT_FALSE(outcomes[0].has_header);
    EXPECT_EQ(client->counters().send_timeout, 1u);
    EXPECT_EQ(client->in_flight(), 0u);
    EXPECT_EQ(clock.armed(), 0u);
    EXPECT_EQ(DataCtxOut(), 0);

    // 20, 40 ... 320 ms, then 500 ms while time is left, the last up to the time-out exactly.
    const std::vector<uint64_t> doubling = {20000, 40000, 80000, 160000, 320000};
    const std::vector<uint64_t>& delays = clock.armed_delays_us;
    // Makes sure that std::equal below stays within the recorded delays.
    ASSERT_GT(delays.size(), doubling.size() + 1);
    EXPECT_TRUE(std::equal(doubling.begin(), doubling.end(), delays.begin()));
    uint64_t total = 0;
    for (size_t i = 0; i < delays.size(); ++i) {
        total += delays[i];
        if (i >= doubling.size() && i + 1 < delays.size()) {
            EXPECT_EQ(delays[i], 500000u) << i;
        }
    }
    // The doubling waits add up to 620 ms, which leaves 4380 ms of the 5 s: eight waits of 500 ms
    // and a last one of 380 ms. Without the shortened last wait the request would end late.
    EXPECT_EQ(total, kTimeoutUs);
}

TEST_F(ProtocolClientTest, ZeroReplyTimeOutEndsARefusedFirstSendAtTheFirstTimer) {
    g_net_option.reply_timeout_us = 0;
    auto client = OpenClient();
    transport.send_results = {QX_E_CONN_INITIALIZING};
    ASSERT_EQ(SendRequest(*client, SliceOf("x")).Code(), 0);
    ASSERT_TRUE(clock.FireNext());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].err, -11824);
    // Send still returns 0 for the passing refusal, but when the resend timer fires no time is
    // left, so the request ends there and the transport is not asked again.
    EXPECT_EQ(transport.sends.size(), 1u);
}

TEST_F(ProtocolClientTest, ResendRefusedForGoodIsDispatchedOnceWithTheTransportCode) {
    auto client = OpenClient();
    // The first refusal is a passing one, so Send has already returned 0 when the second turns out
    // to be final. From then on the dispatcher is the only way to tell the caller, and it passes
    // on the transport's own code.
    transport.send_results = {QX_E_CONN_INITIALIZING, QX_E_CONN_BROKEN};
    int ctx = 0;
    ASSERT_EQ(SendRequest(*client, SliceOf("x"), &ctx).Code(), 0);
    clock.Advance(2 * kTimeoutUs);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].err, QX_E_CONN_BROKEN);
    EXPECT_EQ(outcomes[0].ctx, &ctx);
    EXPECT_EQ(client->counters().send_failed, 1u);
    EXPECT_EQ(client->counters().send_retry, 1u);
    EXPECT_EQ(DataCtxOut(), 0);
    EXPECT_EQ(MsgCtxOut(), 0);
}

TEST_F(ProtocolClientTest, StuckSendResetsTheConnectionEvery50msUntilItsCompletion) {
    auto client = OpenClient();
    ASSERT_EQ(SendRequest(*client, SliceOf("x")).Code(), 0);
    clock.Advance(kTimeoutUs);
    // The transport has not completed the send, so the request cannot end at its time-out. The
    // connection is reset to bring the completion about, and the outcome waits for it.
    EXPECT_EQ(transport.resets, std::vector<unsigned long>{client->conn()});
    EXPECT_TRUE(outcomes.empty());
    clock.Advance(50000);
    clock.Advance(50000);
    // One reset at the time-out and one after each further 50 ms make three.
    EXPECT_EQ(transport.resets.size(), 3u);
    EXPECT_TRUE(outcomes.empty());

    // The completion only records that the transport let go. The request is dispatched by the 50
    // ms timer that is already armed, which now finds no reason for another reset.
    transport.Complete(transport.Accepted()[0], QX_SEND_CHANNEL_CLOSED);
    EXPECT_EQ(client->counters().send_done_failed, 1u);
    EXPECT_EQ(client->io_depth(), 0);
    clock.Advance(50000);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].err, -11824);
    EXPECT_EQ(transport.resets.size(), 3u);
    clock.Advance(kTimeoutUs);
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(client->counters().send_timeout, 0u);  // it was sent; only resend waits count
}

TEST_F(ProtocolClientTest, CompletedSendWithoutReplyTimesOutOnceAtTheReplyTimeOut) {
    auto client = OpenClient();
    ASSERT_EQ(SendRequest(*client, SliceOf("x")).Code(), 0);
    transport.Complete(transport.Accepted()[0], QX_SEND_OK);
    EXPECT_EQ(client->counters().send_done_success, 1u);
    // Stops one microsecond before the deadline, so the next step shows that the time-out comes
    // neither early nor late.
    clock.Advance(kTimeoutUs - 1);
    EXPECT_TRUE(outcomes.empty());
    clock.Advance(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].err, -11824);
    EXPECT_TRUE(transport.resets.empty());
    clock.Advance(10 * kTimeoutUs);
    EXPECT_EQ(outcomes.size(), 1u);
}

// The thread stood still past the reply time-out while one reply had reached the transport: the
// timers fire before the next poll, and yet that request ends with its reply. The other, whose
// reply never came, times out only after a poll that stayed under its budget has taken in
// everything; no connection reset on the way. On a thread of its own: polls are counted per
// thread.
TEST_F(ProtocolClientTest, AReplyThatArrivedInTimeEndsItsRequestEvenWhenTheTimerFiresFirst) {
    RunOnNewThread([&] {
        // Head pool, client clock and record pools are per thread, so what SetUp prepared does not
        // serve here and the thread sets up its own.
        ASSERT_EQ(mempool::GetHeadPool().Init(), 0);
        SetThreadClientClock(&clock);
        const int64_t records_base = GetSendMsgCtxPool().handed_out();
        auto client = OpenClient();
        // Sub-queue 3: OpenClient's.
        auto poll = [](int budget) { return PollCompletion(3, QX_SERVICE_CLIENT, 0, budget); };
        int in_time_ctx = 0;
        int lost_ctx = 0;
        ASSERT_EQ(SendRequest(*client, SliceOf("answered"), &in_time_ctx).Code(), 0);
        ASSERT_EQ(SendRequest(*client, SliceOf("unanswered"), &lost_ctx).Code(), 0);
        for (const ClientTransport::Sent& sent : transport.Accepted()) {
            transport.Complete(sent, QX_SEND_OK);
        }
        EXPECT_EQ(poll(64), 0);
        // One microsecond before both deadlines, so the reply reaches the transport in time
        // although no poll has yet handed it to the client.
        clock.Advance(kTimeoutUs - 1);
        ReplyArrives(transport.sends[0], "in time");

        clock.Stall(15 * kTimeoutUs);
        // Both time-outs are long overdue, but no poll has run since the stall. Neither request
        // may end yet, since its reply could be waiting in the transport; the timers arm again
        // instead.
        EXPECT_TRUE(clock.FireNext());
        EXPECT_TRUE(clock.FireNext());
        EXPECT_TRUE(outcomes.empty());
        EXPECT_EQ(poll(1), 1);  // its budget used up: more may wait
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].err, 0);
        EXPECT_EQ(outcomes[0].data, "in time");
        EXPECT_EQ(outcomes[0].ctx, &in_time_ctx);
        // The poll took one message with a budget of one, so it could not show that nothing else
        // was waiting. The unanswered request is therefore put off once more.
        EXPECT_TRUE(clock.FireNext());
        EXPECT_EQ(outcomes.size(), 1u);

        // Zero messages with a budget of 64 proves the transport empty. The next timer may now end
        // the request as timed out.
        EXPECT_EQ(poll(64), 0);
        EXPECT_TRUE(clock.FireNext());
        ASSERT_EQ(outcomes.size(), 2u);
        EXPECT_EQ(outcomes[1].err, -11824);
        EXPECT_EQ(outcomes[1].ctx, &lost_ctx);
        EXPECT_EQ(clock.armed(), 0u);
        EXPECT_TRUE(transport.resets.empty());

        // The client goes first, since its request records come from the pools that ClearPool
        // removes. Timers, head pool and clock follow, all on the thread that owns them.
        client.reset();
        EXPECT_EQ(GetSendMsgCtxPool().handed_out(), records_base);
        ProtocolClient::ClearPool();
        common::LocalTimer::Destroy();
        mempool::GetHeadPool().Clear();
        SetThreadClientClock(nullptr);
    });
}

// ---- Replies ----

TEST_F(ProtocolClientTest, RepliesEndTheirRequestsWithTheTableCodes) {
    using Mutation = std::function<void(std::string&, std::string&)>;
    auto field = [](std::string& header) { return reinterpret_cast<Message*>(header.data()); };
    struct Case {
        const char* name;
        uint8_t ret;
        Mutation mutate;
        int code;
    };
    // Each mutation is applied after the checksums are set. A nonzero ret takes precedence over a
    // bad data checksum, which the ret 4 pair shows. The header part must have exactly the 80
    // bytes that header_len states, and the last case announces 11 data bytes while 10 arrive.
    const Case cases[] = {
        {"ok", 0, {}, 0},
        {"ret 1", 1, {}, -11840},
        {"ret 2", 2, {}, -11801},
        {"ret 3", 3, {}, -11836},
        {"ret 4", 4, {}, -11834},
        {"ret 9", 9, {}, -11840},
        {"bad data crc", 0, [](std::string&, std::string& d) { d[0] ^= 1; }, -11837},
        {"bad data crc and ret 4", 4, [](std::string&, std::string& d) { d[0] ^= 1; }, -11834},
        {"header part of 79 bytes", 0, [](std::string& h, std::string&) { h.resize(79); }, -11827},
        {"header part of 81 bytes", 0, [](std::string& h, std::string&) { h.resize(81); }, -11827},
        {"data length", 0, [&](std::string& h, std::string&) { field(h)->data_len += 1; }, -11828},
    };
    auto client = OpenClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outcomes.clear();
        transport.sends.clear();
        int ctx = 0;
        ASSERT_EQ(SendRequest(*client, SliceOf("request"), &ctx).Code(), 0);
        transport.Complete(transport.sends[0], QX_SEND_OK);
        Reply(transport.sends[0], c.ret, "reply data", c.mutate);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].err, c.code);
        EXPECT_EQ(outcomes[0].ctx, &ctx);
        // Even a reply that ends in an error reaches the dispatcher with its header, unlike a
        // time-out.
        EXPECT_TRUE(outcomes[0].has_header);
        EXPECT_EQ(outcomes[0].header_type, kChunkIOReply);
        EXPECT_EQ(client->in_flight(), 0u);
        EXPECT_EQ(clock.armed(), 0u);
    }
    EXPECT_EQ(client->counters().receive_reply_num, std::size(cases));
    // Every received message went back to the transport.
    EXPECT_EQ(transport.Returns().size(), std::size(cases));
}

TEST_F(ProtocolClientTest, UnmatchedOrUntrustedRepliesAreDroppedAndTheRequestTimesOut) {
    using Mutation = std::function<void(std::string&, std::string&)>;
    auto field = [](std::string& header) { return reinterpret_cast<Message*>(header.data()); };
    struct Case {
        const char* name;
        Mutation mutate;
    };
    const Case cases[] = {
        {"wrong seq",
         [&](std::string& h, std::string&) {
             field(h)->seq += 1000;
             field(h)->head_crc = 0;
             // The header checksum is renewed with data checksums switched off, so the changed
             // sequence number is the only thing wrong. Otherwise the reply would be dropped for
             // its checksum and the case would test nothing new.
             CalcCrc32Io(CrcInfo{true, false, 0}, {}, iovec{h.data(), h.size()});
         }},
        {"bad head crc", [&](std::string& h, std::string&) { field(h)->head_crc ^= 1; }},
        {"bad magic", [&](std::string& h, std::string&) { field(h)->magic = 0; }},
        {"type 37", [&](std::string& h, std::string&) { field(h)->type = 37; }},
    };
    auto client = OpenClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outcomes.clear();
        transport.sends.clear();
        ASSERT_EQ(SendRequest(*client, SliceOf("request")).Code(), 0);
        transport.Complete(transport.sends[0], QX_SEND_OK);
        Reply(transport.sends[0], 0, "reply", c.mutate);
        EXPECT_TRUE(outcomes.empty());
        // A dropped reply leaves both the request and its timer untouched: the request still ends,
        // but by the time-out, because the client could not tell whose reply it was.
        EXPECT_EQ(client->in_flight(), 1u);
        clock.Advance(kTimeoutUs);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].err, -11824);
    }
}

TEST_F(ProtocolClientTest, DuplicateLateAndForeignRepliesAreDropped) {
    auto client = OpenClient();
    ASSERT_EQ(SendRequest(*client, SliceOf("a")).Code(), 0);
    ASSERT_EQ(SendRequest(*client, SliceOf("b")).Code(), 0);
    ASSERT_EQ(SendRequest(*client, SliceOf("c")).Code(), 0);
    const std::vector<ClientTransport::Sent> sent = transport.sends;
    for (const ClientTransport::Sent& request : sent) {
        transport.Complete(request, QX_SEND_OK);
    }

    Reply(sent[0], 0, "first");
    Reply(sent[0], 0, "duplicate");
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].data, "first");

    // A reply to the second request arriving on another connection matches nothing.
    auto other = OpenClient("198.18.0.2:9401", "DEDICATED", 3);
    std::string header(80, '\0');
    std::memcpy(header.data(), sent[1].header.data(), sizeof(Message));
    auto* msg = reinterpret_cast<Message*>(header.data());
    msg->type = kChunkIOReply;
    msg->header_len = 80;
    msg->data_len = 0;
    CalcCrc32Io(g_net_option.crc, {}, iovec{header.data(), header.size()});
    iovec iov[1] = {{header.data(), header.size()}};
    BufVectorT foreign{iov, 1};
    // Calls the receive entry directly to combine the other connection's handle with this client
    // as context, which Deliver would not do. The second request must stay open for its real
    // reply.
    ProtocolClient::MsDispatch(other->conn(), 3, 0, &foreign, 1, client.get());
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(client->in_flight(), 2u);

    // The third times out; its reply comes late.
    Reply(sent[1], 0, "second");
    ASSERT_EQ(outcomes.size(), 2u);
    clock.Advance(kTimeoutUs);
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[2].err, -11824);
    Reply(sent[2], 0, "late");
    EXPECT_EQ(outcomes.size(), 3u);
    // First, duplicate, foreign, second and late: dropped messages are counted too, and each of
    // the five goes back to the transport.
    EXPECT_EQ(client->counters().receive_reply_num, 5u);
    EXPECT_EQ(transport.Returns().size(), 5u);
}

TEST_F(ProtocolClientTest, ServerCrcRefusalTellsAChangedBufferFromDamageOnTheWay) {
    auto client = OpenClient();
    const common::IOSlice data = SliceOf(std::string(4096, 'a'));
    ASSERT_EQ(SendRequest(*client, data).Code(), 0);
    // A ret of 3 means that the server found a wrong checksum. The client checks its own data
    // again: unchanged data means damage on the way, -11836. The send is never completed here,
    // which TearDown makes up for.
    Reply(transport.sends[0], 3, "");
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].err, -11836);

    ASSERT_EQ(SendRequest(*client, data).Code(), 0);
    // Writes into the block that the slice refers to, so the client's second look finds data that
    // no longer fits the stamped checksum and blames the buffer with -11835.
    const_cast<char*>(data.backing_block(0).data)[0] = 'b';  // the caller writes during the flight
    Reply(transport.sends[1], 3, "");
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1].err, -11835);

    g_net_option.crc.enable_data_crc = false;
    ASSERT_EQ(SendRequest(*client, data).Code(), 0);
    const_cast<char*>(data.backing_block(0).data)[0] = 'c';
    // The buffer did change, but with data checksums off there is nothing to compare it with, so
    // the answer falls back to -11836.
    Reply(transport.sends[2], 3, "");
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[2].err, -11836);
}

TEST_F(ProtocolClientTest, ReplyBeforeTheSendCompletionEndsTheRequest) {
    auto client = OpenClient();
    ASSERT_EQ(SendRequest(*client, SliceOf("x")).Code(), 0);
    Reply(transport.sends[0], 0, "reply");
    ASSERT_EQ(outcomes.size(), 1u);
    // io_depth counts sends that the transport has not completed, independent of whether the
    // request was answered. The later completion lowers it and returns the record without
    // dispatching again.
    EXPECT_EQ(client->io_depth(), 1);
    transport.Complete(transport.sends[0], QX_SEND_OK);
    EXPECT_EQ(client->io_depth(), 0);
    EXPECT_EQ(client->counters().send_done_success, 1u);
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(DataCtxOut(), 0);
}

// ---- Destruction with requests in flight ----

TEST_F(ProtocolClientTest, DestroyedClientEndsItsRequestsOnceAndLateCallbacksFindNothing) {
    auto client = OpenClient();
    int sent_ctx = 0;
    int waiting_ctx = 0;
    ASSERT_EQ(SendRequest(*client, SliceOf("in transport"), &sent_ctx).Code(), 0);
    // The second request is refused for now and waits for its resend timer. That gives one request
    // held by the transport and one held only by the client when the client is destroyed.
    transport.send_results = {QX_E_SQ_FULL};
    ASSERT_EQ(SendRequest(*client, SliceOf("waiting"), &waiting_ctx).Code(), 0);
    // Request and receiver are copied now, because the callbacks below are made after the client
    // is gone, as a transport would make them.
    const ClientTransport::Sent in_transport = transport.sends[0];
    const ClientTransport::Rx rx = transport.rx.at({in_transport.conn, in_transport.sub_queue});
    void* dead = client.get();

    client.reset();
    // Destruction does not wait for the transport: both requests are dispatched with the time-out
    // code and their timers are cancelled.
    ASSERT_EQ(outcomes.size(), 2u);
    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.err, -11824);
    }
    EXPECT_EQ(clock.armed(), 0u);
    EXPECT_EQ(MsgCtxOut(), 0);
    EXPECT_EQ(DataCtxOut(), 1);  // the transport still holds one send

    // The transport completes the held send and delivers a reply, both naming the dead client.
    transport.Complete(in_transport, QX_SEND_CHANNEL_CLOSED);
    EXPECT_EQ(DataCtxOut(), 0);
    std::string header = in_transport.header;
    std::string data;
    iovec iov[1] = {{header.data(), header.size()}};
    BufVectorT msg{iov, 1};
    rx.cb(in_transport.conn, in_transport.sub_queue, 0, &msg, 1, dead);
    // The message goes back to the transport although no client takes it; a callback that simply
    // returned would keep the transport's buffers.
    EXPECT_EQ(transport.Returns().size(), 1u);
    clock.Advance(2 * kTimeoutUs);
    EXPECT_EQ(outcomes.size(), 2u);
}

// ---- Request records ----

TEST(CtxPoolTest, GivesTheLastBlockBackFirstAndReleasesBeyondItsCapacity) {
    CtxPool pool(64);
    EXPECT_EQ(pool.idle(), CtxPool::kCapacity);
    void* first = pool.Take();
    pool.Give(first);
    EXPECT_EQ(pool.Take(), first);
    pool.Give(first);

    std::vector<void*> taken;
    // The loop runs to kCapacity inclusive. The extra block cannot come from the idle ones, yet it
    // must be a valid block and be counted in handed_out.
    for (uint32_t i = 0; i <= CtxPool::kCapacity; ++i) {  // one more than it holds
        taken.push_back(pool.Take());
        ASSERT_NE(taken.back(), nullptr);
    }
    EXPECT_EQ(pool.idle(), 0u);
    EXPECT_EQ(pool.handed_out(), CtxPool::kCapacity + 1);
    for (void* block : taken) {
        pool.Give(block);
    }
    // One more block came back than the pool may keep. The surplus one is released, while
    // handed_out still drops by one for each block and reaches zero.
    EXPECT_EQ(pool.idle(), CtxPool::kCapacity);
    EXPECT_EQ(pool.handed_out(), 0);
}

TEST_F(ProtocolClientTest, SendAfterClearPoolTakesFreshPools) {
    auto client = OpenClient();
    ASSERT_EQ(SendRequest(*client, SliceOf("before")).Code(), 0);
    transport.Complete(transport.sends[0], QX_SEND_OK);
    Reply(transport.sends[0], 0, "first");
    // The first request has both its completion and its reply, so no record is out when the pools
    // go. The client stays open, which means it must fetch the pools again for the next send and
    // not hold on to the old ones.
    ProtocolClient::ClearPool();
    ASSERT_EQ(SendRequest(*client, SliceOf("after")).Code(), 0);
    transport.Complete(transport.sends[1], QX_SEND_OK);
    Reply(transport.sends[1], 0, "second");
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1].data, "second");
    EXPECT_EQ(GetSendDataCtxPool().idle(), CtxPool::kCapacity);
    EXPECT_EQ(GetSendMsgCtxPool().idle(), CtxPool::kCapacity);
}

// ---- Counters and dumps ----

TEST_F(ProtocolClientTest, DumpsShowCountersAndExactlyTheUnansweredRequests) {
    auto client = OpenClient();
    EXPECT_EQ(client->GetNoReplyMsg(), std::string(15, ' ') + "total : 0\n");
    const std::string stats = client->DumpMsgStats();
    EXPECT_TRUE(stats.ends_with(std::string(11, ' ') + "[no reply msg]\n" + std::string(15, ' ') +
                                "total : 0\n"))
        << stats;

    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(SendRequest(*client, SliceOf("x")).Code(), 0);
    }
    // Replies go to the second and fourth request only, so exactly the first and third may appear
    // in the list.
    Reply(transport.sends[1], 0, "");
    Reply(transport.sends[3], 0, "");
    const std::string pending = client->GetNoReplyMsg();
    EXPECT_NE(pending.find("total : 2\n"), std::string::npos);
    for (int i : {0, 2}) {
        EXPECT_NE(
            pending.find("seq: " + std::to_string(SeqOf(transport.sends[i])) + ", [ state: 1"),
            std::string::npos);
    }
    for (int i : {1, 3}) {
        // The comma ends the number, so looking for 1 does not match an entry whose sequence
        // number is 12.
        EXPECT_EQ(pending.find("seq: " + std::to_string(SeqOf(transport.sends[i])) + ","),
                  std::string::npos);
    }

    const std::string dump = client->DumpMsgStats();
    EXPECT_EQ(dump.find("      client seq.: " + std::to_string(client->client_seq()) +
                        ExportConnInfo(client->conn()) + "\n"),
              0u);
    std::ostringstream counters;
    // The expected counter row is built with the same widths, 25 for the first column and 20 for
    // the other seven. A width applies to just one value, so it is repeated each time. The 4s come
    // from the four sends, the 2 from the two replies.
    counters << std::setw(25) << 4 << std::setw(20) << 4 << std::setw(20) << 0 << std::setw(20) << 0
             << std::setw(20) << 0 << std::setw(20) << 0 << std::setw(20) << 0 << std::setw(20) << 2
             << "\n";
    EXPECT_NE(dump.find(counters.str()), std::string::npos) << dump;
    EXPECT_NE(dump.find("[no reply msg]\n" + std::string(15, ' ') + "total : 2\n"),
              std::string::npos);
}

TEST_F(ProtocolClientTest, GlobalDumpsListEveryConnectedClientConnection) {
    boost::json::object empty;
    GlobalDumpClientConnInfoJson(&empty);
    EXPECT_EQ(boost::json::serialize(empty), R"({"role":"client","all conns":[]})");
    std::vector<ConnDetail> details;
    GlobalDumpClientConnDetail(&details);
    EXPECT_TRUE(details.empty());

    auto a = OpenClient("198.18.0.2:9400");
    auto b = OpenClient("198.18.0.2:9401");
    // The transport numbers connections upwards, so a, opened first, has the smaller handle and is
    // expected first in the table, the JSON array and the detail list.
    EXPECT_EQ(GlobalDumpClientConnInfoTable(),
              "client\n" + ExportConnInfo(a->conn()) + "\n" + ExportConnInfo(b->conn()) + "\n");
    boost::json::object json;
    GlobalDumpClientConnInfoJson(&json);
    EXPECT_EQ(json["role"], "client");
    const boost::json::array& conns = json["all conns"].as_array();
    ASSERT_EQ(conns.size(), 2u);
    boost::json::object first;
    boost::json::object second;
    // The expected objects come from the same exporter, so the comparison checks which connections
    // are listed and in what order, not how one is described.
    ASSERT_EQ(ExportConnInfoJson(a->conn(), &first), 0);
    ASSERT_EQ(ExportConnInfoJson(b->conn(), &second), 0);
    EXPECT_EQ(conns[0], first);
    EXPECT_EQ(conns[1], second);
    GlobalDumpClientConnDetail(&details);
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0].conn, a->conn());
    EXPECT_EQ(details[1].conn, b->conn());
    EXPECT_EQ(details[1].info.peer.port, transport.conns.at(b->conn()).peer.port);
}

}  // namespace
}  // namespace zumet::vorn::network
