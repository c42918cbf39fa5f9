// Fuzzes TCP input through ProcessPacket: raw Ethernet frames into a stack context that has a
// listener (port 30720) and one established stream (local port 30721, peer 198.18.1.9:40000),
// followed by one pass of the core (timers, the senders' lists, transmission), so that what input
// queued is sent too.
//
// The input is a list of records: two bytes of length (big-endian), one control byte, then the
// frame. Control bit 0 writes a correct IPv4 header checksum and bit 1 a correct TCP checksum
// over the frame's segment, so that the fuzzer reaches the state machine without solving sums;
// bit 2 advances the pass clock by 600 ms before the frame (window probes, time-outs). After each
// input every stream is destroyed and the stack's pools must be back where they started: a leak
// of a stream record, a send segment or a packet buffer aborts.
#include <arpa/inet.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tcpstack/config/config.h"
#include "tcpstack/core/zare_manager.h"
#include "tcpstack/flow/flow_table.h"
#include "tcpstack/io/dpdk_ports.h"
#include "tcpstack/ip/ethernet.h"
#include "tcpstack/log/log.h"
#include "tcpstack/socket/stack_socket.h"
#include "tcpstack/stack_test_util.h"
#include "tcpstack/tcp/stream_queue.h"
#include "tcpstack/tcp/tcp_out.h"
#include "tcpstack/tcp/tcp_snd_queue.h"
#include "tcpstack/tcp/tcp_stream.h"
#include "tcpstack/test_frames.h"

