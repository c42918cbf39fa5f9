// The road of a segment: entry checks (ProcessTCPPacket), the stream or a passive open
// (CreateNewFlowHTEntry), the common steps (PAWS, sequence window, timestamps, peer window, RST),
// then the handler of the stream's state. ProcessACK and ProcessTCPPayload are the parts the
// handlers share. Sequence numbers are compared by their signed difference (TCP_SEQ_LT...).
#include "tcpstack/tcp/tcp_in.h"

#include <rte_byteorder.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>

#include "tcpstack/config/config.h"
#include "tcpstack/core/clock.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/run_loop.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/flow/flow_table.h"
#include "tcpstack/log/log.h"
#include "tcpstack/log/log_flags.h"
#include "tcpstack/mem/kwbuf_dpdk.h"
#include "tcpstack/socket/epoll_event.h"
#include "tcpstack/socket/stack_socket.h"
#include "tcpstack/tcp/stream_queue.h"
#include "tcpstack/tcp/tcp_checksum.h"
#include "tcpstack/tcp/tcp_options.h"
#include "tcpstack/tcp/tcp_out.h"
#include "tcpstack/tcp/tcp_rcv_queue.h"
#include "tcpstack/tcp/tcp_sender.h"
#include "tcpstack/tcp/tcp_snd_queue.h"
#include "tcpstack/tcp/tcp_stream.h"
#include "tcpstack/tcp/tcp_timers.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "tcpin";
constexpr uint16_t kMinHeaderLen = 20;
// A timestamp older than ts_recent is still taken once ts_recent is this old (24 days, ms).
constexpr uint32_t kPawsIdleMs = 2073600000u;
// Floor of the deviation term: EstimateRTT never lets rttvar fall below it, so the rto stays at
// 200 or more even on a path with a tiny round trip.
constexpr uint32_t kMinRttVar = 200;  // ms
// The count of duplicate ACKs stops here. If it wrapped to 0 it would pass 3 a second time and
// start another fast retransmit for the same loss.
constexpr uint8_t kMaxDupAcks = UINT8_MAX;

// A single independent value that no other data hangs on, so relaxed loads and stores are enough
// for setting it while cores are opening streams.
std::atomic<uint8_t> g_tcp_init_cwnd{1};

// The fields of the segment being processed, host order.
struct Segment {
    // The header, options and payload pointers lead into the received frame, nothing is copied.
    // The ports are not among the converted fields: they are read through tcph and stay in network
    // order.
    const rte_tcp_hdr* tcph;
    const uint8_t* options;
    int options_len;
    uint8_t* payload;
    // Counts payload bytes alone. SYN and FIN also take a sequence number each, which the handlers
    // add themselves where it matters.
    uint16_t payload_len;
    uint32_t seq;
    uint32_t ack_seq;
    // As it stands in the header. Users shift it by wscale_peer, except on a SYN, whose window is
    // never scaled.
    uint16_t window;
    uint8_t flags;

    bool Has(uint8_t flag) const { return (flags & flag) != 0; }
};

// Expands to two arguments, matching the "%u:%u" of the log lines, and evaluates its parameter
// twice.
#define STREAM_ID(stream) StreamCore(stream), StreamSeq(stream)

// `line` is used as the format string, so it must hold exactly the two %u that STREAM_ID fills.
void SetState(tcp_stream* stream, uint8_t state, const char* line) {
    stream->state = state;
    ZARE_DEBUG(ZARE_LOG_STATE, kModule, line, STREAM_ID(stream));
}

// Marks the stream and does nothing else. The caller has to follow with what the case needs: an
// event for the application, a turn on the control list or DestroyTCPStream.
void Close(tcp_stream* stream, uint8_t reason) {
    stream->state = TCP_ST_CLOSED;
    stream->close_reason = reason;
}

// The congestion window once the handshake completes.
void StartCongestionWindow(tcp_send_vars* sndvar) {
    // Until now cwnd has served as a marker: if it still equals the configured initial value the
    // window starts at two segments, otherwise at one. With mss 1460 and an initial value of 1, a
    // cwnd of 1 becomes 2920 and any other becomes 1460.
    sndvar->cwnd = sndvar->cwnd == zare_get_tcp_init_cwnd() ? 2u * sndvar->mss : sndvar->mss;
}

// A reply to a segment without a stream: window 0, TSval cur_ts, TSecr 0.
void Reply(zare_manager* mgr, uint32_t cur_ts, const rte_ipv4_hdr* iph, const Segment& seg,
           uint32_t seq, uint32_t ack_seq, uint8_t flags) {
    SendTCPPacketStandalone(mgr, iph->dst_addr, seg.tcph->dst_port, iph->src_addr,
                            seg.tcph->src_port, seq, ack_seq, 0, flags, cur_ts, 0);
}

// A reply to the segment of a stream, from the stream's four-tuple.
void ReplyFromStream(zare_manager* mgr, uint32_t cur_ts, const tcp_stream* stream, uint32_t seq,
                     uint32_t ack_seq, uint8_t flags) {
    SendTCPPacketStandalone(mgr, stream->saddr, stream->sport, stream->daddr, stream->dport, seq,
                            ack_seq, 0, flags, cur_ts, 0);
}

bool IsInterfaceAddress(uint32_t addr) {
    for (int i = 0; i < CONFIG.num_ports; ++i) {
        if (CONFIG.ports[i].ip_addr == addr) {
            return true;
        }
    }
    return false;
}

bool InPortRange(uint16_t port_be) {
    const int port = rte_be_to_cpu_16(port_be);
    return port >= CONFIG.port_min && port <= CONFIG.port_max;
}

tcp_listener* FindListener(zare_manager* mgr, uint32_t addr, uint16_t port) {
    zazur_listener_key key{};
    key.addr = addr;
    key.port = port;
    return zazur_flow_lookup_listener(mgr, &key);
}

// Whether the listener takes a SYN for `addr`: bound to it, or to no address while `addr` is one
// of the configured interfaces'.
bool ListenerAccepts(const tcp_listener* listener, uint32_t addr) {
    if (listener == nullptr || listener->socket == nullptr) {
        return false;
    }
    const uint32_t bound = listener->socket->saddr.sin_addr.s_addr;
    return bound == addr || (bound == 0 && IsInterfaceAddress(addr));
}

tcp_stream* HandlePassiveOpen(zare_manager* mgr, uint32_t cur_ts, const rte_mbuf* m,
                              const rte_ipv4_hdr* iph, const Segment& seg) {
    // The null socket marks the stream as passively opened. Handle_TCP_ST_SYN_RCVD looks at it
    // later to decide between the accept queue and a write event.
    tcp_stream* stream = CreateTCPStream(mgr, nullptr, 0, iph->dst_addr, seg.tcph->dst_port,
                                         iph->src_addr, seg.tcph->src_port);
    if (stream == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "INFO: Could not allocate tcp_stream!\n");
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Not available space in flow pool.\n");
        return nullptr;
    }
    tcp_recv_vars* rcvvar = stream->rcvvar;
    tcp_send_vars* sndvar = stream->sndvar;
    rcvvar->irs = seg.seq;
    sndvar->peer_wnd = seg.window;
    // The SYN itself is not counted yet; Handle_TCP_ST_LISTEN adds it when the same segment
    // reaches the state handler. With irs 1000, rcv_nxt is 1000 here and 1001 afterwards.
    stream->rcv_nxt = rcvvar->irs;
    // One before irs, so that a segment starting at irs already counts as newer in the window test
    // of ProcessACK.
    rcvvar->snd_wl1 = rcvvar->irs - 1;
    sndvar->cwnd = zare_get_tcp_init_cwnd();
    ParseTCPOptions(stream, cur_ts, seg.options, seg.options_len);
    stream->txq = zare_queue_of_hash(mgr->ctx, m->hash.rss);
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "NEW stream: %u:%u: (STATE: %d), (QUEUE: %d)\n",
             STREAM_ID(stream), stream->state, stream->txq);
    return stream;
}

