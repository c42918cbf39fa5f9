// CONFIG and "zazur.conf": defaults first, then the start-up options, then the keys of group
// "global" in a fixed order (later keys read values set by earlier ones: "sock_rcv_seg" is checked
// against "rxmbuf_pool_size", "quxel_hash" against "s_hash").
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "tcpstack/arp/neighbour.h"
#include "tcpstack/config/conf_file.h"
#include "tcpstack/config/config.h"
#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {

// Zero-initialised as a global, so the UnloadConfiguration inside the first LoadConfiguration
// finds null pointers, and free accepts those.
zare_config CONFIG;

namespace {

constexpr const char kModule[] = "config";
// The largest power of two an int setting holds: rounded settings may not exceed it.
constexpr int kLargestPowerOfTwo = 1 << 30;
// Smaller pool sizes are raised to this value, whereas an "nb_tx_mbufs" below kLeastTxMbufs is
// ignored and leaves the default.
constexpr int kLeastPoolSize = 4096;
constexpr int kLeastTxMbufs = 4096;
// A smaller MTU fails the load; one above kLargestMtu is only cut down to it.
constexpr int kLeastMtu = 69;
constexpr int kLargestMtu = 9000;
constexpr int kHighestPort = 65535;
// CPUs looked at for the default management CPU.
constexpr int kRpcCpuCandidates = 256;

// Overwrites the whole record, pointers included, so UnloadConfiguration must run first or the
// heap blocks they own would leak. Fields not named below start at 0: tcp_timeout then means no
// idle time-out, and tso and both hash switches are off.
void SetDefaults() {
    CONFIG = zare_config{};
    CONFIG.num_cores = 1;
    CONFIG.max_concurrency = 10;
    CPU_ZERO(&CONFIG.cpu_mask);
    CPU_SET(0, &CONFIG.cpu_mask);
    CONFIG.rcvbuf_size = 87380;
    CONFIG.sndbuf_size = 16384;
    CONFIG.max_rcvbuf_size = 6291456;
    CONFIG.max_sndbuf_size = 81920000;
    CONFIG.num_queues = 1;
    snprintf(CONFIG.rpc_addr, sizeof(CONFIG.rpc_addr), "%s", "/var/tmp/zazur.sock");
    CONFIG.rpc_cpu = 0;
    CONFIG.port_min = 30720;
    CONFIG.port_max = 32767;
    CONFIG.sock_tx_ring_size = 4096;
    CONFIG.sock_rx_ring_size = 16384;
    CONFIG.rxmbuf_pool_size = 4096;
    CONFIG.txmbuf_pool_size = 4096;
    CONFIG.sock_snd_seg = 1048576;
    // Must follow the line that sets rxmbuf_pool_size, from which it takes its value.
    CONFIG.sock_rcv_seg = CONFIG.rxmbuf_pool_size;
    CONFIG.nb_descs = 2048;
    CONFIG.nb_tx_mbufs = 8192;
    CONFIG.cycle_num = 1;
    CONFIG.mtu = 1500;
}

// Smears the bits of value - 1 and adds one: a power of two stays as it is. 1 <= value <= 2^30.
int RoundUpPowerOfTwo(int value) {
    // Subtracting one first keeps exact powers: 4096 becomes 4095, smearing changes nothing, and
    // adding one gives 4096 again. For 5000, 4999 smears to 8191 and the result is 8192. The input
    // 1 gives 0, then 1.
    uint32_t v = static_cast<uint32_t>(value) - 1;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    return static_cast<int>(v + 1);
}

// A key whose value, when at least `least`, is rounded up to a power of two and stored in
// *field, logging "<what> overwritten to <value as written>" at warning level. When found,
// *written holds the value as written.
conf_lookup ReadRounded(const config_setting_t* global, const char* key, int least,
                        const char* what, int* field, int* written) {
    // The upper bound is 2^30 because anything above it would round to 2^31, which an int cannot
    // hold; such a value is reported as bad. Values below `least` still count as found but leave
    // *field alone, and the caller can tell from *written.
    const conf_lookup found = conf_lookup_int(global, key, INT_MIN, kLargestPowerOfTwo, written);
    if (found == conf_lookup::found && *written >= least) {
        *field = RoundUpPowerOfTwo(*written);
        ZARE_LOG(ZARE_LOG_LEVEL_WARNING, kModule, "%s overwritten to %u\n", what,
                 static_cast<unsigned>(*written));
    }
    return found;
}

// A buffer size taken when ZARE_MIN_SOCK_BUF_SIZE <= value <= `largest`, else the default stays
// with a log line.
bool ReadBufferSize(const config_setting_t* global, const char* key, int largest, const char* label,
                    int* field) {
    // An out-of-range size is not a failure: with the receive limit of 6291456, a value of 1000 is
    // logged, the field keeps its default and the load goes on. Only a wrong type or a value
    // beyond int returns false.
    int value = 0;
    const conf_lookup found = conf_lookup_int(global, key, INT_MIN, INT_MAX, &value);
    if (found == conf_lookup::found) {
        if (value >= ZARE_MIN_SOCK_BUF_SIZE && value <= largest) {
            *field = value;
        } else {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid %s %u, using default value:%u\n",
                     label, static_cast<unsigned>(value), static_cast<unsigned>(*field));
        }
    }
    return found != conf_lookup::bad;
}

