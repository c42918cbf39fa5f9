// The literal scan follows libconfig 1.5's lexer: comments ("#", "//", "/* */"), strings with
// backslash escapes, names ([A-Za-z*][-A-Za-z0-9_*]*), floats (a '.' or an exponent after the
// digits), and integers: decimal [+-]?[0-9]+ read as 32 bits, or as 64 bits with an L or LL
// suffix; hexadecimal 0x... read as unsigned 32 bits, or 64 bits with L. "@include" files are
// scanned as libconfig opens them (the path as written, no include directory is set).
#include "tcpstack/config/conf_file.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tcpstack/log/log.h"

namespace zumet::vorn::tcpstack {
namespace {

constexpr const char kModule[] = "config";
// Deeper @include nesting than this is refused (libconfig itself allows 10 levels).
constexpr int kMaxIncludeDepth = 10;

bool ReadWholeFile(const char* path, std::string* text) {
    // The e flag asks for close-on-exec, so a child program does not inherit the descriptor.
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0) {
        text->append(chunk, n);
    }
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    // On failure, text may hold the part read so far.
    const bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

bool IsNameStart(char c) {
    // The cast matters because isalpha is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    return isalpha(static_cast<unsigned char>(c)) || c == '*';
}
bool IsNameChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '*';
}

// Checks one integer literal text (sign, digits or 0x digits, optional L/LL suffix).
bool LiteralFits(const std::string& literal, bool hex, bool wide) {
    // strtoull and strtoll set errno on overflow but never clear it, so an old ERANGE would fail a
    // good literal.
    errno = 0;
    char* end = nullptr;
    if (hex) {
        const unsigned long long value = strtoull(literal.c_str(), &end, 16);
        return errno == 0 && (wide || value <= UINT32_MAX);
    }
    const long long value = strtoll(literal.c_str(), &end, 10);
    // Without a suffix 2147483648 converts cleanly but exceeds INT_MAX and is refused; with L it
    // passes. Hexadecimal is unsigned, so 0xFFFFFFFF passes without one.
    return errno == 0 && (wide || (value >= INT_MIN && value <= INT_MAX));
}

// Declared early because the two scanners call each other: ScanText follows an include through
// ScanFile, which scans the included text.
int ScanFile(const char* path, int depth);

// Scans `text` (the contents of `path`); 0 when every literal fits, -1 after logging the first
// one that does not.
int ScanText(const char* path, const std::string& text, int depth) {
    int line = 1;
    size_t i = 0;
    const size_t n = text.size();
    bool line_start = true;
    while (i < n) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
            line_start = true;
            continue;
        }
        // Blanks leave line_start as it is, so an indented @include is still recognised.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        const bool at_line_start = line_start;
        line_start = false;
        if (c == '#' || (c == '/' && i + 1 < n && text[i + 1] == '/')) {
            // Stops on the newline without consuming it, so that the main loop counts the line.
            while (i < n && text[i] != '\n') {
                ++i;
            }
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            i += 2;
            while (i < n && !(text[i] == '*' && i + 1 < n && text[i + 1] == '/')) {
                line += text[i] == '\n';
                ++i;
            }
            // An unterminated comment moves i past n, which simply ends the main loop.
            i += 2;
        } else if (c == '"') {
            for (++i; i < n && text[i] != '"'; ++i) {
                // Skipping the escaped character keeps \" from ending the string. Digits inside
                // strings are never range-checked.
                if (text[i] == '\\' && i + 1 < n) {
                    ++i;
                }
                line += text[i] == '\n';
            }
            ++i;
        } else if (c == '@' && at_line_start && text.compare(i, 8, "@include") == 0) {
            size_t open = text.find('"', i);
            size_t close = open == std::string::npos ? open : text.find('"', open + 1);
            if (close == std::string::npos) {
                return 0;  // libconfig reports the syntax error
            }
            // The path is taken exactly as it stands between the quotes, with no escapes resolved.
            const std::string included = text.substr(open + 1, close - open - 1);
            if (ScanFile(included.c_str(), depth + 1) != 0) {
                return -1;
            }
            i = close + 1;
        } else if (IsNameStart(c)) {
            // Names are consumed whole so that the digits in one such as port2 are not taken for
            // an integer.
            while (i < n && IsNameChar(text[i])) {
                ++i;
            }
        } else if (isdigit(static_cast<unsigned char>(c)) ||
                   ((c == '+' || c == '-') && i + 1 < n &&
                    isdigit(static_cast<unsigned char>(text[i + 1])))) {
            const size_t start = i;
            if (c == '+' || c == '-') {
                ++i;
            }
            // Hexadecimal is recognised before the float test because e is also a hex digit: 0x1e5
            // is an integer, 1e5 a float.
            const bool hex =
                text[i] == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X');
            if (hex) {
                i += 2;
                while (i < n && isxdigit(static_cast<unsigned char>(text[i]))) {
                    ++i;
                }
            } else {
                while (i < n && isdigit(static_cast<unsigned char>(text[i]))) {
                    ++i;
                }
                if (i < n && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
                    // Takes the rest of the number at once, so the 3 in 1.5e-3 is not scanned
                    // again as an integer.
                    while (i < n && (isdigit(static_cast<unsigned char>(text[i])) ||
                                     strchr(".eE+-", text[i]) != nullptr)) {
                        ++i;
                    }
                    continue;  // a float
                }
            }
            const std::string literal = text.substr(start, i - start);
            // One L is enough to select 64 bits; the loop then consumes the second of LL. The
            // suffix is not part of literal.
            const bool wide = i < n && text[i] == 'L';
            while (i < n && text[i] == 'L') {
                ++i;
            }
            if (!LiteralFits(literal, hex, wide)) {
                ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                         "%s:%d: integer %s is out of range for its type\n", path, line,
                         literal.c_str());
                return -1;
            }
        } else {
            ++i;
        }
    }
    return 0;
}