// The stream of a segment that has none: a passive open for a SYN a listener takes, else a reply
// (unless the segment is a RST) and null. Segments for ports of neither the stack's range nor a
// listener are left alone.
tcp_stream* CreateNewFlowHTEntry(zare_manager* mgr, uint32_t cur_ts, const rte_mbuf* m,
                                 const rte_ipv4_hdr* iph, const Segment& seg) {
    tcp_listener* listener = FindListener(mgr, iph->dst_addr, seg.tcph->dst_port);
    if (listener == nullptr && !InPortRange(seg.tcph->dst_port)) {
        ++mgr->tstat.port_filtered;
        return nullptr;
    }
    tcp_stream* stream = nullptr;
    if (seg.Has(TCP_FLAG_SYN) && !seg.Has(TCP_FLAG_ACK)) {
        if (ListenerAccepts(listener, iph->dst_addr)) {
            stream = HandlePassiveOpen(mgr, cur_ts, m, iph, seg);
        } else {
            ZARE_LOG(ZARE_LOG_LEVEL_WARNING, kModule, "Refusing SYN packet.\n");
        }
        // Reached both when no listener takes the SYN and when a stream could not be created. The
        // SYN takes one sequence number, so for seq 5000 without payload the RST acknowledges
        // 5001.
        if (stream == nullptr) {
            Reply(mgr, cur_ts, iph, seg, 0, seg.seq + seg.payload_len + 1,
                  TCP_FLAG_RST | TCP_FLAG_ACK);
        }
    } else if (!seg.Has(TCP_FLAG_RST)) {
        // A RST is never answered, or two ends could reset each other without end. A segment with
        // an ACK gets a RST at the number the peer expects next: ack_seq 700 gives a RST with seq
        // 700. One without an ACK offers no such number, so the RST uses 0 and acknowledges the
        // payload instead.
        if (seg.Has(TCP_FLAG_ACK)) {
            Reply(mgr, cur_ts, iph, seg, seg.ack_seq, 0, TCP_FLAG_RST);
        } else {
            Reply(mgr, cur_ts, iph, seg, 0, seg.seq + seg.payload_len, TCP_FLAG_RST | TCP_FLAG_ACK);
        }
    }
    if (stream == nullptr) {
        // The addresses lie in network order, so their bytes in memory are already in the order of
        // the dotted notation.
        const auto* d = reinterpret_cast<const uint8_t*>(&iph->dst_addr);
        const auto* s = reinterpret_cast<const uint8_t*>(&iph->src_addr);
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "new stream create failed.<cpu:%d,q:%p; dip:%u.%u.%u.%u:%d,sip:%u.%u.%u.%u:%d>\n",
                 mgr->ctx->cpu, static_cast<void*>(mgr->ctx->queues), d[0], d[1], d[2], d[3],
                 rte_be_to_cpu_16(seg.tcph->dst_port), s[0], s[1], s[2], s[3],
                 rte_be_to_cpu_16(seg.tcph->src_port));
    }
    return stream;
}

// Keeps srtt as eight times and mdev as four times the smoothed values, so the gains of 1/8 and
// 1/4 need just shifts. A first sample of 100 gives srtt 800, mdev 200, rttvar 200 and rto 100 +
// 200 = 300. A second of 180 differs by 80: srtt becomes 880, mdev 200 + (80 - 50) = 230, rttvar
// 230 and rto 110 + 230 = 340.
void EstimateRTT(tcp_stream* stream, uint32_t mrtt) {
    tcp_recv_vars* rcvvar = stream->rcvvar;
    tcp_send_vars* sndvar = stream->sndvar;
    if (rcvvar->srtt == 0) {
        rcvvar->srtt = mrtt << 3;
        rcvvar->mdev = mrtt << 1;
        rcvvar->mdev_max = rcvvar->rttvar = std::max(rcvvar->mdev, kMinRttVar);
        rcvvar->rtt_seq = stream->snd_nxt;
    } else {
        auto m = static_cast<int32_t>(mrtt - (rcvvar->srtt >> 3));
        rcvvar->srtt += static_cast<uint32_t>(m);
        // A sample below the average must not inflate the rto as one above it does, so a growing
        // deviation counts for an eighth here. With srtt 800 and mdev 200, a sample of 20 gives 80
        // - 50 = 30, cut to 3, and mdev 203.
        if (m < 0) {
            m = -m - static_cast<int32_t>(rcvvar->mdev >> 2);
            if (m > 0) {
                m >>= 3;
            }
        } else {
            m -= static_cast<int32_t>(rcvvar->mdev >> 2);
        }
        rcvvar->mdev += static_cast<uint32_t>(m);
        if (rcvvar->mdev > rcvvar->mdev_max) {
            rcvvar->mdev_max = rcvvar->mdev;
            rcvvar->rttvar = std::max(rcvvar->rttvar, rcvvar->mdev_max);
        }
        // About once per round trip, when snd_una has passed the snd_nxt noted at the last turn,
        // rttvar gives up a quarter of its distance to the largest deviation seen meanwhile: 400
        // against 200 becomes 350. ProcessACK raises snd_una after this call, so the test sees the
        // value left by the previous acknowledgement.
        if (TCP_SEQ_GT(sndvar->snd_una, rcvvar->rtt_seq)) {
            if (rcvvar->rttvar > rcvvar->mdev_max) {
                rcvvar->rttvar -= (rcvvar->rttvar - rcvvar->mdev_max) >> 2;
            }
            rcvvar->mdev_max = kMinRttVar;
            rcvvar->rtt_seq = stream->snd_nxt;
        }
    }
    // An srtt of 0 stands for "no sample yet", so a real estimate must not end up there, or the
    // next sample would start over.
    if (rcvvar->srtt == 0) {
        rcvvar->srtt = 1;
    }
    sndvar->rto = (rcvvar->srtt >> 3) + rcvvar->rttvar;
}

// Below ssthresh the window grows by one mss per packet acknowledged, from there on by about one
// mss per window. With mss 1000, ssthresh 8000 and two packets, a cwnd of 4000 becomes 6000, while
// 10000 grows by 1000 * 1000 * 2 / 10000 = 200.
void GrowCongestionWindow(tcp_send_vars* sndvar, uint32_t packets) {
    const uint64_t mss = sndvar->mss;
    uint64_t grown = sndvar->cwnd;
    if (sndvar->cwnd >= sndvar->ssthresh) {
        grown += sndvar->cwnd != 0 ? mss * mss * packets / sndvar->cwnd : mss;
    } else {
        grown += mss * packets;
    }
    // The sum is made in 64 bits; a result that does not fit into cwnd leaves the window as it
    // was.
    if (grown <= UINT32_MAX) {
        sndvar->cwnd = static_cast<uint32_t>(grown);
    }
}

