// The stack's own management methods (besides the registry's and the log methods), all callable
// at start-up and at run time. Parameters that do not decode, and any parameters given to a
// method that takes none, are answered -32602 "Invalid parameters" (logged
// "zare_json_decode_object failed\n").
//
// Served by the control thread (ctl_thread.h); a task that cannot be made is answered -32603
// "no memory", one that cannot be queued -32603 "operation failed":
//   "rpc_echo", "rpc_get_cpu_usage", "rpc_dump_neigh", "rpc_sync_arp" (answered 0 at once, the
//   thread re-reads the kernel's ARP table), "rpc_pcap_create" {"capture_point":
//   "PKT_CAPTURE_DRIVER_TX" or "PKT_CAPTURE_DRIVER_RX" (else -32602 "Unsupported capture point"),
//   "file", "count", "src", "dst" (addresses as numbers whose bytes in memory order are the
//   address), "src_port", "dst_port", "cpu", optional "bpf_str"} -> the session id, or -1;
//   "rpc_dump_session" {optional "session_id", optional "level" (not used)} -> the streams
//   (session_dump.h); "rpc_debug" {"cmd", "ctx", "arg"}: "close" closes socket "arg" of CPU "ctx"
//   on its core -> zare_close's result, or -1 for a CPU without a core (debug_close.h); another cmd
//   -> -1; "rpc_log_stream" {"id", "enable"}: sets (true) or clears the log mark of the stream of
//   that id on its core (log_stream.h) -> true, also when no stream has the id.
// Packet capture (capture/pcap_capture.h): "rpc_pcap_destroy" {"session_id"} -> 0 or -1,
//   "rpc_pcap_list_caps", "rpc_pcap_list_sessions".
// Tables and statistics, read on the server's thread:
//   "rpc_ifconfig"            [{"name", "ifidx", "mtu", "hwaddr", "netmask", "ipaddr"}]
//   "rpc_dump_global_config"  {CONFIG's values}
//   "rpc_dump_route_table"    [{"location", "destination", "getway", "source", "netmask",
//                              "out_if", "prefix"}]
//   "rpc_dump_arp_table"      [{"ip", "hwaddr"}] of the static entries
//   "rpc_get_flow_cnt"        [{"flow cnt", "max flow"}] per CPU of the mask with a core
//   "rpc_get_mem_stats"       [{"total_sz_numa[i]", "alloc_sz_numa[i]", "free_sz_numa[i]",
//                              "alloc_cnt_numa[i]", "free_cnt_numa[i]"}] per NUMA socket
//   "rpc_get_hw_stats"        {"port_id"} -> the port's basic statistics
//   "rpc_get_hw_xstats"       {"port_id"} -> {name: value} of its extended statistics
//   (a DPDK failure on the last two: -32603 "Method failed").
// Packet counters summed over the cores, and TCP tunables (tcp_methods.cc):
//   "rpc_tcp_stats"           {"tcp": {...}, "ipv4": {...}, "eth": {...},
//                              "debug statistics": {"nr delay freed sessions": 0}}
//   "rpc_monitor_stats"       {"port_id", "max_q_number"} -> one flat object: the same counters
//                              as "net_..." names, the port's basic ("driver_...") and extended
//                              ("driver_<name>", at most 3 x max_q_number "rx_q" and 2 x
//                              max_q_number "tx_q" ones) statistics, the heaps ("mem_..._numa[s]");
//                              a DPDK failure: -32603 "Method failed"
//   "rpc_proc_tun"            {"init_cwnd", "syn_max_retry", "rcv_buf_sz", "snd_buf_sz"}: each
//                              one not 0 is set; a window or retry count above 255, or a buffer
//                              size outside [4096, the configured maximum], is refused (-32602)
//                              and nothing changes -> {"init_cwnd", "syn_max_retry",
//                              "rcv_buf_size", "snd_buf_size"}
//
// Threads: the management server's (the master core's).
#pragma once

namespace zumet::vorn::tcpstack {

void zare_rpc_register_ctl_methods();
void zare_rpc_register_info_methods();
void zare_rpc_register_tcp_methods();

}  // namespace zumet::vorn::tcpstack