// A time-out in seconds, stored in milliseconds when positive.
bool ReadSeconds(const config_setting_t* global, const char* key, int* field) {
    int value = 0;
    // Capped at 2147483 seconds, so that the multiplication gives at most 2147483000 and cannot
    // overflow. 30 is stored as 30000; 0 and negative values are stored unchanged, which for
    // tcp_timeout switches the idle time-out off.
    const conf_lookup found = conf_lookup_int(global, key, INT_MIN, INT_MAX / 1000, &value);
    if (found == conf_lookup::found) {
        *field = value > 0 ? value * 1000 : value;
    }
    return found != conf_lookup::bad;
}

// An "enable" switch: exactly that word sets *field.
bool ReadSwitch(const config_setting_t* global, const char* key, uint8_t* field) {
    const char* text = nullptr;
    const conf_lookup found = conf_lookup_string(global, key, &text);
    // Any other word, "disable" included, leaves the field at its default without a message. Only
    // a value that is not a string makes the load fail.
    if (found == conf_lookup::found && strcmp(text, "enable") == 0) {
        *field = 1;
    }
    return found != conf_lookup::bad;
}

// Scans upwards and returns the first CPU in the mask, so {3, 5} gives 3; the result is
// kRpcCpuCandidates when none of the CPUs looked at is set.
int LowestCpu(const cpu_set_t& mask) {
    for (int cpu = 0; cpu < kRpcCpuCandidates; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            return cpu;
        }
    }
    return kRpcCpuCandidates;
}

