// The one-byte result `ret` of a reply's Message header and the system's error codes.
//
//   ret 0 <-> 0, 1 <-> -11840 (network unknown error), 2 <-> -11801 (invalid network header),
//   3 <-> -11836 (network send data crc is wrong), 4 <-> -11834 (func is not implemented in
//   server).
// InnerToExt reads any other byte from a peer as -11840, never as success. ExtToInner takes a
// code of either sign; every non-zero code outside the table becomes 1. Both log every non-zero
// input at info ("error code: <in> --> <out>").
//
// Threads: pure functions apart from the log line; any thread.
#pragma once

#include <cstdint>

namespace zumet::vorn::network {

int InnerToExt(uint8_t ret);
uint8_t ExtToInner(int code);

}  // namespace zumet::vorn::network
