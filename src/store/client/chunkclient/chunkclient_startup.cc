// Process start-up and shutdown of the chunk client library: the options record from the
// configuration file, and the road chunk I/O takes (the RPC runtime's options, or the network
// layer with the chunk client's reply dispatcher).
#include <sys/stat.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/brpc_options.h"
#include "common/perf_clock.h"
#include "config/configs.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/own_protocol_network.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {

namespace {

constexpr uint32_t kChunkIOServiceType = 1;

// The option `key` of `configs`, looked up by name in the option table. Throws
// std::invalid_argument for a key the table lacks, boost::bad_get for a member of another type.
template <class T>
const T& OptionByName(const common::Configs& configs, const std::string& key) {
    const common::Configs::ValAttrs& table = configs.ValAttrMap();
    const auto it = table.find(key);
    if (it == table.end()) {
        throw std::invalid_argument("config has no key: " + key);
    }
    return configs.*boost::get<T common::Configs::*>(it->second.member);
}

// Every maximal run of non-comma characters, in order; nothing is trimmed.
std::vector<std::string> SplitAddressList(const std::string& value) {
    std::vector<std::string> addresses;
    size_t begin = 0;
    while (begin < value.size()) {
        size_t end = value.find(',', begin);
        if (end == std::string::npos) {
            end = value.size();
        }
        if (end > begin) {
            addresses.push_back(value.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return addresses;
}

// The ovat TCP transport's two start-up keys, which the option table does not hold: "cpu" (its
// core list) and "dpdk_init_flag" (non-zero: the transport starts DPDK's environment), read from
// the file's [global] and [chunkclient] sections as Configs reads its options (the later
// section wins). Absent, they keep "[]" and 0. A flag that is not a decimal number from 0 to 255
// is refused with a log line and changes nothing.
void ReadOvatKeys(const std::string& path, NetStartOptions* net) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return;  // Configs said so already
    }
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::ini_parser::read_ini(path, tree);
    } catch (const boost::property_tree::ini_parser_error&) {
        return;  // Configs refused the file already
    }
    for (const char* section : {"global", "chunkclient"}) {
        const auto it = tree.find(section);
        if (it == tree.not_found()) {
            continue;
        }
        if (const auto cpu = it->second.get_optional<std::string>("cpu"); cpu) {
            net->cpu_list = *cpu;
        }
        if (const auto flag = it->second.get_optional<std::string>("dpdk_init_flag"); flag) {
            unsigned value = 0;
            const auto [end, ec] =
                std::from_chars(flag->data(), flag->data() + flag->size(), value);
            if (ec != std::errc() || end != flag->data() + flag->size() || value > 255) {
                CHANNEL_LOG(chunkclient_logger, error)
                    << "refused dpdk_init_flag=" << *flag << " in [" << section << "] of " << path
                    << ": a number from 0 to 255 is expected";
                continue;
            }
            net->dpdk_init_flag = static_cast<uint8_t>(value);
        }
    }
}

// The network options of the own-protocol road, from the "chunkclient" configuration.
NetStartOptions BuildNetStartOptions(const common::Configs& configs, uint32_t worker_num,
                                     ChunkClientOptions* options) {
    NetStartOptions net;
    net.data_network_addr = configs.data_network_addr;
    net.data_network_type = configs.cc_data_network_type;
    net.rdma_transport_mode = configs.rdma_transport_mode;
    net.worker_num = worker_num;
    net.enable_head_crc = configs.enable_head_crc;
    net.enable_data_crc = configs.enable_data_crc;
    net.data_crc_method = configs.data_crc_method;
    net.max_mr_num = 0;
    net.max_send_sge = static_cast<uint32_t>(configs.max_send_sge);
    net.max_rndv_sge = static_cast<uint32_t>(configs.max_rndv_sge);
    net.conn_timeout_s = static_cast<uint32_t>(configs.io_conn_timeout_s);
    net.enable_high_priority_channel = configs.enable_high_priority_channel;
    net.enable_tcp_cross_comm = configs.enable_tcp_cross_comm;
    net.rc_mem = static_cast<uint64_t>(configs.cc_rc_mem);
    net.xrc_mem = static_cast<uint64_t>(configs.cc_xrc_mem);
    net.tcp_mem = static_cast<uint64_t>(configs.cc_tcp_mem);
    net.cpu_list = "[]";
    ReadOvatKeys(configs.config_file, &net);
    const auto io_depth = static_cast<uint32_t>(configs.cc_fc_io_depth);
    if (configs.enable_high_priority_channel) {
        CHANNEL_LOG(chunkclient_logger, info) << "enable rdma high priority channel";
        options->high_priority_channel_enabled = true;
        net.domains.push_back({kChunkIOServiceType, 1, 0, io_depth / 2});
    }
    net.domains.push_back({kChunkIOServiceType, 0, 0, io_depth});
    return net;
}

}  // namespace

