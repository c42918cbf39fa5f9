// The policy tables chosen by QxInit: scheduling by transport mask, and the refusals of unknown
// policy types; the health checkpoint registry.
#include <memory>

#include <gtest/gtest.h>

#include "network/transport/context.h"
#include "network/transport/flow_control.h"
#include "network/transport/health.h"
#include "network/transport/load_balancer.h"
#include "network/transport/scheduler.h"
#include "transport_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::LogCapture;

// Rows with several bits combine the single-bit ones: 5 is 1|4 and 13 is 1|4|8, and both give the
// same type as 9 (1|8). Bits 1 and 2 exclude each other, so 3, 7, 11 and 15 yield -1. A bit above
// 8 also yields -1, even beside a valid one (0x18 is 16|8). An empty mask is treated like mask 2.
TEST(Policies, TheTransportMaskChoosesTheSchedulingPolicy) {
    const struct {
        unsigned mask;
        int type;
    } cases[] = {
        {1, QX_SCHED_RC_DISTRIBUTED},
        {2, QX_SCHED_XRC},
        {4, QX_SCHED_OVAT_TCP},
        {5, QX_SCHED_RC_DISTRIBUTED_TCP},
        {6, QX_SCHED_XRC_TCP},
        {8, QX_SCHED_POSIX_TCP},
        {9, QX_SCHED_RC_DISTRIBUTED_TCP},
        {10, QX_SCHED_XRC_TCP},
        {12, QX_SCHED_TCP},
        {13, QX_SCHED_RC_DISTRIBUTED_TCP},
        {14, QX_SCHED_XRC_TCP},
        {0, QX_SCHED_XRC},
        {3, -1},
        {7, -1},
        {11, -1},
        {15, -1},
        {16, -1},
        {0x18, -1},
        {0x80, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qx_sched_type_for_mask(c.mask), c.type) << c.mask;
        // Rows of -1 stop here, as there is no policy to look up. For the others, the policy found
        // must carry the type it was asked for, which catches a table whose entries are out of
        // order.
        if (c.type >= 0) {
            const qx_sched_policy_t* policy = get_sched_policy(c.type);
            ASSERT_NE(policy, nullptr) << c.mask;
            EXPECT_EQ(policy->type, c.type);
        }
    }
}

TEST(Policies, UnknownTypesAreRefused) {
    LogCapture capture;
    EXPECT_EQ(get_sched_policy(7), nullptr);
    EXPECT_EQ(get_sched_policy(-1), nullptr);
    EXPECT_EQ(capture.Count("Schedule type 7 is invaild.\n"), 1);
    EXPECT_EQ(get_load_balancer(1), nullptr);
    EXPECT_EQ(capture.Count("LB type 1 is invaild.\n"), 1);
    EXPECT_EQ(get_flow_control(1), nullptr);
    EXPECT_EQ(get_health_policy(1), nullptr);
    // Type 0 must resolve in these three tables, so the refusals of 1 above cannot come from a
    // lookup that always returns null.
    ASSERT_NE(get_load_balancer(0), nullptr);
    ASSERT_NE(get_flow_control(0), nullptr);
    ASSERT_NE(get_health_policy(0), nullptr);
}

// The test uses these two only by address, to tell apart registrations that share an id.
void CollectA(qx_ctx_t*, uint8_t*, void*) {}
void CollectB(qx_ctx_t*, uint8_t*, void*) {}

TEST(Policies, HealthCheckpointsAreKeptByIdUntilUnregistered) {
    const qx_health_policy_t* health = get_health_policy(0);
    auto ctx = std::make_unique<qx_ctx_t>();
    LogCapture capture;
    // This refusal and the one for id 11 return the same code, so only the logged text tells them
    // apart.
    EXPECT_EQ(health->register_check(ctx.get(), 5, nullptr), -1741);  // no health context
    EXPECT_EQ(capture.Count("Health is not init or already free.\n"), 1);
    ASSERT_EQ(health->init(ctx.get(), nullptr), 0);
    EXPECT_EQ(health->register_check(ctx.get(), 11, &CollectA), -1741);
    EXPECT_EQ(capture.Count("Reg is invaild.\n"), 1);
    // Registered as 8, 5, 8, 0 but expected below as 0, 5, 8, 8: the list is sorted by id, and
    // equal ids keep their order of registration (CollectA before CollectB).
    ASSERT_EQ(health->register_check(ctx.get(), 8, &CollectA), 0);
    ASSERT_EQ(health->register_check(ctx.get(), 5, nullptr), 0);
    ASSERT_EQ(health->register_check(ctx.get(), 8, &CollectB), 0);
    ASSERT_EQ(health->register_check(ctx.get(), 0, &CollectB), 0);
    const qx_health_node_t* node = ctx->health_ctx->head;
    const uint32_t ids[] = {0, 5, 8, 8};
    const qx_health_collector_t collectors[] = {&CollectB, nullptr, &CollectA, &CollectB};
    for (int i = 0; i < 4; ++i, node = node->next) {
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->id, ids[i]);
        EXPECT_EQ(node->collector, collectors[i]);
    }
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(ctx->health_ctx->count, 4u);
    // Removal matches id and collector together. This takes the last node, so tail must move back
    // to the CollectA entry of id 8.
    health->unregister_check(ctx.get(), 8, &CollectB);
    health->unregister_check(ctx.get(), 8, &CollectB);  // already gone: nothing
    health->unregister_check(ctx.get(), 5, &CollectA);  // no such pair: nothing
    EXPECT_EQ(ctx->health_ctx->count, 3u);
    EXPECT_EQ(ctx->health_ctx->tail->collector, &CollectA);
    health->clean(ctx.get());  // frees what is still registered
    EXPECT_EQ(ctx->health_ctx, nullptr);
}

}  // namespace
}  // namespace zumet::vorn::network
