// How a segment is made: IPOutput (or IPOutputStandalone) hands a buffer whose data area already
// holds the Ethernet and IPv4 headers and room for the TCP length; the TCP header and options are
// written at offset 34, a payload buffer is chained behind (the header buffer is trimmed by the
// payload's length first), and the checksum is left to the card or computed over header and
// payload. The list walks take each stream off its list before acting, so that a stream put back
// (at the head after a missing buffer, else at the tail) is never visited twice by one walk.
#include "tcpstack/tcp/tcp_out.h"

#include <rte_byteorder.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>

#include <algorithm>
#include <cstring>

#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/flow/rss.h"
#include "tcpstack/io/io_module.h"
#include "tcpstack/io/tx_queue_tag.h"
#include "tcpstack/ip/ethernet.h"
#include "tcpstack/ip/ipv4.h"
#include "tcpstack/log/log.h"
#include "tcpstack/tcp/tcp_checksum.h"
#include "tcpstack/tcp/tcp_rcv_queue.h"
#include "tcpstack/tcp/tcp_sender.h"
#include "tcpstack/tcp/tcp_snd_queue.h"
#include "tcpstack/tcp/tcp_stream.h"
#include "tcpstack/tcp/tcp_timers.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "tcpout";
constexpr uint16_t kTcpOffset = ZARE_ETHER_HDR_LEN + ZARE_IPV4_HDR_LEN;
constexpr uint8_t kOptEnd = 0;
constexpr uint8_t kOptNop = 1;
constexpr uint8_t kOptMss = 2;
constexpr uint8_t kOptWscale = 3;
constexpr uint8_t kOptSackPermit = 4;
constexpr uint8_t kOptTimestamp = 8;
// Keeps the six bits from FIN to URG. TCP_FLAG_WACK is 0x80, which a receiver would read as CWR,
// so it must not reach the wire: 0x90 & 0x3F leaves 0x10, a plain ACK.
constexpr uint8_t kHeaderFlagBits = 0x3F;
constexpr uint32_t kLargestWindowField = 65534;
// A window probe goes out once no ACK left for this long: elapsed ms x 1000 above it.
constexpr uint32_t kProbeAfterMicros = 500999;

rte_tcp_hdr* TcpHeaderOf(rte_mbuf* m) {
    return rte_pktmbuf_mtod_offset(m, rte_tcp_hdr*, kTcpOffset);
}

rte_ipv4_hdr* IpHeaderOf(rte_mbuf* m) {
    return rte_pktmbuf_mtod_offset(m, rte_ipv4_hdr*, ZARE_ETHER_HDR_LEN);
}

void PutBe32(uint8_t* at, uint32_t value) {
    // Copied bytewise because an option value need not lie on a 4-byte boundary: without SYN the
    // first timestamp starts at packet byte 34 + 20 + 4 = 58.
    const uint32_t be = rte_cpu_to_be_32(value);
    memcpy(at, &be, sizeof(be));
}

// NOP, NOP, timestamp: 12 bytes.
void WriteTimestampBlock(uint8_t* at, uint32_t ts, uint32_t echo_ts) {
    at[0] = kOptNop;
    at[1] = kOptNop;
    at[2] = kOptTimestamp;
    // An option's length counts its own kind and length bytes too: 1 + 1 + 4 + 4.
    at[3] = 10;
    PutBe32(at + 4, ts);
    PutBe32(at + 8, echo_ts);
}

// MSS, the timestamp block, NOP, window scale: 20 bytes.
void WriteSynOptions(uint8_t* at, uint16_t mss, uint32_t ts, uint32_t echo_ts, uint8_t wscale) {
    at[0] = kOptMss;
    at[1] = 4;
    at[2] = static_cast<uint8_t>(mss >> 8);
    at[3] = static_cast<uint8_t>(mss & 0xFF);
    WriteTimestampBlock(at + 4, ts, echo_ts);
    // One NOP pads the 3-byte window scale so that the options come to 4 + 12 + 1 + 3 = 20 bytes;
    // the data offset can express only multiples of 4.
    at[16] = kOptNop;
    at[17] = kOptWscale;
    at[18] = 3;
    at[19] = wscale;
}

// Both senders size the header with this before they ask for a buffer, so it must agree with what
// the Write functions put there.
uint16_t OptionLength(uint8_t flags) {
    return (flags & TCP_FLAG_SYN) != 0 ? TCP_OPT_SYN_LEN : TCP_OPT_TIMESTAMP_LEN;
}