int ScanFile(const char* path, int depth) {
    // The top file has depth 0, so ten nested levels are scanned and the eleventh is refused. This
    // also ends the recursion when a file includes itself.
    if (depth > kMaxIncludeDepth) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "%s: includes nested too deeply\n", path);
        return -1;
    }
    std::string text;
    if (!ReadWholeFile(path, &text)) {
        return depth == 0 ? -1 : 0;  // an unreadable include is libconfig's error to report
    }
    return ScanText(path, text, depth);
}

const char* SourceFile(const config_setting_t* setting) {
    const char* file = config_setting_source_file(setting);
    // Gives the log calls a printable string where libconfig has no file name, since a null for %s
    // is undefined.
    return file != nullptr ? file : "?";
}

}  // namespace

int conf_file_read(config_t* cfg, const char* path) {
    config_init(cfg);
    // The scan comes first because after parsing only converted values remain and the literal text
    // can no longer be checked. If it fails, libconfig does not read the file, no parse error is
    // set, and just the general message below follows.
    if (ScanFile(path, 0) != 0 || config_read_file(cfg, path) != CONFIG_TRUE) {
        if (config_error_type(cfg) == CONFIG_ERR_PARSE) {
            ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "%s:%d: %s\n",
                     config_error_file(cfg) != nullptr ? config_error_file(cfg) : path,
                     config_error_line(cfg), config_error_text(cfg));
        }
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "Failed to read configuration file: %s\n", path);
        return -1;
    }
    return 0;
}

// The caller's bounds must lie within int, because the accepted value is narrowed to it. Unless
// the result is found, out is left untouched.
conf_lookup conf_lookup_int(const config_setting_t* group, const char* name, int64_t min,
                            int64_t max, int* out) {
    config_setting_t* setting = config_setting_get_member(group, name);
    if (setting == nullptr) {
        return conf_lookup::absent;
    }
    const int type = config_setting_type(setting);
    // Both types are accepted because an L suffix makes even a small number 64-bit; the getter
    // below widens the 32-bit kind.
    if (type != CONFIG_TYPE_INT && type != CONFIG_TYPE_INT64) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "%s:%d: \"%s\" must be an integer\n",
                 SourceFile(setting), config_setting_source_line(setting), name);
        return conf_lookup::bad;
    }
    const long long value = config_setting_get_int64(setting);
    // Compared at 64 bits, before narrowing: 4294967297L cut to 32 bits would otherwise look like
    // 1.
    if (value < min || value > max) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule,
                 "%s:%d: \"%s\" = %lld is out of range [%lld, %lld]\n", SourceFile(setting),
                 config_setting_source_line(setting), name, value, static_cast<long long>(min),
                 static_cast<long long>(max));
        return conf_lookup::bad;
    }
    *out = static_cast<int>(value);
    return conf_lookup::found;
}

// The string handed out belongs to the configuration and is valid only until config_destroy, so
// callers that need it longer must copy it.
conf_lookup conf_lookup_string(const config_setting_t* group, const char* name, const char** out,
                               size_t max_length) {
    config_setting_t* setting = config_setting_get_member(group, name);
    if (setting == nullptr) {
        return conf_lookup::absent;
    }
    const char* value = config_setting_get_string(setting);
    if (value == nullptr) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "%s:%d: \"%s\" must be a string\n",
                 SourceFile(setting), config_setting_source_line(setting), name);
        return conf_lookup::bad;
    }
    // The limit excludes the terminator: a buffer for the result needs max_length + 1 bytes.
    if (strlen(value) > max_length) {
        ZARE_LOG(ZARE_LOG_LEVEL_ERROR, kModule, "%s:%d: \"%s\" is longer than %zu bytes\n",
                 SourceFile(setting), config_setting_source_line(setting), name, max_length);
        return conf_lookup::bad;
    }
    *out = value;
    return conf_lookup::found;
}

uint32_t conf_prefix_to_mask(int prefix) {
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined. The prefix must
    // not exceed 32. For 24 the shift is 8, giving 0xFFFFFF00, stored in network order as
    // 255.255.255.0.
    return prefix <= 0 ? 0 : htonl(UINT32_MAX << (32 - prefix));
}

bool conf_parse_ipv4(const char* text, uint32_t* addr) {
    in_addr parsed{};
    // inet_pton wants all four decimal parts, so 10.1 is refused. The result is in network order,
    // and addr is written only on success.
    if (inet_pton(AF_INET, text, &parsed) != 1) {
        return false;
    }
    *addr = parsed.s_addr;
    return true;
}

}  // namespace zumet::vorn::tcpstack
