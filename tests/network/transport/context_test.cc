// The transport context: QxInit's refusals in their order, the domain rules, the WR counts, the
// transports' start and fallback, workers, the connection thread's passes, and rounds of
// QxInit/QxExit that leave no thread, key or memory behind.
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/api_lock.h"
#include "network/transport/buf.h"
#include "network/transport/connection.h"
#include "network/transport/context.h"
#include "network/transport/health.h"
#include "network/transport/scheduler.h"
#include "test_transport.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::kBaseMask;
using testing::kClient;
using testing::kHighClient;
using testing::kHighServer;
using testing::kOvatMask;
using testing::kServer;
using testing::LogCapture;
using testing::Options;
using testing::ScopedEnv;
using testing::TestTransportSlot;
using testing::WaitFor;

// Linux lists one entry per thread of the process in /proc/self/task. Skipping names that start
// with a dot leaves out "." and "..".
int ThreadCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// The number the next thread key gets (the lowest free one).
pthread_key_t NextKey() {
    // The key is given back at once, so calling this before and after some work shows whether that
    // work kept a key: a leaked one would move the result.
    pthread_key_t key;
    EXPECT_EQ(pthread_key_create(&key, nullptr), 0);
    pthread_key_delete(key);
    return key;
}

// Runs on the connection thread: records the thread and the value.
struct CallSeen {
    // The fields are atomic because the connection thread writes them while the test thread polls
    // `ran`. The initial -1 cannot be mistaken for a delivered value, which is a uint8_t.
    std::atomic<bool> ran{false};
    std::atomic<pthread_t> thread{};
    std::atomic<int> value{-1};
};
void SeeCall(void* arg, uint8_t value) {
    auto* seen = static_cast<CallSeen*>(arg);
    seen->thread = pthread_self();
    seen->value = value;
    // `ran` is stored last, so a waiter that sees it true also sees the thread and the value. It
    // is also the last access to `seen`, which lives on the waiter's stack.
    seen->ran = true;
}

// One full pass of the connection thread after this call: a message handed over now runs in it,
// and the same pass reclaims deferred frees afterwards.
void WaitForPass(qx_ctx_t* ctx) {
    // Both records live on this stack frame and the connection thread writes to them, so each
    // message is waited for before the function returns.
    CallSeen first;
    CallSeen second;
    ASSERT_EQ(
        qx_internal_channel_msg_notify(ctx, nullptr, QX_CHANNEL_MSG_CALL, &SeeCall, &first, 1), 0);
    ASSERT_TRUE(WaitFor([&] { return first.ran.load(); }));
    // The pass that ran `first` ends before the next pass runs `second`.
    ASSERT_EQ(
        qx_internal_channel_msg_notify(ctx, nullptr, QX_CHANNEL_MSG_CALL, &SeeCall, &second, 2), 0);
    ASSERT_TRUE(WaitFor([&] { return second.ran.load(); }));
}

// Hands over a deferred free for domain 0 that only sets `flag`, so a test can watch when the free
// really runs. The writer lock is held around rcu_postpone, and `flag` must outlive the callback.
void PostponeUnderLock(qx_ctx_t* ctx, std::atomic<bool>* flag) {
    qx_rpc_lock_writer();
    EXPECT_EQ(
        rcu_postpone(
            ctx, 0, [](void* arg) { static_cast<std::atomic<bool>*>(arg)->store(true); }, flag),
        0);
    qx_rpc_unlock_writer();
}

class Context : public ::testing::Test {
  protected:
    // QxExit runs after each test, also when the test has already ended its context or never got
    // one, so it has to cope with both. The fixture's members still exist here, so the test
    // transport is in place while the context is torn down.
    void TearDown() override {
        QxExit();
        EXPECT_EQ(get_qx_ctx(), nullptr);
    }

    LogCapture capture_;
    // Puts a test transport into the POSIX TCP slot. Its state counts the calls it receives, and
    // tests set the results it returns.
    TestTransportSlot posix_{QX_TRANSPORT_TYPE_POSIX_TCP};
};