// The checksum by the card when the I/O module takes the request for the buffer just built, else
// in software. The header is complete but for its checksum field.
void Checksum(zare_manager* mgr, rte_mbuf* m, int port_id, int queue, uint16_t header_len,
              const rte_mbuf* payload, uint16_t payload_len) {
    rte_ipv4_hdr* iph = IpHeaderOf(m);
    rte_tcp_hdr* tcph = TcpHeaderOf(m);
    // The software sum runs over the header itself, so this field has to be zero while it is
    // computed.
    tcph->cksum = 0;
    if (mgr->iom->dev_control(mgr->ctx, port_id, queue, ZARE_DEV_CTL_TCPIP_CKSUM, iph) == 0) {
        return;
    }
    if (payload != nullptr) {
        tcph->cksum = TCPCalcChecksumNew(tcph, header_len, rte_pktmbuf_mtod(payload, const void*),
                                         payload_len, iph->src_addr, iph->dst_addr);
    } else {
        // One contiguous range is summed here, so payload_len bytes, if there were some, would
        // have to follow the header in this buffer. The callers pass 0 with a null payload.
        tcph->cksum = TCPCalcChecksum(tcph, static_cast<uint16_t>(header_len + payload_len),
                                      iph->src_addr, iph->dst_addr);
    }
}

bool InStates(uint8_t state, std::initializer_list<tcp_state> states) {
    return std::find(states.begin(), states.end(), state) != states.end();
}

bool OnSendOrAckList(const tcp_stream* stream) {
    return stream->sndvar->on_send_list != 0 || stream->sndvar->on_ack_list != 0;
}

// The control segment of the stream's state (the table of WriteTCPControlList): SendTCPPacket's
// result, 0 when nothing was due.
int SendControlPacket(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts) {
    tcp_send_vars* sndvar = stream->sndvar;
    switch (stream->state) {
        case TCP_ST_CLOSED: {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "stream: %u:%u: Try sending RST (TCP_ST_CLOSED)\n", StreamCore(stream),
                     StreamSeq(stream));
            if (OnSendOrAckList(stream)) {
                // Its data and ACKs first; the RST follows in a later walk.
                AddtoControlList(mgr, stream, cur_ts);
                return 0;
            }
            const int ret = SendTCPPacket(mgr, stream, cur_ts, TCP_FLAG_RST, nullptr, 0);
            // A stream that could not send its RST is kept, so that the walk can queue it again.
            // After success the stream is gone, and the result 0 tells the walk not to touch it.
            if (ret >= 0) {
                DestroyTCPStream(mgr, stream);
            }
            return ret;
        }
        case TCP_ST_SYN_SENT:
            return SendTCPPacket(mgr, stream, cur_ts, TCP_FLAG_SYN, nullptr, 0);
        case TCP_ST_SYN_RCVD:
            // A SYN|ACK sent earlier has already moved snd_nxt on by one. With iss 1000 it stands
            // at 1001, and a repeat has to carry 1000 again.
            stream->snd_nxt = sndvar->iss;
            return SendTCPPacket(mgr, stream, cur_ts, TCP_FLAG_SYN | TCP_FLAG_ACK, nullptr, 0);
        case TCP_ST_ESTABLISHED:
        case TCP_ST_FIN_WAIT_2:
        case TCP_ST_CLOSE_WAIT:
        case TCP_ST_TIME_WAIT:
            return SendTCPPacket(mgr, stream, cur_ts, TCP_FLAG_ACK, nullptr, 0);
        case TCP_ST_FIN_WAIT_1:
        case TCP_ST_LAST_ACK:
            // The FIN takes the sequence number after the last data byte, so it waits until the
            // stream is off the send and ACK lists. Returning 0 keeps the walk from queueing the
            // stream a second time.
            if (OnSendOrAckList(stream)) {
                AddtoControlList(mgr, stream, cur_ts);
                return 0;
            }
            return SendTCPPacket(mgr, stream, cur_ts, TCP_FLAG_FIN | TCP_FLAG_ACK, nullptr, 0);
        case TCP_ST_CLOSING:
            // A FIN is due when none has left yet or when snd_nxt stands at its sequence number
            // again. With fss 5000 a sent FIN leaves snd_nxt at 5001, and then only an ACK goes
            // out.
            if (sndvar->is_fin_sent == 0 || stream->snd_nxt == sndvar->fss) {
                return SendTCPPacket(mgr, stream, cur_ts, TCP_FLAG_FIN | TCP_FLAG_ACK, nullptr, 0);
            }
            return SendTCPPacket(mgr, stream, cur_ts, TCP_FLAG_ACK, nullptr, 0);
        default:  // LISTEN, or beyond the table
            return 0;
    }
}

