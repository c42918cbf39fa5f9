/*
 * Answers questions about network type and mode words, and works out how many iovec entries a
 * message may use. The single-word predicates compare the whole text with one constant, while the
 * list predicates go through ListHasWord, which splits the text with GetTypeList and looks for a
 * matching piece. GetIoMaxSge is derived from GetMaxSge, which works from a per-thread copy of the
 * transport's limits.
 */
#include "network/common.h"

#include <algorithm>

#include "network/net_option.h"

namespace zumet::vorn::network {

namespace {

constexpr std::string_view kRdmaWord = "rdma";
constexpr std::string_view kDpdkWord = "ovat-dpdk";
constexpr std::string_view kTcpWord = "kernel-tcp";
constexpr std::string_view kRcWord = "rc";
constexpr std::string_view kXrcWord = "xrc";

// Upper-casing of the classic locale: ASCII letters only.
char ClassicUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualsIgnoreCase(std::string_view text, std::string_view word) {
    // The sizes are compared first because std::equal reads as many characters of `word` as `text`
    // has.
    return text.size() == word.size() &&
           std::equal(text.begin(), text.end(), word.begin(),
                      [](char a, char b) { return ClassicUpper(a) == ClassicUpper(b); });
}

// The space class of the classic locale.
bool IsClassicSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Only narrows the view, so the result still points into the caller's text. A word made up of
// blanks alone ends as an empty view.
std::string_view Trim(std::string_view word) {
    while (!word.empty() && IsClassicSpace(word.back())) {
        word.remove_suffix(1);
    }
    while (!word.empty() && IsClassicSpace(word.front())) {
        word.remove_prefix(1);
    }
    return word;
}

bool ListHasWord(std::string_view types, std::string_view word) {
    const std::vector<std::string> words = GetTypeList(types);
    return std::any_of(words.begin(), words.end(),
                       [word](const std::string& w) { return EqualsIgnoreCase(w, word); });
}

}  // namespace

bool IsRdmaNetwork(std::string_view type) {
    return EqualsIgnoreCase(type, kRdmaWord);
}
bool IsDpdkNetwork(std::string_view type) {
    return EqualsIgnoreCase(type, kDpdkWord);
}
bool IsTcpNetwork(std::string_view type) {
    return EqualsIgnoreCase(type, kTcpWord);
}
bool IsRdmaModeRc(std::string_view mode) {
    return EqualsIgnoreCase(mode, kRcWord);
}
bool IsRdmaModeXrc(std::string_view mode) {
    return EqualsIgnoreCase(mode, kXrcWord);
}

std::vector<std::string> GetTypeList(std::string_view types) {
    std::vector<std::string> words;
    size_t start = 0;
    while (true) {
        // For "kernel-tcp, rdma" the comma is found at 10, which gives "kernel-tcp"; the next
        // round starts at 11 and trims " rdma" to "rdma". After a trailing comma `start` equals
        // the size, which substr accepts, giving one last empty word.
        const size_t comma = types.find(',', start);
        const std::string_view word = types.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        words.emplace_back(Trim(word));
        if (comma == std::string_view::npos) {
            return words;
        }
        start = comma + 1;
    }
}

bool IsSupportRDMA(std::string_view types) {
    return ListHasWord(types, kRdmaWord);
}
bool IsSupportDpdk(std::string_view types) {
    return ListHasWord(types, kDpdkWord);
}
bool IsSupportTcp(std::string_view types) {
    return ListHasWord(types, kTcpWord);
}

int GetMaxSge(uint32_t length) {
    // The calling thread's copy of the transport's limits; empty while max_send_sge is 0.
    thread_local TransInfo trans_info{};
    if (trans_info.max_send_sge == 0) {
        // Asked into a local record, so that a failed query cannot leave the cached one half
        // filled and taken for valid.
        TransInfo asked{};
        if (GetTransportInfo(&asked) != 0) {
            return 0;
        }
        trans_info = asked;
    }
    // If raw_len were 4096, max_send_sge 8 and the rendezvous limit 16, a length of 4096 would
    // give 8 and 4097 would give 17.
    if (length <= trans_info.raw_len) {
        return trans_info.max_send_sge;
    }
    const uint32_t rndv_sge =
        g_net_option.max_rndv_sge != 0 ? g_net_option.max_rndv_sge : trans_info.max_rndv_sge;
    return static_cast<int>(rndv_sge + 1);
}

int GetIoMaxSge(uint32_t length) {
    const int max_sge = GetMaxSge(length);
    // The test keeps a failed query at 0 entries instead of -1.
    return max_sge > 0 ? max_sge - 1 : 0;
}

}  // namespace zumet::vorn::network
