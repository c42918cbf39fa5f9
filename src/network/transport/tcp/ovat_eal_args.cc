// The ovat TCP transport's core list and EAL arguments; see ovat_eal_args.h.
#include "network/transport/tcp/ovat_eal_args.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "network/transport/net_log.h"
#include "network/transport/tcp/ovat_dpdk.h"

namespace zumet::vorn::network {

namespace {

// Stops at the terminating NUL at the latest. The cast matters because isspace is undefined for
// negative char values.
const char* SkipBlanks(const char* p) {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)) != 0) {
        ++p;
    }
    return p;
}

// Sets `cpu` in `mask`: false (logged) for a CPU the stack cannot serve.
bool SetCpu(const char* text, long cpu, cpu_set_t* mask) {
    if (cpu < 0 || cpu >= QX_OVAT_MAX_CPU) {
        QX_LOG(QX_LOG_ERROR, "ovat core list %s names cpu %ld, the stack serves cpus below %d.\n",
               text, cpu, QX_OVAT_MAX_CPU);
        return false;
    }
    CPU_SET(static_cast<int>(cpu), mask);
    return true;
}

// Reads the decimal number at *p: false when there is none (or it is absurdly long).
bool ReadNumber(const char** p, long* out) {
    // Works on a copy, so *p moves past the number and its trailing blanks only on success.
    const char* q = SkipBlanks(*p);
    if (std::isdigit(static_cast<unsigned char>(*q)) == 0) {
        return false;
    }
    long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*q)) != 0; ++q) {
        value = value * 10 + (*q - '0');
        // Tested after each digit, so value is at most 1000000 before the next multiplication and
        // cannot overflow a long.
        if (value > 1000000) {
            return false;
        }
    }
    *p = SkipBlanks(q);
    *out = value;
    return true;
}

// The EAL's "-l" list: <a>[-<b>][,<c>[-<d>]...] between `begin` and `end`, ranges in either order.
bool ParseList(const char* text, const char* begin, const char* end, cpu_set_t* mask) {
    const char* p = SkipBlanks(begin);
    // ']' and NUL are neither blanks nor digits, so p can reach `end` but not run past it, and
    // comparing for equality is enough.
    if (p == end) {
        return true;  // the empty list
    }
    while (true) {
        long first = 0;
        if (!ReadNumber(&p, &first)) {
            return false;
        }
        long last = first;
        if (p < end && *p == '-') {
            ++p;
            if (!ReadNumber(&p, &last)) {
                return false;
            }
        }
        // "3-1,5" gives first 3 and last 1, so CPUs 1 to 3 are set, then 5 in the next round.
        // SetCpu ends a huge range at its first refused CPU.
        for (long cpu = std::min(first, last); cpu <= std::max(first, last); ++cpu) {
            if (!SetCpu(text, cpu, mask)) {
                return false;
            }
        }
        if (p == end) {
            return true;
        }
        if (*p != ',') {
            return false;
        }
        // A number must follow the comma: "1," and "1,,2" are refused, although a wholly empty
        // list is accepted.
        ++p;
    }
}

// The EAL's "-c" mask: hexadecimal digits, "0x" optional, blanks around skipped.
bool ParseMask(const char* text, const char* begin, cpu_set_t* mask) {
    const char* p = SkipBlanks(begin);
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }
    const char* end = p + std::strlen(p);
    while (end > p && std::isspace(static_cast<unsigned char>(end[-1])) != 0) {
        --end;
    }
    // A bare "0x" or an empty text names no digit and is refused, unlike the empty list.
    if (end == p) {
        return false;
    }
    long bit = 0;
    // Walks from the last digit, the least significant, with `bit` as the CPU of that digit's
    // lowest bit. In "0x16" the 6 sets CPUs 1 and 2, then the 1 sets CPU 4. Zero bits never reach
    // SetCpu, so leading zeros may run past the CPU limit.
    for (const char* digit = end; digit > p; --digit, bit += 4) {
        const int c = std::tolower(static_cast<unsigned char>(digit[-1]));
        if (std::isxdigit(c) == 0) {
            return false;
        }
        const int value = std::isdigit(c) != 0 ? c - '0' : c - 'a' + 10;
        for (int i = 0; i < 4; ++i) {
            if ((value & (1 << i)) != 0 && !SetCpu(text, bit + i, mask)) {
                return false;
            }
        }
    }
    return true;
}