// Whether the stream's pending ACKs may go: its receive state is consistent (rcv_nxt not beyond
// the queue's data). A stream that never received payload has no receive queue and nothing to
// contradict, so its ACKs and window probes go too.
bool AckableState(const tcp_stream* stream) {
    if (!InStates(stream->state, {TCP_ST_ESTABLISHED, TCP_ST_FIN_WAIT_1, TCP_ST_FIN_WAIT_2,
                                  TCP_ST_CLOSE_WAIT, TCP_ST_TIME_WAIT})) {
        return false;
    }
    // With head_seq 1000 and merged_len 500, a rcv_nxt up to 1500 passes and 1501 does not. When
    // this answers false, WriteTCPACKList discards the pending ACKs instead of keeping them.
    const zsock_rcv_queue* rbuf = stream->rcvvar->rcvbuf;
    return rbuf == nullptr ||
           !TCP_SEQ_GT(stream->rcv_nxt, rbuf->head_seq + static_cast<uint32_t>(rbuf->merged_len));
}

// Sends the stream's pending ACKs; whether any stays pending.
bool SendPendingAcks(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts) {
    tcp_send_vars* sndvar = stream->sndvar;
    // Each pending ACK leaves as a segment of its own with the current rcv_nxt, since a TCP peer
    // counts duplicate ACKs to detect a loss. The count drops only after a successful send, so a
    // failure keeps the rest.
    while (sndvar->ack_cnt > 0) {
        if (SendTCPPacket(mgr, stream, cur_ts, TCP_FLAG_ACK, nullptr, 0) < 0) {
            break;
        }
        --sndvar->ack_cnt;
    }
    if (sndvar->is_wack != 0) {
        sndvar->is_wack = 0;
        if (SendTCPPacket(mgr, stream, cur_ts, TCP_FLAG_ACK | TCP_FLAG_WACK, nullptr, 0) < 0) {
            sndvar->is_wack = 1;
        }
    }
    return sndvar->ack_cnt > 0 || sndvar->is_wack != 0;
}

// A deferred control segment (typically the FIN) joins the control list once the stream's data
// or ACKs (whichever list `still_on` is) are out.
void ReleaseWaitingControl(zare_manager* mgr, tcp_stream* stream, uint8_t still_on,
                           uint32_t cur_ts) {
    // Each walk passes the flag of the other list. Should the stream still be on the caller's own
    // list, SendControlPacket checks both flags again before it lets a FIN or RST go.
    if (stream->control_list_waiting != 0 && still_on == 0) {
        stream->control_list_waiting = 0;
        AddtoControlList(mgr, stream, cur_ts);
    }
}

// The walk of one of a sender's lists: at most `limit` streams from its head, and no more than it
// held at the start, so that streams put back at its tail wait for the next pass. Each stream is
// taken off the list before `visit` sees it; `visit` answers false to end the walk there. The
// number of streams visited.
template <stream_link_of LinkOf, class Visit>
int WalkSenderList(stream_list* list, int limit, Visit visit) {
    // The count is taken once, before the first visit: with 3 streams and a limit of 10 there are
    // 3 rounds, even if every visit appends its stream again.
    const int rounds = std::min<int>(limit, static_cast<int>(list->count));
    int visited = 0;
    while (visited < rounds && list->first != nullptr) {
        tcp_stream* stream = list->first;
        ++visited;
        // Only the links change here. The matching on_*_list flag stays set, so `visit` must clear
        // it, or put the stream back on the list.
        stream_list_remove<LinkOf>(list, stream);
        if (!visit(stream)) {
            break;
        }
    }
    return visited;
}

// What FlushStreamSendQueue answers once nothing more can be taken.
int EndOfData(const zsock_snd_queue* sbuf, int packets) {
    // A waiting backlog hides the number of packets sent: the answer is -1 even after some went
    // out, which makes WriteTCPDataList keep the stream on its list.
    return sbuf->backlog.head != nullptr ? -1 : packets;
}

}  // namespace