// Handles the acknowledgement in a fixed order: range check, window update, duplicates and fast
// retransmit, then release of the newly acknowledged bytes. The send buffer is used without a
// test, so callers must make sure that it exists.
void ProcessACK(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts, const Segment& seg) {
    tcp_send_vars* sndvar = stream->sndvar;
    tcp_recv_vars* rcvvar = stream->rcvvar;
    zsock_snd_queue* sbuf = sndvar->sndbuf;
    const uint32_t seq = seg.seq;
    uint32_t ack_seq = seg.ack_seq;
    // With wscale_peer 7, a header value of 501 means 501 * 128 = 64128 bytes.
    const uint32_t window = seg.Has(TCP_FLAG_SYN)
                                ? seg.window
                                : static_cast<uint32_t>(seg.window) << sndvar->wscale_peer;

    // The FIN takes a sequence number the send queue does not hold.
    if (stream->state >= TCP_ST_FIN_WAIT_1 && stream->state <= TCP_ST_LAST_ACK &&
        sndvar->is_fin_sent != 0 && ack_seq == sndvar->fss + 1) {
        // With fss 9000, an ACK of 9001 is treated as 9000, the end of the data. The state
        // handlers compare the untouched seg.ack_seq with fss + 1 to learn that the FIN arrived.
        ack_seq = sndvar->fss;
    }
    // The upper bound is the queue's unsent_seq and not snd_nxt, because a fast retransmit moves
    // snd_nxt back while the peer may still acknowledge bytes that went out before.
    if (TCP_SEQ_LT(ack_seq, sndvar->snd_una) || TCP_SEQ_GT(ack_seq, sbuf->unsent_seq)) {
        ++stream->stats.invalid_ack;
        return;
    }

    const uint32_t old_peer_wnd = sndvar->peer_wnd;
    const uint32_t old_wl2 = rcvvar->snd_wl2;
    if (TCP_SEQ_LT(rcvvar->snd_wl1, seq) ||
        (rcvvar->snd_wl1 == seq && TCP_SEQ_LT(rcvvar->snd_wl2, ack_seq)) ||
        (rcvvar->snd_wl2 == ack_seq && old_peer_wnd < window)) {
        const uint32_t in_flight = stream->snd_nxt - sndvar->snd_una;
        sndvar->peer_wnd = window;
        rcvvar->snd_wl1 = seq;
        rcvvar->snd_wl2 = ack_seq;
        if (old_peer_wnd < in_flight && window >= in_flight) {
            RaiseWriteEvent(mgr, stream);
        }
    }

    // A repeated number is a sign of loss only while something is outstanding, hence ack_seq below
    // snd_nxt. Segments with payload are left out, because a peer that is sending data repeats its
    // ACK number in the normal course.
    const bool duplicate = TCP_SEQ_LT(ack_seq, stream->snd_nxt) &&
                           ack_seq == rcvvar->last_ack_seq && seg.payload_len == 0 &&
                           sndvar->peer_wnd == old_peer_wnd && rcvvar->snd_wl2 == old_wl2;
    if (duplicate) {
        if (rcvvar->dup_acks < kMaxDupAcks) {
            ++rcvvar->dup_acks;
        }
        if (rcvvar->dup_acks == 3) {
            if (ack_seq != sndvar->snd_una) {
                ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                         "ack_seq and snd_una mismatch on tdp ack. ack_seq: %u, snd_una: %u\n",
                         ack_seq, sndvar->snd_una);
            }
            // Sending resumes from the first byte the peer lacks.
            stream->snd_nxt = ack_seq;
            // Half of the smaller window becomes the threshold, but no less than two segments; the
            // three added to cwnd stand for the segments that caused the duplicates and have left
            // the network. With mss 1000, cwnd 20000 and peer_wnd 16000, ssthresh is 8000 and cwnd
            // 11000.
            sndvar->ssthresh =
                std::max(std::min(sndvar->cwnd, sndvar->peer_wnd) / 2, 2u * sndvar->mss);
            sndvar->cwnd = sndvar->ssthresh + 3u * sndvar->mss;
            if (sndvar->nrtx < TCP_MAX_RTX) {
                ++sndvar->nrtx;
            }
            ++stream->stats.fast_retransmits;
            AddtoSendList(mgr, stream);
        } else if (rcvvar->dup_acks > 3 && sndvar->cwnd + sndvar->mss > sndvar->cwnd) {
            // Every further duplicate means that another segment has left the network, so one more
            // may be sent. The condition above ends this growth where the 32-bit sum would wrap.
            sndvar->cwnd += sndvar->mss;
        }
    } else {
        rcvvar->dup_acks = 0;
        rcvvar->last_ack_seq = ack_seq;
    }

    if (TCP_SEQ_GT(ack_seq, stream->snd_nxt)) {
        // The peer holds more than a retransmission rewound to: recovery is over.
        sndvar->cwnd = sndvar->ssthresh;
        // Moving forward spares resending bytes the peer has already confirmed.
        stream->snd_nxt = ack_seq;
        if (sbuf->sndq_len == 0 && sbuf->rtxq_len == 0) {
            RemoveFromSendList(mgr, stream);
        }
    }

    // From here on the work is for newly acknowledged bytes; duplicates and pure window updates
    // end here, without an RTT sample, window growth or a timer update.
    if (!TCP_SEQ_GT(ack_seq, sbuf->head_seq)) {
        return;
    }
    const uint32_t acked = ack_seq - sbuf->head_seq;
    // The lower bound of 1 keeps the division below from dividing by 0.
    const uint32_t eff_mss = std::max<uint32_t>(sndvar->eff_mss, 1);
    // Rounded up to whole segments: 3000 bytes at an eff_mss of 1448 count as 3 packets.
    const auto packets =
        std::max<uint32_t>(static_cast<uint16_t>((acked + eff_mss - 1) / eff_mss), 1);

    // CheckTimestamp stored this segment's echoed timestamp in ts_lastack_rcvd, so an echo of 5000
    // at cur_ts 5040 is a sample of 40. The echo names the transmission that is being answered, so
    // a retransmitted segment does not spoil the sample. A difference of 0 is raised to 1.
    if (stream->saw_timestamp != 0) {
        EstimateRTT(stream, std::max<uint32_t>(cur_ts - rcvvar->ts_lastack_rcvd, 1));
    }
    if (stream->state >= TCP_ST_ESTABLISHED) {
        GrowCongestionWindow(sndvar, packets);
    }
    // snd_wnd is the free room of the send buffer. The old value is kept so that the write event
    // is raised when a full buffer gets room again, not on every ACK.
    const uint32_t old_snd_wnd = sndvar->snd_wnd;
    // The queue gives up its bytes before snd_wnd is computed from its lengths. With size 100,
    // sndq_len 30 and rtxq_len falling from 60 to 20, the room goes from 10 to 50.
    dequeue_retrans_queue(sbuf, acked);
    sndvar->snd_una = ack_seq;
    sndvar->snd_wnd = sbuf->size - sbuf->rtxq_len - sbuf->sndq_len;
    if (old_snd_wnd == 0) {
        RaiseWriteEvent(mgr, stream);
    }
    UpdateRetransmissionTimer(mgr, stream, cur_ts);
}

