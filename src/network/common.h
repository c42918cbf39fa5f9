// Network type words and the scatter-gather limits of one own-protocol message.
//
// Words. A data network type is "rdma", "ovat-dpdk" or "kernel-tcp", an RDMA transport mode "rc"
// or "xrc". Every comparison is of whole texts, ASCII letters without regard to case, every other
// byte exactly, no trimming: "RDMA" is "rdma", " rdma" and "rdma2" are not. A type list is split
// at every ',' only, each word trimmed of blanks, tabs and line breaks at both ends, empty words
// kept (and matching nothing). The single-word predicates serve connection set-up, the list
// predicates start-up (they allocate).
//
// Limits. GetMaxSge(length) is the number of iovec entries, header entry included, that a message
// of `length` bytes (header and data) may use: the transport's max_send_sge up to its raw_len,
// beyond it (a rendezvous transfer) g_net_option.max_rndv_sge + 1, or the transport's own
// rendezvous limit + 1 when that option is 0. The transport's TransInfo is asked once per thread,
// on its first successful query, and kept for the thread's life; until the transport answers,
// GetMaxSge gives 0 (without a log line) and asks again on the next call. GetIoMaxSge is the data
// entries beside the header entry: GetMaxSge - 1, or 0.
//
// Threads: any thread; the TransInfo cache is thread-local, g_net_option is read unlocked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zumet::vorn::network {

bool IsRdmaNetwork(std::string_view type);
bool IsDpdkNetwork(std::string_view type);
bool IsTcpNetwork(std::string_view type);
bool IsRdmaModeRc(std::string_view mode);
bool IsRdmaModeXrc(std::string_view mode);

// The words of a ','-separated list, in order, each trimmed; ",rdma," gives "", "rdma", "".
std::vector<std::string> GetTypeList(std::string_view types);
// Some word of the list is the type word.
bool IsSupportRDMA(std::string_view types);
bool IsSupportDpdk(std::string_view types);
bool IsSupportTcp(std::string_view types);

int GetMaxSge(uint32_t length);
int GetIoMaxSge(uint32_t length);

}  // namespace zumet::vorn::network