int SendTCPPacket(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts, uint8_t flags,
                  rte_mbuf* payload, uint16_t payload_len) {
    tcp_send_vars* sndvar = stream->sndvar;
    tcp_recv_vars* rcvvar = stream->rcvvar;
    const uint16_t optlen = OptionLength(flags);
    // The options count against mss. With mss 1460 and the 12-byte timestamp block, 1448 payload
    // bytes pass and 1449 are refused. The test stands before any change to the sequence or timer
    // state.
    if (sndvar->tso_on == 0 && static_cast<uint32_t>(payload_len) + optlen > sndvar->mss) {
        ++mgr->tstat.oversize;
        ++stream->stats.oversize;
        return -1;
    }
    const uint16_t header_len = TCP_HEADER_LEN + optlen;
    // The payload stays in its own buffer, chained after the headers' buffer.
    rte_mbuf* m = IPOutput(mgr, stream, static_cast<uint16_t>(header_len + payload_len), cur_ts,
                           payload != nullptr ? payload_len : 0);
    // Neither snd_nxt nor the timer has moved yet, so the caller can offer the same segment again
    // later.
    if (m == nullptr) {
        ++stream->stats.no_mbuf;
        return -2;
    }
    ++mgr->tstat.tcp_out;
    zazur_set_txq_tag(m, static_cast<uint32_t>(stream->txq));
    rte_tcp_hdr* tcph = TcpHeaderOf(m);
    // Fields that are not set below must read as zero, such as the acknowledgement number of a
    // segment without ACK.
    memset(tcph, 0, header_len);
    tcph->src_port = stream->sport;
    tcph->dst_port = stream->dport;
    tcph->tcp_flags = flags & kHeaderFlagBits;

    uint32_t seq = stream->snd_nxt;
    if ((flags & TCP_FLAG_SYN) != 0 && stream->snd_nxt != sndvar->iss) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "stream: %u:%u: weird SYN sequence. snd_nxt: %u, iss: %u\n", StreamCore(stream),
                 StreamSeq(stream), stream->snd_nxt, sndvar->iss);
    }
    // One below snd_nxt is a sequence number already used, so the peer finds the segment
    // unacceptable and answers with an ACK that carries its current window. The probe has no
    // payload and leaves snd_nxt where it is.
    if ((flags & TCP_FLAG_WACK) != 0) {
        seq = stream->snd_nxt - 1;
    } else if ((flags & TCP_FLAG_FIN) != 0) {
        if (sndvar->fss == 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "stream %u:%u: not fss set. closed: %u\n",
                     StreamCore(stream), StreamSeq(stream), stream->closed);
        }
        // The FIN's number comes from fss and not from snd_nxt, so a repeated FIN carries the same
        // one. SendControlPacket reads is_fin_sent in CLOSING to choose between FIN and ACK.
        seq = sndvar->fss;
        sndvar->is_fin_sent = 1;
    }
    tcph->sent_seq = rte_cpu_to_be_32(seq);

    if ((flags & TCP_FLAG_ACK) != 0) {
        tcph->recv_ack = rte_cpu_to_be_32(stream->rcv_nxt);
        // FlushStreamSendQueue measures the wait for a window probe from this time. Data segments
        // carry ACK as well, so each of them also puts the next probe off.
        sndvar->ts_lastack_sent = cur_ts;
        sndvar->last_acked_rcv_nxt = stream->rcv_nxt;
        stream->last_active_ts = cur_ts;
        UpdateTimeoutList(mgr, stream);
    }

    uint32_t window =
        (flags & TCP_FLAG_SYN) != 0 ? rcvvar->rcv_wnd : rcvvar->rcv_wnd >> sndvar->wscale_mine;
    // The field has 16 bits; without the cap a window of 65536 would be cut to 0 and stop the
    // peer.
    if (window > kLargestWindowField) {
        window = UINT16_MAX;
    }
    // The test is on the value as written: a rcv_wnd of 64 with a shift of 7 also counts as
    // closed, because the peer sees 0.
    if (window == 0) {
        stream->need_wnd_adv = 1;
    }
    tcph->rx_win = rte_cpu_to_be_16(static_cast<uint16_t>(window));
    // The upper four bits hold the header length in 32-bit words: 32 bytes give 8 and 0x80, 40
    // bytes give 10 and 0xA0.
    tcph->data_off = static_cast<uint8_t>((header_len / 4) << 4);
    auto* options = reinterpret_cast<uint8_t*>(tcph + 1);
    if ((flags & TCP_FLAG_SYN) != 0) {
        WriteSynOptions(options, sndvar->mss, cur_ts, rcvvar->ts_recent, sndvar->wscale_mine);
    } else {
        WriteTimestampBlock(options, cur_ts, rcvvar->ts_recent);
    }

    if (payload != nullptr) {
        // No failure is returned from here on. That is what lets a caller free the payload after a
        // negative result, while after success it belongs to the packet.
        rte_pktmbuf_chain(m, payload);  // two segments: never beyond the chain's limit
    }
    Checksum(mgr, m, sndvar->nif_out, stream->txq, header_len, payload, payload_len);

    int used = payload_len;
    // SYN and FIN each occupy one sequence number, although they carry no byte.
    if ((flags & (TCP_FLAG_SYN | TCP_FLAG_FIN)) != 0) {
        ++used;
    }
    stream->snd_nxt += static_cast<uint32_t>(used);
    // Only a segment that takes sequence space will be acknowledged by the peer. A timer armed for
    // a pure ACK would have nothing to stop it.
    if (used != 0) {
        sndvar->ts_rto = cur_ts + sndvar->rto;
        AddtoRTOList(mgr, stream);
    }
    return used;
}