TEST_F(Context, OptionsAreRefusedInOrderAndLeaveNothing) {
    // Taken before the first QxInit, as the baseline for the key check after the loop.
    const pthread_key_t next_key = NextKey();
    // `change` turns valid options and a valid mask into a refused pair, and `line` is the log
    // text that must then appear exactly once.
    struct Case {
        const char* what;
        void (*change)(InitOptions* options, unsigned* mask);
        int code;
        std::string line;
        bool after_domains = false;  // refused once the domains and devices were built
    };
    // Several cases carry two mistakes at once to pin the order of the checks: the code and the
    // line must be those of the mistake that is checked first.
    const Case cases[] = {
        {"no 0x200 (and no workers)",
         [](InitOptions* o, unsigned* m) {
             *m &= ~QX_OPT_IP_ADDR_NUM;
             // Zero workers alone would give -1712; the result -1736 shows that the address bits
             // are checked earlier.
             o->worker_num = 0;
         },
         -1736, "ip address is not set.\n"},
        {"no 0x400", [](InitOptions*, unsigned* m) { *m &= ~QX_OPT_IP_ADDR; }, -1736,
         "ip address is not set.\n"},
        {"ovat without bit 19 (and no addresses)",
         [](InitOptions* o, unsigned* m) {
             // The line prints the whole mask: the base mask 0x613 plus bit 20 (0x100000) gives
             // 0x100613. The address count of 0 does not show up, so this check comes before the
             // one on addresses.
             o->transport = QX_TRANSPORT_OVAT_TCP | QX_TRANSPORT_POSIX_TCP;
             o->ip_addr_num = 0;
             *m |= QX_OPT_DPDK_INIT_FLAG;
         },
         -1700, "Ovat tcp coremask or dpdk init flag may be not set.<0x100613>\n"},
        {"ovat without bit 20",
         [](InitOptions* o, unsigned* m) {
             // The opposite half: bit 19 (0x80000) is set and bit 20 is missing, which prints
             // 0x80613. Either bit alone is not enough.
             o->transport = QX_TRANSPORT_OVAT_TCP;
             *m |= QX_OPT_CPU;
         },
         -1700, "Ovat tcp coremask or dpdk init flag may be not set.<0x80613>\n"},
        {"0 addresses (and 0 workers)",
         [](InitOptions* o, unsigned*) {
             // The result is -1730 and not -1712, so the address count is checked before the
             // worker count.
             o->ip_addr_num = 0;
             o->worker_num = 0;
         },
         -1730, "invalid ip address num, max ip address num is 16, options ip address num 0.\n"},
        {"17 addresses", [](InitOptions* o, unsigned*) { o->ip_addr_num = 17; }, -1730,
         "invalid ip address num, max ip address num is 16, options ip address num 17.\n"},
        {"0 workers (and no domains)",
         [](InitOptions* o, unsigned* m) {
             // The missing domain bit would give -1700, so -1712 shows that workers are checked
             // before domains.
             o->worker_num = 0;
             *m &= ~QX_OPT_DOMAIN;
         },
         -1712, "invalid worker num, max worker num is 32 options worker num is 0.\n"},
        {"33 workers", [](InitOptions* o, unsigned*) { o->worker_num = 33; }, -1712,
         "invalid worker num, max worker num is 32 options worker num is 33.\n"},
        {"no worker bit", [](InitOptions*, unsigned* m) { *m &= ~QX_OPT_WORKER_NUM; }, -1712,
         "invalid worker num, max worker num is 32 options worker num is 2.\n"},
        {"no domains (and meta block 128)",
         [](InitOptions* o, unsigned* m) {
             *m = (*m & ~QX_OPT_DOMAIN) | QX_OPT_META_BLOCK;
             // Both mistakes give -1700 here, so only the logged line tells that the domain bit is
             // checked before the meta block.
             o->meta_block = 128;
         },
         -1700, "domain num is not set.\n"},
        {"5 domains", [](InitOptions* o, unsigned*) { o->domain_num = 5; }, -1700,
         "domain number is valid, max domain num is 4, option domain num is 5.\n"},
        {"0 domains", [](InitOptions* o, unsigned*) { o->domain_num = 0; }, -1700,
         "domain number is valid, max domain num is 4, option domain num is 0.\n"},
        {"meta block 128",
         [](InitOptions* o, unsigned* m) {
             *m |= QX_OPT_META_BLOCK;
             o->meta_block = 128;
         },
         -1700, "meta block 128 is invaild.\n"},
        {"meta block 130",
         [](InitOptions* o, unsigned* m) {
             *m |= QX_OPT_META_BLOCK;
             // 130 lies between the refused 128 and the 136 that is accepted at the end of this
             // test.
             o->meta_block = 130;
         },
         -1700, "meta block 130 is invaild.\n"},
        {"meta block beyond a 16-bit record offset",
         [](InitOptions* o, unsigned* m) {
             *m |= QX_OPT_META_BLOCK;
             // The receive offset checked at the end of this test is the meta block minus 64. For
             // 65600 that would be 65536, one more than 16 bits can hold.
             o->meta_block = 65600;
         },
         -1700, "meta block 65600 is invaild.\n"},
        {"2049 memory regions",
         [](InitOptions* o, unsigned* m) {
             *m |= QX_OPT_MAX_MR_NUM;
             o->max_mr_num = 2049;
         },
         -1709, "mr num is bigger than 2048.\n"},
        {"RC with XRC (after the domains and devices)",
         [](InitOptions* o, unsigned*) {
             o->transport = QX_TRANSPORT_RDMA_RC | QX_TRANSPORT_RDMA_XRC;
         },
         -1723, "Failed to init transport.\n", true},
        {"a bit above the low four", [](InitOptions* o, unsigned*) { o->transport = 0x18; }, -1723,
         "Failed to init transport.\n", true},
    };
    for (const Case& c : cases) {
        // Each case starts from fresh valid options, so changes do not add up from one case to the
        // next.
        InitOptions options = Options(2, {kClient});
        unsigned mask = kBaseMask;
        c.change(&options, &mask);
        capture_.Clear();
        EXPECT_EQ(QxInit(&options, mask), c.code) << c.what;
        EXPECT_EQ(capture_.Count(c.line), 1) << c.what;
        EXPECT_EQ(get_qx_ctx(), nullptr) << c.what;
        // No refusal may reach the transports, not even the late ones that come after the domains.
        EXPECT_EQ(posix_.state().init_ctx_calls, 0) << c.what;
        // The line logged for domain 0 serves as a marker of how far QxInit got: it appears once
        // for the late refusals and not at all for the others.
        EXPECT_EQ(capture_.Count("domain 0 init, client domain, io_depth 128, channel priority 0, "
                                 "fc_enable 0.\n"),
                  c.after_domains ? 1 : 0)
            << c.what;
    }
    EXPECT_EQ(NextKey(), next_key);  // no refusal left its thread key behind
    // The edges just inside the bounds are accepted.
    InitOptions options = Options(2, {kClient});
    options.meta_block = 136;
    options.max_mr_num = 2048;
    ASSERT_EQ(QxInit(&options, kBaseMask | QX_OPT_META_BLOCK | QX_OPT_MAX_MR_NUM), 0);
    // The send offset is the meta block minus 128 and the receive offset is 64 more: 136 gives 8
    // and 72, and the default of 256 gives 128 and 192.
    EXPECT_EQ(get_qx_ctx()->tx_wr_off, 8);
    EXPECT_EQ(get_qx_ctx()->rx_wr_off, 72);
    EXPECT_EQ(get_qx_ctx()->max_mr_num, 2048u);
}

