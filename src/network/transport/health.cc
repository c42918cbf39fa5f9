// The health policy of type 0; see health.h.
#include "network/transport/health.h"

#include <cerrno>
#include <cstdlib>

#include "network/transport/context.h"
#include "network/transport/net_log.h"

namespace zumet::vorn::network {

namespace {

qx_health_ctx_t* HealthContext(qx_ctx_t* ctx) {
    if (ctx->health_ctx == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Health is not init or already free.\n");
    }
    return ctx->health_ctx;
}

void Run(qx_ctx_t* ctx) {
    HealthContext(ctx);
}

int Register(qx_ctx_t* ctx, uint32_t id, qx_health_collector_t collector) {
    qx_health_ctx_t* health = HealthContext(ctx);
    if (health == nullptr) {
        return QX_E_INVALID_PARAM;
    }
    if (id >= QX_HEALTH_CHECKPOINT_NUM) {
        QX_LOG(QX_LOG_ERROR, "Reg is invaild.\n");
        return QX_E_INVALID_PARAM;
    }
    auto* node = static_cast<qx_health_node_t*>(std::calloc(1, sizeof(qx_health_node_t)));
    if (node == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to alloc memory.\n");
        return QX_E_NO_MEM;
    }
    node->id = id;
    node->collector = collector;
    pthread_spin_lock(&health->lock);
    qx_health_node_t* after = health->tail;
    while (after != nullptr && after->id > id) {
        after = after->prev;
    }
    node->prev = after;
    node->next = after != nullptr ? after->next : health->head;
    (node->next != nullptr ? node->next->prev : health->tail) = node;
    (after != nullptr ? after->next : health->head) = node;
    ++health->count;
    pthread_spin_unlock(&health->lock);
    return 0;
}

void Unlink(qx_health_ctx_t* health, qx_health_node_t* node) {
    (node->prev != nullptr ? node->prev->next : health->head) = node->next;
    (node->next != nullptr ? node->next->prev : health->tail) = node->prev;
    --health->count;
}

void Unregister(qx_ctx_t* ctx, uint32_t id, qx_health_collector_t collector) {
    qx_health_ctx_t* health = HealthContext(ctx);
    if (health == nullptr) {
        return;
    }
    pthread_spin_lock(&health->lock);
    qx_health_node_t* node = health->head;
    while (node != nullptr && (node->id != id || node->collector != collector)) {
        node = node->next;
    }
    if (node != nullptr) {
        Unlink(health, node);
    }
    pthread_spin_unlock(&health->lock);
    std::free(node);
}

int Init(qx_ctx_t* ctx, HealthReportCallback report) {
    auto* health = static_cast<qx_health_ctx_t*>(std::calloc(1, sizeof(qx_health_ctx_t)));
    if (health == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to alloc memory for health, errno %d.\n", errno);
        return QX_E_NO_MEM;
    }
    pthread_spin_init(&health->lock, PTHREAD_PROCESS_PRIVATE);
    health->report = report;
    ctx->health_ctx = health;
    return 0;
}

void Clean(qx_ctx_t* ctx) {
    qx_health_ctx_t* health = ctx->health_ctx;
    if (health == nullptr) {
        return;
    }
    while (health->head != nullptr) {
        qx_health_node_t* node = health->head;
        Unlink(health, node);
        std::free(node);
    }
    pthread_spin_destroy(&health->lock);
    std::free(health);
    ctx->health_ctx = nullptr;
}

constexpr qx_health_policy_t kHealth = {0, &Run, &Register, &Unregister, &Init, &Clean};

}  // namespace

const qx_health_policy_t* get_health_policy(int type) {
    return type == 0 ? &kHealth : nullptr;
}

}  // namespace zumet::vorn::network