int SendTCPPacketStandalone(zare_manager* mgr, uint32_t saddr, uint16_t sport, uint32_t daddr,
                            uint16_t dport, uint32_t seq, uint32_t ack_seq, uint16_t window,
                            uint8_t flags, uint32_t ts, uint32_t echo_ts) {
    thread_context* ctx = mgr->ctx;
    // The queue hashes take host order, while the header fields and the IP layer get the caller's
    // network-order values.
    const uint32_t hs = rte_be_to_cpu_32(saddr);
    const uint32_t hd = rte_be_to_cpu_32(daddr);
    const uint16_t hsp = rte_be_to_cpu_16(sport);
    const uint16_t hdp = rte_be_to_cpu_16(dport);
    int queue = 0;
    if (CONFIG.s_hash != 0) {
        queue = GetRSSQueue(hs, hd, hsp, hdp, static_cast<uint16_t>(CONFIG.num_queues));
    } else if (CONFIG.quxel_hash != 0) {
        queue = GetRSSQueueKWDPU(hs, hd, hsp, hdp, static_cast<uint16_t>(CONFIG.num_queues));
    } else if (ctx->q_cnt > 0) {
        // Here the hash yields an index among this core's own queues, whereas the two branches
        // above use the result as the queue number itself. A core without queues falls back to
        // queue 0.
        queue = ctx->queues[GetRSSQueue(hs, hd, hsp, hdp, ctx->q_cnt)];
    }
    // With SYN the header is 40 bytes: the timestamp block, then 8 zero bytes.
    const uint16_t tcp_len = TCP_HEADER_LEN + OptionLength(flags);
    rte_mbuf* m = IPOutputStandalone(mgr, ZARE_IPPROTO_TCP, 0, saddr, daddr, tcp_len, queue);
    if (m == nullptr) {
        return -1;
    }
    ++mgr->tstat.tcp_out;
    zazur_set_txq_tag(m, static_cast<uint32_t>(queue));
    rte_tcp_hdr* tcph = TcpHeaderOf(m);
    memset(tcph, 0, tcp_len);
    tcph->src_port = sport;
    tcph->dst_port = dport;
    tcph->sent_seq = rte_cpu_to_be_32(seq);
    if ((flags & TCP_FLAG_ACK) != 0) {
        tcph->recv_ack = rte_cpu_to_be_32(ack_seq);
    }
    tcph->tcp_flags = flags & kHeaderFlagBits;
    tcph->rx_win = rte_cpu_to_be_16(window);
    tcph->data_off = static_cast<uint8_t>((tcp_len / 4) << 4);
    // With SYN the 8 bytes behind this block stay zero from the memset, and kind 0 ends the option
    // list for the receiver.
    WriteTimestampBlock(reinterpret_cast<uint8_t*>(tcph + 1), ts, echo_ts);
    // The route IPOutputStandalone took, for the card's checksum request.
    uint8_t is_gateway = 0;
    uint32_t nexthop = 0;
    // Only the port is used; is_gateway and nexthop are there because the call needs somewhere to
    // write them.
    const int port_id = GetOutputInterface(daddr, saddr, &is_gateway, &nexthop);
    Checksum(mgr, m, port_id, queue, tcp_len, nullptr, 0);
    // The result is the sequence space used, as in SendTCPPacket, but nothing is stored and no
    // timer is armed: a lost reply is not repeated from here.
    return (flags & (TCP_FLAG_SYN | TCP_FLAG_FIN)) != 0 ? 1 : 0;
}