TEST_F(Context, DefaultsFillWhatTheMaskLeavesOut) {
    InitOptions options = Options(3, {kClient, kServer});
    options.max_send_sge = 99;  // ignored: its bit is absent
    ASSERT_EQ(QxInit(&options, kBaseMask), 0);
    const qx_ctx_t* ctx = get_qx_ctx();
    EXPECT_EQ(ctx->meta_block, 256u);
    EXPECT_EQ(ctx->raw_len, 16896u);
    EXPECT_EQ(ctx->tx_wr_off, 128);
    EXPECT_EQ(ctx->rx_wr_off, 192);
    EXPECT_EQ(ctx->meta_transport_off, 128u);
    EXPECT_EQ(ctx->max_send_sge, 6);
    EXPECT_EQ(ctx->max_recv_sge, 2);
    EXPECT_EQ(ctx->max_io_per_batch, 64);
    EXPECT_EQ(ctx->max_mr_num, 128u);
    EXPECT_EQ(ctx->sq_depth, 4096);
    EXPECT_EQ(ctx->rq_depth, 4096);
    EXPECT_EQ(ctx->tx_cq_depth, 65536u);
    EXPECT_EQ(ctx->rx_cq_depth, 65536u);
    EXPECT_EQ(ctx->dispatcher_cpu, 255);
    EXPECT_EQ(ctx->trace_mask, QX_TRACE_MASK_VERBOSE);  // the capture logs from trace up
    EXPECT_EQ(ctx->worker_num, 3);
    EXPECT_EQ(ctx->domain_num, 2);
    // The last of the 128 default slots carries its own index, so the numbering reaches the end of
    // the array.
    EXPECT_EQ(ctx->mrs[127].id, 127);
    EXPECT_EQ(ctx->devs[0].pair_class, QX_DEV_PAIR_ONE);
    EXPECT_EQ(posix_.state().init_ctx_calls, 1);
    // The connection thread and the load balancer registered two checkpoints each, flow
    // control one.
    EXPECT_EQ(ctx->health_ctx->count, 5u);
    // QxInit does not turn the calling thread into a worker; only QxWorkerInit sets the index.
    EXPECT_EQ(get_wrk_idx(), -1);
}

