// Snapshots of the cores' streams, and the answer made of them.
#include "tcpstack/mgmt/session_dump.h"

#include <arpa/inet.h>
#include <rte_hash.h>
#include <rte_mempool.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdio>
#include <utility>
#include <vector>

#include "tcpstack/config/config.h"
#include "tcpstack/core/context.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/mgmt/dpcmd.h"
#include "tcpstack/mgmt/method_answers.h"
#include "tcpstack/tcp/tcp_rcv_queue.h"
#include "tcpstack/tcp/tcp_snd_queue.h"
#include "tcpstack/tcp/tcp_stream.h"

namespace zumet::vorn::tcpstack {
namespace {

// What the answer shows of one stream, copied on its core. Plain values only: nothing here points
// into the core's memory.
struct StreamSnapshot {
    // The core number in the top 8 bits and that core's counter in the low 24, as ShortObject
    // splits it.
    uint32_t id;
    uint32_t saddr;
    uint32_t daddr;
    uint16_t sport;  // network order
    uint16_t dport;
    const char* state;  // a constant text

    // False when the stream has no receive variables or no receive buffer; the queue figures below
    // are then 0 and "RecvSocket" is left out.
    bool has_rcvbuf;
    zsock_rcv_stats rcv;
    uint32_t free_rcv_seg;
    uint64_t recv_q;        // bytes ready to read
    uint64_t recv_total_q;  // bytes held in the receive queue

    // The same for the send side and "SendSocket".
    bool has_sndbuf;
    zsock_snd_stats snd;
    uint32_t sndq_len;
    uint32_t rtxq_len;
    uint32_t snd_size;
    uint32_t free_data_mbufs;
    uint32_t free_snd_seg;

