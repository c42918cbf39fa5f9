// The stack's management server: started by zare_init, polled by the master core's pass, closed
// by zare_destroy.
//
// zare_rpc_initialize registers the stack's methods (once per process: the registry, the log
// methods and the methods of the modules that exist) and listens on the address
// (jsonrpc_server.h), then sets the server state to start-up.
//
// Threads: initialize and finish on the thread that starts the stack; poll on the master core.
#pragma once

namespace zumet::vorn::tcpstack {

// 0; -22 for a null address ("RPC: listen addr is NULL\n") or a failed registration ("RPC:
// g_rpcs_correct is false\n"), -16 (EBUSY) when a server runs already, or the negative listen
// result ("Unable to start RPC service at %s\n").
int zare_rpc_initialize(const char* address);
// One poll of the server; nothing without one.
void zare_rpc_accept();
// Closes the server; answers still owed are dropped. Nothing without one.
void zare_rpc_finish();

}  // namespace zumet::vorn::tcpstack
