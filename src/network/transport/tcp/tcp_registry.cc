// The registry of TCP channels; see tcp_registry.h.
#include "network/transport/tcp/tcp_registry.h"

#include <pthread.h>

#include "network/transport/tcp/tcp_channel.h"
#include "network/transport/tcp/tcp_engine.h"

namespace zumet::vorn::network {

namespace {

// Keeps TCP channels on one process-wide doubly linked list threaded through their own `reg_prev`
// and `reg_next`, so entering and removing allocate nothing. The public functions hold the spin
// lock through Locked while they walk or change the list. Collecting leaves the channels entered,
// whereas draining unlinks each one before handing it over.
struct Registry {
    Registry() { pthread_spin_init(&lock, PTHREAD_PROCESS_PRIVATE); }
    pthread_spinlock_t lock;
    qx_tcp_channel_t* head = nullptr;
};

// Built on the first call; the language makes that initialization thread-safe, so the lock is
// ready before anyone takes it.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

class Locked {
  public:
    explicit Locked(Registry& registry) : registry_(registry) {
        pthread_spin_lock(&registry_.lock);
    }
    ~Locked() { pthread_spin_unlock(&registry_.lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    Registry& registry_;
};

// The list head has no predecessor either, so a null `reg_prev` alone cannot tell it from a
// channel outside the list.
bool Entered(const Registry& registry, const qx_tcp_channel_t* channel) {
    return channel->reg_prev != nullptr || registry.head == channel;
}

// Needs the lock held and the channel entered: with a null `reg_prev` it rewrites `head`, which
// would lose the list for an outsider. Clearing both links lets Entered turn away a later removal.
void Unlink(Registry& registry, qx_tcp_channel_t* channel) {
    (channel->reg_prev != nullptr ? channel->reg_prev->reg_next : registry.head) =
        channel->reg_next;
    if (channel->reg_next != nullptr) {
        channel->reg_next->reg_prev = channel->reg_prev;
    }
    channel->reg_next = nullptr;
    channel->reg_prev = nullptr;
}

}  // namespace

// The channel must not be entered already: adding the current head again would link it to itself.
void qx_tcp_registry_add(qx_tcp_channel_t* channel) {
    Registry& registry = TheRegistry();
    Locked locked(registry);
    channel->reg_prev = nullptr;
    channel->reg_next = registry.head;
    if (registry.head != nullptr) {
        registry.head->reg_prev = channel;
    }
    registry.head = channel;
}

void qx_tcp_registry_remove(qx_tcp_channel_t* channel) {
    Registry& registry = TheRegistry();
    Locked locked(registry);
    if (Entered(registry, channel)) {
        Unlink(registry, channel);
    }
}

// A result equal to `max` may mean more are left, so a caller wanting all of them closes these and
// collects again.
size_t qx_tcp_registry_collect(uint8_t type, const qx_worker_t* worker, qx_tcp_channel_t** out,
                               size_t max) {
    Registry& registry = TheRegistry();
    Locked locked(registry);
    size_t count = 0;
    for (qx_tcp_channel_t* channel = registry.head; channel != nullptr && count < max;
         channel = channel->reg_next) {
        // The owner is set before the channel is entered; the flags word is rewritten by the
        // owner's thread on every frame, so only the collecting worker's own channels are read.
        if ((worker == nullptr || channel->worker == worker) &&
            channel->ops->transport_type == type && (channel->tcp_flags & QX_TCP_DATA) != 0 &&
            qx_channel_state(channel) <= QX_CHANNEL_STATE_CONNECTED) {
            out[count++] = channel;
        }
    }
    return count;
}

void qx_tcp_registry_drain(uint8_t type, void (*fn)(qx_tcp_channel_t* channel)) {
    Registry& registry = TheRegistry();
    for (;;) {
        qx_tcp_channel_t* found = nullptr;
        {
            Locked locked(registry);
            for (qx_tcp_channel_t* channel = registry.head; channel != nullptr;
                 channel = channel->reg_next) {
                if (channel->ops->transport_type == type) {
                    found = channel;
                    Unlink(registry, found);
                    break;
                }
            }
        }
        if (found == nullptr) {
            return;
        }
        // Called with the lock released, because the spin lock is not recursive and `fn` may
        // itself call qx_tcp_registry_remove, which then finds the channel already unlinked. Each
        // round searches from the head again, so no list position is kept across the call.
        fn(found);
    }
}

}  // namespace zumet::vorn::network
