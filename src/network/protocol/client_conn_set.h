// The process-wide record of protocol clients and their connections (internal to the protocol
// client's files).
//
//   conns    every client connection that is open and has not been reported down, ascending;
//            what the global connection dumps list.
//   clients  every live client and the connection it holds open (0 when none), so that a
//            transport status report can tell whether the client it names still exists and
//            still holds that connection before writing to it.
//
// ThreadClients() is the calling thread's set of its live clients: the receive callback checks
// the client it is given against it, since a destroyed client may still be registered with the
// transport. Only its thread touches it.
//
// Threads (ClientConnSet): any thread; every access holds `lock` exclusively (the status callback
// on the transport's connection thread, Open, Close, construction and destruction on client
// threads, the dumps anywhere). Close holds it across the transport's CloseConnection.
#pragma once

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/shared_spin_lock.h"

namespace zumet::vorn::network {

class ProtocolClient;

struct ClientConnSet {
    common::SharedSpinLock lock;
    std::set<unsigned long> conns;
    std::unordered_map<ProtocolClient*, unsigned long> clients;
};

ClientConnSet& GetClientConnSet();
std::unordered_set<const ProtocolClient*>& ThreadClients();

}  // namespace zumet::vorn::network
