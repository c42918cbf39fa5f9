// ChunkServerClientImpl: construction, the disk address table, channels and latency windows.
// The message builders, the data path and the events are in chunk_io_request_builder.cc,
// chunk_data_rpc.cc, chunk_data_own.cc and chunk_event_rpc.cc.
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"

#include "common/error_code.h"
#include "common/perf_clock.h"
#include "network/protocol/protocol_client.h"
#include "store/chunk_distribution_map.pb.h"
#include "store/chunk_master.pb.h"
#include "store/client/common/chunkserverclient/io_address.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {
namespace {

constexpr int32_t kConnectTimeoutMs = 1000;
constexpr int kMaxRetry = 3;

// Each thread numbers its chunk-server RPCs from 0.
thread_local uint64_t tls_next_log_id = 0;

// Stands in when the constructor is given no factory; OwnProtocolClientFactory lets a caller
// supply another kind of client.
std::unique_ptr<network::Client> NewProtocolClient(int sub_queue) {
    return std::make_unique<network::ProtocolClient>(sub_queue);
}

}  // namespace

// Null clock and factory are replaced here, so later code calls both without a test. The order of
// io_types_ is fixed by the message builders, which use index 0 for reads, 1 for appends and 2 for
// sparse reads.
ChunkServerClientImpl::ChunkServerClientImpl(int32_t sub_queue, ClockFn clock,
                                             OwnProtocolClientFactory factory)
    : sub_queue_(sub_queue),
      clock_(clock != nullptr ? clock : &common::PerfClock::FioNow),
      client_factory_(factory != nullptr ? std::move(factory) : &NewProtocolClient),
      io_types_{::store::READ, ::store::WRITE, ::store::SPARSE_READ} {}

ChunkServerClientImpl::~ChunkServerClientImpl() {
    // Does no harm after ChunkServerClient::Shutdown has already closed the channels: the table is
    // then empty and the loop has nothing to close. It must come before the lock below, because it
    // takes the same mutex.
    CloseOwnProtocolChannels();
    std::lock_guard<std::mutex> lock(channel_mutex_);
    channel_options_.reset();
    cs_channels_.clear();  // each record destroys its stub, then its channel
    disks_.clear();
}

void ChunkServerClientImpl::CloseOwnProtocolChannels() {
    // Set before anything is closed, so that a handler sending again cannot open a new channel in
    // the middle of the teardown. It stays set for the rest of the object's life.
    own_protocol_closed_ = true;
    // The cached pointers must go as well: GetOrCreateRdmaChannel returns a cached channel before
    // it reaches the closed check, and would hand out one that is being destroyed.
    for (auto& [address, disk] : disks_) {
        disk.rdma_channel = nullptr;
    }
    // Closing a client ends its requests through the dispatcher, whose handlers may try to send
    // again (refused now): the table is taken out first, so nothing it holds is reached twice.
    std::unordered_map<std::string, std::unique_ptr<RdmaChannel>> channels;
    {
        // The lock covers only the swap. Closing under it could deadlock, because a handler that
        // reaches CreateChannel takes this same non-recursive mutex.
        std::lock_guard<std::mutex> lock(channel_mutex_);
        channels.swap(rdma_channels_);
    }
    for (auto& [address, channel] : channels) {
        CHANNEL_LOG(chunkclient_logger, debug) << " delete c=" << static_cast<void*>(channel.get());
        // The client is closed first and destroyed after, so it still exists while its outstanding
        // requests are being ended.
        channel->client->Close();
        channel->client.reset();
    }
}

// Adds up the clients still in the table; once CloseOwnProtocolChannels has emptied it, the sum is
// 0.
size_t ChunkServerClientImpl::OwnProtocolInFlight() const {
    size_t in_flight = 0;
    for (const auto& [address, channel] : rdma_channels_) {
        in_flight += channel->client->in_flight();
    }
    return in_flight;
}