// The keys of group "global", in their order. -1 after logging the failing key.
int ParseGlobal(const config_setting_t* global) {
    // Shared by many lookups below. An absent key leaves it holding the value of an earlier key,
    // so it may be used only after checking that the lookup returned found. Settings are stored as
    // they are read: when a later key fails, the earlier ones stay in CONFIG until the next load
    // resets it.
    int value = 0;
    conf_lookup found = conf_lookup_int(global, "max_concurrency", INT_MIN, INT_MAX, &value);
    if (found == conf_lookup::bad) {
        return -1;
    }
    if (found == conf_lookup::found) {
        if (value < 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                     "maximum concurrency should be larger than 0.\n");
            return -1;
        }
        CONFIG.max_concurrency = value;
    }
    found = conf_lookup_int(global, "max_num_buffers", INT_MIN, INT_MAX, &value);
    if (found == conf_lookup::bad) {
        return -1;
    }
    if (found == conf_lookup::found) {
        if (value < 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "maximum # buffers should be larger than 0.\n");
            return -1;
        }
        CONFIG.max_num_buffers = value;
    }
    // The limits passed here are the defaults from SetDefaults. The chain stops at the first key
    // that is bad, and that key has been logged by its lookup.
    if (!ReadBufferSize(global, "rcvbuf", CONFIG.max_rcvbuf_size, "rcvbuf_size",
                        &CONFIG.rcvbuf_size) ||
        !ReadBufferSize(global, "sndbuf", CONFIG.max_sndbuf_size, "sndbuf_size",
                        &CONFIG.sndbuf_size) ||
        !ReadSeconds(global, "tcp_timeout", &CONFIG.tcp_timeout) ||
        !ReadSeconds(global, "tcp_timewait", &CONFIG.tcp_timewait)) {
        return -1;
    }
    // "io" names the I/O module; DPDK is the only one and already the default.
    const char* text = nullptr;
    // The text is not used, but the lookup still makes a value of the wrong type fail the load.
    if (conf_lookup_string(global, "io", &text) == conf_lookup::bad) {
        return -1;
    }
    // Written straight into CONFIG, since an absent key leaves it unchanged and a given number is
    // taken without comparing it with cpu_mask.
    found = conf_lookup_int(global, "rpc_cpu", INT_MIN, INT_MAX, &CONFIG.rpc_cpu);
    if (found == conf_lookup::bad) {
        return -1;
    }
    if (found == conf_lookup::absent) {
        CONFIG.rpc_cpu = LowestCpu(CONFIG.cpu_mask);
        ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "rpc core not specified, pick zare cpu:%d\n",
                 CONFIG.rpc_cpu);
    }
    // Limited to 255 bytes, so the copy below is never cut short. It has to be a copy, because the
    // text belongs to the tree that LoadConfiguration destroys after parsing.
    found = conf_lookup_string(global, "rpc", &text, sizeof(CONFIG.rpc_addr) - 1);
    if (found == conf_lookup::bad) {
        return -1;
    }
    if (found == conf_lookup::found) {
        snprintf(CONFIG.rpc_addr, sizeof(CONFIG.rpc_addr), "%s", text);
    }

    // Read into locals, so CONFIG keeps its default range until both ends have passed. Both
    // lookups run before either result is tested, so two bad values are both logged.
    int port_min = 0;
    int port_max = 0;
    const conf_lookup min_found = conf_lookup_int(global, "port_min", INT_MIN, INT_MAX, &port_min);
    const conf_lookup max_found = conf_lookup_int(global, "port_max", INT_MIN, INT_MAX, &port_max);
    if (min_found == conf_lookup::bad || max_found == conf_lookup::bad) {
        return -1;
    }
    if (min_found == conf_lookup::absent || max_found == conf_lookup::absent) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "failed to find port range\n");
        return -1;
    }
    // The casts catch negative numbers with the same comparison: -1 becomes 4294967295, above
    // 65535. The ends may be equal, giving a range of one port, while 40000 to 30000 is refused.
    if (port_max < port_min || static_cast<unsigned>(port_min) > kHighestPort ||
        static_cast<unsigned>(port_max) > kHighestPort) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid port range\n");
        return -1;
    }
    CONFIG.port_min = port_min;
    CONFIG.port_max = port_max;

    // The pool sizes have to be read before "sock_rcv_seg", whose default and least value come
    // from rxmbuf_pool_size. They are raised to the minimum but not rounded: 100 becomes 4096 and
    // 5000 stays 5000.
    for (auto [key, field] : {std::pair{"rxmbuf_pool_size", &CONFIG.rxmbuf_pool_size},
                              std::pair{"txmbuf_pool_size", &CONFIG.txmbuf_pool_size}}) {
        found = conf_lookup_int(global, key, INT_MIN, INT_MAX, &value);
        if (found == conf_lookup::bad) {
            return -1;
        }
        if (found == conf_lookup::found) {
            *field = value < kLeastPoolSize ? kLeastPoolSize : value;
        }
    }
    // With a least value of 1, zero and negative numbers keep the defaults without a message.
    for (auto [key, what, field] :
         {std::tuple{"sock_tx_ring_size", "sock tx ring", &CONFIG.sock_tx_ring_size},
          std::tuple{"sock_rx_ring_size", "sock rx ring", &CONFIG.sock_rx_ring_size},
          std::tuple{"sock_snd_seg", "sock snd seg", &CONFIG.sock_snd_seg}}) {
        if (ReadRounded(global, key, 1, what, field, &value) == conf_lookup::bad) {
            return -1;
        }
    }
    // SetDefaults took this from the default pool size; it is taken again because the file may
    // have changed the pool.
    CONFIG.sock_rcv_seg = CONFIG.rxmbuf_pool_size;
    found = ReadRounded(global, "sock_rcv_seg", CONFIG.rxmbuf_pool_size, "sock rcv seg",
                        &CONFIG.sock_rcv_seg, &value);
    if (found == conf_lookup::bad) {
        return -1;
    }
    // ReadRounded has left the field at the pool size in this case, so the warning is the only
    // effect. With a pool of 4096, 2000 is ignored and 5000 gives 8192.
    if (found == conf_lookup::found && value < CONFIG.rxmbuf_pool_size) {
        ZARE_LOG(ZARE_LOG_LEVEL_WARNING, kModule, "invalid sock_rcv_seg size: %u\n",
                 static_cast<unsigned>(value));
    }
    if (ReadRounded(global, "nb_descs", 1, "nb_descs", &CONFIG.nb_descs, &value) ==
        conf_lookup::bad) {
        return -1;
    }
    found = ReadRounded(global, "nb_tx_mbufs", kLeastTxMbufs, "nb_tx_mbufs", &CONFIG.nb_tx_mbufs,
                        &value);
    if (found == conf_lookup::bad) {
        return -1;
    }
    if (found == conf_lookup::found && value < kLeastTxMbufs) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid nb_tx_mbufs, ignored\n");
    }

    found = conf_lookup_string(global, "tso", &text);
    if (found == conf_lookup::bad) {
        return -1;
    }
    // Only records the wish; whether a port can use it is kept per port in ZARE_PORT_TSO.
    if (found == conf_lookup::found && strcmp(text, "enable") == 0) {
        CONFIG.tso = 1;
        ZARE_LOG(ZARE_LOG_LEVEL_WARNING, kModule,
                 "TSO is enabled, will be used if NIC supports it\n");
    }
    found = conf_lookup_int(global, "cycle_num", INT_MIN, INT_MAX, &value);
    if (found == conf_lookup::bad) {
        return -1;
    }
    if (found == conf_lookup::found) {
        // Zero and negative numbers become 1, so each run makes at least one pass.
        CONFIG.cycle_num = value < 1 ? 1 : value;
    }
    found = conf_lookup_int(global, "queue_num", INT_MIN, INT_MAX, &value);
    if (found == conf_lookup::bad) {
        return -1;
    }
    // num_queues already equals the number of cores, so the key can only raise it: with 4 cores, 8
    // is taken while 2 is ignored without a message.
    if (found == conf_lookup::found && value > CONFIG.num_cores) {
        CONFIG.num_queues = value;
    }
    found = conf_lookup_int(global, "mtu", INT_MIN, INT_MAX, &value);
    if (found == conf_lookup::bad) {
        return -1;
    }
    if (found == conf_lookup::found) {
        // The comparison is signed, so negative values fail here as well. Of the accepted ones,
        // 1500 is kept and 9600 becomes 9000.
        if (value < kLeastMtu) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "mtu is too small<%u>, can't work.\n",
                     static_cast<unsigned>(value));
            return -1;
        }
        CONFIG.mtu = value > kLargestMtu ? kLargestMtu : value;
    }
    if (!ReadSwitch(global, "s_hash", &CONFIG.s_hash) ||
        !ReadSwitch(global, "quxel_hash", &CONFIG.quxel_hash)) {
        return -1;
    }
    // Can be tested only once both switches have been read; each of them alone is valid.
    if (CONFIG.s_hash != 0 && CONFIG.quxel_hash != 0) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "s_hash and quxel_hash cannot coexist.\n");
        return -1;
    }
    return 0;
}