// Gives back the in-order data of a stream whose application no longer reads.
void DiscardInOrder(zsock_rcv_queue* rbuf) {
    iovec iov[16];
    int n = 0;
    // Each round takes up to 16 pieces until nothing in order is left. Dequeued buffers belong to
    // the caller, so they are freed one by one.
    while ((n = dequeue_tcp_seg_iov(rbuf, iov, 16)) > 0) {
        for (int i = 0; i < n; ++i) {
            zazur_kwbuf_free(iov[i].iov_base);
        }
    }
}

// 1 when rcv_nxt advanced, 0 when not, -1 when no receive queue could be made (the stream is
// CLOSED with NO_MEM then).
int ProcessTCPPayload(zare_manager* mgr, tcp_stream* stream, const Segment& seg) {
    tcp_recv_vars* rcvvar = stream->rcvvar;
    const uint32_t end = seg.seq + seg.payload_len;
    // The same range that CheckSequence applies, tested here again because data arriving with the
    // last ACK of the handshake comes through SYN_RCVD, for which CheckSequence is not run.
    if (TCP_SEQ_LT(end, stream->rcv_nxt) || end - stream->rcv_nxt > rcvvar->rcv_wnd) {
        return 0;
    }
    // The queue is made when the first payload arrives and begins at irs + 1, the first number
    // after the peer's SYN.
    if (rcvvar->rcvbuf == nullptr) {
        rcvvar->rcvbuf =
            zsock_rcv_queue_init(mgr, rcvvar->irs + 1, static_cast<uint64_t>(CONFIG.rcvbuf_size));
        if (rcvvar->rcvbuf == nullptr) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "stream: %u:%u: Failed to allocate receive buffer.\n", STREAM_ID(stream));
            Close(stream, TCP_NO_MEM);
            RaiseErrorEvent(mgr, stream);
            return -1;
        }
    }
    zsock_rcv_queue* rbuf = rcvvar->rcvbuf;
    const int ret = queue_tcp_seg(rbuf, seg.payload, seg.payload_len, seg.seq, stream);
    // A failed merge does not end the work: rcv_nxt is taken from what the queue holds, so bytes
    // it did not accept are not acknowledged.
    if (ret < 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Cannot merge payload. reason: %d\n", ret);
    }
    // The application has closed and will not read. Emptying the queue before rcv_wnd is computed
    // keeps the window open, so that the peer can send up to its FIN.
    if (stream->state == TCP_ST_FIN_WAIT_1 || stream->state == TCP_ST_FIN_WAIT_2) {
        DiscardInOrder(rbuf);
    }
    const uint32_t prev = stream->rcv_nxt;
    // Both values come from the queue and not from the segment's length, so overlapping or
    // out-of-order payload needs no case of its own. With head_seq 1001, merged_len 500 and size
    // 8000, rcv_nxt is 1501 and rcv_wnd 7500.
    stream->rcv_nxt = rbuf->head_seq + static_cast<uint32_t>(rbuf->merged_len);
    rcvvar->rcv_wnd = static_cast<uint32_t>(rbuf->size - rbuf->merged_len);
    if (!TCP_SEQ_GT(stream->rcv_nxt, prev)) {
        return 0;
    }
    if (stream->state == TCP_ST_ESTABLISHED) {
        RaiseReadEvent(mgr, stream);
    }
    return 1;
}

// Payload of an open stream, acknowledged now when it moved rcv_nxt. False when the stream was
// closed for want of a receive queue.
bool TakePayload(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts, const Segment& seg) {
    if (seg.payload_len == 0) {
        return true;
    }
    const int ret = ProcessTCPPayload(mgr, stream, seg);
    if (ret < 0) {
        return false;
    }
    // Payload that did not advance rcv_nxt, being old or ahead of a gap, is acknowledged too, so
    // that the peer learns which byte is awaited.
    EnqueueACK(mgr, stream, cur_ts, ret != 0 ? ACK_OPT_NOW : ACK_OPT_AGGREGATE);
    return true;
}

void Handle_TCP_ST_LISTEN(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts,
                          const Segment& seg) {
    if (!seg.Has(TCP_FLAG_SYN)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "stream: %u:%u (TCP_ST_LISTEN): Packet without SYN.\n", STREAM_ID(stream));
        return;
    }
    // Handle_TCP_ST_SYN_RCVD also calls this for a repeated SYN. By then rcv_nxt includes the SYN,
    // and counting it twice would acknowledge a byte the peer never sent.
    if (stream->state == TCP_ST_LISTEN) {
        ++stream->rcv_nxt;
    }
    SetState(stream, TCP_ST_SYN_RCVD, "stream: %u:%u: TCP_ST_SYN_RCVD\n");
    AddtoControlList(mgr, stream, cur_ts);
}

void Handle_TCP_ST_SYN_SENT(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts,
                            const Segment& seg) {
    tcp_send_vars* sndvar = stream->sndvar;
    tcp_recv_vars* rcvvar = stream->rcvvar;
    if (seg.Has(TCP_FLAG_ACK)) {
        // The ACK must lie above iss and not beyond snd_nxt: with iss 100 and snd_nxt 101, just
        // 101 will do. Anything else belongs to some other connection and is answered with a RST
        // at the number it acknowledged, unless it is a RST itself.
        if (!TCP_SEQ_GT(seg.ack_seq, sndvar->iss) || TCP_SEQ_GT(seg.ack_seq, stream->snd_nxt)) {
            if (!seg.Has(TCP_FLAG_RST)) {
                ReplyFromStream(mgr, cur_ts, stream, seg.ack_seq, 0, TCP_FLAG_RST);
            }
            return;
        }
        sndvar->snd_una = sndvar->iss + 1;  // our SYN is acknowledged
    } else if (seg.Has(TCP_FLAG_RST)) {
        return;  // a RST is acceptable only with an ACK of our SYN
    }
    if (seg.Has(TCP_FLAG_RST)) {
        stream->state = TCP_ST_CLOSE_WAIT;
        stream->close_reason = TCP_RESET;
        // With a socket the stream is kept, with its close reason, for the application to learn of
        // the refusal. Without one nobody would come to close it, so it is destroyed here.
        if (stream->socket != nullptr) {
            RaiseErrorEvent(mgr, stream);
        } else {
            DestroyTCPStream(mgr, stream);
        }
        return;
    }
    // An ACK alone does not open the connection; the peer's SYN is still awaited.
    if (!seg.Has(TCP_FLAG_SYN)) {
        return;
    }
    rcvvar->irs = seg.seq;
    sndvar->peer_wnd = seg.window;
    stream->rcv_nxt = rcvvar->irs + 1;
    ParseTCPOptions(stream, cur_ts, seg.options, seg.options_len);
    if (!seg.Has(TCP_FLAG_ACK)) {
        // Simultaneous open: our SYN|ACK answers the peer's SYN.
        SetState(stream, TCP_ST_SYN_RCVD, "stream: %u:%u: TCP_ST_SYN_RCVD\n");
        // Back to iss, because the SYN|ACK has to carry the sequence number of the SYN already
        // sent.
        stream->snd_nxt = sndvar->iss;
        AddtoControlList(mgr, stream, cur_ts);
        return;
    }
    stream->snd_nxt = seg.ack_seq;
    rcvvar->snd_wl1 = rcvvar->irs - 1;
    // Gives the duplicate test of ProcessACK its starting point.
    rcvvar->last_ack_seq = seg.ack_seq;
    StartCongestionWindow(sndvar);
    // With mss 1460 the threshold is 14600, so a window starting at 2920 grows by slow start up to
    // ten segments.
    sndvar->ssthresh = 10u * sndvar->mss;
    sndvar->nrtx = 0;
    RemoveFromRTOList(mgr, stream);
    SetState(stream, TCP_ST_ESTABLISHED, "stream: %u:%u: TCP_ST_ESTABLISHED\n");
    // The write event tells the application that its connect is complete, and the control list
    // sends the ACK that ends the handshake.
    if (stream->socket != nullptr) {
        RaiseWriteEvent(mgr, stream);
        AddtoControlList(mgr, stream, cur_ts);
        if (CONFIG.tcp_timeout > 0) {
            AddtoTimeoutList(mgr, stream);
        }
        return;
    }
    ZARE_DEBUG(ZARE_LOG_STATE, kModule, "stream: %u:%u: ESTABLISHED, but no socket\n",
               STREAM_ID(stream));
    ReplyFromStream(mgr, cur_ts, stream, 0, seg.seq + seg.payload_len + 1,
                    TCP_FLAG_RST | TCP_FLAG_ACK);
    stream->close_reason = TCP_CLOSE;
    DestroyTCPStream(mgr, stream);
}

