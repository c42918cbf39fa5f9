// The one lock of every writer of the next-hop tables: the static ARP table's appends and MAC
// changes, and both neighbour tables. Readers never take it.
#pragma once

#include <mutex>

namespace zumet::vorn::tcpstack {

std::mutex& zare_table_write_lock();

}  // namespace zumet::vorn::tcpstack