// Heap copy of "<dir>/<name>"; null (logged) when the path would be longer than
// ZARE_CONF_PATH_MAX.
char* ConfPath(const char* dir, const char* name) {
    // Holds the longest accepted path with its terminator and one byte to spare. snprintf returns
    // the length the full text would need, so a longer path is recognised from the return value
    // although the buffer holds only its beginning.
    char path[ZARE_CONF_PATH_MAX + 2];
    const int length = snprintf(path, sizeof(path), "%s/%s", dir, name);
    if (length < 0 || length > ZARE_CONF_PATH_MAX) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "configuration path %s/%s is too long\n", dir,
                 name);
        return nullptr;
    }
    // The caller owns the copy and releases it with free. The result is also null when strdup runs
    // out of memory.
    return strdup(path);
}

}  // namespace

int LoadConfiguration(const zare_init_options* options) {
    // Must come before SetDefaults, which overwrites the pointers that are freed here. Routes,
    // static ARP entries and port records of an earlier load are gone afterwards, even when this
    // call fails.
    UnloadConfiguration();
    SetDefaults();
    if (options == nullptr) {
        return -1;
    }
    CONFIG.cpu_mask = options->cpu_mask;
    CONFIG.num_cores = CPU_COUNT(&CONFIG.cpu_mask);
    // Set before the file is parsed, because "queue_num" is compared with num_cores and this value
    // stays when the key is absent or too small.
    CONFIG.num_queues = CONFIG.num_cores;
    if (CONFIG.num_cores < 1) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "invalid core count:%d\n", CONFIG.num_cores);
        return -1;
    }
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "Available core(s) to zare: %u\n",
             static_cast<unsigned>(CONFIG.num_cores));
    CONFIG.rpc_cpu = LowestCpu(CONFIG.cpu_mask);
    // A success with the three file paths left null: SetRoutingTableFromFile then adds nothing and
    // returns 0, while load_port_conf_info returns -1.
    if (options->conf_dir == nullptr) {
        return 0;
    }

    const char* dir = options->conf_dir;
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "Loading zare configuration from: %s\n", dir);
    // These three are kept for the later loads of their files and belong to CONFIG, while `path`
    // is needed only in this function.
    CONFIG.arp_conf_path = ConfPath(dir, "arp.conf");
    CONFIG.route_conf_path = ConfPath(dir, "route.conf");
    CONFIG.port_conf_path = ConfPath(dir, "port.conf");
    char* path = ConfPath(dir, "zazur.conf");
    if (CONFIG.arp_conf_path == nullptr || CONFIG.route_conf_path == nullptr ||
        CONFIG.port_conf_path == nullptr || path == nullptr) {
        // Frees only the local path; the ones already stored in CONFIG are left to
        // UnloadConfiguration. `path` may be null here, which free accepts.
        free(path);
        return -1;
    }
    config_t cfg;
    int result = conf_file_read(&cfg, path);
    if (result == 0) {
        const config_setting_t* global = config_lookup(&cfg, "global");
        if (global == nullptr) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "missing global section\n");
            result = -1;
        } else {
            result = ParseGlobal(global);
        }
        // Added to the more exact message of the failing key. A file that could not be read has
        // been logged by conf_file_read and skips this.
        if (result != 0) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to parse configuration file: %s\n",
                     path);
        }
    }
    // Reached on success and failure alike, also after a failed read. No setting points into the
    // tree, since the one string kept was copied.
    config_destroy(&cfg);
    free(path);
    if (result != 0) {
        return -1;
    }
    ZARE_LOG(ZARE_LOG_LEVEL_NOTICE, kModule, "Available configure hw queues(s) to zare: %u\n",
             static_cast<unsigned>(CONFIG.num_queues));
    return 0;
}

void UnloadConfiguration() {
    // Walks the addresses of the members so that each pointer can be reset after its free, which
    // makes a second call harmless.
    for (char** path : {&CONFIG.route_conf_path, &CONFIG.arp_conf_path, &CONFIG.port_conf_path}) {
        free(*path);
        *path = nullptr;
    }
    free(CONFIG.rtable);
    CONFIG.rtable = nullptr;
    // Pointed into the table just freed, so it has to be cleared together with it.
    CONFIG.default_route = nullptr;
    CONFIG.num_routes = 0;
    DestoryARPTable();
    destory_neighbour();
}

}  // namespace zumet::vorn::tcpstack
