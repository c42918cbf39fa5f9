// The registry of every TCP channel a transport made and has not freed yet, so that a worker stop
// can close its worker's channels and the transport's teardown can free what no deferred free
// reached (channels whose close or channel-down message the teardown dropped).
//
// Threads: any thread; one spin lock, taken when a channel is made, freed or collected, never on
// the data path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zumet::vorn::network {

struct qx_tcp_channel_t;
struct qx_worker_t;

// Enters / removes a channel (a channel not entered is ignored by the removal).
void qx_tcp_registry_add(qx_tcp_channel_t* channel);
void qx_tcp_registry_remove(qx_tcp_channel_t* channel);
// Up to `max` open data channels (init or connected) of transport `type` owned by `worker` (NULL:
// of every worker) into `out`; returns how many. Only their owner (or a thread that owns them
// while the worker does not run) may close them, so they stay valid for it.
size_t qx_tcp_registry_collect(uint8_t type, const qx_worker_t* worker, qx_tcp_channel_t** out,
                               size_t max);
// Removes every channel of transport `type` and hands each to `fn` (which frees it).
void qx_tcp_registry_drain(uint8_t type, void (*fn)(qx_tcp_channel_t* channel));

}  // namespace zumet::vorn::network