TEST_F(Context, ASecondInitIsRefusedAndTheFirstRunsOn) {
    InitOptions options = Options(2, {kClient});
    ASSERT_EQ(QxInit(&options, kBaseMask), 0);
    qx_ctx_t* ctx = get_qx_ctx();
    capture_.Clear();
    EXPECT_EQ(QxInit(&options, kBaseMask), -1700);
    EXPECT_EQ(capture_.Count("error: QX transport already initialized.\n"), 1);
    // The refusal must not go through the exit path that other failures of QxInit take, because
    // that would tear down the context that is still in use.
    EXPECT_EQ(capture_.Count("Qx exit start.\n"), 0);
    EXPECT_EQ(get_qx_ctx(), ctx);
    // Its connection thread still runs, and off the caller's thread.
    CallSeen seen;
    ASSERT_EQ(qx_internal_channel_msg_notify(ctx, nullptr, QX_CHANNEL_MSG_CALL, &SeeCall, &seen, 7),
              0);
    ASSERT_TRUE(WaitFor([&] { return seen.ran.load(); }));
    EXPECT_EQ(seen.value.load(), 7);
    EXPECT_FALSE(pthread_equal(seen.thread.load(), pthread_self()));
    WorkerInitOptions worker{QX_SERVICE_CLIENT};
    // Workers can still start and stop on the first context after the refused call.
    EXPECT_EQ(QxWorkerInit(0, &worker), 0);
    EXPECT_EQ(QxWorkerExit(0), 0);
}

TEST_F(Context, DomainRules) {
    // Two rules are covered: a pair of priority and service type may appear only once, and a
    // domain of priority 1 needs one of priority 0 with the same service type. So
    // (0,client)+(1,server) fails although a normal domain exists. The pair at positions 1 and 3
    // shows that duplicates need not be neighbours.
    const struct {
        const char* what;
        std::vector<DomainAttr> domains;
        int code;
        const char* line;  // NULL: none expected
    } cases[] = {
        {"(0,client) twice",
         {kClient, kClient},
         -1741,
         "Could not allowed to configure two domains with the same domain attr\n"},
        {"(0,client) at positions 1 and 3",
         {kServer, kClient, kHighClient, kClient},
         -1741,
         "Could not allowed to configure two domains with the same domain attr\n"},
        {"(1,client) alone",
         {kHighClient},
         -1741,
         "invalid domain attr, must set normal priority domain\n"},
        {"(0,client)+(1,server)",
         {kClient, kHighServer},
         -1741,
         "invalid domain attr, must set normal priority domain\n"},
        {"(0,client)+(0,server)", {kClient, kServer}, 0, nullptr},
        {"(0,client)+(1,client)+(0,server)", {kClient, kHighClient, kServer}, 0, nullptr},
        {"all four", {kClient, kHighClient, kServer, kHighServer}, 0, nullptr},
        {"io depth 0",
         {{0, 0, QX_SERVICE_CLIENT, 0}},
         -1741,
         "Failed to init domain 0, invalid io depth\n"},
        {"priority 2", {{2, 0, QX_SERVICE_CLIENT, 1}}, -1741, nullptr},
        {"service type 3", {{0, 0, 3, 1}}, -1741, nullptr},
    };
    for (const auto& c : cases) {
        InitOptions options = Options(2, c.domains);
        capture_.Clear();
        EXPECT_EQ(QxInit(&options, kBaseMask), c.code) << c.what;
        if (c.line != nullptr) {
            EXPECT_EQ(capture_.Count(c.line), 1) << c.what;
        }
        // An accepted context has to end here, or the next QxInit would be refused with -1700 as a
        // second one.
        if (c.code == 0) {
            EXPECT_EQ(get_qx_ctx()->domain_num, c.domains.size()) << c.what;
            QxExit();
        }
        EXPECT_EQ(get_qx_ctx(), nullptr) << c.what;
    }
}

