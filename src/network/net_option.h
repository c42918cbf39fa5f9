// g_net_option: the process-wide send options of the own protocol, written once by network
// start-up (SetGlobalOption) before any I/O thread sends, and read unlocked afterwards by every
// thread; GetTransportInfo: the installed transport's limits.
#pragma once

#include <cstdint>

#include "network/transport/transport_api.h"
#include "network/utils/crc_io.h"

namespace zumet::vorn::network {

struct NetOption {
    uint64_t reply_timeout_us = 0;  // how long a request waits for its reply
    uint32_t max_rndv_sge = 0;      // SGEs of a rendezvous message; 0: the transport's own limit
    CrcInfo crc;                    // the checksums in use
};

extern NetOption g_net_option;

// GetTransInfo of the installed TransportInterface and its result; -1, writing nothing, when no
// transport implementation is installed.
int GetTransportInfo(TransInfo* info);

}  // namespace zumet::vorn::network
