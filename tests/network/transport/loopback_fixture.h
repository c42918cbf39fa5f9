// One process in both roles over real control connections on 127.0.0.1: domains (0, client) and
// (0, server), worker 0 a client and worker 1 a server, a listener of StartServer; the data
// channels come from the in-memory fake transport in the POSIX TCP slot. Status and accept
// callbacks (connection thread) are recorded for the test thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_transport.h"
#include "network/transport/api_lock.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "transport_test_support.h"

namespace zumet::vorn::network::testing {

inline constexpr uint16_t kLoopClientWorker = 0;
inline constexpr uint16_t kLoopServerWorker = 1;

inline EntityAddrT Loopback(uint16_t port) {
    EntityAddrT addr{};
    const uint32_t ip = htonl(INADDR_LOOPBACK);
    std::memcpy(addr.addr, &ip, sizeof(ip));
    addr.port = htons(port);
    return addr;
}

// What the callbacks reported, in order (any thread).
class Reports {
  public:
    struct Status {
        unsigned long conn;
        int status;
    };
    void AddStatus(unsigned long conn, int status) {
        std::lock_guard<std::mutex> guard(mutex_);
        statuses_.push_back({conn, status});
    }
    void AddAccepted(unsigned long conn) {
        std::lock_guard<std::mutex> guard(mutex_);
        accepted_.push_back(conn);
    }
    // The statuses reported for `conn`, in order.
    std::vector<int> StatusesOf(unsigned long conn) const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<int> out;
        for (const Status& status : statuses_) {
            if (status.conn == conn) {
                out.push_back(status.status);
            }
        }
        return out;
    }
    std::vector<unsigned long> Accepted() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return accepted_;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        statuses_.clear();
        accepted_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Status> statuses_;
    std::vector<unsigned long> accepted_;
};

inline Reports g_reports;

inline int OnStatus(void*, unsigned long conn, int status) {
    g_reports.AddStatus(conn, status);
    return 0;
}

// Accepted connections report their statuses too (a setter may run in the accept callback).
inline int OnAccept(unsigned long conn, void*, int, void*) {
    RegisterConnStatusCallback(conn, &OnStatus, nullptr);
    g_reports.AddAccepted(conn);
    return 0;
}

// The statuses of `conn` equal `want` (waits for them; fails after the generous bound).
inline bool WaitStatuses(unsigned long conn, const std::vector<int>& want) {
    return WaitFor([&] { return g_reports.StatusesOf(conn) == want; });
}

// Whether `conn` still names a live endpoint of the context (under the API lock).
inline bool Live(unsigned long conn) {
    qx_rpc_lock_writer();
    const bool live = qx_ep_lookup(get_qx_ctx(), conn) != nullptr;
    qx_rpc_unlock_writer();
    return live;
}

// The state of live endpoint `conn`, or -1.
inline int StateOf(unsigned long conn) {
    qx_rpc_lock_writer();
    qx_ep_t* ep = qx_ep_lookup(get_qx_ctx(), conn);
    const int state = ep != nullptr ? static_cast<int>(qx_ep_state(ep)) : -1;
    qx_rpc_unlock_writer();
    return state;
}

class LoopbackFixture : public ::testing::Test {
  protected:
    // `capacity`: slots of the endpoint array (0: the default).
    void Start(uint16_t port, uint32_t capacity = 0) {
        g_reports.Clear();
        qx_set_ep_array_capacity(capacity);
        InitOptions options = Options(2, {kClient, kServer});
        ASSERT_EQ(QxInit(&options, kBaseMask), 0);
        WorkerInitOptions client{QX_SERVICE_CLIENT};
        WorkerInitOptions server{QX_SERVICE_SERVER};
        ASSERT_EQ(QxWorkerInit(kLoopClientWorker, &client), 0);
        ASSERT_EQ(QxWorkerInit(kLoopServerWorker, &server), 0);
        addr_ = Loopback(port);
        ASSERT_EQ(StartServer(&addr_, 1, &OnAccept, nullptr), 0);
    }

    void TearDown() override {
        QxExit();
        qx_set_ep_array_capacity(0);
    }

    unsigned long Open(bool shared = false) {
        ConnOptions options{static_cast<uint16_t>(shared ? QX_CONN_SHARED : 0),
                            QX_TRANSPORT_POSIX_TCP};
        return OpenConnection(&addr_, &options, &OnStatus, nullptr);
    }

    LogCapture capture_{QX_LOG_TRACE};
    FakeTransportSlot fake_;
    EntityAddrT addr_{};
};

}  // namespace zumet::vorn::network::testing
