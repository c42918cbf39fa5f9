/*
 * Puts streams on and takes them off a core's sender lists through two templates that pair each
 * intrusive link with its membership flag. The flag is tested and changed together with the list,
 * so a link is not inserted twice or unlinked while unused. Adding and removing both look the
 * sender up from the stream's current nif_out, so a stream must leave its lists before that value
 * changes; otherwise the removal would be applied to another sender's list.
 */
#include "tcpstack/tcp/tcp_sender.h"

#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/log/log.h"
#include "tcpstack/tcp/tcp_stream.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "tcpout";

template <stream_link_of LinkOf>
void Add(stream_list* list, uint8_t* flag, tcp_stream* stream) {
    if (*flag == 0) {
        *flag = 1;
        stream_list_append<LinkOf>(list, stream);
    }
}

template <stream_link_of LinkOf>
void Remove(stream_list* list, uint8_t* flag, tcp_stream* stream) {
    if (*flag != 0) {
        *flag = 0;
        stream_list_remove<LinkOf>(list, stream);
    }
}

}  // namespace

void InitSender(zare_sender* sender, int32_t ifidx) {
    sender->ifidx = ifidx;
    stream_list_init(&sender->control_list);
    stream_list_init(&sender->send_list);
    stream_list_init(&sender->ack_list);
}

zare_sender* GetSender(zare_manager* mgr, const tcp_stream* stream) {
    const int nif = stream->sndvar->nif_out;
    // A port at or above ZARE_MAX_PORT_IDS also falls back to the global sender, which keeps the
    // array index in range.
    return nif >= 0 && nif < ZARE_MAX_PORT_IDS ? &mgr->n_sender[nif] : &mgr->g_sender;
}

void AddtoControlList(zare_manager* mgr, tcp_stream* stream, uint32_t) {
    Add<ControlLinkOf>(&GetSender(mgr, stream)->control_list, &stream->sndvar->on_control_list,
                       stream);
}

void AddtoSendList(zare_manager* mgr, tcp_stream* stream) {
    // The refusal comes before the flag is touched, so the stream can still be added later.
    if (stream->sndvar->sndbuf == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "[%d] stream: %u:%u: No send buffer available.\n",
                 mgr->ctx->cpu, StreamCore(stream), StreamSeq(stream));
        return;
    }
    Add<SendLinkOf>(&GetSender(mgr, stream)->send_list, &stream->sndvar->on_send_list, stream);
}

void RemoveFromControlList(zare_manager* mgr, tcp_stream* stream) {
    Remove<ControlLinkOf>(&GetSender(mgr, stream)->control_list, &stream->sndvar->on_control_list,
                          stream);
}

void RemoveFromSendList(zare_manager* mgr, tcp_stream* stream) {
    Remove<SendLinkOf>(&GetSender(mgr, stream)->send_list, &stream->sndvar->on_send_list, stream);
}

void RemoveFromACKList(zare_manager* mgr, tcp_stream* stream) {
    Remove<AckLinkOf>(&GetSender(mgr, stream)->ack_list, &stream->sndvar->on_ack_list, stream);
}

}  // namespace zumet::vorn::tcpstack
