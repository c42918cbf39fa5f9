// Per-thread transport buffers: the handle allocator behind every IOSlice block once the
// transport runs, so that message data already lies in registered memory when it is sent.
//
// Domains. The transport's buffer domains are not safe for concurrent use, so each thread takes
// one of its own (alloc::tls_rdma.domain_id) and serves all its allocations from it. An I/O thread
// takes its domain in alloc::ThreadInitialize (network thread start-up); any other thread takes
// one at its first AllocateBuf, with a warning once. A thread shut down by alloc::ThreadShutdown
// gives its id back and can allocate no more (domain_id -2, final). Every buffer carries its
// owner's domain id in user_data.
//
// Foreign frees. A buffer freed on a thread other than its owner's is pushed to the owner's
// lock-free return queue, found through g_rdma_buf_map (domain id -> queue), and given back to the
// transport by the owner: in its ThreadTick (every poll) and before each of its allocations.
// Every thread that holds a domain has such a queue, I/O thread or not, and any thread, also one
// that never took a domain, may push to it. A thread shut down frees nothing: buffers it drops
// are neither given back nor queued, and buffers of its old domain freed later wait in the queue
// the map keeps for the id until a new owner of the id replaces it.
//
// Results. AllocateBuf gives null (handle untouched) when no domain id is free, logged, or after
// shut-down, and null in the handle too when the domain has no room (the transport logs that).
// Contract breaches are assertions: a size of 0 or from UINT32_MAX on, a buffer this allocator
// did not make, a transport that returned less or another tag than asked.
//
// Threads: tls_rdma belongs to its thread and takes no lock; the map is concurrent; each queue
// has many producers and its owner as the one consumer. No allocation on the allocation path and
// none on a foreign free until more than 1024 buffers wait in one queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/lockfree/queue.hpp>
#include <libcuckoo/cuckoohash_map.hh>

#include "network/transport/buf.h"

namespace zumet::vorn::network::protocol {

// The IOSlice handle allocator: the data of a buffer of at least `size` bytes from the calling
// thread's domain, its qx_buf_t in *handle; null as described above.
void* AllocateBuf(size_t size, void** handle);
// Gives back a buffer of AllocateBuf (its qx_buf_t); null does nothing, and so does any handle
// once the network layer has stopped (no buffer implementation installed), without reading it.
void FreeBuf(void* handle);
// The transport's buffer statistics (logged by the transport, and into *stats); its result, or -1
// without a buffer implementation.
int DumpBuf(qx_buf_stats_t* stats);
int DumpBuf();

namespace alloc {

inline constexpr int32_t kNoDomain = -1;
inline constexpr int32_t kShutDown = -2;
inline constexpr size_t kReturnQueueNodes = 1024;

using ReturnQueue = boost::lockfree::queue<qx_buf_t*>;

// One thread's allocator state. Only its thread reads or writes it.
struct TlsRdma {
    int32_t domain_id = kNoDomain;   // the thread's domain, kNoDomain or kShutDown
    std::shared_ptr<ReturnQueue> q;  // buffers of the domain freed by other threads
    int64_t used_bytes = 0;          // len of the buffers taken and not yet given back

    // A buffer from the thread's domain (which it must have), or null when the domain is full.
    qx_buf_t* alloc_buf(size_t size);
    // Gives back any buffer of this allocator, as the owner's state says (see above).
    void free_buf(qx_buf_t* buf);
    // Gives one of the thread's own buffers back to the transport.
    void free_local_buf(qx_buf_t* buf);
    // Queues `buf` to the owner of `domain`; any thread.
    static void free_domain_buf(int domain, qx_buf_t* buf);
};

// The calling thread's state.
TlsRdma& ThreadState();

// Takes a domain and a return queue for the calling thread: 0; -1 when it already has a domain
// or is shut down (nothing changes), or when no id is free (it stays without, and may retry).
int init_tls_domain_id(bool io_thread);
// init_tls_domain_id(true).
int ThreadInitialize();
// Gives back the buffers other threads returned, when the thread holds any.
void ThreadTick();
// Drains the return queue, gives the domain id back and ends the thread's allocations.
void ThreadShutdown();

extern libcuckoo::cuckoohash_map<int, std::shared_ptr<ReturnQueue>> g_rdma_buf_map;

}  // namespace alloc
}  // namespace zumet::vorn::network::protocol
