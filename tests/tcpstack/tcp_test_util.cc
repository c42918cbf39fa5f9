/*
 * Keeps one process-wide list of raised events, and the pools, sockets and streams that the TCP
 * suites run on. While an EventRecorder lives, its sink appends events to the list under a lock,
 * and TakeEvents drains it. TcpFixture starts the stack, tracks the streams it creates, and
 * destroys those still tracked before the stack stops.
 */
#include "tcpstack/tcp_test_util.h"

#include <algorithm>
#include <mutex>

#include <rte_mbuf.h>

#include "tcpstack/eal_test_util.h"
#include "tcpstack/io/dpdk_ports.h"
#include "tcpstack/kwbuf_test_util.h"
#include "tcpstack/mem/kwbuf_mempool.h"
#include "tcpstack/socket/epoll_event.h"

namespace zumet::vorn::tcpstack::tcp_test {
namespace {

std::mutex g_lock;
std::vector<RaisedEvent> g_events;

int Record(int ep_id, int queue_kind, stack_socket* socket, uint32_t event) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_events.push_back({ep_id, queue_kind, socket, event});
    return 0;
}

}  // namespace

EventRecorder::EventRecorder() {
    // The list is cleared before the sink goes in, so a recorder starts empty.
    g_events.clear();
    zare_set_epoll_sink(Record);
}

EventRecorder::~EventRecorder() {
    zare_set_epoll_sink(nullptr);
    g_events.clear();
}

const std::vector<RaisedEvent>& EventRecorder::events() const {
    return g_events;
}

std::vector<uint32_t> EventRecorder::TakeEvents() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<uint32_t> events;
    for (const RaisedEvent& raised : g_events) {
        events.push_back(raised.event);
    }
    g_events.clear();
    return events;
}

rte_mempool* PrivateKwbufMbufPool() {
    // The static initializer runs once, so a failure is kept too: after a null result, later calls
    // return null without trying again.
    static rte_mempool* pool = []() -> rte_mempool* {
        const std::string why = kwbuf_test::EnterPrivateRun();
        if (!why.empty()) {
            fprintf(stderr, "%s\n", why.c_str());
            return nullptr;
        }
        if (!kwbuf_test::StartKwbufOnPrivateRun() || !eal_test::EnsureEal()) {
            return nullptr;
        }
        constexpr uint32_t kMbufs = 256;
        constexpr uint32_t kElement = sizeof(rte_mbuf) + RTE_PKTMBUF_HEADROOM + 2048;
        return zazur_kwbuf_mempool_create("zcq_test_pool", kMbufs, kElement, 0);
    }();
    return pool;
}

RcvSegPool::RcvSegPool(int cpu, unsigned records) : cpu_(cpu) {
    // DPDK mempool names must be unique while in use, so the counter gives test_rcv_seg_1,
    // test_rcv_seg_2 and so on.
    static int pool_number = 0;
    const std::string name = "test_rcv_seg_" + std::to_string(++pool_number);
    pool_ = rte_mempool_create(name.c_str(), records, ZARE_SEG_RECORD_BYTES, 0, 0, nullptr, nullptr,
                               nullptr, nullptr, SOCKET_ID_ANY, 0);
    pktmbuf_rx_rcv_seg_pool[cpu_] = pool_;
}

RcvSegPool::~RcvSegPool() {
    // The core's entry is cleared first so that it never points at a freed pool.
    pktmbuf_rx_rcv_seg_pool[cpu_] = nullptr;
    rte_mempool_free(pool_);
}

void TcpFixture::SetUp() {
    ASSERT_TRUE(stack_.Start(options_));
}

void TcpFixture::TearDown() {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so there may be no context
    // here.
    if (stack_.mctx() != nullptr) {
        for (tcp_stream* stream : streams_) {
            stream->sndvar->on_connectq = 0;
            DestroyTCPStream(mgr(), stream);
        }
    }
    streams_.clear();
    stack_.Stop();
}

tcp_stream* TcpFixture::MakeStream(uint16_t sport, int host, stack_socket* socket) {
    tcp_stream* stream =
        CreateTCPStream(mgr(), socket, 0, LocalAddr(), htons(sport), PeerAddr(host), htons(80));
    if (stream != nullptr) {
        streams_.push_back(stream);
    }
    return stream;
}

stack_socket* TcpFixture::MakeSocket(uint32_t events) {
    // The unique_ptr keeps the returned pointer valid when the vector grows. Ids start at 1
    // because the size is read after the push.
    sockets_.push_back(std::make_unique<stack_socket>());
    stack_socket* socket = sockets_.back().get();
    socket->id = static_cast<int32_t>(sockets_.size());
    socket->type = 1;
    socket->ep_id = 7;
    socket->epoll_events = events;
    return socket;
}

void TcpFixture::Forget(tcp_stream* stream) {
    streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

void TcpFixture::Destroy(tcp_stream* stream) {
    Forget(stream);
    DestroyTCPStream(mgr(), stream);
}

}  // namespace zumet::vorn::tcpstack::tcp_test
