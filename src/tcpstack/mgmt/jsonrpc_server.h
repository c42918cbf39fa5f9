// The management server: JSON-RPC 2.0 over a local stream socket, polled without blocking.
//
// Addresses:
//   "/path"       a Unix-domain socket of at most 107 characters. "<path>.lock" is opened (created
//                 0600 when missing, never through a symbolic link) and locked exclusively without
//                 waiting, so that a second server on the same path fails. An old socket file at
//                 the path is removed; any other kind of file there is left alone and refused. The
//                 socket is made 0600 before it listens, and a connection is served only when its
//                 peer (SO_PEERCRED) is root or runs under this process's user id.
//   "host[:port]" a TCP socket on a numeric IPv4 or IPv6 address ("[v6]:port" with a port), port
//                 "5260" by default. The protocol has no authentication, so only loopback addresses
//                 are accepted.
//
// Each poll accepts waiting connections (at most ZARE_JSONRPC_MAX_CONNECTIONS at a time), reads
// what they sent, decodes every complete request (jsonrpc_decoder.h) and hands it to the handler,
// then writes the answers queued since the last poll (jsonrpc.h) and closes connections the peer
// closed. A request that is not JSON-RPC is answered -32600; a stream that is not JSON is answered
// -32700 and its connection closed once the answer is written, as is a connection whose unread
// answers pass ZARE_JSONRPC_MAX_PENDING_BYTES (a client that writes without reading).
//
// Threads: listen, poll and shutdown on one thread (the master core's); handlers run on it, inside
// poll. Answers may come from any thread (jsonrpc.h).
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>

#include "tcpstack/mgmt/jsonrpc.h"

namespace zumet::vorn::tcpstack {

struct zare_jsonrpc_server;

// Called once per request, inside poll. `params` is null when the request has none. The handler
// (or whoever it hands the request to) answers it exactly once (jsonrpc.h).
using zare_jsonrpc_handle_request = void (*)(zare_jsonrpc_request* request,
                                             const std::string& method,
                                             const boost::json::value* params);

inline constexpr char ZARE_JSONRPC_DEFAULT_PORT[] = "5260";
inline constexpr size_t ZARE_JSONRPC_UNIX_PATH_MAX = 107;

// Starts listening on `address`. 0 and *server, or a negative errno, logged:
//   -ENAMETOOLONG  "RPC Listen address Unix socket path too long\n"
//   -errno         "Cannot open lock file %s: %s\n"
//   -EADDRINUSE    "RPC Unix domain socket path %s in use. Specify another.\n" (lock held, or a
//                  file that is not a socket at the path)
//   -EINVAL        "Invalid listen address '%s'\n", "Unable to look up RPC listen address '%s'\n",
//                  "RPC listen address '%s' is not a loopback address\n"
//   -errno         "zare_jsonrpc_server_listen() failed\n" (socket, bind or listen)
int zare_jsonrpc_server_listen(const char* address, zare_jsonrpc_handle_request handler,
                               zare_jsonrpc_server** server);
// One round of accepting, reading, handling and writing; never blocks.
void zare_jsonrpc_server_poll(zare_jsonrpc_server* server);
// Closes every connection and the listening socket, removes the socket file and releases the lock;
// answers still to come are dropped. Null does nothing.
void zare_jsonrpc_server_shutdown(zare_jsonrpc_server* server);

inline constexpr size_t ZARE_JSONRPC_MAX_CONNECTIONS = 64;
inline constexpr size_t ZARE_JSONRPC_MAX_PENDING_BYTES = 64u << 20;

}  // namespace zumet::vorn::tcpstack
