// Reading the stack's libconfig files safely.
//
// libconfig 1.5 turns an integer literal that does not fit 32 bits into a silently wrapped value
// (5000000000 reads as 705032704). conf_file_read therefore scans the file's integer literals
// first and refuses the file, naming the line, when one would wrap; only then does libconfig
// parse it. The typed lookups below tell a missing key from a key of the wrong type or out of
// range, and log the latter with file and line (module "config").
#pragma once

#include <libconfig.h>

#include <cstddef>
#include <cstdint>

namespace zumet::vorn::tcpstack {

// config_init + config_read_file of `path` after the literal scan. 0, or -1 after logging
// "Failed to read configuration file: %s\n" and the reason; the caller destroys `cfg` either way.
int conf_file_read(config_t* cfg, const char* path);

// Result of a typed lookup.
enum class conf_lookup {
    absent,  // no such key: *out unchanged, nothing logged
    found,   // *out holds the value
    bad,     // wrong type or outside [min, max]: logged with file and line, *out unchanged
};

// Integer member `name` of `group`, required to lie in [min, max] (a subrange of int).
conf_lookup conf_lookup_int(const config_setting_t* group, const char* name, int64_t min,
                            int64_t max, int* out);
// String member `name` of `group`, at most `max_length` bytes long; *out points into the
// libconfig tree.
conf_lookup conf_lookup_string(const config_setting_t* group, const char* name, const char** out,
                               size_t max_length = SIZE_MAX);

// Netmask (network order) of a prefix length: 0 for a prefix of 0 or less; 0 <= prefix <= 32.
uint32_t conf_prefix_to_mask(int prefix);

// Dotted IPv4 text to a network-order address; false when `text` is not one.
bool conf_parse_ipv4(const char* text, uint32_t* addr);

}  // namespace zumet::vorn::tcpstack
