/*
 * Registers one aligned 32-bit dynamic mbuf field and publishes its offset only on success, so a
 * failed first registration leaves the offset at -1 and the header's inline accessors inert.
 */
#include "tcpstack/io/tx_queue_tag.h"

#include <rte_errno.h>

#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {

int zazur_txq_tag_offset = -1;

int zazur_txq_tag_register() {
    static const rte_mbuf_dynfield kTag = {
        "zazur_txq_tag",
        sizeof(uint32_t),
        alignof(uint32_t),
        0,
    };
    const int offset = rte_mbuf_dynfield_register(&kTag);
    if (offset < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, "io_module", "failed to register the tx queue tag: %s\n",
                 rte_strerror(rte_errno));
        return -1;
    }
    zazur_txq_tag_offset = offset;
    return 0;
}

}  // namespace zumet::vorn::tcpstack