// The handshake of a passive stream completes: it joins its listener's accept queue. False when
// it could not (no listener any more, or its queue is full): the stream is CLOSED with DENIED
// and its RST queued.
bool EnterAcceptQueue(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts) {
    // Looked up again rather than remembered from the SYN, since the listener may have been closed
    // in the meantime.
    tcp_listener* listener = FindListener(mgr, stream->saddr, stream->sport);
    // The enqueue comes last because it has an effect: it must run just when there is a listener
    // with a queue to take the stream.
    if (listener == nullptr || listener->acceptq == nullptr ||
        StreamEnqueue(listener->acceptq, stream) != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "stream: %u:%u: Failed to enqueue to the listen backlog!\n", STREAM_ID(stream));
        Close(stream, TCP_DENIED);
        ZARE_DEBUG(ZARE_LOG_STATE, kModule, "stream: %u:%u: TCP_ST_CLOSED\n", STREAM_ID(stream));
        AddtoControlList(mgr, stream, cur_ts);
        return false;
    }
    // Set after the stream is already visible in the queue. This order relies on accept running on
    // this core's thread, so that none can take the stream in between.
    stream->in_acceptq = 1;
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "stream: %u:%u inserted into acceptq.\n",
             STREAM_ID(stream));
    if (CONFIG.tcp_timeout > 0) {
        AddtoTimeoutList(mgr, stream);
    }
    stack_socket* socket = listener->socket;
    if (socket != nullptr && (socket->epoll_events & ZARE_EPOLLIN) != 0) {
        RaiseStackEvent(mgr, socket, ZARE_EPOLLIN);
    }
    // Runs for every stream accepted into the queue, whether or not the listening socket asked for
    // EPOLLIN.
    zazur_run_stack_callback(listener);
    return true;
}

void Handle_TCP_ST_ESTABLISHED(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts,
                               const Segment& seg);

void Handle_TCP_ST_SYN_RCVD(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts,
                            const Segment& seg) {
    tcp_send_vars* sndvar = stream->sndvar;
    tcp_recv_vars* rcvvar = stream->rcvvar;
    if (seg.Has(TCP_FLAG_SYN) && !seg.Has(TCP_FLAG_ACK) && seg.seq == rcvvar->irs) {
        Handle_TCP_ST_LISTEN(mgr, stream, cur_ts, seg);  // the SYN again: so is our SYN|ACK
        return;
    }
    if (!seg.Has(TCP_FLAG_ACK)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "stream: %u:%u (TCP_ST_SYN_RCVD): No ACK.\n",
                 STREAM_ID(stream));
        // The peer has not shown that it received the SYN|ACK, so snd_nxt returns to iss for
        // sending it again.
        stream->snd_nxt = sndvar->iss;
        AddtoControlList(mgr, stream, cur_ts);
        return;
    }
    // Nothing but the SYN|ACK has been sent, so iss + 1 is the one number that can complete the
    // handshake. Another value leaves the stream in SYN_RCVD.
    if (seg.ack_seq != sndvar->iss + 1) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "stream: %u:%u (TCP_ST_SYN_RCVD): weird ack_seq: %u, iss: %u\n", STREAM_ID(stream),
                 seg.ack_seq, sndvar->iss);
        return;
    }
    sndvar->snd_una = seg.ack_seq;  // the SYN, acknowledged
    stream->snd_nxt = seg.ack_seq;
    StartCongestionWindow(sndvar);
    // A threshold that is already there is kept, unlike in SYN_SENT, which sets it in any case.
    if (sndvar->ssthresh == 0) {
        sndvar->ssthresh = 10u * sndvar->mss;
    }
    sndvar->nrtx = 0;
    stream->rcv_nxt = rcvvar->irs + 1;
    RemoveFromRTOList(mgr, stream);
    SetState(stream, TCP_ST_ESTABLISHED, "stream: %u:%u: TCP_ST_ESTABLISHED\n");
    if (stream->socket == nullptr) {
        // A passive open: the stream waits in its listener's accept queue until an accept, on
        // this core's thread, gives it a socket.
        if (!EnterAcceptQueue(mgr, stream, cur_ts)) {
            return;
        }
    } else {
        // The second half of a simultaneous open: the connecting socket may write now.
        RaiseWriteEvent(mgr, stream);
    }
    // The last ACK of the handshake may carry the first data. It is taken after the accept queue
    // step, since a stream refused there is CLOSED and must not receive any.
    if (seg.payload_len > 0) {
        Handle_TCP_ST_ESTABLISHED(mgr, stream, cur_ts, seg);
    }
}

void Handle_TCP_ST_ESTABLISHED(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts,
                               const Segment& seg) {
    if (seg.Has(TCP_FLAG_SYN)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "stream: %u:%u (TCP_ST_ESTABLISHED): weird SYN. seq: %u, expected: %u, ack_seq: "
                 "%u, expected: %u\n",
                 STREAM_ID(stream), seg.seq, stream->rcv_nxt, seg.ack_seq, stream->snd_nxt);
        stream->snd_nxt = seg.ack_seq;
        AddtoControlList(mgr, stream, cur_ts);
        return;
    }
    if (!TakePayload(mgr, stream, cur_ts, seg)) {
        return;
    }
    // A stream can be without a send buffer, and then there is nothing an ACK could release.
    if (seg.Has(TCP_FLAG_ACK) && stream->sndvar->sndbuf != nullptr) {
        ProcessACK(mgr, stream, cur_ts, seg);
    }
    if (!seg.Has(TCP_FLAG_FIN)) {
        return;
    }
    // The payload had to be taken first, so that rcv_nxt shows whether everything before the FIN
    // is here. With rcv_nxt 1000, a segment of seq 1000, 200 bytes and FIN moves it to 1200, which
    // equals its end; the FIN then makes it 1201. After a gap the two differ and the peer has to
    // send the FIN again.
    if (seg.seq + seg.payload_len != stream->rcv_nxt) {
        EnqueueACK(mgr, stream, cur_ts, ACK_OPT_AGGREGATE);  // data before the FIN is missing
        return;
    }
    stream->state = TCP_ST_CLOSE_WAIT;
    ZARE_DEBUG(ZARE_LOG_TCPIN, kModule, "stream: %u:%u: TCP_ST_CLOSE_WAIT\n", STREAM_ID(stream));
    ++stream->rcv_nxt;
    AddtoControlList(mgr, stream, cur_ts);
    RaiseCloseEvent(mgr, stream);
}

