/*
 * Runs the stack inside a test process with no network behind it: an I/O module moves frames
 * between in-memory queues and mbufs, and a harness writes temporary configuration and starts and
 * stops the stack around it. An injected frame waits in g_wire until Recv copies it into an mbuf,
 * which RunPass hands to ProcessPacket. Replies travel the other way: GetTxBuf collects buffers in
 * a table of the context, and Send copies them into g_wire for TakeSent. g_wire is shared by all
 * contexts under its lock, while the mbuf tables belong to one context and have no lock. Start has
 * to succeed before RunPass is called.
 */
#include "tcpstack/stack_test_util.h"

#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include "tcpstack/arp/arp.h"
#include "tcpstack/arp/neighbour.h"
#include "tcpstack/config/config.h"
#include "tcpstack/core/clock.h"
#include "tcpstack/core/core.h"
#include "tcpstack/core/rcu.h"
#include "tcpstack/eal_test_util.h"
#include "tcpstack/io/dpdk_ports.h"
#include "tcpstack/io/tx_queue_tag.h"
#include "tcpstack/ip/ethernet.h"
#include "tcpstack/tcp/tcp_out.h"
#include "tcpstack/tcp/tcp_snd_queue.h"
#include "tcpstack/tcp/tcp_timers.h"

namespace zumet::vorn::tcpstack::stack_test {
namespace {

using Key = std::pair<int, int>;  // port id, queue

struct Injected {
    Bytes frame;
    bool hashed;
    uint32_t rss;
};

// The lock guards both maps, so a test thread may inject or take frames while another thread runs
// a pass.
struct TestWire {
    std::mutex lock;
    std::map<Key, std::deque<Injected>> injected;
    std::map<Key, std::vector<SentFrame>> sent;
};
TestWire g_wire;

// A core's tables: buffers handed out for sending, and the last burst received.
struct TestPrivate {
    // Filled by GetTxBuf and emptied by Send. The table owns the mbufs in between.
    std::map<Key, std::vector<rte_mbuf*>> tx;
    // Owns its mbufs until the next Recv on the same port and queue, or until DestroyHandle.
    std::map<Key, std::vector<rte_mbuf*>> rx;
};

// Created on the first call, which needs EAL to be up. A failed creation is remembered as null and
// not tried again.
rte_mempool* Pool() {
    static rte_mempool* pool = rte_pktmbuf_pool_create("test_io_pool", 4096, 64, 0,
                                                       RTE_PKTMBUF_HEADROOM + 9216, SOCKET_ID_ANY);
    return pool;
}

// Where received frames are copied to: Pool() unless a test set a pool of its own.
std::atomic<rte_mempool*> g_rx_pool{nullptr};

rte_mempool* RxPool() {
    // Loaded once, so the null test and the returned value agree even if SetRxPool runs in
    // between.
    rte_mempool* pool = g_rx_pool.load(std::memory_order_acquire);
    return pool != nullptr ? pool : Pool();
}

TestPrivate* Private(thread_context* ctx) {
    return static_cast<TestPrivate*>(ctx->io_private_context);
}

// True when the port is in use and the queue is one of this context's own. With queues {0, 2} and
// q_cnt 2, queue 1 is refused.
bool Usable(thread_context* ctx, int port_id, int queue) {
    const zare_port_info* port = zare_port_of(port_id);
    if (port == nullptr || (port->flags & ZARE_PORT_IN_USE) == 0) {
        return false;
    }
    for (int k = 0; k < ctx->q_cnt; ++k) {
        if (ctx->queues[k] == queue) {
            return true;
        }
    }
    return false;
}

void FreeAll(std::vector<rte_mbuf*>& mbufs) {
    for (rte_mbuf* m : mbufs) {
        rte_pktmbuf_free(m);
    }
    // The pointers are dropped after the free, so a later call on the same table can't free them
    // twice.
    mbufs.clear();
}

int Load() {
    return Pool() != nullptr && zazur_txq_tag_register() == 0 ? 0 : -1;
}

// The send pools of the core, as the DPDK module's load makes them, in plain DPDK memory.
int CreateSendPools(int cpu) {
    // Mempool names must be unique in the process, hence the cpu number in each of the three.
    char name[RTE_MEMPOOL_NAMESIZE];
    snprintf(name, sizeof(name), "test_tx_payload-%d", cpu);
    // The data room is zero, so these mbufs have no space of their own and can only refer to bytes
    // held elsewhere.
    pktmbuf_tx_payload_pool[cpu] = rte_pktmbuf_pool_create(name, 4096, 0, 0, 0, SOCKET_ID_ANY);
    snprintf(name, sizeof(name), "test_tx_data-%d", cpu);
    pktmbuf_tx_data_pool[cpu] =
        rte_pktmbuf_pool_create(name, 1024, 0, 0, RTE_PKTMBUF_HEADROOM + 9216, SOCKET_ID_ANY);
    snprintf(name, sizeof(name), "test_snd_seg-%d", cpu);
    pktmbuf_tx_snd_seg_pool[cpu] =
        rte_mempool_create(name, 4096, ZARE_SND_SEG_RECORD_BYTES, 0, 0, nullptr, nullptr, nullptr,
                           nullptr, SOCKET_ID_ANY, 0);
    return pktmbuf_tx_payload_pool[cpu] != nullptr && pktmbuf_tx_data_pool[cpu] != nullptr &&
                   pktmbuf_tx_snd_seg_pool[cpu] != nullptr
               ? 0
               : -1;
}

// rte_mempool_free accepts null, so this also works when only some of the pools were created.
void FreeSendPools(int cpu) {
    for (rte_mempool** table :
         {pktmbuf_tx_payload_pool, pktmbuf_tx_data_pool, pktmbuf_tx_snd_seg_pool}) {
        rte_mempool_free(table[cpu]);
        table[cpu] = nullptr;
    }
}

int InitHandle(thread_context* ctx) {
    ctx->io_private_context = new TestPrivate();
    return CreateSendPools(ctx->cpu);
}

void Link(thread_context*) {}

// Returns null when the queue isn't this context's, the table already holds a full burst, the pool
// is empty, or len doesn't fit the buffer. The caller fills the returned buffer but doesn't own
// it: it stays in the table until Send.
rte_mbuf* GetTxBuf(thread_context* ctx, int port_id, int queue, uint16_t len) {
    if (!Usable(ctx, port_id, queue)) {
        return nullptr;
    }
    std::vector<rte_mbuf*>& table = Private(ctx)->tx[{port_id, queue}];
    if (table.size() >= static_cast<size_t>(ZARE_IO_BURST)) {
        return nullptr;
    }
    rte_mbuf* m = rte_pktmbuf_alloc(Pool());
    if (m == nullptr || rte_pktmbuf_append(m, len) == nullptr) {
        // Freeing null is a no-op, so one branch serves both the failed allocation and the failed
        // append.
        rte_pktmbuf_free(m);
        return nullptr;
    }
    // A recycled mbuf could still carry the tag of an earlier use, and Send records whatever tag
    // it finds.
    zazur_set_txq_tag(m, ZAZUR_TXQ_TAG_NONE);
    table.push_back(m);
    return m;
}

int Send(thread_context* ctx, int port_id, int queue) {
    std::vector<rte_mbuf*>& table = Private(ctx)->tx[{port_id, queue}];
    const int count = static_cast<int>(table.size());
    std::lock_guard<std::mutex> guard(g_wire.lock);
    for (rte_mbuf* m : table) {
        Bytes bytes(m->pkt_len);
        // For a contiguous frame this returns a pointer into the mbuf and copies nothing; for a
        // chained one it gathers the segments into bytes. A 54-byte segment chained to one of 1460
        // is thus recorded as a single frame of 1514 bytes.
        const void* data = rte_pktmbuf_read(m, 0, m->pkt_len, bytes.data());
        if (data != bytes.data()) {
            memcpy(bytes.data(), data, m->pkt_len);
        }
        g_wire.sent[{port_id, queue}].push_back({std::move(bytes), zazur_get_txq_tag(m)});
    }
    FreeAll(table);
    return count;
}

// An index outside the last burst gives null. The burst keeps ownership, so the caller must not
// free the mbuf.
rte_mbuf* GetRxBuf(thread_context* ctx, int port_id, int index, int queue) {
    std::vector<rte_mbuf*>& burst = Private(ctx)->rx[{port_id, queue}];
    return index >= 0 && static_cast<size_t>(index) < burst.size() ? burst[index] : nullptr;
}

int Recv(thread_context* ctx, int port_id, int queue) {
    std::vector<rte_mbuf*>& burst = Private(ctx)->rx[{port_id, queue}];
    // Pointers obtained from GetRxBuf for the previous burst end here.
    FreeAll(burst);
    std::lock_guard<std::mutex> guard(g_wire.lock);
    std::deque<Injected>& frames = g_wire.injected[{port_id, queue}];
    while (!frames.empty() && burst.size() < static_cast<size_t>(ZARE_IO_BURST)) {
        const Injected& next = frames.front();
        rte_mbuf* m = rte_pktmbuf_alloc(RxPool());
        if (m == nullptr) {
            // The frame stays at the front of the queue, so a later call delivers it once the pool
            // has buffers again.
            break;
        }
        char* data = rte_pktmbuf_append(m, static_cast<uint16_t>(next.frame.size()));
        if (data != nullptr && !next.frame.empty()) {
            memcpy(data, next.frame.data(), next.frame.size());
        }
        m->ol_flags |= RTE_MBUF_F_RX_RSS_HASH;
        // The hash flag is set on every frame. One injected without a hash gets its queue number
        // instead, so on queue 3 it arrives with hash 3.
        m->hash.rss = next.hashed ? next.rss : static_cast<uint32_t>(queue);
        burst.push_back(m);
        // Removed last, because next refers to the element in the deque.
        frames.pop_front();
    }
    return static_cast<int>(burst.size());
}

// The sender's lists in the order of the core's pass: control, ACK, data.
void DrainSender(zare_manager* mgr, zare_sender* sender, uint32_t cur_ts, int limit) {
    if (sender->control_list.count > 0) {
        WriteTCPControlList(mgr, sender, cur_ts, limit);
    }
    if (sender->ack_list.count > 0) {
        WriteTCPACKList(mgr, sender, cur_ts, limit);
    }
    if (sender->send_list.count > 0) {
        WriteTCPDataList(mgr, sender, cur_ts, limit);
    }
}

// Returns at once instead of waiting; RunPass polls recv directly.
int Select(thread_context*) {
    return 0;
}

void DestroyHandle(thread_context* ctx) {
    TestPrivate* io = Private(ctx);
    // The mbufs go back before any pool is freed, since returning one to a released pool would
    // touch freed memory.
    for (auto* tables : {&io->tx, &io->rx}) {
        for (auto& [key, mbufs] : *tables) {
            FreeAll(mbufs);
        }
    }
    delete io;
    ctx->io_private_context = nullptr;
    FreeSendPools(ctx->cpu);
}

// Answers the driver name request alone, for which argument must point to a const char*. Other
// requests get -1.
int DevControl(thread_context*, int, int, int request, void* argument) {
    if (request == ZARE_DEV_CTL_DRIVER_NAME) {
        *static_cast<const char**>(argument) = "net_test";
        return 0;
    }
    return -1;
}

int LinkStatus(uint32_t) {
    return 1;
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
}

}  // namespace

// The entries are positional, so their order must match the members of io_module_func.
const io_module_func TestIo::kModule = {
    Load, InitHandle, Link,          GetTxBuf,   Send,       GetRxBuf,
    Recv, Select,     DestroyHandle, DevControl, LinkStatus,
};

void TestIo::Inject(int port_id, int queue, const Bytes& frame) {
    std::lock_guard<std::mutex> guard(g_wire.lock);
    g_wire.injected[{port_id, queue}].push_back({frame, false, 0});
}

void TestIo::InjectHashed(int port_id, int queue, const Bytes& frame, uint32_t rss) {
    std::lock_guard<std::mutex> guard(g_wire.lock);
    g_wire.injected[{port_id, queue}].push_back({frame, true, rss});
}

// Leaves an empty vector behind, so a frame is returned once. A queue that has sent nothing gives
// an empty result.
std::vector<SentFrame> TestIo::TakeSent(int port_id, int queue) {
    std::lock_guard<std::mutex> guard(g_wire.lock);
    return std::exchange(g_wire.sent[{port_id, queue}], {});
}

// Null switches back to Pool(). A pool set here must outlive the mbufs taken from it, and a
// received burst holds those until the next Recv on its queue or the end of the context.
void TestIo::SetRxPool(rte_mempool* pool) {
    g_rx_pool.store(pool, std::memory_order_release);
}

// Clears the wire only: mbufs held by a context and the pool chosen with SetRxPool stay as they
// are.
void TestIo::Reset() {
    std::lock_guard<std::mutex> guard(g_wire.lock);
    g_wire.injected.clear();
    g_wire.sent.clear();
}

ConfDir::ConfDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zazur_conf_XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
}