TEST_F(Context, WorkRequestCountsSizeThePoolsAndRings) {
    // Test transports in these slots let the counts be checked without RDMA devices or DPDK. They
    // are gone before TearDown runs, so each pass ends its context itself.
    TestTransportSlot rc(QX_TRANSPORT_TYPE_RC);
    TestTransportSlot xrc(QX_TRANSPORT_TYPE_XRC);
    TestTransportSlot ovat(QX_TRANSPORT_TYPE_OVAT_TCP);
    const struct {
        const char* what;
        uint8_t transport;
        uint32_t devices;
        uint32_t workers;
        std::vector<DomainAttr> domains;
        // In these totals an io depth of 100 counts as 256 per worker and 1000 counts as itself:
        // with two workers, POSIX gives 2 x 256 = 512 and 2 x 1000 = 2000. The RDMA rows add a
        // share that does not depend on io depth: 99328 is 98304 + 4 x 256. With ovat, the domain
        // of priority 0 gets 512 more than the one of priority 1.
        std::vector<uint64_t> totals;  // per domain
    } cases[] = {
        {"RC, 1 device, 4 workers, io depth 100",
         QX_TRANSPORT_RDMA_RC,
         1,
         4,
         {{0, 0, QX_SERVICE_CLIENT, 100}},
         {99328}},
        {"XRC, 2 devices, 4 workers",
         QX_TRANSPORT_RDMA_XRC,
         2,
         4,
         {{0, 0, QX_SERVICE_CLIENT, 100}},
         {192 * 3 * 2 * 4 + 4 * 256}},
        {"RC, 3 devices, 2 workers, io depth 1000",
         QX_TRANSPORT_RDMA_RC,
         3,
         2,
         {{0, 0, QX_SERVICE_CLIENT, 1000}},
         {80 * 3 * 3 * 128 + 2 * 1000}},
        {"POSIX, io depths 100 and 1000",
         QX_TRANSPORT_POSIX_TCP,
         1,
         2,
         {{0, 0, QX_SERVICE_CLIENT, 100}, {0, 0, QX_SERVICE_SERVER, 1000}},
         {512, 2000}},
        {"ovat + POSIX: normal priority only",
         QX_TRANSPORT_OVAT_TCP | QX_TRANSPORT_POSIX_TCP,
         1,
         2,
         {{0, 0, QX_SERVICE_CLIENT, 100}, {1, 0, QX_SERVICE_CLIENT, 100}},
         {1024, 512}},
    };
    for (const auto& c : cases) {
        InitOptions options = Options(c.workers, c.domains, c.transport, c.devices);
        ASSERT_EQ(QxInit(&options, kBaseMask | kOvatMask), 0) << c.what;
        qx_ctx_t* ctx = get_qx_ctx();
        for (uint32_t d = 0; d < c.totals.size(); ++d) {
            EXPECT_EQ(qx_wr_total_num(ctx, d), c.totals[d]) << c.what << " domain " << d;
            EXPECT_EQ(ctx->wr_pools[d]->ring->capacity, c.totals[d]) << c.what;
            for (uint32_t w = 0; w < c.workers; ++w) {
                // The event queue of each worker is as large as the domain's whole pool, so it has
                // room even if all work requests end up at one worker.
                EXPECT_EQ(ctx->workers[w].domains[d].rx_evq->capacity, c.totals[d]) << c.what;
            }
        }
        QxExit();
    }
}

