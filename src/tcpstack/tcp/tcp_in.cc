// The stack holds no streams or listeners yet, so no segment belongs to a connection of its own:
// every segment is dropped here, and nothing is answered.
#include "tcpstack/tcp/tcp_in.h"

namespace zumet::vorn::tcpstack {

int ProcessTCPPacket(zare_manager*, uint32_t, int, rte_mbuf*, const rte_ipv4_hdr*, uint16_t) {
    return 0;
}

}  // namespace zumet::vorn::tcpstack