ConfDir::~ConfDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void ConfDir::Write(const std::string& name, const std::string& content) const {
    WriteFile(path_ + "/" + name, content);
}

// The extra text lands inside the global group, so it must consist of settings valid there.
void ConfDir::WriteZazur(const std::string& extra) const {
    Write("zazur.conf",
          "global = {\n  max_concurrency = 1024;\n  port_min = 30720;\n"
          "  port_max = 32767;\n  rpc = \"" +
              path_ + "/zazur.sock\";\n" + extra + "\n};\n");
}

// Entries are separated by commas with none after the last: two ports give one comma.
void ConfDir::WritePorts(const std::vector<Port>& ports) const {
    std::string text = "portinfo = (\n";
    for (size_t i = 0; i < ports.size(); ++i) {
        text += "  { vlan_id = 0; ip = \"" + ports[i].ip +
                "\"; prefix = " + std::to_string(ports[i].prefix) + "; ifname = \"" +
                ports[i].ifname + "\"; }" + (i + 1 < ports.size() ? ",\n" : "\n");
    }
    Write("port.conf", text + ");\n");
}

// Makes one pass in the calling thread: receive, timers, sender lists, transmit, cleanup. Returns
// the number of frames received.
int RunPass(mctx_t mctx, uint32_t cur_ts) {
    zare_manager* mgr = g_zare[mctx->cpu];
    thread_context* ctx = mgr->ctx;
    mgr->cur_ts = cur_ts;
    int received = 0;
    for (int i = 0; i < CONFIG.num_ports; ++i) {
        const zare_port_info& port = CONFIG.ports[i];
        if ((port.flags & ZARE_PORT_IN_USE) == 0) {
            continue;
        }
        for (int k = 0; k < ctx->q_cnt; ++k) {
            const int n = mgr->iom->recv(ctx, port.port_id, ctx->queues[k]);
            for (int j = 0; j < n; ++j) {
                if (rte_mbuf* m = mgr->iom->get_rx_buf(ctx, port.port_id, j, ctx->queues[k])) {
                    // ProcessPacket takes i, the position in CONFIG.ports, whereas the I/O module
                    // calls take port_id. The two can differ.
                    ProcessPacket(mgr, i, cur_ts, m);
                }
            }
            received += n;
        }
    }
    if (mctx->cpu == master_cpu) {
        ARPTimer(mgr, cur_ts);
    }
    const int limit = CONFIG.max_concurrency;
    CheckRtmTimeout(mgr, cur_ts, limit);
    CheckTimewaitExpire(mgr, cur_ts, limit);
    CheckConnectionTimeout(mgr, cur_ts, limit);
    // The lists are drained after input and timers, so that what those steps queue can leave in
    // this same pass.
    DrainSender(mgr, &mgr->g_sender, cur_ts, limit);
    for (int i = 0; i < CONFIG.num_ports; ++i) {
        const zare_port_info& port = CONFIG.ports[i];
        if ((port.flags & ZARE_PORT_IN_USE) != 0) {
            DrainSender(mgr, &mgr->n_sender[port.port_id], cur_ts, limit);
        }
    }
    // Draining only fills the tx tables. Without this step the frames would stay there and
    // TakeSent would not see them.
    for (int i = 0; i < CONFIG.num_ports; ++i) {
        const zare_port_info& port = CONFIG.ports[i];
        if ((port.flags & ZARE_PORT_IN_USE) != 0) {
            for (int k = 0; k < ctx->q_cnt; ++k) {
                mgr->iom->send(ctx, port.port_id, ctx->queues[k]);
            }
        }
    }
    tcp_free_session_resource(mgr);
    // Reported last, when the pass no longer uses pointers it read under RCU.
    zare_rcu_quiescent(mctx->cpu);
    return received;
}