// Chooses the parser by the first character that is not blank; text without a bracket or dash is a
// mask, so "6" means CPUs 1 and 2, not CPU 6. On failure the mask may be partly filled, which the
// caller has to clear.
bool ParseCoreList(const char* text, cpu_set_t* mask) {
    const char* p = SkipBlanks(text);
    if (*p == '[') {
        const char* close = std::strchr(p, ']');
        // Only blanks may follow the first ']'; the null test must come first, since the next
        // operand reads past it.
        return close != nullptr && *SkipBlanks(close + 1) == '\0' &&
               ParseList(text, p + 1, close, mask);
    }
    if (*p == '-') {
        if (p[1] == 'l') {
            return ParseList(text, p + 2, p + std::strlen(p), mask);
        }
        return p[1] == 'c' && ParseMask(text, p + 2, mask);
    }
    return ParseMask(text, p, mask);
}

// The argument list under construction: a failed allocation or a full list discards it.
class ArgList {
  public:
    ArgList(const qx_ovat_eal_env_t& env, qx_ovat_eal_args_t* out) : env_(env), out_(out) {}

    void Push(const char* argument) {
        // After a failure argc is 0 again, so without this flag later calls would start a new list
        // that lacks its first arguments.
        if (failed_) {
            return;
        }
        // The room check comes before the allocation, so a full list allocates nothing and argv is
        // not written past its end.
        char* copy = out_->argc < QX_OVAT_MAX_EAL_ARGS ? env_.dup(argument) : nullptr;
        if (copy == nullptr) {
            QX_LOG(QX_LOG_ERROR, "%s: NULL arg supplied\n", argument);
            qx_ovat_free_eal_args(out_);
            failed_ = true;
            return;
        }
        out_->argv[out_->argc++] = copy;
    }
    template <typename... Args>
    void PushF(const char* format, Args... args) {
        char text[QX_OVAT_MAX_EXTRA_LINE + 64];
        std::snprintf(text, sizeof(text), format, args...);
        Push(text);
    }

  private:
    const qx_ovat_eal_env_t& env_;
    qx_ovat_eal_args_t* out_;
    bool failed_ = false;
};

// The memory comes from malloc, matching the std::free in qx_ovat_free_eal_args; a replacement
// `dup` has to allocate the same way.
char* DupArgument(const char* argument) {
    return strdup(argument);
}

}  // namespace

int qx_ovat_parse_core_list(const char* text, cpu_set_t* mask) {
    CPU_ZERO(mask);
    if (text == nullptr || !ParseCoreList(text, mask)) {
        QX_LOG(QX_LOG_ERROR, "ovat core list %s is not a list, a range or a mask of cpus.\n",
               text != nullptr ? text : "(null)");
        // Parsing sets CPUs as it goes: "[1,200]" has set CPU 1 before 200 is refused. Clearing
        // again leaves callers no partial mask.
        CPU_ZERO(mask);
        return -1;
    }
    return 0;
}

int qx_ovat_iommu_width(const char* iommu_dir) {
    DIR* dir = opendir(iommu_dir);
    if (dir == nullptr) {
        return 0;
    }
    int width = 0;
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "dmar", 4) != 0) {
            continue;
        }
        char path[512];
        std::snprintf(path, sizeof(path), "%s/%s/intel-iommu/cap", iommu_dir, entry->d_name);
        FILE* file = std::fopen(path, "r");
        if (file == nullptr) {
            continue;
        }
        uint64_t cap = 0;
        const int read = std::fscanf(file, "%" SCNx64, &cap);
        std::fclose(file);
        if (read != 1) {
            continue;
        }
        // A register value of 0x2f0000 holds 47 in these six bits, which gives 48. The result lies
        // between 1 and 64, so 0 stays free to mean that nothing was read.
        const int bits = static_cast<int>((cap >> 16) & 63) + 1;
        if (width == 0 || bits < width) {
            width = bits;
        }
    }
    closedir(dir);
    return width;
}