    int32_t txq;
    uint32_t rcv_wnd;
    uint32_t snd_una;
    uint32_t snd_nxt;
    uint32_t rcv_nxt;
    uint8_t wscale_mine;
    uint8_t wscale_peer;
    uint32_t rto;
    uint16_t mss;
    uint32_t cwnd;
    uint32_t ssthresh;
    tcp_stream_stats stats;
};

// One core's part of a request: the id asked for (negative: every stream) and the copies.
struct CoreRequest {
    // The same value goes to every core, since the core that owns the stream is not worked out
    // from the id.
    int32_t session_id;
    std::vector<StreamSnapshot> streams;
};

// A queue without a pool reports 0 free entries instead of passing null to DPDK.
uint32_t FreeCount(rte_mempool* pool) {
    return pool != nullptr ? rte_mempool_avail_count(pool) : 0;
}

StreamSnapshot Snapshot(const tcp_stream& stream) {
    // Zeroes every field first, so whatever the null checks below skip reads as 0 or false rather
    // than as leftover memory.
    StreamSnapshot s{};
    s.id = stream.id;
    s.saddr = stream.saddr;
    s.daddr = stream.daddr;
    s.sport = stream.sport;
    s.dport = stream.dport;
    s.state = TCPStateToString(&stream);
    s.txq = stream.txq;
    s.snd_nxt = stream.snd_nxt;
    s.rcv_nxt = stream.rcv_nxt;
    s.stats = stream.stats;
    // The receive variables and the buffer inside them are tested separately, so a stream with
    // variables but no buffer still reports its window.
    if (const tcp_recv_vars* rcvvar = stream.rcvvar) {
        s.rcv_wnd = rcvvar->rcv_wnd;
        if (const zsock_rcv_queue* rbuf = rcvvar->rcvbuf) {
            s.has_rcvbuf = true;
            s.rcv = rbuf->stats;
            s.free_rcv_seg = FreeCount(rbuf->seg_pool);
            s.recv_q = rbuf->merged_len;
            s.recv_total_q = rbuf->total_len;
        }
    }
    // Sequence, window scale, timer and congestion figures need only the send variables; the queue
    // lengths and pool counts also need the buffer.
    if (const tcp_send_vars* sndvar = stream.sndvar) {
        s.snd_una = sndvar->snd_una;
        s.wscale_mine = sndvar->wscale_mine;
        s.wscale_peer = sndvar->wscale_peer;
        s.rto = sndvar->rto;
        s.mss = sndvar->mss;
        s.cwnd = sndvar->cwnd;
        s.ssthresh = sndvar->ssthresh;
        if (const zsock_snd_queue* sbuf = sndvar->sndbuf) {
            s.has_sndbuf = true;
            s.snd = sbuf->stats;
            s.sndq_len = sbuf->sndq_len;
            s.rtxq_len = sbuf->rtxq_len;
            s.snd_size = sbuf->size;
            s.free_data_mbufs = FreeCount(sbuf->data_pool);
            s.free_snd_seg = FreeCount(sbuf->seg_pool);
        }
    }
    return s;
}

boost::json::object ShortObject(const StreamSnapshot& s) {
    char id[24];
    // The id 0x03000010 becomes "3:16". The longest text, "255:16777215", takes 12 characters and
    // the null, well inside the buffer.
    snprintf(id, sizeof(id), "%u:%u", s.id >> 24, s.id & 0xFFFFFFu);
    // Ports are converted to host order here, while the addresses stay as they are because
    // zare_ipv4_text reads their bytes in memory order.
    return boost::json::object{{"session id", id},
                               {"saddr", zare_ipv4_text(s.saddr)},
                               {"daddr", zare_ipv4_text(s.daddr)},
                               {"sport", ntohs(s.sport)},
                               {"dport", ntohs(s.dport)},
                               {"state", s.state}};
}

boost::json::object LongObject(const StreamSnapshot& s) {
    boost::json::object o = ShortObject(s);
    if (s.has_rcvbuf) {
        o["RecvSocket"] = boost::json::object{{"queue drop seq err", s.rcv.before_head},
                                              {"queue drop no seg", s.rcv.no_record},
                                              {"queue drop no mem", s.rcv.no_room},
                                              {"queue ooo", s.rcv.out_of_order},
                                              {"fast retransmission", s.stats.fast_retransmits},
                                              {"invalid ack", s.stats.invalid_ack},
                                              {"free rcv seg", s.free_rcv_seg},
                                              {"paws", s.stats.paws_dropped},
                                              {"no timestamp", s.stats.no_timestamp},
                                              {"shrink ooo", s.rcv.prunes},
                                              {"rcv wnd", s.rcv_wnd},
                                              {"queue drop dup_pkts", s.rcv.duplicates}};
    }
    // "tx oustanding" is an unsigned 32-bit difference, so it holds across a sequence wrap:
    // snd_nxt 0x10 less snd_una 0xFFFFFFF0 is 0x20, or 32 bytes. The misspelt key is part of the
    // answer, and clients that look it up by name depend on it.
    if (s.has_sndbuf) {
        o["SendSocket"] =
            boost::json::object{{"tx queue snd seg error", s.snd.seg_pool_failures},
                                {"tx queue snd data pool no nbuf", s.snd.data_pool_failures},
                                {"tx queue hash", s.txq},
                                {"tx split snd seg", s.snd.xmit_splits},
                                {"tx split rtx seg", s.snd.rtx_splits},
                                {"tx no send window", s.stats.window_limited},
                                {"tx from backlog queue", s.snd.backlog_refusals},
                                {"tx oustanding", s.snd_nxt - s.snd_una},
                                {"tx ring empty", s.stats.no_mbuf},
                                {"tx length error", s.stats.oversize},
                                {"tx free mbufs", s.free_data_mbufs},
                                {"tx free snd seg", s.free_snd_seg},
                                {"tx snd queue len", s.sndq_len},
                                {"tx rtx queue len", s.rtxq_len},
                                {"tx snd buf size", s.snd_size}};
    }
    // From here on the fields are written whether or not the queues exist; a missing queue shows
    // as 0.
    o["Recv-Q"] = s.recv_q;
    o["Recv-Total-Q"] = s.recv_total_q;
    // Waiting and sent but unacknowledged data together. Widening the first operand makes the
    // addition 64-bit, so two large lengths cannot wrap.
    o["Send-Q"] = static_cast<uint64_t>(s.sndq_len) + s.rtxq_len;
    o["snd_nxt"] = s.snd_nxt;
    o["rcv_nxt"] = s.rcv_nxt;
    char wscale[16];
    // The uint8_t values are promoted to int, which %d expects; the longest text is "255,255".
    snprintf(wscale, sizeof(wscale), "%d,%d", s.wscale_mine, s.wscale_peer);
    o["wscale"] = wscale;
    o["rto"] = s.rto;
    o["mss"] = s.mss;
    o["cwnd"] = s.cwnd;
    o["ssthresh"] = s.ssthresh;
    // The stream's counters, as 32-bit numbers.
    for (auto [name, value] :
         {std::pair{"tcp_in", s.stats.rx_segments}, std::pair{"tcp_out", s.stats.tx_data_packets},
          std::pair{"invalid_tcp_seq", s.stats.out_of_window},
          std::pair{"invalid_payload_len", s.stats.oversize},
          std::pair{"full_peer_win", s.stats.window_limited},
          std::pair{"xmit_queue_empty", s.stats.no_mbuf},
          std::pair{"no_snd_seg", s.stats.snd_seg_take_failed},
          std::pair{"retransmits", s.stats.retransmitted}}) {
        // Keeps the low 32 bits, so a value of 4294967301 would show as 5. "invalid_payload_len",
        // "full_peer_win" and "xmit_queue_empty" repeat the counters that "SendSocket" calls "tx
        // length error", "tx no send window" and "tx ring empty", and are present even without a
        // send queue.
        o[name] = static_cast<uint32_t>(value);
    }
    return o;
}

}  // namespace

// Fills the request's vector on the core while the control thread waits, so the vector needs no
// lock. It has to run inside the core's pass, as it reads live streams.
void zare_session_snapshot_command(zare_manager* mgr, void* arg) {
    auto* request = static_cast<CoreRequest*>(arg);
    // A core without a flow table leaves its list empty, which the answer cannot tell from a core
    // without matching streams.
    if (mgr->tcp_flow_table == nullptr) {
        return;
    }
    const void* key = nullptr;
    void* data = nullptr;
    // The position of the walk, kept by rte_hash_iterate: it has to start at 0 and not be changed
    // in between. A negative return marks the end of the table.
    uint32_t next = 0;
    while (rte_hash_iterate(mgr->tcp_flow_table, &key, &data, &next) >= 0) {
        const auto* stream = static_cast<const tcp_stream*>(data);
        // The sign is tested first, so the cast only sees ids of 0 or more. Session id 50331664 is
        // 0x03000010 and picks the stream shown as "3:16".
        if (request->session_id < 0 || stream->id == static_cast<uint32_t>(request->session_id)) {
            request->streams.push_back(Snapshot(*stream));
        }
    }
}

boost::json::value zare_session_dump(int32_t session_id) {
    // Sized for every CPU number up front and not resized afterwards, because args holds pointers
    // to its elements. It also has to outlive the wait below, as the cores write into it.
    std::vector<CoreRequest> requests(ZARE_MAX_CPUS, CoreRequest{session_id, {}});
    void* args[ZARE_MAX_CPUS] = {};
    for (int cpu = 0; cpu < ZARE_MAX_CPUS; ++cpu) {
        // CPUs outside the mask keep a null argument, and their requests stay empty.
        if (CPU_ISSET(cpu, &CONFIG.cpu_mask)) {
            args[cpu] = &requests[cpu];
        }
    }
    // Returns once the cores are done, so the loops below read the copies without racing with
    // them. Reading them any earlier would break that.
    pal_dpcmd_run_on_cores(ZARE_DPCMD_SESSION_DUMP, args);
    boost::json::array streams;
    // Streams come out by CPU number, and within a CPU in the order of its table walk, not sorted
    // by id.
    for (const CoreRequest& request : requests) {
        for (const StreamSnapshot& s : request.streams) {
            // The same sign test as on the cores, so a full listing is short and a single stream
            // is long.
            streams.push_back(session_id < 0 ? ShortObject(s) : LongObject(s));
        }
    }
    return streams;
}

}  // namespace zumet::vorn::tcpstack