uint32_t NowMs() {
    return zare_pass_ms();
}

// Does nothing more if the stack was never started or was already stopped.
StackHarness::~StackHarness() {
    Stop();
}

bool StackHarness::Start(const HarnessOptions& options) {
    if (!eal_test::EnsureEal()) {
        return false;
    }
    conf_.WriteZazur(options.zazur_extra);
    conf_.WritePorts({{"net_null0", options.ip, options.prefix}, {"net_null1", "198.18.9.2", 24}});
    if (!options.route_conf.empty()) {
        conf_.Write("route.conf", options.route_conf);
    }
    if (!options.arp_conf.empty()) {
        conf_.Write("arp.conf", options.arp_conf);
    }
    WriteProcArp(options.proc_arp);
    WriteProcRoute(options.proc_route);
    // Held in members because sources takes raw pointers into these strings, which must not dangle
    // after Start returns.
    arp_path_ = proc_arp();
    route_path_ = proc_route();
    const zare_neigh_sources sources{arp_path_.c_str(), route_path_.c_str(), nullptr};
    zare_neigh_set_sources(&sources);
    TestIo::Reset();
    // Has to be in place before zare_init, so the stack comes up on the test module.
    current_iomodule_func = &TestIo::kModule;

    zare_init_options init{};
    init.conf_dir = conf_.path().c_str();
    CPU_ZERO(&init.cpu_mask);
    std::vector<int> cpus = options.cpus;
    if (cpus.empty()) {
        // With no cpus given, the stack runs on the calling thread's lcore.
        cpus.push_back(static_cast<int>(rte_lcore_id()));
    }
    for (int cpu : cpus) {
        CPU_SET(cpu, &init.cpu_mask);
    }
    init.dev_filter = "net_null0";
    if (zare_init(&init) != 0) {
        current_iomodule_func = &dpdk_module_func;
        return false;
    }
    // Set before the context is created, so Stop still tears the stack down if that creation
    // fails.
    started_ = true;
    cpu_ = cpus.front();
    if (options.create_context) {
        mctx_ = zare_create_context(cpu_);
        return mctx_ != nullptr;
    }
    return true;
}

// The context goes before the stack it belongs to. The wire is cleared after both, which also
// drops frames sent during teardown, and then the process-wide module and neighbour sources are
// put back.
void StackHarness::Stop() {
    if (!started_) {
        return;
    }
    zare_destroy_context(mctx_);
    mctx_ = nullptr;
    zare_destroy();
    TestIo::Reset();
    current_iomodule_func = &dpdk_module_func;
    zare_neigh_set_sources(nullptr);
    started_ = false;
}

int StackHarness::index() const {
    return zare_port_index_of(port_id());
}

// Replaces the whole table. Empty lines leave just the header, and each line passed in must bring
// its own newline.
void StackHarness::WriteProcArp(const std::string& lines) const {
    WriteFile(
        proc_arp(),
        "IP address       HW type     Flags       HW address            Mask     Device\n" + lines);
}

void StackHarness::WriteProcRoute(const std::string& lines) const {
    WriteFile(proc_route(),
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
              "\n" +
                  lines);
}

}  // namespace zumet::vorn::tcpstack::stack_test