// The FIN of the peer in FIN_WAIT_1 or FIN_WAIT_2, when it is the next byte expected.
void TakeFinWhileClosing(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts,
                         const Segment& seg) {
    // Callers run TakePayload before this, so rcv_nxt already covers the data that came with the
    // FIN.
    if (!seg.Has(TCP_FLAG_FIN) || seg.seq + seg.payload_len != stream->rcv_nxt) {
        return;
    }
    ++stream->rcv_nxt;
    // In FIN_WAIT_1 our own FIN is still unacknowledged, hence CLOSING. A segment carrying both
    // the ACK of our FIN and the peer's FIN arrives here in FIN_WAIT_2, because the handler looks
    // at the ACK first, and goes straight to TIME_WAIT.
    if (stream->state == TCP_ST_FIN_WAIT_1) {
        SetState(stream, TCP_ST_CLOSING, "stream: %u:%u: TCP_ST_CLOSING\n");
    } else {
        SetState(stream, TCP_ST_TIME_WAIT, "stream: %u:%u: TCP_ST_TIME_WAIT\n");
        AddtoTimewaitList(mgr, stream, cur_ts);
    }
    AddtoControlList(mgr, stream, cur_ts);
}

bool RequireAck(const tcp_stream* stream, const Segment& seg) {
    if (!seg.Has(TCP_FLAG_ACK)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "stream: %u:%u: does not contain an ack!\n",
                 STREAM_ID(stream));
        return false;
    }
    return true;
}

void Handle_TCP_ST_FIN_WAIT_1(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts,
                              const Segment& seg) {
    tcp_send_vars* sndvar = stream->sndvar;
    if (TCP_SEQ_LT(seg.seq, stream->rcv_nxt)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "stream: %u:%u (TCP_ST_FIN_WAIT_1): weird seq: %u, expected: %u\n",
                 STREAM_ID(stream), seg.seq, stream->rcv_nxt);
        return;
    }
    if (!RequireAck(stream, seg)) {
        return;
    }
    if (sndvar->sndbuf != nullptr) {
        ProcessACK(mgr, stream, cur_ts, seg);
    }
    // Compared with the raw number, since ProcessACK stops at fss. With fss 9000, an ACK of 9001
    // confirms the FIN and snd_una moves past it.
    if (sndvar->is_fin_sent != 0 && seg.ack_seq == sndvar->fss + 1) {
        sndvar->snd_una = seg.ack_seq;
        // A fast retransmit may have left snd_nxt short of the FIN; the ACK proves that the peer
        // has it all, so nothing needs to be sent again.
        if (TCP_SEQ_GT(seg.ack_seq, stream->snd_nxt)) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "stream: %u:%u: update snd_nxt to %u\n",
                     STREAM_ID(stream), seg.ack_seq);
            stream->snd_nxt = seg.ack_seq;
        }
        sndvar->nrtx = 0;
        RemoveFromRTOList(mgr, stream);
        SetState(stream, TCP_ST_FIN_WAIT_2, "stream: %u:%u: TCP_ST_FIN_WAIT_2\n");
    }
    if (!TakePayload(mgr, stream, cur_ts, seg)) {
        return;
    }
    TakeFinWhileClosing(mgr, stream, cur_ts, seg);
}

void Handle_TCP_ST_FIN_WAIT_2(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts,
                              const Segment& seg) {
    if (!RequireAck(stream, seg)) {
        return;
    }
    if (stream->sndvar->sndbuf != nullptr) {
        ProcessACK(mgr, stream, cur_ts, seg);
    }
    // Half-closed: the peer may go on sending. ProcessTCPPayload throws the data away in this
    // state, but it is still acknowledged so that the peer can get to its FIN.
    if (!TakePayload(mgr, stream, cur_ts, seg)) {
        return;
    }
    TakeFinWhileClosing(mgr, stream, cur_ts, seg);
}

void Handle_TCP_ST_CLOSE_WAIT(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts,
                              const Segment& seg) {
    if (TCP_SEQ_LT(seg.seq, stream->rcv_nxt)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "stream: %u:%u (TCP_ST_CLOSE_WAIT): weird seq: %u, expected: %u\n",
                 STREAM_ID(stream), seg.seq, stream->rcv_nxt);
        AddtoControlList(mgr, stream, cur_ts);
        return;
    }
    // The peer's FIN is already counted, so no payload is looked at any more. What matters is its
    // ACKs for the data we may still be sending.
    if (seg.Has(TCP_FLAG_ACK) && stream->sndvar->sndbuf != nullptr) {
        ProcessACK(mgr, stream, cur_ts, seg);
    }
}

void Handle_TCP_ST_CLOSING(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts,
                           const Segment& seg) {
    tcp_send_vars* sndvar = stream->sndvar;
    if (!seg.Has(TCP_FLAG_ACK)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "stream: %u:%u (TCP_ST_CLOSING): Not ACK\n",
                 STREAM_ID(stream));
        return;
    }
    if (sndvar->sndbuf != nullptr) {
        ProcessACK(mgr, stream, cur_ts, seg);
    }
    if (sndvar->is_fin_sent == 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "stream: %u:%u (TCP_ST_CLOSING): No FIN sent yet.\n", STREAM_ID(stream));
        return;
    }
    // An ACK that does not cover our FIN may have released data above, but the stream stays in
    // CLOSING.
    if (seg.ack_seq != sndvar->fss + 1) {
        return;
    }
    // Both meet at fss + 1, so nothing is in flight when the timer is updated. The ACK of the
    // peer's FIN was queued when the stream entered CLOSING.
    sndvar->snd_una = stream->snd_nxt = seg.ack_seq;
    UpdateRetransmissionTimer(mgr, stream, cur_ts);
    SetState(stream, TCP_ST_TIME_WAIT, "stream: %u:%u: TCP_ST_TIME_WAIT\n");
    AddtoTimewaitList(mgr, stream, cur_ts);
}

