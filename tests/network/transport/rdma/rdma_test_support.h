// Test helpers of the RDMA device layer and pollers: a software fabric for this test program, the
// verbs table in place while a test runs, a stub RDMA transport in the RC slot (it opens the
// context's devices with the device layer, makes real CQs, registers memory and dispatches send
// completions for real; its receive dispatch, refill, return and channel events are the test's),
// and RC queue pairs on the stub's protection domains.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../transport_test_support.h"
#include "network/transport/api_lock.h"
#include "network/transport/channel.h"
#include "network/transport/context.h"
#include "network/transport/endpoint.h"
#include "network/transport/rdma/async_event.h"
#include "network/transport/rdma/rdma_cq.h"
#include "network/transport/rdma/rdma_device.h"
#include "network/transport/rdma/rdma_health.h"
#include "network/transport/rdma/rdma_mr.h"
#include "network/transport/rdma/rdma_pollers.h"
#include "network/transport/rdma/softverbs/fabric.h"
#include "network/transport/rdma/softverbs/softverbs.h"
#include "network/transport/rdma/verbs/verbs_ops.h"
#include "network/transport/transport.h"

namespace zumet::vorn::network::testing {

// ---- The fabric ----

inline constexpr char kDev0[] = "rv0";  // 198.18.0.1
inline constexpr char kDev1[] = "rv1";  // 198.18.0.2

inline softverbs::DeviceLimits Limits(int max_sge, int max_qp_wr, int max_cqe, int max_srq,
                                      int max_srq_wr, int max_srq_sge) {
    softverbs::DeviceLimits limits;
    limits.max_sge = max_sge;
    limits.max_qp_wr = max_qp_wr;
    limits.max_cqe = max_cqe;
    limits.max_srq = max_srq;
    limits.max_srq_wr = max_srq_wr;
    limits.max_srq_sge = max_srq_sge;
    return limits;
}

// A peer process of the two-process tests opens its parent's fabric, named by this variable.
inline constexpr char kFabricVar[] = "VORN_RDMA_TEST_FABRIC";

// The directory of this program's fabric (set by SoftOps).
inline std::string& SoftFabricDir() {
    static std::string dir;
    return dir;
}

inline softverbs::DeviceLimits NoXrcLimits() {
    softverbs::DeviceLimits limits;
    limits.xrc = 0;  // a device without the XRC verbs extension
    return limits;
}

// The fabric of this program, made and opened once: rv0 and rv1 with the default limits, the
// devices of the capability rows, and noxrc without XRC. A peer process opens its parent's instead
// (kFabricVar).
inline const VerbsOps* SoftOps() {
    static const VerbsOps* const ops = [] {
        if (const char* given = std::getenv(kFabricVar); given != nullptr) {
            SoftFabricDir() = given;
            return softverbs::Open(given);
        }
        char dir[] = "/tmp/rdma_transport.XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return static_cast<const VerbsOps*>(nullptr);
        }
        SoftFabricDir() = dir;
        const std::vector<softverbs::DeviceSpec> devices = {
            {kDev0, "198.18.0.1", softverbs::DeviceLimits{}},
            {kDev1, "198.18.0.2", softverbs::DeviceLimits{}},
            {"cap", "198.18.0.11", Limits(8, 4096, 4096, 1, 4096, 8)},
            {"cap_wr", "198.18.0.12", Limits(8, 4095, 4096, 0, 0, 0)},
            {"cap_srq_wr", "198.18.0.13", Limits(8, 4096, 4096, 1, 4095, 8)},
            {"cap_srq_sge", "198.18.0.14", Limits(8, 4096, 4096, 1, 4096, 7)},
            {"noxrc", "198.18.0.16", NoXrcLimits()},
        };
        EXPECT_EQ(softverbs::CreateFabric(dir, devices), 0);
        const VerbsOps* opened = softverbs::Open(dir);
        EXPECT_NE(opened, nullptr);
        return opened;
    }();
    return ops;
}

// Puts `ops` (the fabric's table unless given) in place of the process's verbs table.
class ScopedVerbs {
  public:
    explicit ScopedVerbs(const VerbsOps* ops = SoftOps()) { previous_ = qx_verbs_override(ops); }
    ~ScopedVerbs() { qx_verbs_override(previous_); }
    ScopedVerbs(const ScopedVerbs&) = delete;
    ScopedVerbs& operator=(const ScopedVerbs&) = delete;

  private:
    const VerbsOps* previous_;
};

inline std::string Inject(const std::string& command) {
    return softverbs::Inject(command);
}

// Descriptors open in this process (what a failed open must give back).
inline int OpenFds() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

inline void SetAddr(uint8_t* addr, const char* ipv4) {
    std::memset(addr, 0, 16);
    inet_pton(AF_INET, ipv4, addr);
}

// ---- The stub RDMA transport ----