int qx_ovat_read_eal_extra(const char* path, std::vector<std::string>* out) {
    out->clear();
    std::ifstream file(path);
    if (!file.is_open()) {
        if (errno == ENOENT) {
            return 0;
        }
        QX_LOG(QX_LOG_ERROR, "failed to read the ovat eal arguments of %s.<errno:%d>\n", path,
               errno);
        return -1;
    }
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        // Counting '\r' as a blank lets files with CRLF line ends work.
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        const size_t last = line.find_last_not_of(" \t\r");
        // Both limits are tested before the line is stored; skipped lines advance `number` but do
        // not count as arguments.
        if (last - first + 1 > QX_OVAT_MAX_EXTRA_LINE ||
            out->size() == static_cast<size_t>(QX_OVAT_MAX_EXTRA_ARGS)) {
            QX_LOG(QX_LOG_ERROR,
                   "ovat eal argument file %s refused at line %d: at most %d arguments of %zu "
                   "characters.\n",
                   path, number, QX_OVAT_MAX_EXTRA_ARGS, QX_OVAT_MAX_EXTRA_LINE);
            out->clear();
            return -1;
        }
        out->push_back(line.substr(first, last - first + 1));
    }
    // getline also stops at the normal end of the file; only the bad bit tells a read error from
    // that.
    if (file.bad()) {
        QX_LOG(QX_LOG_ERROR, "failed to read the ovat eal arguments of %s.\n", path);
        out->clear();
        return -1;
    }
    return 0;
}

int qx_ovat_build_eal_args(const char* core_list, const char* allow_list,
                           const std::vector<std::string>& extra, const qx_ovat_eal_env_t& env,
                           qx_ovat_eal_args_t* out) {
    ArgList args(env, out);
    args.Push("ovat");
    args.Push("--no-shconf");
    const char* list = SkipBlanks(core_list);
    if (list[0] == '-') {
        // Option and value stay one argv entry, as "-l 1,3"; option parsing takes the rest of the
        // entry as the value.
        args.Push(list);
    } else if (list[0] == '[') {
        const char* close = std::strchr(list, ']');
        // Counts the characters between the brackets, 3 for "[1,3]", as the int that "%.*s" takes.
        const int inner =
            static_cast<int>((close != nullptr ? close : list + std::strlen(list)) - (list + 1));
        args.PushF("-l %.*s", inner, list + 1);
    } else {
        args.PushF("-c %s", list);
    }
    for (const char* p = allow_list; p != nullptr && *p != '\0';) {
        const char* comma = std::strchr(p, ',');
        const int length = static_cast<int>(comma != nullptr ? comma - p : std::strlen(p));
        // Empty entries, as in "a,,b", add no argument.
        if (length > 0) {
            args.PushF("%s=%.*s", "--allow", length, p);
        }
        p = comma != nullptr ? comma + 1 : nullptr;
    }
    args.Push("--log-level=lib.eal:6");
    args.Push("--log-level=lib.cryptodev:5");
    args.Push("--log-level=user1:6");
    if (env.vfio_noiommu()) {
        args.Push("--iova-mode=pa");
    }
    if (qx_ovat_iommu_width(env.iommu_dir) < QX_OVAT_IOVA_PA_WIDTH) {
        args.Push("--iova-mode=pa");
    }
    args.PushF("--base-virtaddr=0x%" PRIx64, QX_OVAT_BASE_VIRTADDR);
    args.Push("--match-allocations");
    // DPDK names its runtime and hugepage files by this prefix, so the pid keeps processes on one
    // host apart.
    args.PushF("--file-prefix=ovat_pid%d", env.pid);
    for (const std::string& argument : extra) {
        // Push takes the text as it stands, so a '%' in an extra argument is not read as a format.
        args.Push(argument.c_str());
    }
    // A failed Push has already emptied the list, so failure shows here as 0.
    return out->argc;
}

// Resetting the pointers and argc makes a second call harmless and lets the record be filled
// again.
void qx_ovat_free_eal_args(qx_ovat_eal_args_t* args) {
    for (int i = 0; i < args->argc; ++i) {
        std::free(args->argv[i]);
        args->argv[i] = nullptr;
    }
    args->argc = 0;
}

qx_ovat_eal_env_t qx_ovat_default_eal_env() {
    return qx_ovat_eal_env_t{"/sys/devices/virtual/iommu", &qx_ovat_vfio_noiommu, &DupArgument,
                             static_cast<int>(getpid())};
}

}  // namespace zumet::vorn::network