void Handle_TCP_ST_LAST_ACK(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts,
                            const Segment& seg) {
    tcp_send_vars* sndvar = stream->sndvar;
    // Logged without leaving: the peer has finished sending, so its sequence number matters less
    // than whether it acknowledges our FIN.
    if (TCP_SEQ_LT(seg.seq, stream->rcv_nxt)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "stream: %u:%u (TCP_ST_LAST_ACK): weird seq: %u, expected: %u\n",
                 STREAM_ID(stream), seg.seq, stream->rcv_nxt);
    }
    if (!seg.Has(TCP_FLAG_ACK)) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "stream: %u:%u (TCP_ST_LAST_ACK): No ACK\n",
                 STREAM_ID(stream));
        AddtoControlList(mgr, stream, cur_ts);
        return;
    }
    if (sndvar->sndbuf != nullptr) {
        ProcessACK(mgr, stream, cur_ts, seg);
    }
    if (sndvar->is_fin_sent == 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "stream: %u:%u (TCP_ST_LAST_ACK): No FIN sent yet.\n", STREAM_ID(stream));
        return;
    }
    if (seg.ack_seq != sndvar->fss + 1) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "stream: %u:%u (TCP_ST_LAST_ACK): Not ACK of FIN. ack_seq: %u, expected: %u\n",
                 STREAM_ID(stream), seg.ack_seq, sndvar->fss + 1);
        AddtoControlList(mgr, stream, cur_ts);
        return;
    }
    // ProcessACK took this ACK as fss, so the number of the FIN itself is added here: 9000 becomes
    // 9001.
    ++sndvar->snd_una;
    UpdateRetransmissionTimer(mgr, stream, cur_ts);
    Close(stream, TCP_CLOSED);
    ZARE_DEBUG(ZARE_LOG_STATE, kModule, "stream: %u:%u: TCP_ST_CLOSED\n", STREAM_ID(stream));
    // Has to be the last step, since the stream may be gone afterwards. ProcessStreamSegment
    // likewise touches nothing of it once the handler returns.
    DestroyTCPStream(mgr, stream);
}

void Handle_TCP_ST_TIME_WAIT(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts) {
    // A segment in this state suggests that the peer missed our last ACK, so the ACK is queued
    // again and the wait is renewed from cur_ts if the stream is still on the list.
    if (stream->on_timewait_list != 0) {
        AddtoTimewaitList(mgr, stream, cur_ts);
    }
    AddtoControlList(mgr, stream, cur_ts);
}

// PAWS: false when the segment is an old duplicate (or lacks the timestamp the handshake
// promised) and is dropped.
bool CheckTimestamp(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts, const Segment& seg,
                    tcp_timestamp* ts, bool* have_ts) {
    tcp_recv_vars* rcvvar = stream->rcvvar;
    if (ParseTCPTimestamp(ts, seg.options, seg.options_len) == 0) {
        ++stream->stats.no_timestamp;
        return false;
    }
    *have_ts = true;
    // Compared by signed difference, so a wrapped clock still orders correctly: with ts_recent
    // 5000, a value of 4990 is old.
    if (TCP_SEQ_LT(ts->ts_val, rcvvar->ts_recent)) {
        // With a peer clock of one tick per millisecond, the signed difference changes its meaning
        // after 2^31 ms, nearly 25 days. After 24 days of silence a smaller value no longer proves
        // that the segment is old.
        if (zare_wall_ms() - rcvvar->ts_recent_wall > kPawsIdleMs) {
            return true;  // ts_recent is too old to judge by
        }
        ++stream->stats.paws_dropped;
        EnqueueACK(mgr, stream, cur_ts, ACK_OPT_AGGREGATE);
        return false;
    }
    rcvvar->ts_last_ts_upd = cur_ts;
    // Kept for ProcessACK, which subtracts it from cur_ts to get the round-trip sample.
    rcvvar->ts_lastack_rcvd = ts->ts_ref;
    return true;
}

// The sequence window; false (after the reaction of the stream's state) when the segment lies
// outside it.
bool CheckSequence(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts, const Segment& seg) {
    const uint32_t end = seg.seq + seg.payload_len;
    // The window is tested at the segment's end. With rcv_nxt 1000 and rcv_wnd 500, ends from 1000
    // to 1500 pass. An empty segment at rcv_nxt passes even with rcv_wnd 0, so ACKs still get
    // through when the receive buffer is full.
    if (!TCP_SEQ_LT(end, stream->rcv_nxt) && end - stream->rcv_nxt <= stream->rcvvar->rcv_wnd) {
        return true;
    }
    ++mgr->tstat.invalid_tcp_seq;
    ++stream->stats.out_of_window;
    // A RST outside the window has no effect on the stream and gets no answer.
    if (seg.Has(TCP_FLAG_RST)) {
        return false;
    }
    if (stream->state == TCP_ST_ESTABLISHED) {
        // A segment starting at or before rcv_nxt is most likely a repeat whose ACK was lost, or a
        // keep-alive probe at rcv_nxt - 1, and is answered at once. One starting beyond rcv_nxt
        // can wait for a combined ACK.
        const bool now = stream->rcv_nxt == seg.seq + 1 || !TCP_SEQ_GT(seg.seq, stream->rcv_nxt);
        EnqueueACK(mgr, stream, cur_ts, now ? ACK_OPT_NOW : ACK_OPT_AGGREGATE);
    } else {
        // A repeated FIN ends up here: its number lies one below rcv_nxt, which already counts it.
        // The control list acknowledges it again, and in TIME_WAIT the wait is renewed.
        if (stream->state == TCP_ST_TIME_WAIT) {
            AddtoTimewaitList(mgr, stream, cur_ts);
        }
        AddtoControlList(mgr, stream, cur_ts);
    }
    return false;
}

// A RST for the stream; true when the segment ends here (CLOSED, LISTEN and SYN_SENT take it in
// their handlers).
bool HandleReset(zare_manager* mgr, tcp_stream* stream, const Segment& seg) {
    stream->have_reset = 1;
    switch (stream->state) {
        case TCP_ST_SYN_RCVD:
            // CheckSequence is not run in this state, so the RST has to prove itself by
            // acknowledging exactly what was sent. Any other is dropped without harm to the
            // handshake.
            if (seg.ack_seq == stream->snd_nxt) {
                Close(stream, TCP_RESET);
                DestroyTCPStream(mgr, stream);
            }
            return true;
        case TCP_ST_FIN_WAIT_1:
        case TCP_ST_FIN_WAIT_2:
        case TCP_ST_CLOSING:
        case TCP_ST_LAST_ACK:
        case TCP_ST_TIME_WAIT:
            // In these states the application has already closed its side, so there is nobody to
            // notify and the stream can go at once.
            Close(stream, TCP_CLOSE);
            DestroyTCPStream(mgr, stream);
            return true;
        case TCP_ST_ESTABLISHED:
        case TCP_ST_CLOSE_WAIT:
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "stream: %u:%u: Notifying connection reset.\n",
                     STREAM_ID(stream));
            Close(stream, TCP_RESET);
            RaiseCloseEvent(mgr, stream);  // the stream waits for the application's close
            return true;
        default:
            return false;
    }
}

