// A transport descriptor of the tests, entered into a slot of the transport list in place of the
// static one (qx_transport_override). It brings its context up and starts and stops workers
// without doing anything else, counts every call, and fails init_ctx or worker_start on demand.
#pragma once

#include <array>

#include "network/transport/transport.h"

namespace zumet::vorn::network::testing {

struct TestTransportState {
    int init_ctx_result = 0;      // what init_ctx returns
    int worker_start_result = 0;  // what worker_start returns
    int init_ctx_calls = 0;
    int clean_ctx_calls = 0;
    int worker_start_calls = 0;
    int worker_stop_calls = 0;
};

// Per transport type; touched only by the test thread and under the API lock.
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
constexpr qx_transport_t MakeTestTransport() {
    qx_transport_t descriptor{};
    descriptor.type = kType;
    descriptor.init_ctx = &TestInitCtx<kType>;
    descriptor.clean_ctx = &TestCleanCtx<kType>;
    descriptor.worker_start = &TestWorkerStart<kType>;
    descriptor.worker_stop = &TestWorkerStop<kType>;
    return descriptor;
}

inline constexpr qx_transport_t kTestTransports[QX_TRANSPORT_TYPE_NUM] = {
    MakeTestTransport<0>(), MakeTestTransport<1>(), MakeTestTransport<2>(), MakeTestTransport<3>()};

// Enters the test descriptor of `type` (with fresh state) for its lifetime; the static one comes
// back afterwards. Create and destroy only while no context exists.
class TestTransportSlot {
  public:
    explicit TestTransportSlot(int type) : type_(type) {
        g_test_transport[type] = TestTransportState{};
        qx_transport_override(type, &kTestTransports[type]);
    }
    ~TestTransportSlot() { qx_transport_override(type_, nullptr); }
    TestTransportSlot(const TestTransportSlot&) = delete;
    TestTransportSlot& operator=(const TestTransportSlot&) = delete;

    TestTransportState& state() { return g_test_transport[type_]; }

  private:
    int type_;
};

}  // namespace zumet::vorn::network::testing