void ChunkClientSetUseBrpc() {
    ChunkClientOptions::GetInstance()->use_brpc = true;
}

int ChunkClient::GlobalInit(uint32_t worker_num) {
    common::PerfClock::Init();
    ChunkClientOptions* options = ChunkClientOptions::GetInstance();

    common::Configs global("global");
    global.ReadConfFile(global.config_file);
    const std::string& cm_list = OptionByName<std::string>(global, "cm_addr_list");
    CHANNEL_LOG(chunkclient_logger, info) << " Read chunkmaster_list=" << cm_list;
    options->cm_addr_list = SplitAddressList(cm_list);
    const std::string& fm_list = OptionByName<std::string>(global, "fm_addr_list");
    CHANNEL_LOG(chunkclient_logger, info) << " Read fsmaster_list=" << fm_list;
    options->fm_addr_list = SplitAddressList(fm_list);

    common::Configs configs("chunkclient");
    configs.ReadConfFile(configs.config_file);
    options->cm_rpc_timeout_ms = OptionByName<int64_t>(configs, "cm_rpc_timeout_ms");
    options->cs_rpc_timeout_ms = OptionByName<int64_t>(configs, "cs_rpc_timeout_ms");
    options->cc_conn_type = configs.cc_conn_type;
    options->cc_channel_transport_type = configs.cc_channel_transport_type;
    options->rdma_transport_mode = configs.rdma_transport_mode;
    options->merixclient_use_rdma = configs.cc_fc_use_rdma;
    options->cc_chunk_not_append_timeout = configs.cc_chunk_not_append_timeout;
    options->cc_max_sparse_io_cnt = static_cast<uint32_t>(configs.cc_max_sparse_io_cnt);
    options->cc_max_sparse_io_size = static_cast<uint32_t>(configs.cc_max_sparse_io_size);
    options->cma_seal_txn_timeout_ms = configs.cma_seal_txn_timeout_ms;
    CHANNEL_LOG(chunkclient_logger, info)
        << " use_brpc=" << (options->use_brpc ? 1 : 0)
        << " merixclient_use_rdma=" << (options->merixclient_use_rdma ? 1 : 0);

    if (options->use_brpc) {
        return common::BrpcOptions::GetInstance()->LoadBrpcOption("chunkclient");
    }

    const NetStartOptions net = BuildNetStartOptions(configs, worker_num, options);
    OwnProtocolNetwork* network = OwnProtocolNetwork::Get();
    const common::Error error = network->GlobalInit(net);
    options->network_start_code = error.Code();
    if (error.Code() != 0) {
        CHANNEL_LOG(chunkclient_logger, warning) << " Rdma NetWork GlobalInit Failed r=" << error;
        return -1;
    }
    CHANNEL_LOG(chunkclient_logger, info) << " Rdma NetWork GlobalInit success";
    const void* dispatcher = network->AddReplyDispatcher();
    CHANNEL_LOG(chunkclient_logger, info)
        << " ip_addr=" << net.data_network_addr << " transport_mode=" << net.rdma_transport_mode
        << " max_send_sge=" << net.max_send_sge << " max_rndv_sge=" << net.max_rndv_sge
        << " conn_timeout_s=" << net.conn_timeout_s
        << " NetWork GlobalInit Success dispatcher=" << dispatcher;
    return 0;
}

void ChunkClient::GlobalFinit() {
    ChunkClientOptions* options = ChunkClientOptions::GetInstance();
    if (!options->use_brpc) {
        // Dispatchers are looked up by whatever still runs in the network layer: it stops first.
        OwnProtocolNetwork* network = OwnProtocolNetwork::Get();
        network->GlobalClear();
        network->ClearDispatchers();
    }
    // The record lives as long as the process; a later GetInstance finds the built-in defaults.
    *options = ChunkClientOptions{};
}

}  // namespace zumet::vorn::store::cc