TEST_F(Context, OvatFallsBackToPosixAndAMissingTransportFails) {
    // ovat TCP cannot start without DPDK's environment (no start flag, nobody started it): with
    // POSIX TCP the context runs without it.
    InitOptions options = Options(2, {kClient}, QX_TRANSPORT_OVAT_TCP | QX_TRANSPORT_POSIX_TCP);
    // The result is not 0 although the context is up and running. A caller must not take this code
    // as a failed start, and still has to call QxExit.
    EXPECT_EQ(QxInit(&options, kBaseMask | kOvatMask), -1759);
    qx_ctx_t* ctx = get_qx_ctx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(capture_.Count("Failed to init transport 2.\n"), 1);
    EXPECT_EQ(capture_.Count("DPDK is not initialized, ovat can't start.<dpdk_init_flag:0>\n"), 1);
    EXPECT_EQ(ctx->transport_mask, QX_TRANSPORT_POSIX_TCP);
    EXPECT_EQ(ctx->transports[QX_TRANSPORT_TYPE_OVAT_TCP], nullptr);
    EXPECT_NE(ctx->transports[QX_TRANSPORT_TYPE_POSIX_TCP], nullptr);
    // The scheduler was picked from the requested mask and is not picked again when ovat drops out
    // of `transport_mask`.
    EXPECT_EQ(ctx->sched_type, QX_SCHED_TCP);  // chosen for mask 12, kept
    EXPECT_EQ(ctx->sched, get_sched_policy(QX_SCHED_TCP));
    QxExit();
    // The transport that did start is cleaned exactly once on exit, also after a fallback.
    EXPECT_EQ(posix_.state().clean_ctx_calls, 1);

    // Without POSIX TCP to fall back to, and RC or XRC alone: no context remains.
    const struct {
        uint8_t transport;
        int code;
    } failures[] = {{QX_TRANSPORT_OVAT_TCP, -1700},
                    {QX_TRANSPORT_RDMA_RC, -1713},  // no RDMA device carries 127.0.0.1
                    {QX_TRANSPORT_RDMA_XRC, -1713}};
    for (const auto& f : failures) {
        options = Options(2, {kClient}, f.transport);
        capture_.Clear();
        EXPECT_EQ(QxInit(&options, kBaseMask | kOvatMask), f.code) << int{f.transport};
        EXPECT_EQ(get_qx_ctx(), nullptr) << int{f.transport};
        // These failures run the full exit inside QxInit, so the caller has nothing to end and can
        // call QxInit again at once, as this loop does.
        EXPECT_EQ(capture_.Count("Qx exit over.\n"), 1) << int{f.transport};
    }
}

TEST_F(Context, AFailingTransportEndsInitAndOnlyStartedOnesAreCleaned) {
    TestTransportSlot rc(QX_TRANSPORT_TYPE_RC);
    // RC starts first and succeeds, then POSIX TCP fails; its code has to come out of QxInit
    // unchanged.
    posix_.state().init_ctx_result = QX_E_EPOLL;
    InitOptions options = Options(2, {kClient}, QX_TRANSPORT_RDMA_RC | QX_TRANSPORT_POSIX_TCP);
    EXPECT_EQ(QxInit(&options, kBaseMask), QX_E_EPOLL);
    EXPECT_EQ(get_qx_ctx(), nullptr);
    EXPECT_EQ(rc.state().init_ctx_calls, 1);
    EXPECT_EQ(rc.state().clean_ctx_calls, 1);
    EXPECT_EQ(posix_.state().init_ctx_calls, 1);
    // A transport whose init_ctx failed gets no clean_ctx call, so it has to undo its own partial
    // work before it returns the error.
    EXPECT_EQ(posix_.state().clean_ctx_calls, 0);
}

TEST_F(Context, BufferDomainIdsRunningOutFailInit) {
    // With two ids for three workers, workers 0 and 1 get theirs and worker 2 finds none left.
    ScopedEnv domains("QX_NUM_DOMAINS", "2");
    InitOptions options = Options(3, {kClient});
    EXPECT_EQ(QxInit(&options, kBaseMask), -1701);
    EXPECT_EQ(capture_.Count("No buffer domain id left for worker 2, max id 2.\n"), 1);
    EXPECT_EQ(get_qx_ctx(), nullptr);
    // Two workers fit only if the failed attempt gave its ids back, so this also checks the
    // clean-up. The workers get ids 0 and 1 again, and a further request then returns -1.
    options = Options(2, {kClient});
    ASSERT_EQ(QxInit(&options, kBaseMask), 0);
    EXPECT_EQ(get_qx_ctx()->workers[0].buf_domain, 0);
    EXPECT_EQ(get_qx_ctx()->workers[1].buf_domain, 1);
    EXPECT_EQ(qx_domain_id_alloc(), -1);
}

