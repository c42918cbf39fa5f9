// The log layer of the merix client's RPC calls: CoMasterServiceCallBase for the file-system
// master's methods, CoMDSServiceCallBase for the metadata server's.
//
// A concrete call (co_master.h, co_mds.h) derives from one of them for its stub method, names
// its interface ("DealGetFSMap"...) and supplies SetRequestParam, DealRespons and LogArguments;
// the channel and its settings come from CoMerixClientBRPCCallBase, the call itself from
// BRPCCallCoroutineBase. Around the call this layer writes, on channel "merixclient":
//
//   trace    "Call Master interface '<name>' on host:'<address>'. (args: <LogArguments()>)"
//   warning  "Call Master interface '<name>' on host:'<address>' failed with r=<r>.(args: ...)"
//            when the result r is not 0; an MDS call with quiet_failure set leaves it out
//
// with "Call MDS interface '" for the metadata server. LogArguments runs only for a line that is
// written. Client thread only, as the call.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "merix/client/coroutines/co_brpc_base.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {

// Which service a call goes to, as its log lines name it.
enum class ServiceKind { kMaster, kMds };

template <auto Method, ServiceKind Kind>
class CoServiceCallBase : public CoMerixClientBRPCCallBase<Method> {
  public:
    CoServiceCallBase(const std::string& address, std::string interface_name)
        : CoMerixClientBRPCCallBase<Method>(address),
          host_(address),
          interface_name_(std::move(interface_name)) {}

    const std::string& interface_name() const { return interface_name_; }

  protected:
    int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override {
        CHANNEL_LOG(merixclient_logger, trace) << kCallText << interface_name_ << "' on host:'"
                                               << host_ << "'. (args: " << LogArguments() << ")";
        const int r = CoMerixClientBRPCCallBase<Method>::CoEntry(std::move(self));
        if (r != 0 && !quiet_failure_) {
            CHANNEL_LOG(merixclient_logger, warning)
                << kCallText << interface_name_ << "' on host:'" << host_ << "' failed with r=" << r
                << ".(args: " << LogArguments() << ")";
        }
        return r;
    }

    // The call's arguments as its log lines show them.
    virtual std::string LogArguments() { return ""; }

    const std::string host_;
    const std::string interface_name_;
    bool quiet_failure_ = false;  // set only through CoMDSServiceCallBase

  private:
    static constexpr const char* kCallText =
        Kind == ServiceKind::kMaster ? "Call Master interface '" : "Call MDS interface '";
};

template <auto Method>
class CoMasterServiceCallBase : public CoServiceCallBase<Method, ServiceKind::kMaster> {
  public:
    using CoServiceCallBase<Method, ServiceKind::kMaster>::CoServiceCallBase;
};

template <auto Method>
class CoMDSServiceCallBase : public CoServiceCallBase<Method, ServiceKind::kMds> {
  public:
    using CoServiceCallBase<Method, ServiceKind::kMds>::CoServiceCallBase;

    // Set before the call runs: no failure line (an expected refusal, such as a missing file).
    void set_quiet_failure(bool quiet) { this->quiet_failure_ = quiet; }
};

}  // namespace zumet::vorn::merix::client