int ChunkServerClientImpl::Init(const ChunkClientOptions* options) {
    std::lock_guard<std::mutex> lock(init_mutex_);
    // A repeated Init succeeds but ignores its options; those of the first call stay in force
    // until Shutdown.
    if (inited_) {
        CHANNEL_LOG(chunkclient_logger, info) << "csimpl already init ";
        return 0;
    }
    // These options serve the RPC channels alone. Own-protocol channels take theirs from the
    // global ChunkClientOptions instance when they are opened.
    channel_options_ = std::make_unique<rpc::ChannelOptions>();
    channel_options_->protocol = "baidu_std";
    channel_options_->connect_timeout_ms = kConnectTimeoutMs;
    channel_options_->timeout_ms = static_cast<int32_t>(options->cs_rpc_timeout_ms);
    channel_options_->max_retry = kMaxRetry;
    inited_ = true;
    return 0;
}

// Only allows Init to run again. Channels and the disk table stay until the destructor, and
// channels already made keep the options they were created with.
int ChunkServerClientImpl::Shutdown() {
    std::lock_guard<std::mutex> lock(init_mutex_);
    inited_ = false;
    return 0;
}

// Merges a new map into the disk table. Known disks are updated in place and new ones added; a
// disk missing from the response keeps its old entry. No connection is opened here.
void ChunkServerClientImpl::NotifyCDMapChanged(
    const ::store::ChunkDistributionMapResponse* response) {
    for (const ::store::VDiskInfo& vdisk : response->cdmap().vdisks_set().vdisks_set()) {
        const IoAddress parsed = ParseIoAddress(vdisk.io_address());
        auto found = disks_.find(vdisk.vdisk_id());
        if (found != disks_.end()) {
            DiskAddressInfo& disk = found->second;
            // An unchanged address keeps its cached channel, so a map update does not disturb
            // working connections. A changed one only clears this disk's pointer: the old channel
            // stays in cs_channels_, where other disks with that address may still use it.
            if (parsed.control_address != disk.cntl_addr) {
                disk.cntl_addr = parsed.control_address;
                disk.cs_channel = nullptr;
            }
            if (parsed.data_address != disk.data_addr) {
                disk.data_addr = parsed.data_address;
                disk.rdma_channel = nullptr;
            }
            // No channel has to be dropped for a new sub-queue: channels are shared by address,
            // and the sub-queue is read from this entry for each request.
            disk.sub_queue_id = parsed.sub_queue;
            const bool valid = IsOwnProtocolTarget(parsed);
            // The warning is armed again only when validity flips. A target that goes bad, good
            // and bad again can be warned about twice, while one bad target replaced by another
            // stays quiet.
            if (valid != disk.data_target_valid) {
                disk.data_target_valid = valid;
                disk.bad_target_warned = false;
            }
            continue;
        }
        DiskAddressInfo disk;
        disk.cntl_addr = parsed.control_address;
        disk.data_addr = parsed.data_address;
        disk.sub_queue_id = parsed.sub_queue;
        disk.data_target_valid = IsOwnProtocolTarget(parsed);
        // The new entry has no channels yet; the first request to the disk creates them.
        disks_.emplace(vdisk.vdisk_id(), std::move(disk));
        CHANNEL_LOG(chunkclient_logger, debug)
            << " disk_id=" << vdisk.vdisk_id() << " cntl_addr=" << parsed.control_address
            << " data_addr=" << parsed.data_address << " sub_queue_id=" << parsed.sub_queue;
    }
}

// Works from the shard's own address string, not from the disk table, so the disk need not be
// known yet. A null address gives an empty string.
void ChunkServerClientImpl::GetControlLocalDiskAddr(const ShardInfoS& shard,
                                                    LocalDiskAddress* out) const {
    out->disk_id = shard.vdisk_id;
    out->shard_idx = shard.shard_idx;
    out->addr = shard.io_address != nullptr ? ParseIoAddress(*shard.io_address).control_address
                                            : std::string();
    out->sub_queue_id = 0;
}

