/*
 * Supplies channels and their settings to the call template in the header. Settings are read from
 * ClientConfigs at the moment a getter runs, clamped to int, and given to InitChanel, which turns
 * them into a ready channel or null. The two cache functions hand out separate per-thread maps;
 * the code here only looks entries up, while storing them is left to GetChannel.
 */
#include "merix/client/coroutines/co_brpc_base.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "merix/client/client_configs.h"
#include "merix/client/client_coroutine_env.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {
namespace {

// A plain cast would turn 3000000000 into -1294967296; clamping first gives 2147483647 instead.
int ToInt(uint64_t value) {
    return static_cast<int>(
        std::min<uint64_t>(value, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
}

const common::Configs& Configs() {
    return *ClientConfigs::GetInstance()->configs;
}

// A general time-out: 0 falls back to the chunk-master RPC time-out.
int TimeoutOrChunkMasters(uint64_t value) {
    if (value != 0) {
        return ToInt(value);
    }
    // A negative value is raised to 0 before the cast to unsigned. Otherwise -1 would become the
    // largest uint64_t and ToInt would return 2147483647.
    const int64_t chunk_master_ms = ClientConfigs::GetInstance()->options->cm_rpc_timeout_ms;
    return ToInt(static_cast<uint64_t>(std::max<int64_t>(chunk_master_ms, 0)));
}

}  // namespace

ChanelCacheMap& GetChanelCache() {
    // Each thread builds its own map on its first call, and the returned reference lasts until
    // that thread ends.
    thread_local ChanelCacheMap cache;
    return cache;
}

ChanelCacheMap& GetHeartbeatChanelCache() {
    thread_local ChanelCacheMap cache;
    return cache;
}

int GeneralReqTimeout() {
    return TimeoutOrChunkMasters(Configs().mrx_client_brpc_timeout_ms);
}
int GeneralConnectTimeout() {
    return TimeoutOrChunkMasters(Configs().mrx_client_brpc_connect_timeout_ms);
}
int GeneralMaxRetry() {
    return ToInt(Configs().mrx_client_brpc_max_retry);
}
int HeartbeatReqTimeout() {
    return ToInt(Configs().mrx_client_heartbeat_timeout_ms);
}
int HeartbeatConnectTimeout() {
    return ToInt(Configs().mrx_client_heartbeat_connect_timeout_ms);
}
int HeartbeatMaxRetry() {
    return ToInt(Configs().mrx_client_heartbeat_max_retry);
}

bool ChanelCacheEnabled() {
    return Configs().mrx_client_enable_brpc_channel_cache;
}

std::shared_ptr<rpc::Channel> FindCachedChanel(ChanelCacheMap& cache, const std::string& address) {
    auto it = cache.find(address);
    if (it == cache.end()) {
        return nullptr;
    }
    CHANNEL_LOG(merixclient_logger, trace)
        << "BRPC Channel cache matched. addr='" << address << "'";
    // Returns a shared copy, so the channel lives as long as the call holds it, even if the cache
    // entry goes first.
    return it->second;
}

std::shared_ptr<rpc::Channel> InitChanel(const std::string& address, int timeout_ms,
                                         int connect_timeout_ms, int max_retry) {
    rpc::ChannelOptions options;
    options.connect_timeout_ms = connect_timeout_ms;
    options.timeout_ms = timeout_ms;
    options.max_retry = max_retry;
    options.protocol = rpc::PROTOCOL_BAIDU_STD;
    options.connection_type = rpc::CONNECTION_TYPE_SINGLE;
    auto channel = std::make_shared<rpc::Channel>();
    const int r = channel->Init(address.c_str(), &options);
    if (r != 0) {
        CHANNEL_LOG(merixclient_logger, warning)
            << "Init BRPC channel failed with r=" << r << ". server_addr=" << address;
        return nullptr;
    }
    CHANNEL_LOG(merixclient_logger, trace) << "Create new BRPC Channel. addr='" << address << "'";
    return channel;
}

// The cast gives null for a null env or another environment type. weak_from_this().lock() also
// gives null if no shared_ptr owns the environment, where shared_from_this() would throw.
std::shared_ptr<void> ClientEnvOwner(common::coroutine::CoroutineEnv* env) {
    auto* client_env = dynamic_cast<Client::CoroutineEnvImpl*>(env);
    return client_env == nullptr ? nullptr : client_env->weak_from_this().lock();
}

}  // namespace zumet::vorn::merix::client
