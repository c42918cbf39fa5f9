// Channel: a google::protobuf::RpcChannel to one server "host:port" over one TCP connection in
// the baidu_std protocol. Many calls share the connection at once, matched by correlation id.
//
// Every call ends exactly once: with the response, an error response, a time-out
// (ERPCTIMEDOUT), a connection failure (EFAILEDSOCKET or the errno; re-sent up to max_retry
// times when no response came), EOVERCROWDED, a bad request or response (EREQUEST, ERESPONSE),
// or the channel's destruction (ECLOSE). With a closure the call returns at once and the
// closure runs on a worker thread, never inside CallMethod; without one CallMethod blocks its
// caller until the call has ended. A broken connection is re-established by the next call (and
// in the background every health_check_interval seconds).
//
// A channel may be shared by any number of threads. Destroying it fails the calls in flight
// and does not wait for their closures.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zumet::vorn::rpc {

enum ProtocolType { PROTOCOL_UNKNOWN = 0, PROTOCOL_BAIDU_STD = 1 };
enum ConnectionType { CONNECTION_TYPE_UNKNOWN = 0, CONNECTION_TYPE_SINGLE = 1 };

// A protocol given by value or by name ("baidu_std"); unknown names read as PROTOCOL_UNKNOWN.
class AdaptiveProtocolType {
  public:
    AdaptiveProtocolType() = default;
    AdaptiveProtocolType(ProtocolType type) : type_(type) {}
    AdaptiveProtocolType(const char* name) { *this = name; }
    AdaptiveProtocolType(const std::string& name) { *this = name.c_str(); }
    AdaptiveProtocolType& operator=(ProtocolType type);
    AdaptiveProtocolType& operator=(const char* name);
    AdaptiveProtocolType& operator=(const std::string& name) { return *this = name.c_str(); }
    operator ProtocolType() const { return type_; }

  private:
    ProtocolType type_ = PROTOCOL_BAIDU_STD;
};

// A connection type given by value or by name ("single").
class AdaptiveConnectionType {
  public:
    AdaptiveConnectionType() = default;
    AdaptiveConnectionType(ConnectionType type) : type_(type) {}
    AdaptiveConnectionType(const char* name) { *this = name; }
    AdaptiveConnectionType& operator=(ConnectionType type);
    AdaptiveConnectionType& operator=(const char* name);
    AdaptiveConnectionType& operator=(const std::string& name) { return *this = name.c_str(); }
    operator ConnectionType() const { return type_; }

  private:
    ConnectionType type_ = CONNECTION_TYPE_SINGLE;
};

struct ChannelOptions {
    // Limit of one connection attempt; <= 0: the kernel's own.
    int32_t connect_timeout_ms = 200;
    // Limit of a whole call, re-sends included; negative: none (0 ends every call at once with
    // ERPCTIMEDOUT). A controller may override it.
    int32_t timeout_ms = 500;
    // Re-sends after connection failures before any response; a controller may override it.
    int max_retry = 3;
    AdaptiveProtocolType protocol;
    AdaptiveConnectionType connection_type;
};

class ChannelCore;

class Channel : public google::protobuf::RpcChannel {
  public:
    Channel();
    ~Channel() override;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Single server "host:port" (a name is resolved once, here). options null: defaults.
    // 0 on success; -1 for a bad address, a protocol other than baidu_std, a connection type
    // other than single, or a channel already initialised (each logged).
    int Init(const char* server_addr_and_port, const ChannelOptions* options);
    // The same with a load-balancer name, which must be null or empty (one server).
    int Init(const char* server_addr_and_port, const char* load_balancer_name,
             const ChannelOptions* options);

    // `controller` must be an rpc::Controller; request, response and controller must stay
    // alive until the call has ended.
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;

    const ChannelOptions& options() const { return options_; }

  private:
    ChannelOptions options_;
    std::shared_ptr<ChannelCore> core_;
};

}  // namespace zumet::vorn::rpc