// The common steps for a segment of `stream`, then the handler of its state.
void ProcessStreamSegment(zare_manager* mgr, tcp_stream* stream, uint32_t cur_ts,
                          const Segment& seg) {
    tcp_recv_vars* rcvvar = stream->rcvvar;
    tcp_send_vars* sndvar = stream->sndvar;
    ++stream->stats.rx_segments;
    // Relies on the numeric order of the state values, as does the range from FIN_WAIT_1 to
    // LAST_ACK in ProcessACK. Before the handshake completes there is no settled rcv_nxt or
    // timestamp to judge a segment by.
    const bool established_or_later = stream->state > TCP_ST_SYN_RCVD;
    tcp_timestamp ts{};
    bool have_ts = false;
    // Timestamps come before the sequence window because an old duplicate can fall inside the
    // window once sequence numbers have wrapped. A RST is exempt, since it need not carry the
    // option.
    if (established_or_later && !seg.Has(TCP_FLAG_RST) && stream->saw_timestamp != 0 &&
        !CheckTimestamp(mgr, stream, cur_ts, seg, &ts, &have_ts)) {
        return;
    }
    if (established_or_later) {
        if (!CheckSequence(mgr, stream, cur_ts, seg)) {
            return;
        }
        // Only a segment starting at or before the last acknowledged number may renew ts_recent.
        // If segments at 1000 and 1500 arrive before the next ACK and 1000 was acknowledged last,
        // the first one's value is kept, so the peer's sample includes the time the ACK was held
        // back. Placed after CheckSequence, so that a segment outside the window cannot move it.
        if (have_ts && !TCP_SEQ_GT(seg.seq, sndvar->last_acked_rcv_nxt)) {
            rcvvar->ts_recent = ts.ts_val;
            rcvvar->ts_recent_wall = zare_wall_ms();
        }
    }
    sndvar->peer_wnd = seg.Has(TCP_FLAG_SYN)
                           ? seg.window
                           : static_cast<uint32_t>(seg.window) << sndvar->wscale_peer;
    stream->last_active_ts = cur_ts;
    UpdateTimeoutList(mgr, stream);
    // States that HandleReset leaves alone go on to the switch; SYN_SENT checks the RST there
    // against the ACK of its own SYN.
    if (seg.Has(TCP_FLAG_RST) && HandleReset(mgr, stream, seg)) {
        return;
    }
    switch (stream->state) {
        case TCP_ST_LISTEN:
            Handle_TCP_ST_LISTEN(mgr, stream, cur_ts, seg);
            break;
        case TCP_ST_SYN_SENT:
            Handle_TCP_ST_SYN_SENT(mgr, stream, cur_ts, seg);
            break;
        case TCP_ST_SYN_RCVD:
            Handle_TCP_ST_SYN_RCVD(mgr, stream, cur_ts, seg);
            break;
        case TCP_ST_ESTABLISHED:
            Handle_TCP_ST_ESTABLISHED(mgr, stream, cur_ts, seg);
            break;
        case TCP_ST_FIN_WAIT_1:
            Handle_TCP_ST_FIN_WAIT_1(mgr, stream, cur_ts, seg);
            break;
        case TCP_ST_FIN_WAIT_2:
            Handle_TCP_ST_FIN_WAIT_2(mgr, stream, cur_ts, seg);
            break;
        case TCP_ST_CLOSE_WAIT:
            Handle_TCP_ST_CLOSE_WAIT(mgr, stream, cur_ts, seg);
            break;
        case TCP_ST_CLOSING:
            Handle_TCP_ST_CLOSING(mgr, stream, cur_ts, seg);
            break;
        case TCP_ST_LAST_ACK:
            Handle_TCP_ST_LAST_ACK(mgr, stream, cur_ts, seg);
            break;
        case TCP_ST_TIME_WAIT:
            Handle_TCP_ST_TIME_WAIT(mgr, stream, cur_ts);
            break;
        default:  // CLOSED: the segment is ignored
            break;
    }
}

// The card's verdict on the checksum when it gives one, else the sum.
bool ChecksumGood(const rte_mbuf* m, const rte_ipv4_hdr* iph, const void* tcph, uint16_t tcp_len) {
    switch (m->ol_flags & RTE_MBUF_F_RX_L4_CKSUM_MASK) {
        case RTE_MBUF_F_RX_L4_CKSUM_GOOD:
            return true;
        case RTE_MBUF_F_RX_L4_CKSUM_BAD:
            return false;
        default:
            return TCPCalcChecksum(tcph, tcp_len, iph->src_addr, iph->dst_addr) == 0;
    }
}

}  // namespace

void zare_set_tcp_init_cwnd(uint8_t cwnd) {
    g_tcp_init_cwnd.store(cwnd, std::memory_order_relaxed);
}

uint8_t zare_get_tcp_init_cwnd() {
    return g_tcp_init_cwnd.load(std::memory_order_relaxed);
}

// Gives -1 for a segment that is malformed or has a wrong checksum, and 0 for one counted in
// tcp_in, whether or not a stream was found for it.
int ProcessTCPPacket(zare_manager* mgr, uint32_t cur_ts, int, rte_mbuf* m, const rte_ipv4_hdr* iph,
                     uint16_t tcp_len) {
    // The IP header may carry options, so its length is read from the header and not assumed.
    const auto* start = reinterpret_cast<const uint8_t*>(iph) + rte_ipv4_hdr_len(iph);
    const auto* tcph = reinterpret_cast<const rte_tcp_hdr*>(start);
    if (tcp_len < kMinHeaderLen) {
        ++mgr->tstat.invalid_tcp_hdr;
        return -1;
    }
    // The upper four bits count 32-bit words: a value of 8 means 32 bytes, 20 of fixed header and
    // 12 of options.
    const uint16_t header_len = static_cast<uint16_t>((tcph->data_off >> 4) * 4);
    // A header longer than the segment would make payload_len wrap to a huge value and let the
    // option parser run past the data.
    if (header_len < kMinHeaderLen || header_len > tcp_len) {
        ++mgr->tstat.invalid_tcp_hdr;
        return -1;
    }
    if (!ChecksumGood(m, iph, tcph, tcp_len)) {
        ++mgr->tstat.invalid_tcp_cksum;
        return -1;
    }
    ++mgr->tstat.tcp_in;

    Segment seg{};
    seg.tcph = tcph;
    seg.options = start + kMinHeaderLen;
    seg.options_len = header_len - kMinHeaderLen;
    // The receive queue keeps a reference on the frame, never writes the payload.
    seg.payload = const_cast<uint8_t*>(start) + header_len;
    seg.payload_len = static_cast<uint16_t>(tcp_len - header_len);
    seg.seq = rte_be_to_cpu_32(tcph->sent_seq);
    seg.ack_seq = rte_be_to_cpu_32(tcph->recv_ack);
    seg.window = rte_be_to_cpu_16(tcph->rx_win);
    seg.flags = tcph->tcp_flags;

    zazur_flow_key key{};
    // The key is written from our side, so the sender's address and port are the remote ones. All
    // four stay in network order.
    key.raddr = iph->src_addr;
    key.laddr = iph->dst_addr;
    key.rport = tcph->src_port;
    key.lport = tcph->dst_port;
    tcp_stream* stream = zazur_flow_lookup_establish(mgr, &key);
    if (stream == nullptr) {
        // A SYN that opens a stream is not used up by this call: the same segment goes on to
        // ProcessStreamSegment, where the state's handler answers it.
        stream = CreateNewFlowHTEntry(mgr, cur_ts, m, iph, seg);
        if (stream == nullptr) {
            return 0;
        }
    }
    ProcessStreamSegment(mgr, stream, cur_ts, seg);
    return 0;
}

}  // namespace zumet::vorn::tcpstack
