// CoMerixClientBRPCCallBase: how the merix client's RPC calls get their channels.
//
// Every call to a file-system master or a metadata server asks GetChannel for a channel to its
// server address. Channels are made on first use with the settings of the call kind and kept in a
// cache of the calling thread, keyed by the address exactly as the call holds it, for as long as
// the thread lives: a channel to a server that went away stays cached, and the runtime
// re-establishes its connection for the next call. A cached channel keeps the settings it was
// made with; the settings are read (from ClientConfigs) only when a channel is created.
//
//   call kind              cache                      timeout_ms / connect_timeout_ms / max_retry
//   heartbeat              GetHeartbeatChanelCache()  mrx_client_heartbeat_timeout_ms /
//                                                     mrx_client_heartbeat_connect_timeout_ms /
//                                                     mrx_client_heartbeat_max_retry, as they are
//   every other call       GetChanelCache()           mrx_client_brpc_timeout_ms /
//                                                     mrx_client_brpc_connect_timeout_ms (each 0:
//                                                     the chunk-master RPC time-out) /
//                                                     mrx_client_brpc_max_retry
//
// The heartbeat call overrides ChanelCache, ReqTimeout, ConnectTimeout and MaxRetry with the
// Heartbeat* functions below, so that a master has one channel with the heartbeat settings and
// another with the general ones. With mrx_client_enable_brpc_channel_cache off every call makes a
// channel of its own, which lives until the call has ended. An address that cannot be used (the
// channel's Init refuses it) yields no channel, is never cached, and is tried again by the next
// call; that call then ends with 12308.
//
// Threads: the caches are thread-local and need no lock; the client's calls all run on the
// client thread, so a client has one shared cache and one heartbeat cache. A channel made on one
// thread is never used by calls on another. Logs go to channel "merixclient".
#pragma once

#include <map>
#include <memory>
#include <string>

#include "merix/client/coroutines/coroutine_brpc.h"
#include "rpc/channel.h"

namespace zumet::vorn::merix::client {

// Server address -> initialised channel (never null).
using ChanelCacheMap = std::map<std::string, std::shared_ptr<rpc::Channel>>;

// The calling thread's cache of every call but the heartbeat.
ChanelCacheMap& GetChanelCache();
// The calling thread's cache of the heartbeat calls.
ChanelCacheMap& GetHeartbeatChanelCache();

// The settings of the general calls and of the heartbeat, read from ClientConfigs now; values
// beyond the range of int are taken as INT32_MAX.
int GeneralReqTimeout();
int GeneralConnectTimeout();
int GeneralMaxRetry();
int HeartbeatReqTimeout();
int HeartbeatConnectTimeout();
int HeartbeatMaxRetry();

// mrx_client_enable_brpc_channel_cache.
bool ChanelCacheEnabled();
// The channel cached under `address` in `cache` (logged at trace), or null.
std::shared_ptr<rpc::Channel> FindCachedChanel(ChanelCacheMap& cache, const std::string& address);
// A new channel to `address` with these settings, baidu_std and a single connection; null (with a
// warning naming the address and Init's code) when Init refuses it.
std::shared_ptr<rpc::Channel> InitChanel(const std::string& address, int timeout_ms,
                                         int connect_timeout_ms, int max_retry);

// The owning reference of `env` when it is a client's environment owned by a std::shared_ptr (a
// Client's always is), else null.
std::shared_ptr<void> ClientEnvOwner(common::coroutine::CoroutineEnv* env);

template <auto Method>
class CoMerixClientBRPCCallBase : public common::coroutine::BRPCCallCoroutineBase<Method> {
  public:
    using common::coroutine::BRPCCallCoroutineBase<Method>::BRPCCallCoroutineBase;

  protected:
    std::shared_ptr<rpc::Channel> GetChannel(const std::string& address) override {
        const bool cached = ChanelCacheEnabled();
        if (cached) {
            if (std::shared_ptr<rpc::Channel> hit = FindCachedChanel(ChanelCache(), address)) {
                return hit;
            }
        }
        std::shared_ptr<rpc::Channel> channel = CreateNewChanel(address);
        if (channel != nullptr && cached) {
            ChanelCache().emplace(address, channel);
        }
        return channel;
    }

    std::shared_ptr<void> EnvOwner() override { return ClientEnvOwner(this->env()); }
    // The cache this call kind uses.
    virtual ChanelCacheMap& ChanelCache() { return GetChanelCache(); }
    // The settings of a new channel of this call kind.
    virtual int ReqTimeout() { return GeneralReqTimeout(); }
    virtual int ConnectTimeout() { return GeneralConnectTimeout(); }
    virtual int MaxRetry() { return GeneralMaxRetry(); }

    std::shared_ptr<rpc::Channel> CreateNewChanel(const std::string& address) {
        const int timeout_ms = ReqTimeout();
        const int connect_timeout_ms = ConnectTimeout();
        const int max_retry = MaxRetry();
        return InitChanel(address, timeout_ms, connect_timeout_ms, max_retry);
    }
};

}  // namespace zumet::vorn::merix::client
