// Packet capture: the packets a core sends or receives, at the boundary to the card, copied into
// a pcap file while the stack runs.
//
// Capture points (64 slots): 0 "PKT_CAPTURE_DRIVER_TX", every burst the I/O module transmits
// (before the card takes it); 1 "PKT_CAPTURE_DRIVER_RX", every burst it receives. A point holds
// at most one session at a time. A session has its own copy pool (32768 mbufs of 65535 bytes,
// about 2 GiB of DPDK memory), a multi-producer ring of 32768 copies (every core feeds it), a
// libpcap savefile (Ethernet, snap length 65535, microsecond stamps, whole packets), its filter
// and its counters.
//
// On a core, capture_pkt selects packets (count limit, address and port tuple on IPv4/TCP
// without fragments, BPF program), copies them with their metadata into the session's pool,
// stamps them with the time-stamp counter and puts them on the ring; a full ring or an empty pool
// costs only counted copies ("dropped"), never the packets handed in. One dumper thread, running
// while any session exists, drains every ring into its file, and releases a session whose stop
// flag destroy set: it takes the session off its point, waits until every core passed a quiescent
// point (core/rcu.h; a core that does not pass keeps the session for a later try), drains it a
// last time and closes the file.
//
// Files: the operator names a file, never a path. A name is one component (no "/", not "." or
// "..", at most 255 bytes) inside the stack's capture directory (zare_pcap_set_directory; created
// 0700 when missing, refused unless owned by this user and closed to others), created
// O_CREAT|O_EXCL|O_NOFOLLOW with mode 0600: an existing file is never overwritten.
//
// Threads: init and uninit on the thread that starts the stack; create on the control thread;
// destroy and the lists on the management server's thread; capture_pkt on any core, lock-free;
// the dumper on its own thread.
#pragma once

#include <cstdint>
#include <string>

#include "tcpstack/mgmt/jsonrpc.h"

struct rte_mbuf;

namespace zumet::vorn::tcpstack {

inline constexpr int ZARE_PCAP_MAX_POINTS = 64;
enum : int {
    PKT_CAPTURE_DRIVER_TX = 0,
    PKT_CAPTURE_DRIVER_RX = 1,
};
inline constexpr char ZARE_PCAP_DEFAULT_DIRECTORY[] = "/var/tmp/zazur_pcap";
inline constexpr size_t ZARE_PCAP_FILE_BYTES = 256;

// What a session selects. Addresses and ports in network order, 0 = any.
struct pcap_filter {
    uint32_t src_ip;
    uint32_t dst_ip;
    uint16_t src_port;
    uint16_t dst_port;
    uint8_t proto;         // 6
    uint8_t tuple_filter;  // compare the four fields above (IPv4/TCP packets only)
    uint8_t count_limit;   // stop selecting after `count` packets
    uint64_t count;
};

// The capture request the management method fills for the control thread.
struct pcap_request {
    int point;
    char file[ZARE_PCAP_FILE_BYTES];
    pcap_filter filter;
    uint32_t cpu;     // where the dumper runs
    std::string bpf;  // empty: none
};

// Clears the points, records the clocks, starts DPDK's packet-dump service (left out, with a
// notice, when this EAL has no multi-process support it needs) and registers capture_ext_filter.
// 0, or -1 logged "failed to init pdump\n" or "failed to register pacp filter\n".
int init_pcap();
// Stops every session, waits for the dumper to release them and stops the dump service.
void uninit_pcap();

// The directory capture files go to; ZARE_PCAP_DEFAULT_DIRECTORY until set. Before sessions exist.
void zare_pcap_set_directory(const char* directory);

// A new session on `point` writing file `name` (see Files), with a copy of `filter`, the dumper
// pinned to `cpu` and, with a non-empty `bpf`, that expression compiled. The session id, or -1
// (logged, everything built released): bad point or name, the point already active, a file that
// exists or cannot be made, no memory for pool or ring, an expression that does not compile, or a
// dumper that cannot start.
int create_pcap_session(int point, const char* name, const pcap_filter* filter, uint32_t cpu,
                        const std::string& bpf);
// Sets the stop flag of session `id`; the dumper finishes the file and releases it. 0, or -1
// (logged) for a negative or unknown id.
int destroy_pcap_session(int id);

// [{"id", "name", "help"}] for points 0 and 1.
void list_all_caps(zare_jsonrpc_request* request);
// [{"id", "capture point", "captured", "dropped", "dropped ring", "skipped"}] per active point.
void list_all_sessions(zare_jsonrpc_request* request);

// The capture of `n` packets at `point`, on a core inside its pass. One load when the point is
// idle.
void capture_pkt(int point, rte_mbuf* const* pkts, uint32_t n);
// The BPF match of the program `filter` (a bpf_program) on the first segment of `pkt`.
int capture_ext_filter(const void* filter, const rte_mbuf* pkt);

}  // namespace zumet::vorn::tcpstack