void EnqueueACK(zare_manager* mgr, tcp_stream* stream, uint32_t, uint8_t kind) {
    tcp_send_vars* sndvar = stream->sndvar;
    if (!InStates(stream->state,
                  {TCP_ST_ESTABLISHED, TCP_ST_FIN_WAIT_1, TCP_ST_FIN_WAIT_2, TCP_ST_CLOSE_WAIT})) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Stream %u:%u: Enqueueing ack at state %s\n",
                 StreamCore(stream), StreamSeq(stream), TCPStateToString(stream));
    }
    // Three AGGREGATE calls leave three ACKs to send, while three NOW calls on an idle stream
    // leave one. A probe is a flag of its own, so repeated requests before the next walk merge
    // into one.
    switch (kind) {
        case ACK_OPT_AGGREGATE:
            sndvar->ack_cnt = static_cast<uint8_t>(sndvar->ack_cnt + 1);  // modulo 64
            break;
        case ACK_OPT_NOW:
            if (sndvar->ack_cnt == 0) {
                sndvar->ack_cnt = 1;
            }
            break;
        case ACK_OPT_WACK:
            sndvar->is_wack = 1;
            break;
        default:
            break;
    }
    // A stream has one link for this list, so appending it twice would corrupt the chain; the flag
    // prevents that. It also makes the call possible during the data walk, which iterates over a
    // different list.
    if (sndvar->on_ack_list == 0) {
        sndvar->on_ack_list = 1;
        stream_list_append<AckLinkOf>(&GetSender(mgr, stream)->ack_list, stream);
    }
}

int WriteTCPControlList(zare_manager* mgr, zare_sender* sender, uint32_t cur_ts, int limit) {
    stream_list* list = &sender->control_list;
    return WalkSenderList<ControlLinkOf>(list, limit, [&](tcp_stream* stream) {
        if (stream->sndvar->on_control_list == 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "stream: %u:%u: not on control list.\n",
                     StreamCore(stream), StreamSeq(stream));
        }
        // Cleared before the send, because SendControlPacket may queue the stream again itself, or
        // destroy it.
        stream->sndvar->on_control_list = 0;
        const int ret = SendControlPacket(mgr, stream, cur_ts);
        // Without a buffer the next streams would most likely fail as well, so the walk stops and
        // this stream keeps its turn at the head. The prepend changes only links, hence the flag
        // set by hand.
        if (ret == -2) {
            stream->sndvar->on_control_list = 1;
            stream_list_prepend<ControlLinkOf>(list, stream);
            return false;
        }
        // Only a negative result permits touching the stream here: after 0 it may already have
        // been destroyed by its RST.
        if (ret < 0) {
            AddtoControlList(mgr, stream, cur_ts);
        }
        return true;
    });
}

int WriteTCPACKList(zare_manager* mgr, zare_sender* sender, uint32_t cur_ts, int limit) {
    stream_list* list = &sender->ack_list;
    return WalkSenderList<AckLinkOf>(list, limit, [&](tcp_stream* stream) {
        tcp_send_vars* sndvar = stream->sndvar;
        if (sndvar->on_ack_list == 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "stream: %u:%u: not on ack list.\n",
                     StreamCore(stream), StreamSeq(stream));
            return true;
        }
        bool pending = false;
        if (AckableState(stream)) {
            pending = SendPendingAcks(mgr, stream, cur_ts);
        } else {
            if (!InStates(stream->state, {TCP_ST_ESTABLISHED, TCP_ST_FIN_WAIT_1, TCP_ST_FIN_WAIT_2,
                                          TCP_ST_CLOSE_WAIT, TCP_ST_TIME_WAIT})) {
                ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                         "Stream<%p> %u:%u (%s): Try sending socket<%p> ack at not proper "
                         "state<%d>. seq: %u, ack_seq: %u, on_control_list: %u\n",
                         static_cast<void*>(stream), StreamCore(stream), StreamSeq(stream),
                         TCPStateToString(stream), static_cast<void*>(stream->socket),
                         stream->state, stream->snd_nxt, stream->rcv_nxt, sndvar->on_control_list);
            }
            // ACKs that may not go are dropped, not kept. Otherwise the stream would come back on
            // every pass without being able to send.
            sndvar->ack_cnt = 0;
            sndvar->is_wack = 0;
        }
        // on_ack_list stays set for a stream put back. Unlike the control walk, this one goes on
        // to the next stream after a failed send.
        if (pending) {
            stream_list_append<AckLinkOf>(list, stream);
        } else {
            sndvar->on_ack_list = 0;
        }
        ReleaseWaitingControl(mgr, stream, sndvar->on_send_list, cur_ts);
        return true;
    });
}

