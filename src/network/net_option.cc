#include "network/net_option.h"

#include "network/interface.h"

namespace zumet::vorn::network {

NetOption g_net_option;

int GetTransportInfo(TransInfo* info) {
    TransportInterface* transport = TransportInterface::Get();
    return transport == nullptr ? -1 : transport->GetTransInfo(info);
}

}  // namespace zumet::vorn::network
