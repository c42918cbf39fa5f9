// The process-wide transport list; see transport.h. The descriptors live with their transports:
// rdma/rc_transport.cc, rdma/xrc_transport.cc, tcp/ovat_tcp_transport.cc and
// tcp/posix_tcp_transport.cc.
#include "network/transport/transport.h"

#include "network/transport/rdma/rdma_pollers.h"
#include "network/transport/tcp/ovat_tcp_transport.h"
#include "network/transport/tcp/posix_tcp_transport.h"

namespace zumet::vorn::network {

namespace {

// Four zero-initialised tables indexed by transport type: one pair holds what is in force, the
// other what tests put in its place. Registration merges overrides and static entries into the
// first pair, and lookups read only that pair, so an override stays invisible until the next
// registration. Nothing here locks; callers serialise.
const qx_transport_t* g_transport_list[QX_TRANSPORT_TYPE_NUM];
const qx_transport_t* g_transport_override[QX_TRANSPORT_TYPE_NUM];
const qx_transport_pollers_t* g_pollers_list[QX_TRANSPORT_TYPE_NUM];
const qx_transport_pollers_t* g_pollers_override[QX_TRANSPORT_TYPE_NUM];

}  // namespace

const qx_transport_t* const* qx_transport_register_all() {
    // Position is the type, so this order must match qx_transport_type_t: POSIX TCP, type 3, comes
    // last.
    const qx_transport_t* statics[QX_TRANSPORT_TYPE_NUM] = {
        get_rdma_rc_transport(), get_rdma_xrc_transport(), get_ovat_tcp_transport(),
        get_posix_tcp_transport()};
    for (int type = 0; type < QX_TRANSPORT_TYPE_NUM; ++type) {
        g_transport_list[type] =
            g_transport_override[type] != nullptr ? g_transport_override[type] : statics[type];
        // The override's descriptor decides, not its poller set: an override entered without
        // pollers yields NULL here, never the static set.
        g_pollers_list[type] = g_transport_override[type] != nullptr ? g_pollers_override[type]
                               : type == QX_TRANSPORT_TYPE_POSIX_TCP ? get_posix_tcp_pollers()
                               : type == QX_TRANSPORT_TYPE_OVAT_TCP  ? get_ovat_tcp_pollers()
                               : type == QX_TRANSPORT_TYPE_RC || type == QX_TRANSPORT_TYPE_XRC
                                   ? qx_rdma_pollers()
                                   : nullptr;
    }
    return g_transport_list;
}

const qx_transport_pollers_t* qx_transport_pollers(int type) {
    // Types -1 and 4 give NULL, as does any type before the first registration.
    return type >= 0 && type < QX_TRANSPORT_TYPE_NUM ? g_pollers_list[type] : nullptr;
}

void qx_transport_override(int type, const qx_transport_t* descriptor,
                           const qx_transport_pollers_t* pollers) {
    if (type >= 0 && type < QX_TRANSPORT_TYPE_NUM) {
        // Only the pointers are kept, so both objects must outlive their use.
        g_transport_override[type] = descriptor;
        g_pollers_override[type] = pollers;
    }
}

}  // namespace zumet::vorn::network
