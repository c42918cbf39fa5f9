// The socket map of one core: `max_concurrency` socket records (socket/stack_socket.h) numbered
// from 0, handed out from a free list and given back at its tail, so an id just freed is the last
// to be reused. Beside it the core's epoll table: the polling instance of each epoll socket id,
// with the lowest and highest id in use, which bound the run loop's event flush.
//
// Threads: the core's own thread. With a non-zero lock flag AllocateSocket and FreeSocket take the
// thread context's smap_lock around the free list (no caller in this program asks for it).
#pragma once

#include "tcpstack/socket/stack_socket.h"

namespace zumet::vorn::tcpstack {

struct zare_manager;

// Builds the socket map and the epoll table of `mgr` (every record free, type 0, epoll -1; the
// epoll range empty: lowest max_concurrency, highest 0). False ("Failed to allocate memory for
// stream map.\n" / "... epoll map per core.\n") when DPDK memory runs out; nothing is kept then.
bool InitSocketTable(zare_manager* mgr);
// Frees both; the records' objects must be gone already (CloseRemainingSockets).
void DestroySocketTable(zare_manager* mgr);
// The core's tear-down, before it is marked done: closes every socket still open, streams only
// when `close_streams` ("Closing remaining socket %d (%s)\n" with the stream's state); listeners
// and epolls always, since their contexts and descriptors would be lost.
void CloseRemainingSockets(zare_manager* mgr, bool close_streams);

// A free record, reset (type set, opts 0, address zero, objects null, epoll -1, interest,
// pending events and data 0), or null with "The concurrent sockets are at maximum.\n" when none
// is free. A free record that still has pending events is moved to the tail and skipped ("There
// are still not invalidate events remaining.\n"); the search looks at each free record once.
stack_socket* AllocateSocket(zare_manager* mgr, int type, int need_lock);
// Marks the record unused (type 0, interest and pending events 0, objects null) and appends it to
// the free list; a record already unused is left alone.
void FreeSocket(zare_manager* mgr, int id, int need_lock);
// The record of `id`, or null with EBADF for an id out of range.
stack_socket* GetSocket(zare_manager* mgr, int id);

}  // namespace zumet::vorn::tcpstack
