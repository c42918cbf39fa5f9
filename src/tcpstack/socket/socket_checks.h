// The checks every socket call starts with (socket/zare_socket.h), shared by the socket calls and
// event polling. Internal to the socket folder.
#pragma once

#include "tcpstack/core/context.h"

namespace zumet::vorn::tcpstack {

struct stack_socket;
struct zare_manager;

// The manager of the context's core: null with EINVAL for a null context, a CPU above 255 or one
// without a manager; null with EPERM while the core is stopping.
zare_manager* GetZAREManager(mctx_t mctx);

// Checks 1 to 3: the record of `sockid`, or null with errno (EBADF and "Socket id %d out of
// range.\n" for an id out of range). *mgr receives the manager.
stack_socket* LookupSocket(mctx_t mctx, int sockid, zare_manager** mgr);
// Checks 1 to 4: as LookupSocket, and null with EBADF ("Invalid socket id: %d\n") for an unused
// record.
stack_socket* CheckedSocket(mctx_t mctx, int sockid, zare_manager** mgr);
// As CheckedSocket, and null with ENOTSOCK ("Not an end socket. id: %d\n") for a socket that is
// not a stream (a listener or an epoll).
stack_socket* CheckedEndSocket(mctx_t mctx, int sockid, zare_manager** mgr);

// Whether the caller runs on the thread that owns the core (the thread that made its context).
bool OnCoreThread(const zare_manager* mgr);

}  // namespace zumet::vorn::tcpstack