TEST_F(Context, WorkersStartStopAndRefusals) {
    WorkerInitOptions client{QX_SERVICE_CLIENT};
    EXPECT_EQ(QxWorkerInit(0, &client), -1741);  // no context
    InitOptions options = Options(2, {kClient, kServer});
    ASSERT_EQ(QxInit(&options, kBaseMask), 0);
    qx_ctx_t* ctx = get_qx_ctx();
    capture_.Clear();
    EXPECT_EQ(QxWorkerInit(2, &client), -1741);  // id equal to worker_num
    EXPECT_EQ(capture_.Count("Not initialized, or Wrong worker ID. worker id 2\n"), 1);
    EXPECT_EQ(QxWorkerInit(0x10000, &client), 0);  // cut to 16 bits: slot 0
    EXPECT_EQ(QxWorkerInit(1, nullptr), -1741);
    EXPECT_EQ(QxWorkerExit(7), -1741);

    // A reference into the context, so the checks after QxWorkerExit read the live slot and not a
    // copy.
    const qx_worker_t& worker = ctx->workers[0];
    EXPECT_EQ(get_wrk_idx(), 0);
    // Bit n stands for domain n. The client domain is at index 0 and the server domain at index 1,
    // so a client worker gets 0x1.
    EXPECT_EQ(worker.domain_mask, 0x1);
    // The all-domains flag is missing because this worker leaves domain 1 unserved.
    EXPECT_EQ(worker.flags.load(), QX_WORKER_STARTED);
    EXPECT_EQ(worker.tid.load(), gettid());
    // RCU participation is kept per domain: 1 marks the served domain 0 as started, while the
    // unserved domain 1 stays at 0 and is not held back by this worker.
    EXPECT_EQ(worker.rcu[0].seen.load(), 1u);
    EXPECT_EQ(worker.rcu[1].seen.load(), 0u);
    EXPECT_EQ(QxWorkerExit(0), 0);
    EXPECT_EQ(worker.flags.load(), 0);
    EXPECT_EQ(worker.rcu[0].seen.load(), 0u);
    EXPECT_EQ(worker.tid.load(), 0);
    EXPECT_EQ(get_wrk_idx(), 0);  // the thread key keeps its value
    // One stop for one successful start: the refused calls above, QxWorkerExit(7) among them,
    // never reach the transport.
    EXPECT_EQ(posix_.state().worker_stop_calls, 1);

    // Serving both service types makes it an all-domains worker (the timer token's holder).
    std::thread both([&] {
        WorkerInitOptions all{QX_SERVICE_CLIENT | QX_SERVICE_SERVER};
        EXPECT_EQ(QxWorkerInit(1, &all), 0);
        EXPECT_EQ(get_wrk_idx(), 1);
        EXPECT_EQ(ctx->workers[1].domain_mask, 0x3);
        EXPECT_EQ(ctx->workers[1].flags.load(), QX_WORKER_STARTED | QX_WORKER_ALL_DOMAINS);
        EXPECT_EQ(QxWorkerExit(1), 0);
    });
    both.join();
    EXPECT_EQ(get_wrk_idx(), 0);
}

// A refused start used to leave the worker's RCU participation at "started", which held back
// every deferred free of its domains for good.
TEST_F(Context, ARefusedWorkerStartIsUndoneAndTheSlotStartsLater) {
    InitOptions options = Options(2, {kClient});
    ASSERT_EQ(QxInit(&options, kBaseMask), 0);
    qx_ctx_t* ctx = get_qx_ctx();
    posix_.state().worker_start_result = QX_E_NO_LISTEN_PORT;
    WorkerInitOptions client{QX_SERVICE_CLIENT};
    capture_.Clear();
    EXPECT_EQ(QxWorkerInit(1, &client), -1754);
    EXPECT_EQ(capture_.Count("Failed to start_listen for transport 3, work 1.\n"), 1);
    // Unlike clean_ctx, the worker stop is called even though the start failed, so a transport
    // must accept a stop for a worker it did not start.
    EXPECT_EQ(posix_.state().worker_stop_calls, 1);
    EXPECT_EQ(ctx->workers[1].flags.load(), 0);
    EXPECT_EQ(ctx->workers[1].domain_mask, 0);
    EXPECT_EQ(ctx->workers[1].rcu[0].seen.load(), 0u);
    EXPECT_EQ(get_wrk_idx(), -1);
    std::atomic<bool> freed{false};
    // No worker is started at this point, so the free may only wait for the connection thread. It
    // would never run if the refused start had left its RCU mark behind.
    PostponeUnderLock(ctx, &freed);
    ASSERT_TRUE(WaitFor([&] { return freed.load(); }));

    posix_.state().worker_start_result = 0;
    EXPECT_EQ(QxWorkerInit(1, &client), 0);
    // The context has a single domain, so serving clients alone already covers all of them and
    // sets both flags.
    EXPECT_EQ(ctx->workers[1].flags.load(), QX_WORKER_STARTED | QX_WORKER_ALL_DOMAINS);
    EXPECT_EQ(get_wrk_idx(), 1);
}

