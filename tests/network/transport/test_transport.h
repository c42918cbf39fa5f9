// A transport descriptor of the tests, entered into a slot of the transport list in place of the
// static one (qx_transport_override) together with a poller set. It brings its context up, starts
// and stops workers, makes completion-queue records for the scheduling policies, answers the
// worker query of XRC channels, and does nothing else; it counts every call and fails init_ctx or
// worker_start on demand. Its pollers only record their runs.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <vector>

#include "network/transport/context.h"
#include "network/transport/cq.h"
#include "network/transport/transport.h"

namespace zumet::vorn::network::testing {

struct TestTransportState {
    int init_ctx_result = 0;      // what init_ctx returns
    int worker_start_result = 0;  // what worker_start returns
    int query_result = 0;         // what query returns
    uint16_t query_worker = 0;    // the worker that query kind 0 names
    int init_ctx_calls = 0;
    int clean_ctx_calls = 0;
    int worker_start_calls = 0;
    int worker_stop_calls = 0;
    int cqs_created = 0;
    int cqs_destroyed = 0;
    std::atomic<int> poller_runs[QX_MAX_TRANSPORT_POLLERS] = {};
    std::atomic<void*> poller_args[QX_MAX_TRANSPORT_POLLERS] = {};  // at each poller's last run
};

// Per transport type; the counters of calls are touched only by the test thread and under the
// API lock, the poller runs by any worker.
inline std::array<TestTransportState, QX_TRANSPORT_TYPE_NUM> g_test_transport;

template <int kType>
int TestInitCtx(qx_ctx_t*) {
    ++g_test_transport[kType].init_ctx_calls;
    return g_test_transport[kType].init_ctx_result;
}

template <int kType>
void TestCleanCtx(qx_ctx_t*) {
    ++g_test_transport[kType].clean_ctx_calls;
}

template <int kType>
int TestWorkerStart(qx_worker_t*, WorkerInitOptions*) {
    ++g_test_transport[kType].worker_start_calls;
    return g_test_transport[kType].worker_start_result;
}

template <int kType>
int TestWorkerStop(qx_worker_t*) {
    ++g_test_transport[kType].worker_stop_calls;
    return 0;
}

template <int kType>
qx_cq_t* TestCreateCq(qx_ctx_t* ctx, qx_dev_t* device) {
    auto* cq = new qx_cq_t{};
    cq->dev = device;
    cq->transport = ctx->transports[kType];
    pthread_spin_init(&cq->lock, PTHREAD_PROCESS_PRIVATE);
    ++g_test_transport[kType].cqs_created;
    return cq;
}

template <int kType>
void TestDestroyCq(qx_cq_t* cq) {
    pthread_spin_destroy(&cq->lock);
    delete cq;
    ++g_test_transport[kType].cqs_destroyed;
}

template <int kType>
int TestQuery(qx_ctx_t*, int type, void*, void* out) {
    if (type == 0) {
        *static_cast<uint16_t*>(out) = g_test_transport[kType].query_worker;
    }
    return g_test_transport[kType].query_result;
}

template <int kType>
constexpr qx_transport_t MakeTestTransport() {
    qx_transport_t descriptor{};
    descriptor.type = kType;
    descriptor.init_ctx = &TestInitCtx<kType>;
    descriptor.clean_ctx = &TestCleanCtx<kType>;
    descriptor.worker_start = &TestWorkerStart<kType>;
    descriptor.worker_stop = &TestWorkerStop<kType>;
    descriptor.create_tx_cq = &TestCreateCq<kType>;
    descriptor.destroy_tx_cq = &TestDestroyCq<kType>;
    descriptor.create_rx_cq = &TestCreateCq<kType>;
    descriptor.destroy_rx_cq = &TestDestroyCq<kType>;
    descriptor.query = &TestQuery<kType>;
    return descriptor;
}

inline constexpr qx_transport_t kTestTransports[QX_TRANSPORT_TYPE_NUM] = {
    MakeTestTransport<0>(), MakeTestTransport<1>(), MakeTestTransport<2>(), MakeTestTransport<3>()};

// The pollers the calling thread ran, as type x 10 + index, in order.
inline thread_local std::vector<int> t_poller_trace;

template <int kType, int kIndex>
int TestPoller(qx_ctx_t*, qx_worker_t*, uint8_t, void* arg, uint32_t) {
    g_test_transport[kType].poller_runs[kIndex].fetch_add(1, std::memory_order_relaxed);
    g_test_transport[kType].poller_args[kIndex].store(arg, std::memory_order_relaxed);
    t_poller_trace.push_back(kType * 10 + kIndex);
    return 0;
}

// The poller sets: six for RC and XRC, three for ovat TCP, two for POSIX TCP.
template <int kType>
constexpr qx_transport_pollers_t MakeTestPollers(uint8_t count) {
    return qx_transport_pollers_t{
        count,
        {&TestPoller<kType, 0>, &TestPoller<kType, 1>, &TestPoller<kType, 2>, &TestPoller<kType, 3>,
         &TestPoller<kType, 4>, &TestPoller<kType, 5>},
        nullptr};
}

inline constexpr qx_transport_pollers_t kTestPollers[QX_TRANSPORT_TYPE_NUM] = {
    MakeTestPollers<0>(6), MakeTestPollers<1>(6), MakeTestPollers<2>(3), MakeTestPollers<3>(2)};

// Enters the test descriptor of `type` (with fresh state) and a poller set (the counting one
// unless given) for its lifetime; the static ones come back afterwards. Create and destroy only
// while no context exists.
class TestTransportSlot {
  public:
    explicit TestTransportSlot(int type, const qx_transport_pollers_t* pollers = nullptr)
        : type_(type) {
        g_test_transport[type].~TestTransportState();
        new (&g_test_transport[type]) TestTransportState{};
        qx_transport_override(type, &kTestTransports[type],
                              pollers != nullptr ? pollers : &kTestPollers[type]);
    }
    ~TestTransportSlot() { qx_transport_override(type_, nullptr); }
    TestTransportSlot(const TestTransportSlot&) = delete;
    TestTransportSlot& operator=(const TestTransportSlot&) = delete;

    TestTransportState& state() { return g_test_transport[type_]; }

  private:
    int type_;
};

}  // namespace zumet::vorn::network::testing