void ChunkServerClientImpl::GetDataLocalDiskAddr(const ShardInfoS& shard,
                                                 LocalDiskAddress* out) const {
    // Gives the reference something that outlives the expression when the shard has no address,
    // without copying the string when it has one.
    static const std::string kNoAddress;
    const std::string& io_address = shard.io_address != nullptr ? *shard.io_address : kNoAddress;
    const IoAddress parsed = ParseIoAddress(io_address);
    out->disk_id = shard.vdisk_id;
    out->shard_idx = shard.shard_idx;
    out->addr = parsed.data_address;
    // When the address names no sub-queue, out keeps the sub_queue_id it came in with, whereas
    // GetControlLocalDiskAddr writes 0.
    if (parsed.has_sub_queue) {
        out->sub_queue_id = parsed.sub_queue;
    }
    CHANNEL_LOG(chunkclient_logger, trace)
        << " DiskLocalAddress disk_id=" << shard.vdisk_id << " addr=" << io_address;
}

// Quiet lookup: an unknown disk is just null. FindDiskOrWarn does the same search but logs a miss
// and returns a writable entry, which the channel getters need for caching.
const DiskAddressInfo* ChunkServerClientImpl::FindDisk(uint32_t vdisk_id) const {
    auto found = disks_.find(vdisk_id);
    return found != disks_.end() ? &found->second : nullptr;
}

DiskAddressInfo* ChunkServerClientImpl::FindDiskOrWarn(uint32_t vdisk_id) {
    auto found = disks_.find(vdisk_id);
    if (found == disks_.end()) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " disk_id=" << vdisk_id << "not found in cdmap, amazing, cdmap may error";
        return nullptr;
    }
    return &found->second;
}