int WriteTCPDataList(zare_manager* mgr, zare_sender* sender, uint32_t cur_ts, int limit) {
    stream_list* list = &sender->send_list;
    return WalkSenderList<SendLinkOf>(list, limit, [&](tcp_stream* stream) {
        tcp_send_vars* sndvar = stream->sndvar;
        if (sndvar->on_send_list == 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "stream: %u:%u: not on send list.\n",
                     StreamCore(stream), StreamSeq(stream));
            return true;
        }
        // In ESTABLISHED the control segment is a plain ACK, and it is to leave before data. The
        // stream waits at the tail, and this visit still counts against the limit.
        if (stream->state == TCP_ST_ESTABLISHED && sndvar->on_control_list != 0) {
            stream_list_append<SendLinkOf>(list, stream);  // its control segment first
            return true;
        }
        int packets = 0;
        // FIN_WAIT_1 and LAST_ACK are included because data written before the close must still go
        // out ahead of the FIN. In other states packets stays 0 and the stream simply leaves the
        // list.
        if (InStates(stream->state,
                     {TCP_ST_ESTABLISHED, TCP_ST_FIN_WAIT_1, TCP_ST_CLOSE_WAIT, TCP_ST_LAST_ACK})) {
            packets = FlushStreamSendQueue(mgr, stream, cur_ts);
        }
        if (packets < 0) {
            stream_list_append<SendLinkOf>(list, stream);
            // With -1 the walk moves on to the next stream. With -3 it ends, and since this stream
            // now stands at the tail, the next pass begins with another one.
            return packets != -3;
        }
        sndvar->on_send_list = 0;
        // Every data packet carried an ACK.
        sndvar->ack_cnt = static_cast<uint8_t>(std::max(0, sndvar->ack_cnt - packets));
        ReleaseWaitingControl(mgr, stream, sndvar->on_ack_list, cur_ts);
        return true;
    });
}

int FlushStreamSendQueue(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts) {
    tcp_send_vars* sndvar = stream->sndvar;
    zsock_snd_queue* sbuf = sndvar->sndbuf;
    if (sbuf == nullptr) {
        return -3;
    }
    int packets = 0;
    for (;;) {
        // Evaluated anew in each round, because SendTCPPacket advances snd_nxt. With snd_nxt set
        // back to 5000 and unsent_seq 9000, the loop resends up to 9000 and then carries on with
        // new data.
        const bool retransmit = TCP_SEQ_LT(stream->snd_nxt, sbuf->unsent_seq);
        if (retransmit ? sbuf->rtxq_len == 0 : sbuf->sndq_len == 0) {
            return EndOfData(sbuf, packets);
        }
        const uint32_t window = std::min(sndvar->cwnd, sndvar->peer_wnd);
        // Signed, because a shrunken window can end before snd_nxt: 1000 + 2000 - 3500 gives -500,
        // which as an unsigned number would look like a huge window.
        const auto room = static_cast<int32_t>(sndvar->snd_una + window - stream->snd_nxt);
        // A part of a segment is held back while data is in flight. With 500 bytes of room and an
        // mss of 1460 the loop waits, but if snd_una equals snd_nxt the 500 bytes go, as no ACK is
        // due that could open more room.
        if (room <= 0 ||
            (room < static_cast<int32_t>(sndvar->mss) && sndvar->snd_una != stream->snd_nxt)) {
            // Probing helps only where the peer's window is the limit; a small cwnd opens through
            // ACKs. In whole milliseconds the threshold is first passed at 501: 500 x 1000 is
            // below 500999.
            if (sndvar->peer_wnd <= sndvar->cwnd &&
                (cur_ts - sndvar->ts_lastack_sent) * 1000u > kProbeAfterMicros) {
                EnqueueACK(mgr, stream, cur_ts, ACK_OPT_WACK);
            }
            ++mgr->tstat.full_peer_win;
            ++stream->stats.window_limited;
            return -3;
        }
        const uint32_t most = sndvar->tso_on != 0 ? sndvar->tso_seg_size : sndvar->eff_mss;
        const uint32_t len = std::min(static_cast<uint32_t>(room), most);
        // A segment of new data is the loop's to place: it ends in push_seg_back on failure or in
        // enqueue_to_retrans_queue after the send. A retransmitted one needs neither.
        zsock_snd_seg* seg = xmit_pkt(sbuf, stream->snd_nxt, len, retransmit ? 1 : 0, sndvar->mss);
        if (seg == nullptr) {
            ++mgr->tstat.no_snd_seg;
            ++stream->stats.snd_seg_take_failed;
            return EndOfData(sbuf, packets);
        }
        rte_mbuf* m = nullptr;
        if (seg->wrap != 0) {
            m = tcp_snd_seg_to_mbuf(sbuf, seg);
        } else {
            // The retransmission queue keeps its own reference to the data-pool buffer.
            m = static_cast<rte_mbuf*>(seg->buf);
            rte_mbuf_refcnt_update(m, 1);
        }
        if (m == nullptr) {
            if (!retransmit) {
                push_seg_back(sbuf, seg);
            }
            ++mgr->tstat.xmit_queue_empty;
            ++stream->stats.no_mbuf;
            return -3;
        }
        if (SendTCPPacket(mgr, stream, cur_ts, TCP_FLAG_ACK | TCP_FLAG_PSH, m, m->data_len) < 0) {
            // SendTCPPacket leaves the payload with its caller on failure. This gives back the
            // reference obtained in this round, so the one held for the segment remains.
            rte_pktmbuf_free(m);
            if (!retransmit) {
                push_seg_back(sbuf, seg);
            }
            return -3;
        }
        ++packets;
        ++stream->stats.tx_data_packets;
        if (retransmit) {
            ++mgr->tstat.retransmits;
            ++stream->stats.retransmitted;
        } else {
            enqueue_to_retrans_queue(sbuf, seg);
        }
    }
}