// A channel of the stub: the common fields and its queue pair.
struct StubChannel {
    qx_channel_t base{};
    ibv_qp* qp = nullptr;
};

struct ChannelEvent {
    qx_channel_t* channel;
    int event;
};

using DispatchFn = int (*)(qx_ctx_t*, qx_worker_t*, qx_cq_t*);

struct StubState {
    std::mutex mutex;
    std::vector<ChannelEvent> events;     // transfer_state calls, in order
    std::vector<qx_channel_t*> refilled;  // refill_rx_buffer calls (the polling test thread)
    std::atomic<int> returns{0};
    std::atomic<int> rx_dispatches{0};
    std::atomic<int> tx_dispatches{0};
    DispatchFn rx_dispatch = nullptr;  // the test's dispatch_rx_done (NULL: count only)

    std::vector<ChannelEvent> Events() {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
};

inline StubState g_stub;

inline qx_rdma_dev_t* StubDev(const qx_dev_t* dev) {
    return static_cast<qx_rdma_dev_t*>(dev->transport_dev[QX_TRANSPORT_TYPE_RC]);
}

inline void StubCleanCtx(qx_ctx_t* ctx) {
    qx_rdma_health_check_clean(ctx);
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qx_rdma_dev_t* rdma_dev = StubDev(&ctx->devs[i]);
        qx_rdma_clean_dev(ctx, rdma_dev);
        delete rdma_dev;
        ctx->devs[i].transport_dev[QX_TRANSPORT_TYPE_RC] = nullptr;
    }
}

inline int StubInitCtx(qx_ctx_t* ctx) {
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qx_dev_t& dev = ctx->devs[i];
        auto* rdma_dev = new qx_rdma_dev_t{};
        rdma_dev->dev = &dev;
        dev.transport_dev[QX_TRANSPORT_TYPE_RC] = rdma_dev;
        int rc = get_ib_device_by_ip_addr(dev.name, &rdma_dev->port, &rdma_dev->gid_idx, dev.addr);
        if (rc == 0) {
            rc = qx_rdma_init_dev(ctx, dev.name, rdma_dev);
        }
        if (rc != 0) {
            StubCleanCtx(ctx);
            return rc != -1 ? rc : QX_E_OPEN_DEVICE;
        }
    }
    qx_rdma_health_check_init(ctx);
    return 0;
}

inline qx_cq_t* StubCreateTxCq(qx_ctx_t* ctx, qx_dev_t* dev) {
    qx_cq_t* cq = qx_rdma_create_tx_cq(ctx, StubDev(dev));
    if (cq != nullptr) {
        cq->transport = ctx->transports[QX_TRANSPORT_TYPE_RC];
    }
    return cq;
}

inline qx_cq_t* StubCreateRxCq(qx_ctx_t* ctx, qx_dev_t* dev) {
    qx_cq_t* cq = qx_rdma_create_rx_cq(ctx, StubDev(dev));
    if (cq != nullptr) {
        cq->transport = ctx->transports[QX_TRANSPORT_TYPE_RC];
    }
    return cq;
}

inline constexpr qx_transport_t MakeStubTransport() {
    qx_transport_t t{};
    t.type = QX_TRANSPORT_TYPE_RC;
    t.dispatch_tx_done = [](qx_ctx_t* ctx, qx_worker_t* worker, qx_cq_t* cq) {
        g_stub.tx_dispatches.fetch_add(1);
        return qx_rdma_dispatch_tx_done(ctx, worker, cq);
    };
    t.refill_rx_buffer = [](qx_ctx_t*, qx_worker_t*, qx_channel_t* channel) {
        g_stub.refilled.push_back(channel);
        return 0;
    };
    t.dispatch_rx_done = [](qx_ctx_t* ctx, qx_worker_t* worker, qx_cq_t* cq) {
        g_stub.rx_dispatches.fetch_add(1);
        return g_stub.rx_dispatch != nullptr ? g_stub.rx_dispatch(ctx, worker, cq) : 0;
    };
    t.return_rx_wr = [](qx_ctx_t*, qx_worker_t* worker, qx_rx_wr_t* wr, BufVectorT*) {
        g_stub.returns.fetch_add(1);
        worker->domains[qx_rx_wr_domain(wr)].returned.add(1);
    };
    t.create_tx_cq = &StubCreateTxCq;
    t.destroy_tx_cq = &qx_rdma_destroy_tx_cq;
    t.create_rx_cq = &StubCreateRxCq;
    t.destroy_rx_cq = &qx_rdma_destroy_rx_cq;
    t.init_ctx = &StubInitCtx;
    t.clean_ctx = &StubCleanCtx;
    t.reg_mr = [](qx_ctx_t* ctx, qx_mr_t* mr) { return rdma_reg_mr(ctx, mr, 0); };
    t.dereg_mr = [](qx_ctx_t* ctx, qx_mr_t* mr) { rdma_dereg_mr(ctx, mr, 0); };
    t.transfer_state = [](qx_channel_t* channel, int event, void*) {
        std::lock_guard<std::mutex> guard(g_stub.mutex);
        g_stub.events.push_back(ChannelEvent{channel, event});
        return 0;
    };
    t.query = [](qx_ctx_t*, int type, void* target, void* out) -> int {
        if (type != QX_RDMA_QUERY_CHANNEL_QPS) {
            return QX_E_QUERY;
        }
        auto* qps = static_cast<qx_rdma_channel_qps_t*>(out);
        qps->count = 1;
        qps->qps[0] = reinterpret_cast<StubChannel*>(target)->qp;
        return 0;
    };
    t.worker_start = [](qx_worker_t*, WorkerInitOptions*) { return 0; };
    t.worker_stop = [](qx_worker_t*) { return 0; };
    return t;
}

