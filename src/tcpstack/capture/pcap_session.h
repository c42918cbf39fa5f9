// A capture session and the capture points, shared by the cores' capture path (capture_pkt.cc)
// and the sessions' life cycle and dumper (pcap_session.cc). Not for other modules: they use
// pcap_capture.h.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <cstdint>

#include "tcpstack/capture/pcap_capture.h"

struct rte_mempool;
struct rte_ring;

namespace zumet::vorn::tcpstack {

struct pcap_session {
    int point;
    const char* point_name;
    uint32_t id;
    rte_mempool* pool;  // copies, "pcap-session-<id>"
    rte_ring* ring;     // copies for the dumper, same name; any core enqueues
    pcap_t* pcap;
    pcap_dumper_t* dumper;
    pcap_filter filter;
    bool has_bpf;
    bpf_program bpf;
    std::atomic<bool> stop{false};  // set by destroy, read by the dumper
    // Written by the cores (relaxed atomics: several cores feed one session), read by the lists.
    std::atomic<uint64_t> selected{0};
    std::atomic<uint64_t> captured{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> dropped_ring{0};  // the dumper's: copies too long for a record
    std::atomic<uint64_t> skipped{0};       // reported, never counted
};

// The session of each point, or null. Published with release order once complete; unpublished by
// the dumper before the quiescence wait that precedes its release.
extern std::atomic<pcap_session*> g_capture_points[ZARE_PCAP_MAX_POINTS];

// The dynamic-field offset of a copy's time-stamp counter value, -1 before init_pcap.
extern int g_pcap_tsc_offset;

}  // namespace zumet::vorn::tcpstack
