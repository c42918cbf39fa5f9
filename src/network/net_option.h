// The network layer's process-wide options.
//
// InitNetOption is what network start-up (GlobalInit, global_init.h) takes; the chunk client
// fills it from its configuration. SetGlobalOption turns it into g_net_option, the send options of
// the own protocol, and GetMem into the size of the proxy region:
//   - a type list naming "rdma": rc_mem in mode "rc", xrc_mem in mode "xrc", but both must be at
//     least 1 whichever mode (else -11810); another mode -11805. RDMA sizes the region alone, also
//     beside a TCP word;
//   - else "ovat-dpdk" or "kernel-tcp": tcp_mem, unchecked (ProxyPool refuses 0);
//   - else -11805;
//   doubled when the high-priority channel is on. A size that does not fit 63 bits, before or
//   after doubling, is -11810. Words and modes compare without regard to case
//   (common.h); data_crc_method is "sample" or "full" exactly (else -11810: the reply time-out,
//   max_rndv_sge and the switches stay written, the method keeps its previous value).
//
// Threads: g_net_option is written by start-up before any I/O thread sends and read unlocked
// afterwards by every thread; GetTransportInfo asks the installed transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network/transport/transport_api.h"
#include "network/utils/crc_io.h"

namespace zumet::vorn::network {

// One buffer domain of the transport.
struct DomainOption {
    uint32_t service_type = 0;  // the domain's role; 1 = client
    uint8_t priority = 0;       // channel priority: 0 normal, 1 high
    uint8_t fc_enable = 0;      // flow control
    uint32_t io_depth = 0;      // requests in flight
};

struct InitNetOption {
    std::string data_network_addr;    // IPv4 addresses separated by ',' or ';'
    std::string data_network_type;    // ','-separated "rdma", "ovat-dpdk", "kernel-tcp"
    std::string rdma_transport_mode;  // "rc" or "xrc"; read only with "rdma"
    uint32_t max_io_worker_num = 0;   // transport workers (I/O threads)
    bool enable_head_crc = false;
    bool enable_data_crc = false;
    std::string data_crc_method;  // "sample" or "full"
    int32_t max_mr_num = 0;       // 0 or less: the transport's default
    uint32_t max_send_sge = 0;
    uint32_t max_rndv_sge = 0;
    uint32_t io_conn_timeout_s = 5;  // reply time-out
    std::vector<DomainOption> domains;
    bool enable_high_priority_channel = false;
    bool enable_tcp_cross_comm = true;
    int64_t xrc_mem = 0;   // proxy region bytes in XRC mode
    int64_t rc_mem = 0;    // proxy region bytes in RC mode
    uint64_t tcp_mem = 0;  // proxy region bytes for the TCP transports
    uint8_t dpdk_init_flag = 0;
    std::optional<std::string> cpu = "[]";  // the ovat TCP transport's core list
};

struct NetOption {
    uint64_t reply_timeout_us = 0;  // how long a request waits for its reply
    uint32_t max_rndv_sge = 0;      // SGEs of a rendezvous message; 0: the transport's own limit
    CrcInfo crc;                    // the checksums in use
};

extern NetOption g_net_option;

// Fills g_net_option: 0 or -11810 (an unknown checksum method, logged).
int SetGlobalOption(const InitNetOption& option);
// The proxy region's size in bytes, or -11810 / -11805 (logged).
int64_t GetMem(const InitNetOption& option);

// GetTransInfo of the installed TransportInterface and its result; -1, writing nothing, when no
// transport implementation is installed.
int GetTransportInfo(TransInfo* info);

}  // namespace zumet::vorn::network
