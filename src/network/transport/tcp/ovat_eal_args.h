// What the ovat TCP transport tells DPDK's environment abstraction layer (EAL) at start-up: the
// core list read into a CPU mask, and the EAL argument list.
//
// Core lists. The options' core list (InitOptions::cpu) takes three forms. The mask is read from
// each the way the EAL reads the argument it becomes, so the stack's mask and the EAL's lcores
// always agree:
//
//   text            EAL argument    mask
//   "[1,3]"         "-l 1,3"        the numbers and ranges a-b (either order) between commas
//   "-l 1,3"        "-l 1,3"        an EAL option itself, passed as it stands: "-l" is read as a
//   "-c 0x6"        "-c 0x6"        list, "-c" as a mask; any other option is refused
//   "0x6", "6"      "-c 0x6"        a hexadecimal mask, "0x" optional
//
// Blanks around numbers, digits and the text are skipped, as the EAL skips them. "[]" is the
// empty list. CPUs of 128 and above are refused (the stack's contexts are DPDK lcores, which stop
// at 128), and so is anything else that the EAL would not read; a refusal is logged.
//
// The argument list, in this order: "ovat", "--no-shconf", the core list as above, "--allow=<pci>"
// per allow-list entry, the three log levels, "--iova-mode=pa" once when VFIO runs without an
// IOMMU and once more when the narrowest IOMMU ("dmar" entries of the IOMMU directory) has an
// address width below 48 bits (no entry: width 0), "--base-virtaddr=0x2000000000",
// "--match-allocations", "--file-prefix=ovat_pid<pid>", then the extra arguments. Each argument is
// allocated on its own; when one allocation fails the whole list is discarded (the EAL then starts
// without arguments).
//
// Extra arguments come from a file of the stack's configuration directory, one argument per line
// (blanks around it removed; empty lines and lines that begin with '#' skipped). A missing file
// gives none; a file that cannot be read, a line of more than 255 characters or more than 64
// arguments refuse the whole file (logged).
//
// Threads: the thread that runs QxInit; nothing here keeps state.
#pragma once

#include <sched.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zumet::vorn::network {

inline constexpr int QX_OVAT_MAX_CPU = 128;            // CPUs at or above are refused
inline constexpr int QX_OVAT_MAX_EAL_ARGS = 128;       // the whole list
inline constexpr int QX_OVAT_MAX_EXTRA_ARGS = 64;      // of the extra file
inline constexpr size_t QX_OVAT_MAX_EXTRA_LINE = 255;  // characters of one extra argument
inline constexpr uint64_t QX_OVAT_BASE_VIRTADDR = 0x2000000000ull;
inline constexpr int QX_OVAT_IOVA_PA_WIDTH = 48;  // narrower IOMMUs need physical addresses

// Reads `text` into `mask` (cleared first): 0, or -1 (logged) for a refused list.
int qx_ovat_parse_core_list(const char* text, cpu_set_t* mask);

// The narrowest address width in bits of the IOMMUs listed in `iommu_dir` (entries whose name
// begins with "dmar", each read from "<entry>/intel-iommu/cap" as a hexadecimal number: bits 16
// to 21, plus 1); entries that cannot be read are skipped; 0 when none was read.
int qx_ovat_iommu_width(const char* iommu_dir);

// Reads the extra arguments of `path` into `out`: 0 (none for a missing file) or -1 (logged).
int qx_ovat_read_eal_extra(const char* path, std::vector<std::string>* out);

// What the argument list depends on besides the options.
struct qx_ovat_eal_env_t {
    const char* iommu_dir;               // "/sys/devices/virtual/iommu"
    bool (*vfio_noiommu)();              // whether VFIO runs in no-IOMMU mode
    char* (*dup)(const char* argument);  // allocates one argument (strdup); NULL: failed
    int pid;                             // the process id of the file prefix
};

// The argument list; every entry is owned by it.
struct qx_ovat_eal_args_t {
    int argc = 0;
    char* argv[QX_OVAT_MAX_EAL_ARGS] = {};
};

// Builds the list into `out` (empty on entry): its length, or 0 when an allocation failed or the
// list would exceed QX_OVAT_MAX_EAL_ARGS ("%s: NULL arg supplied\n" logged, the list released).
// `allow_list` is the comma-separated PCI addresses, or NULL.
int qx_ovat_build_eal_args(const char* core_list, const char* allow_list,
                           const std::vector<std::string>& extra, const qx_ovat_eal_env_t& env,
                           qx_ovat_eal_args_t* out);
// Frees every argument and empties the list.
void qx_ovat_free_eal_args(qx_ovat_eal_args_t* args);

// The default environment: the system's IOMMU directory, DPDK's no-IOMMU query, strdup, getpid.
qx_ovat_eal_env_t qx_ovat_default_eal_env();

}  // namespace zumet::vorn::network