inline constexpr qx_transport_t kStubTransport = MakeStubTransport();

inline constexpr unsigned kRdmaMask = kBaseMask | QX_OPT_TX_CQ_DEPTH | QX_OPT_RX_CQ_DEPTH;

// A running context over the stub in the RC slot, on the given fabric devices (by address), with
// one client domain and `workers` workers, the first started.
class RdmaContext : public ::testing::Test {
  protected:
    void StartContext(std::vector<const char*> addrs = {"198.18.0.1"}, uint32_t workers = 1,
                      const qx_transport_pollers_t* pollers = qx_rdma_pollers()) {
        g_stub.events.clear();
        g_stub.refilled.clear();
        g_stub.returns = 0;
        g_stub.rx_dispatches = 0;
        g_stub.tx_dispatches = 0;
        g_stub.rx_dispatch = nullptr;
        qx_transport_override(QX_TRANSPORT_TYPE_RC, &kStubTransport, pollers);
        overridden_ = true;
        InitOptions options =
            Options(workers, {kClient}, QX_TRANSPORT_RDMA_RC, static_cast<uint32_t>(addrs.size()));
        for (size_t i = 0; i < addrs.size(); ++i) {
            SetAddr(options.ip_addr[i], addrs[i]);
        }
        options.tx_cq_depth = 1024;
        options.rx_cq_depth = 1024;
        ASSERT_EQ(QxInit(&options, kRdmaMask), 0);
        ctx_ = get_qx_ctx();
        WorkerInitOptions worker{QX_SERVICE_CLIENT};
        ASSERT_EQ(QxWorkerInit(0, &worker), 0);
    }

    // A connected RDMA endpoint without a control socket in the context's connection list (API
    // lock), freed by TearDown. Connected, so that the connection thread never tries to connect
    // it; its periodic check gives each channel event 4.
    qx_ep_t* AddEndpoint() {
        qx_rpc_lock_writer();
        qx_ep_t* ep = qx_ep_alloc(ctx_, QX_SERVICE_CLIENT);
        if (ep != nullptr) {
            ep->transport_type = QX_TRANSPORT_TYPE_RC;
            ep_enter_state(ep, QX_EP_STATE_CONNECTED);
            qx_ep_list_add(ctx_, ep);
            endpoints_.push_back(ep);
        }
        qx_rpc_unlock_writer();
        EXPECT_NE(ep, nullptr);
        return ep;
    }

    // A channel of the stub on `ep` and device `dev`, in `state`, in the endpoint's list.
    StubChannel* AddChannel(qx_ep_t* ep, qx_dev_t* dev, ibv_qp* qp = nullptr,
                            uint32_t state = QX_CHANNEL_STATE_CONNECTED) {
        auto* channel = new StubChannel{};
        channel->base.dev = dev;
        channel->base.ep = ep;
        channel->base.kind = QX_CHANNEL_RC;
        channel->base.state = state;
        channel->base.log_budget = 100;
        channel->base.transport = ctx_->transports[QX_TRANSPORT_TYPE_RC];
        channel->qp = qp;
        qx_rpc_lock_writer();
        qx_ep_add_channel(ep, &channel->base);
        qx_rpc_unlock_writer();
        channels_.push_back(channel);
        return channel;
    }

    void TearDown() override {
        qx_rpc_lock_writer();
        for (qx_ep_t* ep : endpoints_) {
            for (StubChannel* channel : channels_) {
                if (channel->base.ep == ep) {
                    qx_ep_del_channel(ep, &channel->base);
                }
            }
            qx_ep_list_remove(ctx_, ep);
            qx_ep_free(ep);
        }
        qx_rpc_unlock_writer();
        for (StubChannel* channel : channels_) {
            delete channel;
        }
        if (ctx_ != nullptr) {
            QxExit();
        }
        if (overridden_) {
            qx_transport_override(QX_TRANSPORT_TYPE_RC, nullptr);
        }
    }

