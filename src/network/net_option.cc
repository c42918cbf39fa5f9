/*
 * Turns the start-up options into the two things the network layer needs: the send options in
 * g_net_option and the byte size of the proxy region. Both are computed from the same
 * InitNetOption, but independently, so neither call needs the other to run first. Failures come
 * back as negative error codes, which is why sizes are kept signed and positive. The transport
 * query is a plain pass-through to whichever implementation is installed.
 */
#include "network/net_option.h"

#include <cstdint>

#include "common/error_code.h"
#include "network/common.h"
#include "network/interface.h"
#include "vorn_log.h"

namespace zumet::vorn::network {

NetOption g_net_option;

int SetGlobalOption(const InitNetOption& option) {
    // Widened before multiplying: 5 s gives 5,000,000 us, while a 32-bit product would wrap from
    // 4,295 s on.
    g_net_option.reply_timeout_us = uint64_t{option.io_conn_timeout_s} * 1000000;
    g_net_option.max_rndv_sge = option.max_rndv_sge;
    g_net_option.crc.enable_head_crc = option.enable_head_crc;
    g_net_option.crc.enable_data_crc = option.enable_data_crc;
    if (option.data_crc_method == "sample") {
        g_net_option.crc.data_crc_method = kDataCrcSample;
    } else if (option.data_crc_method == "full") {
        g_net_option.crc.data_crc_method = kDataCrcFull;
    } else {
        CHANNEL_LOG(network_logger, error) << "not support crc method: " << option.data_crc_method;
        return -error::kNetParameterIsWrong;
    }
    return 0;
}

int64_t GetMem(const InitNetOption& option) {
    int64_t size = 0;
    if (IsSupportRDMA(option.data_network_type)) {
        // Both sizes default to 0, so a caller that uses mode "rc" and sets only rc_mem is refused
        // here.
        if (option.rc_mem < 1 || option.xrc_mem < 1) {
            CHANNEL_LOG(network_logger, error)
                << "wrong mem, rc_mem: " << option.rc_mem << ", xrc_mem" << option.xrc_mem;
            return -error::kNetParameterIsWrong;
        }
        if (IsRdmaModeRc(option.rdma_transport_mode)) {
            size = option.rc_mem;
        } else if (IsRdmaModeXrc(option.rdma_transport_mode)) {
            size = option.xrc_mem;
        } else {
            CHANNEL_LOG(network_logger, error)
                << "no support transport mode: " << option.rdma_transport_mode;
            return -error::kNetNoSupportNetworkType;
        }
    } else if (IsSupportDpdk(option.data_network_type) || IsSupportTcp(option.data_network_type)) {
        // A larger value would turn negative in the cast below, and callers would read it as an
        // error code.
        if (option.tcp_mem > static_cast<uint64_t>(INT64_MAX)) {
            CHANNEL_LOG(network_logger, error) << "wrong mem, tcp_mem: " << option.tcp_mem;
            return -error::kNetParameterIsWrong;
        }
        size = static_cast<int64_t>(option.tcp_mem);
    } else {
        CHANNEL_LOG(network_logger, error)
            << "data_network_type is not support. can't get memory info. data network type: "
            << option.data_network_type;
        return -error::kNetNoSupportNetworkType;
    }
    if (option.enable_high_priority_channel) {
        // Tested before the multiplication, because signed overflow is undefined and could not be
        // detected reliably afterwards.
        if (size > INT64_MAX / 2) {
            CHANNEL_LOG(network_logger, error) << "wrong mem, doubled size overflows: " << size;
            return -error::kNetParameterIsWrong;
        }
        size *= 2;
    }
    CHANNEL_LOG(network_logger, info) << "get mem: " << size;
    return size;
}

int GetTransportInfo(TransInfo* info) {
    TransportInterface* transport = TransportInterface::Get();
    return transport == nullptr ? -1 : transport->GetTransInfo(info);
}

}  // namespace zumet::vorn::network
