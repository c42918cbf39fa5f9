// The core's socket map as a free list threaded through the records themselves: no allocation
// after the context is made.
#include "tcpstack/socket/socket_table.h"

#include <pthread.h>
#include <rte_malloc.h>

#include <cerrno>

#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char* kModule = "socket";

// The free list under the thread context's smap_lock when asked for.
class FreeListGuard {
  public:
    // With need_lock 0 the lock pointer stays null and the destructor skips the unlock too. The
    // caller must then make sure that no other thread is using the list.
    FreeListGuard(zare_manager* mgr, int need_lock)
        : lock_(need_lock != 0 ? &mgr->ctx->smap_lock : nullptr) {
        if (lock_ != nullptr) {
            pthread_mutex_lock(lock_);
        }
    }
    ~FreeListGuard() {
        if (lock_ != nullptr) {
            pthread_mutex_unlock(lock_);
        }
    }
    // A copy would unlock the same mutex a second time.
    FreeListGuard(const FreeListGuard&) = delete;
    FreeListGuard& operator=(const FreeListGuard&) = delete;

  private:
    pthread_mutex_t* lock_;
};

// Freed records join at the tail, so an id is reused as late as possible: with 0, 1, 2 free,
// taking 0 and freeing it leaves 1, 2, 0.
void AppendFree(zare_manager* mgr, stack_socket* socket) {
    socket->free_next = nullptr;
    if (mgr->free_smap_tail == nullptr) {
        mgr->free_smap = socket;
    } else {
        mgr->free_smap_tail->free_next = socket;
    }
    mgr->free_smap_tail = socket;
}

stack_socket* TakeFreeHead(zare_manager* mgr) {
    stack_socket* socket = mgr->free_smap;
    if (socket != nullptr) {
        mgr->free_smap = socket->free_next;
        // When the last record leaves, the tail has to be cleared too; otherwise AppendFree would
        // link the next one behind a record in use and leave the head null.
        if (mgr->free_smap == nullptr) {
            mgr->free_smap_tail = nullptr;
        }
        socket->free_next = nullptr;
    }
    return socket;
}

}  // namespace

bool InitSocketTable(zare_manager* mgr) {
    const int n = CONFIG.max_concurrency;
    mgr->smap = static_cast<stack_socket*>(
        rte_calloc("zare_smap", static_cast<size_t>(n), sizeof(stack_socket), 0));
    if (mgr->smap == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to allocate memory for stream map.\n");
        return false;
    }
    mgr->ep_table = static_cast<stack_epoll**>(
        rte_calloc("zare_ep_table", static_cast<size_t>(n), sizeof(stack_epoll*), 0));
    if (mgr->ep_table == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "Failed to allocate memory for epoll map per core.\n");
        // Also works on a half-built table, because rte_free ignores null.
        DestroySocketTable(mgr);
        return false;
    }
    mgr->free_smap = nullptr;
    mgr->free_smap_tail = nullptr;
    for (int id = 0; id < n; ++id) {
        stack_socket* socket = &mgr->smap[id];
        socket->id = id;
        // 0 is a valid id, so -1 has to mark a socket that no epoll watches.
        socket->ep_id = -1;
        AppendFree(mgr, socket);
    }
    // Starts as an empty range: with n = 1000 the bounds are 1000 and 0, and no id lies between
    // them.
    mgr->ep_lo = n;
    mgr->ep_hi = 0;
    return true;
}

// Clearing the pointers makes a second call harmless and leaves no list head pointing into freed
// memory.
void DestroySocketTable(zare_manager* mgr) {
    rte_free(mgr->smap);
    rte_free(mgr->ep_table);
    mgr->smap = nullptr;
    mgr->ep_table = nullptr;
    mgr->free_smap = nullptr;
    mgr->free_smap_tail = nullptr;
}

stack_socket* AllocateSocket(zare_manager* mgr, int type, int need_lock) {
    FreeListGuard guard(mgr, need_lock);
    // Each free record is looked at once: one with events still pending goes to the tail.
    for (int tries = CONFIG.max_concurrency; tries > 0; --tries) {
        stack_socket* socket = TakeFreeHead(mgr);
        if (socket == nullptr) {
            break;
        }
        if (socket->events != 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "There are still not invalidate events remaining.\n");
            // The record returns to the list, so the list does not run empty if every free record
            // has events pending; the count of tries is what ends the loop then.
            AppendFree(mgr, socket);
            continue;
        }
        socket->type = type;
        socket->opts = 0;
        socket->saddr = sockaddr_in{};
        socket->stream = nullptr;
        socket->listener = nullptr;
        socket->ep = nullptr;
        // FreeSocket leaves ep_id as it was, so the old epoll's id has to be cleared here before
        // reuse.
        socket->ep_id = -1;
        socket->epoll_events = 0;
        socket->ep_data = 0;
        return socket;
    }
    ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "The concurrent sockets are at maximum.\n");
    return nullptr;
}

void FreeSocket(zare_manager* mgr, int id, int need_lock) {
    stack_socket* socket = GetSocket(mgr, id);
    // A repeated free stops here. Appending a record that is already in the list would corrupt its
    // links and could hand one id to two users.
    if (socket == nullptr || socket->type == ZARE_SOCK_UNUSED) {
        return;
    }
    FreeListGuard guard(mgr, need_lock);
    socket->type = ZARE_SOCK_UNUSED;
    socket->epoll_events = 0;
    socket->events = 0;
    socket->stream = nullptr;
    socket->listener = nullptr;
    socket->ep = nullptr;
    AppendFree(mgr, socket);
}

// The range is the one check made: an unused record is returned like any other, and callers test
// its type.
stack_socket* GetSocket(zare_manager* mgr, int id) {
    if (id < 0 || id >= CONFIG.max_concurrency) {
        errno = EBADF;
        return nullptr;
    }
    return &mgr->smap[id];
}

}  // namespace zumet::vorn::tcpstack