    ScopedVerbs verbs_;
    qx_ctx_t* ctx_ = nullptr;
    bool overridden_ = false;
    std::vector<qx_ep_t*> endpoints_;
    std::vector<StubChannel*> channels_;
};

// ---- RC queue pairs ----

// An RC queue pair on the protection domain of `rdma_dev` whose completions go to `send_cq` and
// `recv_cq`, brought to INIT.
class TestQp {
  public:
    TestQp(qx_rdma_dev_t* rdma_dev, ibv_cq* send_cq, ibv_cq* recv_cq) : rdma_dev_(rdma_dev) {
        ibv_qp_init_attr init{};
        init.send_cq = send_cq;
        init.recv_cq = recv_cq;
        init.qp_type = IBV_QPT_RC;
        init.cap.max_send_wr = 256;
        init.cap.max_recv_wr = 256;
        init.cap.max_send_sge = 4;
        init.cap.max_recv_sge = 2;
        qp = qx_verbs()->create_qp(rdma_dev->pd, &init);
        EXPECT_NE(qp, nullptr) << std::strerror(errno);
        ibv_qp_attr attr{};
        attr.qp_state = IBV_QPS_INIT;
        attr.port_num = static_cast<uint8_t>(rdma_dev->port);
        attr.qp_access_flags = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
        if (qp != nullptr) {
            EXPECT_EQ(qx_verbs()->modify_qp(
                          qp, &attr,
                          IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS),
                      0);
        }
    }
    ~TestQp() {
        if (qp != nullptr) {
            EXPECT_EQ(qx_verbs()->destroy_qp(qp), 0);
        }
    }
    TestQp(const TestQp&) = delete;
    TestQp& operator=(const TestQp&) = delete;

    // RTR, then RTS towards `peer`, sending from PSN `own_psn` and expecting the peer's packets
    // from `peer_psn`: 0 or the failing errno.
    int Connect(const TestQp& peer, uint32_t own_psn = 0, uint32_t peer_psn = 0) {
        ibv_qp_attr attr{};
        attr.qp_state = IBV_QPS_RTR;
        attr.path_mtu = IBV_MTU_1024;
        attr.dest_qp_num = peer.qp->qp_num;
        attr.rq_psn = peer_psn;
        attr.max_dest_rd_atomic = 16;
        attr.min_rnr_timer = 12;
        attr.ah_attr.port_num = static_cast<uint8_t>(rdma_dev_->port);
        attr.ah_attr.is_global = 1;
        attr.ah_attr.grh.dgid = peer.rdma_dev_->gid;
        attr.ah_attr.grh.sgid_index = static_cast<uint8_t>(rdma_dev_->gid_idx);
        attr.ah_attr.grh.hop_limit = 5;
        int error = qx_verbs()->modify_qp(qp, &attr,
                                          IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU |
                                              IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                                              IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
        if (error != 0) {
            return error;
        }
        attr = ibv_qp_attr{};
        attr.qp_state = IBV_QPS_RTS;
        attr.timeout = 14;
        attr.retry_cnt = 7;
        attr.rnr_retry = 7;
        attr.sq_psn = own_psn;
        attr.max_rd_atomic = 16;
        return qx_verbs()->modify_qp(qp, &attr,
                                     IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                                         IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN |
                                         IBV_QP_MAX_QP_RD_ATOMIC);
    }

    // Posts a signalled SEND of `sges` with work request id `wr_id`: 0 or an errno value.
    int Send(uint64_t wr_id, std::vector<ibv_sge> sges) {
        ibv_send_wr wr{};
        wr.wr_id = wr_id;
        wr.sg_list = sges.data();
        wr.num_sge = static_cast<int>(sges.size());
        wr.opcode = IBV_WR_SEND;
        wr.send_flags = IBV_SEND_SIGNALED;
        ibv_send_wr* bad = nullptr;
        return qx_verbs()->post_send(qp, &wr, &bad);
    }

    int PostRecv(uint64_t wr_id, ibv_sge sge) {
        ibv_recv_wr wr{};
        wr.wr_id = wr_id;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        ibv_recv_wr* bad = nullptr;
        return qx_verbs()->post_recv(qp, &wr, &bad);
    }

    ibv_qp* qp = nullptr;

  private:
    qx_rdma_dev_t* rdma_dev_;
};

// Polls `cq` until `count` completions came (generous bound).
inline std::vector<ibv_wc> WaitCompletions(ibv_cq* cq, size_t count) {
    std::vector<ibv_wc> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ibv_wc wc[16];
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        const int n = qx_verbs()->poll_cq(cq, 16, wc);
        for (int i = 0; i < n; ++i) {
            got.push_back(wc[i]);
        }
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return got;
}

}  // namespace zumet::vorn::network::testing