// Looks in three places, cheapest first: the pointer cached in the disk entry, then the table by
// address, then a new channel. Null means the disk is unknown or the channel could not be made.
CSChannel* ChunkServerClientImpl::GetOrCreateCSChannel(uint32_t vdisk_id) {
    DiskAddressInfo* disk = FindDiskOrWarn(vdisk_id);
    if (disk == nullptr) {
        return nullptr;
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << " disk id=" << vdisk_id << " cntl_addr=" << disk->cntl_addr
        << " cs_channel=" << static_cast<const void*>(disk->cs_channel);
    if (disk->cs_channel != nullptr) {
        return disk->cs_channel;
    }
    CSChannel* channel = nullptr;
    if (CreateChannel(disk->cntl_addr, &channel) != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " CreateChannel failed address=" << disk->cntl_addr;
        return nullptr;
    }
    disk->cs_channel = channel;
    return channel;
}

// Channels are shared by address: two disks behind one control address get the same CSChannel.
// With a null out the call only makes sure that the channel exists.
int ChunkServerClientImpl::CreateChannel(const std::string& address, CSChannel** out) {
    std::lock_guard<std::mutex> lock(channel_mutex_);
    auto found = cs_channels_.find(address);
    if (found != cs_channels_.end()) {
        if (out != nullptr) {
            *out = found->second.get();
        }
        return 0;
    }
    auto record = std::make_unique<CSChannel>();
    record->channel = std::make_unique<rpc::Channel>();
    // A failed record is destroyed on return and never enters the table, so the next request for
    // this address tries again.
    if (record->channel->Init(address.c_str(), "", channel_options_.get()) != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << "csbrpc_init :csbrpc init failed, csaddr=" << address;
        return -error::kChunkClientConnectFail;
    }
    // The stub keeps a plain pointer to the channel, so both live in one record and the channel
    // must be there first.
    record->stub = std::make_unique<::store::ChunkServerService_Stub>(record->channel.get());
    // Taken before the move, which leaves record null. The object itself stays put when the table
    // grows, so the pointer can be cached in disk entries.
    CSChannel* channel = record.get();
    cs_channels_.emplace(address, std::move(record));
    if (out != nullptr) {
        *out = channel;
    }
    return 0;
}

// *sub_queue is written only when a channel is returned. It is the target disk's sub-queue, not
// this thread's own sub_queue_.
RdmaChannel* ChunkServerClientImpl::GetOrCreateRdmaChannel(uint32_t vdisk_id, uint32_t* sub_queue) {
    DiskAddressInfo* disk = FindDiskOrWarn(vdisk_id);
    if (disk == nullptr) {
        return nullptr;
    }
    if (disk->rdma_channel != nullptr) {
        *sub_queue = disk->sub_queue_id;
        return disk->rdma_channel;
    }
    if (!disk->data_target_valid) {
        // The chunk master's io_address is outside input: a host name, a port or sub-queue out
        // of range would reach the transport, or be cut to the wire's one byte.
        if (!disk->bad_target_warned) {
            // Limits the warning to one line per bad target; otherwise each request to the disk
            // would log it again.
            disk->bad_target_warned = true;
            CHANNEL_LOG(chunkclient_logger, warning)
                << " disk_id=" << vdisk_id
                << " own-protocol target refused: data_addr=" << disk->data_addr
                << " sub_queue_id=" << disk->sub_queue_id
                << " (needs IPv4:port with port 1-65535 and sub-queue 0-255)";
        }
        return nullptr;
    }
    RdmaChannel* channel = nullptr;
    if (GetOrCreateRdmaChannel(disk->data_addr, &channel) != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " CreateChannel failed address=" << disk->data_addr;
        return nullptr;
    }
    // Later requests to this disk skip the address lookup until NotifyCDMapChanged sees another
    // data address or the channels are closed.
    disk->rdma_channel = channel;
    *sub_queue = disk->sub_queue_id;
    return channel;
}

int ChunkServerClientImpl::GetOrCreateRdmaChannel(const std::string& address, RdmaChannel** out) {
    if (own_protocol_closed_) {
        return -error::kChunkClientConnectFail;
    }
    auto found = rdma_channels_.find(address);
    if (found != rdma_channels_.end()) {
        *out = found->second.get();
        return 0;
    }
    auto record = std::make_unique<RdmaChannel>();
    const ChunkClientOptions* options = ChunkClientOptions::GetInstance();
    network::IoChannelOption option{options->cc_conn_type, options->cc_channel_transport_type,
                                    options->rdma_transport_mode};
    // The client is tied to this thread's sub-queue. The remote one is not part of the channel, so
    // disks that differ only in sub-queue share it.
    record->client = client_factory_(sub_queue_);
    CHANNEL_LOG(chunkclient_logger, debug)
        << " rdma client begin open csaddr=" << address << " sub_queue=" << sub_queue_
        << " ep_type=" << option.conn_type << " c=" << static_cast<void*>(record.get());
    const common::Error error = record->client->Open(address, option);
    // As with RPC channels, a failed open leaves no entry behind, and a later request opens the
    // address afresh.
    if (error.Code() != 0) {
        CHANNEL_LOG(chunkclient_logger, warning)
            << " rdma open failed ret=" << error << "endpoint=" << address;
        return -error::kChunkClientConnectFail;
    }
    RdmaChannel* channel = record.get();
    {
        // Only the insertion is locked; the open above runs without the mutex, so a slow connect
        // does not hold it.
        std::lock_guard<std::mutex> lock(channel_mutex_);
        rdma_channels_.emplace(address, std::move(record));
    }
    *out = channel;
    return 0;
}

// Returns the value before the increment. Clients on one thread share the sequence, while two
// threads can produce the same number, so an id is unique only within its thread.
uint64_t ChunkServerClientImpl::NextLogId() {
    return tls_next_log_id++;
}

// The current second is passed in so that the window can tell which samples are still recent
// enough to count.
uint64_t ChunkServerClientImpl::CreateAppendReqLatency() {
    return append_lat_.Average(LatencySecond(Now()));
}

uint64_t ChunkServerClientImpl::CreateReadReqLatency() {
    return read_lat_.Average(LatencySecond(Now()));
}

void ChunkServerClientImpl::AddReadBuildLatency(uint64_t latency_ns) {
    read_lat_.AddSample(latency_ns, LatencySecond(Now()));
}

// The clock is read once, so the duration and the second it is filed under agree: a start of 1000
// and a now of 1600 add a sample of 600. start_ns must come from the same clock, as a later start
// would wrap the unsigned subtraction to a huge value.
void ChunkServerClientImpl::AddBuildLatencySince(LatencyWindow& window, uint64_t start_ns) {
    const uint64_t now = Now();
    window.AddSample(now - start_ns, LatencySecond(now));
}

}  // namespace zumet::vorn::store::cc