TEST_F(Context, AStartedWorkerHoldsDeferredFreesUntilItExits) {
    InitOptions options = Options(2, {kClient});
    ASSERT_EQ(QxInit(&options, kBaseMask), 0);
    qx_ctx_t* ctx = get_qx_ctx();
    WorkerInitOptions client{QX_SERVICE_CLIENT};
    ASSERT_EQ(QxWorkerInit(0, &client), 0);  // it never polls
    std::atomic<bool> freed{false};
    PostponeUnderLock(ctx, &freed);
    // Each call waits for a full pass of the connection thread, which is where deferred frees are
    // reclaimed. After two passes the free is known to be held back and not just late.
    WaitForPass(ctx);
    WaitForPass(ctx);
    EXPECT_FALSE(freed.load());
    // The exit resets the worker's RCU mark to 0, and the connection thread can then run the free.
    ASSERT_EQ(QxWorkerExit(0), 0);
    ASSERT_TRUE(WaitFor([&] { return freed.load(); }));
}

TEST_F(Context, QxSetSwitchesPollerTiming) {
    uint32_t on = 1;
    // Without a context there is nothing to switch, so the call is refused.
    EXPECT_EQ(QxSet(&on, QX_SET_POLLER_TIMING), -1741);
    InitOptions options = Options(1, {kClient});
    // The option bit in the mask turns timing on from the start, so the first QxSet below has
    // something to turn off.
    ASSERT_EQ(QxInit(&options, kBaseMask | QX_OPT_POLLER_TIMING), 0);
    qx_ctx_t* ctx = get_qx_ctx();
    EXPECT_EQ(ctx->runtime_flags.load(), QX_RUNTIME_POLLER_TIMING);
    uint32_t off = 0;
    EXPECT_EQ(QxSet(&off, QX_SET_POLLER_TIMING), 0);
    EXPECT_EQ(ctx->runtime_flags.load(), 0);
    // The mask chooses what is set. With mask 0 the value 1 is ignored, yet the call still
    // succeeds.
    EXPECT_EQ(QxSet(&on, 0), 0);  // nothing named
    EXPECT_EQ(ctx->runtime_flags.load(), 0);
    EXPECT_EQ(QxSet(&on, QX_SET_POLLER_TIMING), 0);
    EXPECT_EQ(ctx->runtime_flags.load(), QX_RUNTIME_POLLER_TIMING);
}

TEST_F(Context, RoundsOfInitAndExitLeaveNoThreadKeyOrMemory) {
    WorkerInitOptions client{QX_SERVICE_CLIENT};
    auto round = [&] {
        InitOptions options = Options(2, {kClient});
        ASSERT_EQ(QxInit(&options, kBaseMask), 0);
        std::vector<std::thread> workers;
        for (unsigned id = 0; id < 2; ++id) {
            // `id` is captured by value because the loop moves on while the thread is still
            // starting.
            workers.emplace_back([&, id] {
                EXPECT_EQ(QxWorkerInit(id, &client), 0);
                EXPECT_EQ(get_wrk_idx(), static_cast<int>(id));
                EXPECT_EQ(QxWorkerExit(id), 0);
            });
        }
        // Both workers have to be finished before QxExit takes away the context they use.
        for (std::thread& worker : workers) {
            worker.join();
        }
        QxExit();
        // Refusals before and after the connection thread started leave nothing either.
        options.ip_addr_num = 0;
        EXPECT_EQ(QxInit(&options, kBaseMask), -1730);
        options = Options(2, {kClient}, QX_TRANSPORT_RDMA_RC);
        // This failure comes later than the one above: the code is that of an RDMA transport that
        // found no device, so the context was already partly built and has to be undone.
        EXPECT_EQ(QxInit(&options, kBaseMask), -1713);
        EXPECT_EQ(get_qx_ctx(), nullptr);
    };
    round();  // first-use set-up of the process (clock calibration, log state)
    // The baselines are taken after the first round, so whatever the process sets up once and
    // keeps is not counted as a leak.
    const int threads = ThreadCount();
    const pthread_key_t next_key = NextKey();
    for (int i = 0; i < 100; ++i) {
        round();
    }
    // With 100 rounds in between, even one thread left per round would raise the count by 100.
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(NextKey(), next_key);
}

}  // namespace
}  // namespace zumet::vorn::network