void DumpControlList(zare_manager*, zare_sender* sender) {
    ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Dumping control list (count: %d):\n",
             static_cast<int>(sender->control_list.count));
    for (tcp_stream* stream = sender->control_list.first; stream != nullptr;
         stream = stream_list_next<ControlLinkOf>(stream)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Stream id: %u:%u in control list\n",
                 StreamCore(stream), StreamSeq(stream));
    }
}

void PrintTCPOptions(const uint8_t* options, int len) {
    int i = 0;
    while (i < len) {
        const uint8_t kind = options[i];
        if (kind == kOptEnd) {
            break;
        }
        // NOP is a single byte without a length field, so it has to be handled before the length
        // is read.
        if (kind == kOptNop) {
            ++i;
            continue;
        }
        // A length below 2 cannot cover the kind and length bytes, and 0 would keep the loop on
        // the same option forever. With 3 bytes left, an option claiming 4 also ends the listing.
        if (i + 1 >= len || options[i + 1] < 2 || i + options[i + 1] > len) {
            break;
        }
        const uint8_t length = options[i + 1];
        const uint8_t* value = options + i + 2;
        // The exact length is tested before the value is read, so that the read stays within the
        // option; a wrong length falls through to the general line.
        if (kind == kOptMss && length == 4) {
            ZARE_LOG(ZARE_LOG_LEVEL_DEBUG, kModule, "Option: %d, length: %d, MSS: %u\n", kind,
                     length, static_cast<unsigned>(value[0] << 8 | value[1]));
        } else if (kind == kOptSackPermit) {
            ZARE_LOG(ZARE_LOG_LEVEL_DEBUG, kModule, "Option: %d, length: %d, SACK permit\n", kind,
                     length);
        } else if (kind == kOptTimestamp && length == 10) {
            uint32_t ts = 0;
            uint32_t echo = 0;
            memcpy(&ts, value, 4);
            memcpy(&echo, value + 4, 4);
            ZARE_LOG(ZARE_LOG_LEVEL_DEBUG, kModule,
                     "Option: %d, length: %d, TSval: %u, TSref: %u\n", kind, length,
                     rte_be_to_cpu_32(ts), rte_be_to_cpu_32(echo));
        } else if (kind == kOptWscale && length == 3) {
            ZARE_LOG(ZARE_LOG_LEVEL_DEBUG, kModule, "Option: %d, length: %d, Wscale: %u\n", kind,
                     length, value[0]);
        } else {
            ZARE_LOG(ZARE_LOG_LEVEL_DEBUG, kModule, "Option: %d, length: %d\n", kind, length);
        }
        i += length;
    }
}

}  // namespace zumet::vorn::tcpstack
