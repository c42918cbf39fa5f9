// The registry of application memory registered with the transport: ranges of the caller's own
// from which messages are sent or into which they are received without a copy, registered by
// address and later unregistered by address instead of by the transport's region id. The network
// layer's RegisterMemory and UnRegisterMemory (network_init.h) pass through here; the proxy region
// and the per-thread block pools register apart and are not recorded.
//
// Entries. One MRInfo per successful Register, in registration order; registering a range twice
// makes two entries with two region ids. UnRegister(addr, len) removes the oldest entry whose
// start is exactly `addr` and whose length is `len` (0: any length): an address inside a range
// matches nothing. The registry lives for the process and nothing clears it at teardown.
//
// Results. Register: 0, or -11809 when the transport refuses or none is installed (nothing
// recorded). UnRegister: 0, or -11820 when no entry matches (the transport is not called); the
// transport's own result of the unregistration is not examined, and without an installed
// transport (torn down since) the entry is only removed. Every outcome is logged on channel
// "network".
//
// Threads: any thread. One SharedSpinLock, held exclusively; Register calls the transport before
// taking it, UnRegister holds it across search, transport call and removal, so one range cannot
// reach the transport's unregistration twice.
#pragma once

#include <cstdint>

namespace zumet::vorn::network::mempool {

struct MRInfo {
    void* addr;
    int64_t len;
    int32_t mr_id;
    int32_t access_flags;  // the transport's region flags (QX_MR_*), passed on unchanged
};

int Register(void* addr, int64_t len, int32_t access_flags);
int UnRegister(void* addr, int64_t len);

}  // namespace zumet::vorn::network::mempool
