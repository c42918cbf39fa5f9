/*
 * Turns a context and a socket id into the core's manager and the socket's record. The checks
 * build on each other: the context first, then the id's range, then whether the record is in use,
 * then whether it is a stream. The first one to fail ends the chain with null and errno set. The
 * manager is stored before the id is looked at, so it can be set even when the result is null.
 */
#include "tcpstack/socket/socket_checks.h"

#include <pthread.h>

#include <cerrno>

#include "tcpstack/core/zare_manager.h"
#include "tcpstack/log/log.h"
#include "tcpstack/socket/socket_table.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char* kModule = "api";

}  // namespace

zare_manager* GetZAREManager(mctx_t mctx) {
    // cpu is bounded before it indexes g_zare, and the manager is known to exist before its flags
    // are read below.
    if (mctx == nullptr || mctx->cpu < 0 || mctx->cpu >= ZARE_MAX_CPUS ||
        g_zare[mctx->cpu] == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    zare_manager* mgr = g_zare[mctx->cpu];
    if ((mgr->ctx->flags.load(std::memory_order_acquire) & ZARE_CTX_DONE) != 0) {
        errno = EPERM;
        return nullptr;
    }
    return mgr;
}

stack_socket* LookupSocket(mctx_t mctx, int sockid, zare_manager** mgr) {
    *mgr = GetZAREManager(mctx);
    if (*mgr == nullptr) {
        return nullptr;
    }
    stack_socket* socket = GetSocket(*mgr, sockid);
    // GetSocket has already set EBADF.
    if (socket == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Socket id %d out of range.\n", sockid);
    }
    return socket;
}

stack_socket* CheckedSocket(mctx_t mctx, int sockid, zare_manager** mgr) {
    stack_socket* socket = LookupSocket(mctx, sockid, mgr);
    if (socket != nullptr && socket->type == ZARE_SOCK_UNUSED) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Invalid socket id: %d\n", sockid);
        errno = EBADF;
        return nullptr;
    }
    return socket;
}

stack_socket* CheckedEndSocket(mctx_t mctx, int sockid, zare_manager** mgr) {
    stack_socket* socket = CheckedSocket(mctx, sockid, mgr);
    if (socket != nullptr && socket->type != ZARE_SOCK_STREAM) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Not an end socket. id: %d\n", sockid);
        errno = ENOTSOCK;
        return nullptr;
    }
    return socket;
}

bool OnCoreThread(const zare_manager* mgr) {
    return pthread_equal(pthread_self(), mgr->ctx->thread) != 0;
}

}  // namespace zumet::vorn::tcpstack