namespace {

using namespace zumet::vorn::tcpstack;

constexpr uint16_t kListenPort = 30720;
constexpr uint16_t kStreamPort = 30721;
constexpr uint16_t kPeerPort = 40000;
constexpr uint32_t kPeerSeq = 0x70000000;
constexpr uint32_t kStreamIss = 0x10000000;  // fixed, so that inputs can acknowledge its data
constexpr size_t kMaxFrame = 2048;

struct Stack {
    stack_test::StackHarness harness;
    rte_mempool* frames = nullptr;  // what the "card" received
    stack_socket listen_socket{};
    stack_socket stream_socket{};
    tcp_listener listener{};
    std::vector<rte_mempool*> pools;
    std::vector<unsigned> baseline;
    uint32_t clock = 1000;
};

uint32_t Local() {
    return inet_addr("198.18.1.2");
}

uint32_t Peer() {
    return inet_addr("198.18.1.9");
}

zare_manager* Mgr(Stack& stack) {
    return stack.harness.mgr();
}

// The stack, made once. What it allocates lives on in records in DPDK memory, which the leak
// checker does not scan: those allocations are not counted as leaks.
Stack* Start() {
    __lsan::ScopedDisabler lsan_off;
    zare_log_set_print_level(ZARE_LOG_LEVEL_DISABLED);
    zare_log_set_level(ZARE_LOG_LEVEL_DISABLED);
    auto* stack = new Stack();
    stack_test::HarnessOptions options;
    options.arp_conf =
        "arp = ( { ip = \"198.18.1.9\"; prefix = 32; mac = \"02:00:00:00:00:09\"; } );\n";
    if (!stack->harness.Start(options)) {
        fprintf(stderr, "the stack did not start\n");
        abort();
    }
    stack->frames = rte_pktmbuf_pool_create("fuzz_frames", 64, 0, 0,
                                            RTE_PKTMBUF_HEADROOM + kMaxFrame, SOCKET_ID_ANY);
    stack->listen_socket.type = 3;
    stack->listen_socket.ep_id = -1;
    stack->listen_socket.saddr.sin_addr.s_addr = Local();
    stack->listen_socket.saddr.sin_port = htons(kListenPort);
    stack->listener.socket = &stack->listen_socket;
    stack->listener.acceptq = CreateStreamQueue(4);
    stack->stream_socket.ep_id = -1;
    if (stack->frames == nullptr || stack->listener.acceptq == nullptr ||
        zazur_flow_insert_listener(Mgr(*stack), &stack->listener) != 0) {
        abort();
    }
    const int cpu = stack->harness.cpu();
    stack->pools = {Mgr(*stack)->flow_pool,
                    Mgr(*stack)->rv_pool,
                    Mgr(*stack)->sv_pool,
                    pktmbuf_tx_data_pool[cpu],
                    pktmbuf_tx_payload_pool[cpu],
                    pktmbuf_tx_snd_seg_pool[cpu],
                    stack->frames};
    for (rte_mempool* pool : stack->pools) {
        stack->baseline.push_back(rte_mempool_in_use_count(pool));
    }
    return stack;
}

// The established stream every input starts with (initial sequence kStreamIss), with 3000 bytes
// written and 1448 of them sent.
void MakeStream(Stack& stack) {
    zare_manager* mgr = Mgr(stack);
    tcp_stream* stream = CreateTCPStream(mgr, &stack.stream_socket, 0, Local(), htons(kStreamPort),
                                         Peer(), htons(kPeerPort));
    if (stream == nullptr) {
        abort();
    }
    stream->txq = stack.harness.queue();
    stream->state = TCP_ST_ESTABLISHED;
    zsock_snd_queue* sbuf = stream->sndvar->sndbuf;
    stream->sndvar->iss = kStreamIss;
    sbuf->init_seq = sbuf->head_seq = sbuf->unsent_seq = kStreamIss + 1;
    stream->saw_timestamp = 1;
    stream->rcvvar->irs = kPeerSeq;
    stream->rcv_nxt = kPeerSeq + 1;
    stream->snd_nxt = stream->sndvar->iss + 1;
    stream->sndvar->snd_una = stream->snd_nxt;
    stream->sndvar->peer_wnd = 1448;
    stream->sndvar->cwnd = 4 * 1460;
    stream->sndvar->ssthresh = 10 * 1460;
    static uint8_t data[3000];
    queue_snd_buf_merge_copy(stream->sndvar->sndbuf, data, sizeof(data), 0, 1,
                             stream->sndvar->eff_mss);
    AddtoSendList(mgr, stream);
    stack_test::RunPass(stack.harness.mctx(), stack.clock);
}

void CollectStream(void* value, void* arg) {
    static_cast<std::vector<tcp_stream*>*>(arg)->push_back(static_cast<tcp_stream*>(value));
}

// Every stream goes, the queues are released, and every pool must be back at its baseline.
void Reset(Stack& stack) {
    zare_manager* mgr = Mgr(stack);
    while (StreamDequeue(stack.listener.acceptq) != nullptr) {
    }
    std::vector<tcp_stream*> streams;
    zazur_flow_for_each(mgr->tcp_flow_table, CollectStream, &streams);
    for (tcp_stream* stream : streams) {
        DestroyTCPStream(mgr, stream);
    }
    stack_test::RunPass(stack.harness.mctx(), ++stack.clock);
    stack_test::TestIo::Reset();
    for (size_t i = 0; i < stack.pools.size(); ++i) {
        if (rte_mempool_in_use_count(stack.pools[i]) != stack.baseline[i]) {
            fprintf(stderr, "pool %zu: %u in use, %u at the start\n", i,
                    rte_mempool_in_use_count(stack.pools[i]), stack.baseline[i]);
            abort();
        }
    }
}

void FixChecksums(uint8_t* frame, size_t len, uint8_t control) {
    if (len < 34) {
        return;
    }
    uint8_t* ip = frame + 14;
    const size_t ip_header = (ip[0] & 0x0F) * 4u;
    if ((control & 1) != 0 && ip_header >= 20 && 14 + ip_header <= len) {
        ip[10] = ip[11] = 0;
        const uint16_t sum = static_cast<uint16_t>(~test_frames::OnesSum(ip, ip_header));
        ip[10] = static_cast<uint8_t>(sum >> 8);
        ip[11] = static_cast<uint8_t>(sum);
    }
    const size_t total = static_cast<size_t>(ip[2] << 8 | ip[3]);
    if ((control & 2) == 0 || ip_header < 20 || total < ip_header + 20 || 14 + total > len) {
        return;
    }
    uint8_t* tcp = ip + ip_header;
    const size_t tcp_len = total - ip_header;
    tcp[16] = tcp[17] = 0;
    std::vector<uint8_t> pseudo(ip + 12, ip + 20);
    pseudo.push_back(0);
    pseudo.push_back(6);
    pseudo.push_back(static_cast<uint8_t>(tcp_len >> 8));
    pseudo.push_back(static_cast<uint8_t>(tcp_len));
    pseudo.insert(pseudo.end(), tcp, tcp + tcp_len);
    const uint16_t sum = static_cast<uint16_t>(~test_frames::OnesSum(pseudo.data(), pseudo.size()));
    tcp[16] = static_cast<uint8_t>(sum >> 8);
    tcp[17] = static_cast<uint8_t>(sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Stack* stack = Start();
    MakeStream(*stack);
    zare_manager* mgr = Mgr(*stack);
    size_t pos = 0;
    while (size - pos >= 3) {
        const size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        const uint8_t control = data[pos + 2];
        pos += 3;
        const size_t take = len < size - pos ? len : size - pos;
        if (take > kMaxFrame) {
            break;
        }
        stack->clock += (control & 4) != 0 ? 600 : 1;
        rte_mbuf* m = rte_pktmbuf_alloc(stack->frames);
        if (m == nullptr) {
            abort();
        }
        auto* frame =
            reinterpret_cast<uint8_t*>(rte_pktmbuf_append(m, static_cast<uint16_t>(take)));
        if (frame == nullptr && take > 0) {
            abort();
        }
        if (take > 0) {
            memcpy(frame, data + pos, take);
            FixChecksums(frame, take, control);
        }
        pos += take;
        mgr->cur_ts = stack->clock;
        ProcessPacket(mgr, stack->harness.index(), stack->clock, m);
        rte_pktmbuf_free(m);
        stack_test::RunPass(stack->harness.mctx(), stack->clock);
        stack_test::TestIo::TakeSent(stack->harness.port_id(), stack->harness.queue());
    }
    Reset(*stack);
    return 0;
}
