/*
 * Brings up a cluster process and then this process's client network, and fills the chunk I/O
 * bodies sent over it. Start hands the description over through a file, launches the cluster and
 * reads back the vorn.conf found in its conf_dir to set the network options. The network_started_
 * flag records whether both network layers came up, and Stop uses it to decide what to tear down.
 * The body builders share one helper and touch none of this state.
 */
#include "cluster/own_protocol_endpoint_client.h"

#include <fstream>

#include "common/host_utils.h"
#include "config/configs.h"
#include "network/global_init.h"
#include "network/protocol/dispatcher.h"
#include "network/thread_init.h"

namespace zumet::vorn::testcluster {

bool VethPresent() {
    // Prefix length 32 asks for the exact address, and one missing end is enough for false.
    for (const char* address : {"198.18.0.1", "198.18.0.2"}) {
        if (common::GetLocalInAddr(common::StrToInAddr(address), 32) == common::kNoLocalAddress) {
            return false;
        }
    }
    return true;
}

bool OwnProtocolClientProcess::Start(const std::string& description,
                                     const RemoteTestCluster::Options& options,
                                     std::string* error) {
    // The temporary stream is closed when the condition ends, so the file is complete before the
    // cluster process starts.
    if (!(std::ofstream(options.description_file) << description)) {
        *error = "cannot write " + options.description_file;
        return false;
    }
    cluster_ = RemoteTestCluster::Start(options, error);
    if (cluster_ == nullptr) {
        return false;
    }
    common::Configs conf("chunkclient");
    conf.ReadConfFile(options.conf_dir + "/vorn.conf");
    network::InitNetOption option;
    option.data_network_addr = conf.data_network_addr;
    option.data_network_type = conf.cc_data_network_type;
    option.max_io_worker_num = 1;
    option.enable_head_crc = conf.enable_head_crc;
    option.enable_data_crc = conf.enable_data_crc;
    option.data_crc_method = conf.data_crc_method;
    option.io_conn_timeout_s = static_cast<uint32_t>(conf.io_conn_timeout_s);
    option.domains = {{network::QX_SERVICE_CLIENT, network::QX_CHANNEL_PRIORITY_NORMAL, 0,
                       static_cast<uint32_t>(conf.cc_fc_io_depth)}};
    option.tcp_mem = static_cast<uint64_t>(conf.cc_tcp_mem);
    transport_type_ = conf.cc_channel_transport_type;
    // From here on a failure leaves the cluster running until Stop or the destructor.
    if (const int code = network::GlobalInit(option).Code(); code != 0) {
        *error = "GlobalInit: " + std::to_string(code);
        return false;
    }
    if (const int code =
            network::ThreadLocalInit({kOwnProtocolClientWorker, {network::QX_SERVICE_CLIENT}})
                .Code();
        code != 0) {
        // Undone here because network_started_ is still false, so Stop would skip the network.
        network::GlobalClear();
        *error = "ThreadLocalInit: " + std::to_string(code);
        return false;
    }
    network_started_ = true;
    return true;
}

void OwnProtocolClientProcess::Stop() {
    // Thread state goes before the global state it was set up on, the reverse of Start. Clearing
    // the flag makes a second Stop, such as the destructor's, harmless.
    if (network_started_) {
        network::DispatcherQueue::GetDispatcherQueue().Clear();
        network::ThreadLocalClear();
        network::GlobalClear();
        network_started_ = false;
    }
    cluster_.reset();
}

namespace {

network::ChunkIORequestBody Body(uint32_t op, uint64_t chunk, uint32_t vdisk, uint32_t offset,
                                 uint32_t length, uint32_t meta_length) {
    network::ChunkIORequestBody body{};
    body.op = op;
    body.chunk_id = chunk;
    body.disk_id = vdisk;
    body.offset = offset;
    body.data_length = length;
    body.meta_length = meta_length;
    body.ec_or_append = op == network::kChunkIOOpAppend ? 1 : 0;
    // Metadata is not counted: an append of 65536 bytes at offset 8192 gives 73728, while a read
    // leaves 0.
    body.chunk_size = op == network::kChunkIOOpAppend ? offset + length : 0;
    body.shard_idx = network::kNoShardIndex;
    body.shard_ver = 1;
    return body;
}

}  // namespace

network::ChunkIORequestBody ReadBody(uint64_t chunk, uint32_t vdisk, uint32_t offset,
                                     uint32_t length, uint32_t meta_length) {
    return Body(network::kChunkIOOpRead, chunk, vdisk, offset, length, meta_length);
}

network::ChunkIORequestBody AppendBody(uint64_t chunk, uint32_t vdisk, uint32_t offset,
                                       uint32_t length, uint32_t meta_length) {
    return Body(network::kChunkIOOpAppend, chunk, vdisk, offset, length, meta_length);
}

}  // namespace zumet::vorn::testcluster
