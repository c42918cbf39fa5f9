/*
 * Turns a text of CPU numbers into a list and pins threads to the CPUs on it one by one. The
 * parsers throw on malformed numbers; InitCPUs catches that for text input and fills the
 * process-wide list. SelectOne moves a shared index forward under the list's lock, and
 * SetSelfAffinity pins the calling thread to the CPU it gets and remembers it in a thread-local.
 * SetProcessAffinity takes the same CPUs out of the calling thread's mask, so it leaves out only
 * what was listed before the call.
 */
#include "common/affinity_list.h"

#include <pthread.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "vorn_log.h"

namespace zumet::vorn::common::affinity_list {

AffinityList g_affinity_list;
thread_local int g_self_affinity = -1;

namespace {

std::string_view TrimIf(std::string_view text, bool (*drop)(char)) {
    while (!text.empty() && drop(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && drop(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Drops "[" and blanks at the left end and "]" and blanks at the right end.
std::string_view StripBrackets(std::string_view text) {
    while (!text.empty() && (text.front() == '[' || text.front() == ' ')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ']' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    return text;
}

// Every piece between the delimiters, empty pieces kept.
std::vector<std::string_view> Split(std::string_view text, char delimiter) {
    std::vector<std::string_view> pieces;
    // Text without the delimiter, even empty text, gives one piece. "[1,]" therefore reaches ToInt
    // with an empty second piece and throws.
    size_t start = 0;
    for (;;) {
        size_t end = text.find(delimiter, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

int ToInt(std::string_view piece) {
    return std::stoi(std::string(TrimIf(piece, IsSpace)));
}

bool AllDigits(std::string_view text) {
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// A CPU set for CPUs 0 .. count - 1, freed with the object.
class DynamicCpuSet {
  public:
    // hardware_concurrency may report 0, which becomes a set of one CPU here. The members are
    // initialised in declaration order, so count_ must stay declared before set_ and bytes_.
    // bytes_ is the size rounded up to whole mask words, which the _S macros and the system calls
    // work with.
    explicit DynamicCpuSet(unsigned count)
        : count_(count == 0 ? 1 : count), set_(CPU_ALLOC(count_)), bytes_(CPU_ALLOC_SIZE(count_)) {
        if (set_ == nullptr) {
            throw std::bad_alloc();
        }
        CPU_ZERO_S(bytes_, set_);
    }
    ~DynamicCpuSet() { CPU_FREE(set_); }
    DynamicCpuSet(const DynamicCpuSet&) = delete;
    DynamicCpuSet& operator=(const DynamicCpuSet&) = delete;

    cpu_set_t* get() { return set_; }
    size_t bytes() const { return bytes_; }
    bool Covers(int cpu) const { return cpu >= 0 && static_cast<unsigned>(cpu) < count_; }
    void Set(int cpu) { CPU_SET_S(cpu, bytes_, set_); }
    void Clear(int cpu) { CPU_CLR_S(cpu, bytes_, set_); }
    int Count() const { return CPU_COUNT_S(bytes_, set_); }

  private:
    unsigned count_;
    cpu_set_t* set_;
    size_t bytes_;
};

}  // namespace

void ParseNumberArrayString(const std::string& cpu_range, std::vector<int>* cpu_list) {
    ASSERTION(!cpu_range.empty() && cpu_list);
    // Collected apart from *cpu_list, so an element that throws leaves the caller's list
    // unchanged.
    std::vector<int> cpus;
    for (std::string_view piece : Split(StripBrackets(cpu_range), ',')) {
        cpus.push_back(ToInt(piece));
    }
    *cpu_list = std::move(cpus);
}

void ParseNumberRangeString(const std::string& cpu_range, std::vector<int>* cpu_list) {
    ASSERTION(!cpu_range.empty() && cpu_list);
    std::vector<std::string_view> strs = Split(StripBrackets(cpu_range), ':');
    ASSERTION(strs.size() >= 2);
    cpu_list->clear();
    if (strs.size() > 3) {
        return;
    }
    for (std::string_view& piece : strs) {
        piece = TrimIf(piece, IsSpace);
    }
    // Held in 64 bits so that end - start cannot overflow when start lies near the lowest int.
    const int64_t start = strs[0].empty() ? 0 : ToInt(strs[0]);
    const int64_t end = strs[1].empty() ? get_nprocs() : ToInt(strs[1]);
    const int64_t step = (strs.size() == 3 && !strs[2].empty()) ? ToInt(strs[2]) : 1;
    // A step of 0 or less would never reach the end, and an end past every CPU number (or a
    // start far below 0) would build a list no machine can use: refuse them.
    if (step <= 0) {
        throw std::invalid_argument(fmt::format("cpu range step {} is not positive", step));
    }
    if (end >= CPU_SETSIZE) {
        throw std::invalid_argument(
            fmt::format("cpu range end {} is not below the cpu set size {}", end, CPU_SETSIZE));
    }
    // Counts the numbers before building any: "[2:9:3]" gives (9 - 2) / 3 + 1 = 3, namely 2, 5 and
    // 8. An end below start skips the check and yields an empty list.
    if (end >= start && (end - start) / step + 1 > CPU_SETSIZE) {
        throw std::invalid_argument(
            fmt::format("cpu range {}..{} holds more than {} cpus", start, end, CPU_SETSIZE));
    }
    for (int64_t cpu = start; cpu <= end; cpu += step) {
        cpu_list->push_back(static_cast<int>(cpu));
    }
}

std::vector<int> ParseCPURangeString(const std::string& cpu_range_str) {
    std::string_view text = TrimIf(cpu_range_str, IsSpace);
    std::vector<int> cpus;
    if (text.empty()) {
        return cpus;
    }
    if (text.front() == '[' && text.back() == ']') {
        // The search starts after the bracket. Commas win over colons: "[1:2,5]" is split into
        // "1:2" and "5", and std::stoi reads the first as 1, giving 1 and 5.
        if (text.find(',', 1) != std::string_view::npos) {
            ParseNumberArrayString(std::string(text), &cpus);
            return cpus;
        }
        if (text.find(':', 1) != std::string_view::npos) {
            ParseNumberRangeString(std::string(text), &cpus);
            return cpus;
        }
        text = text.substr(1, text.size() >= 2 ? text.size() - 2 : 0);
    }
    if (!text.empty() && AllDigits(text)) {
        cpus.push_back(ToInt(text));
    }
    return cpus;
}

int AffinityList::SelectOne() {
    // The bounds check runs under the upgrade lock, so an exhausted list is answered without
    // taking the exclusive one. No other hand-out can come between the check and the increment,
    // because the upgrade lock turns directly into the exclusive lock. With cpus {4, 6} three
    // calls return 4, 6 and -1.
    lock.lock_upgrade();
    if (next >= cpus.size()) {
        lock.unlock_upgrade();
        return -1;
    }
    lock.unlock_upgrade_and_lock();
    int cpu = cpus[next];
    ++next;
    lock.unlock();
    return cpu;
}

void InitCPUs(std::vector<int> cpus) {
    if (cpus.empty()) {
        return;
    }
    AffinityList& list = g_affinity_list;
    list.lock.lock_upgrade();
    // The first list wins: after {2, 3}, a call with {5} keeps {2, 3} and the next hand-out is 2
    // again.
    if (list.cpus.empty()) {
        list.lock.unlock_upgrade_and_lock();
        list.cpus = std::move(cpus);
        list.next = 0;
        list.lock.unlock();
        return;
    }
    // Only the upgrade holder writes `next` outside the exclusive lock, and readers never look
    // at it, so a plain store is enough here.
    list.next = 0;
    list.lock.unlock_upgrade();
}

void InitCPUs(const std::string& cpu_range_str) {
    std::vector<int> cpus;
    try {
        cpus = ParseCPURangeString(cpu_range_str);
    } catch (const std::exception& error) {
        CHANNEL_LOG(common_logger, error) << fmt::format(
            "parse cpu range string: \"{}\" failed: {}", cpu_range_str, error.what());
        return;
    }
    InitCPUs(std::move(cpus));
}

// Takes the exclusive lock because SetProcessAffinity copies cpus under the shared one. Threads
// pinned earlier keep their CPU and their g_self_affinity.
void ResetCPUs() {
    AffinityList& list = g_affinity_list;
    std::unique_lock<SharedSpinLock> hold(list.lock);
    list.cpus.clear();
    list.next = 0;
}

int SelectOneCPU() {
    return g_affinity_list.SelectOne();
}

int SetSelfAffinity(bool force) {
    if (!force && g_self_affinity >= 0) {
        return g_self_affinity;
    }
    // A CPU taken here uses up its list position, also when the checks below fail or force
    // replaces a CPU the thread already had; nothing is handed back to the list.
    g_self_affinity = SelectOneCPU();
    if (g_self_affinity == -1) {
        return -1;
    }
    const unsigned hardware_threads = std::thread::hardware_concurrency();
    if (g_self_affinity < 0 || static_cast<unsigned>(g_self_affinity) >= hardware_threads) {
        CHANNEL_LOG(common_logger, error)
            << fmt::format("select cpu={} not in system, hardware_concurrency: {}.",
                           g_self_affinity, hardware_threads);
        g_self_affinity = -1;
        return -1;
    }
    DynamicCpuSet set(hardware_threads);
    set.Set(g_self_affinity);
    int rc = pthread_setaffinity_np(pthread_self(), set.bytes(), set.get());
    // The function returns its error number and does not set errno, hence rc in the message.
    if (rc != 0) {
        CHANNEL_LOG(common_logger, error)
            << fmt::format("pthread_setaffinity_np {} failed, errno={}.", g_self_affinity, rc);
        g_self_affinity = -1;
        return -1;
    }
    return g_self_affinity;
}

int GetSelfAffinity() {
    return g_self_affinity;
}

void SetProcessAffinity() {
    DynamicCpuSet mask(std::thread::hardware_concurrency());
    if (sched_getaffinity(0, mask.bytes(), mask.get()) != 0) {
        return;
    }
    std::vector<int> listed;
    {
        std::shared_lock<SharedSpinLock> hold(g_affinity_list.lock);
        listed = g_affinity_list.cpus;
    }
    for (int cpu : listed) {
        if (mask.Covers(cpu)) {
            mask.Clear(cpu);
        }
    }
    // With a mask of 0-3 and {2, 3} listed, this step leaves 0 and 1, and the next one is not
    // applied as it would leave none. With a mask of 0-7 the steps leave 0, 1, 4-7 and then 4-7.
    if (mask.Count() > 0) {
        sched_setaffinity(0, mask.bytes(), mask.get());
    }
    for (int cpu : {0, 1}) {
        if (mask.Covers(cpu)) {
            mask.Clear(cpu);
        }
    }
    if (mask.Count() > 0) {
        sched_setaffinity(0, mask.bytes(), mask.get());
    }
}

}  // namespace zumet::vorn::common::affinity_list
