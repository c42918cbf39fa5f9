// Configs: the typed configuration of one process.
//
// A Configs holds one value for each option of option_list.h, as a public data member named
// like the option. It is built for a process name with every option at its default, then filled
// from the INI configuration file, in which the process name picks the sections that apply:
//
//     common::Configs configs("chunkclient");
//     configs.ReadConfFile(configs.config_file);   // "/etc/vorn/vorn.conf" unless changed
//     auto timeout = configs.cs_rpc_timeout_ms;
//
// A process named N applies section [global], then, only when N contains a '.', the section
// named by the part of N before its first '.', then [N]; later values override earlier ones and
// keys that are not options are ignored. A missing file is no error (one line on standard error,
// values unchanged).
//
// Errors. Unlike the rest of the system this class reports by exception, because its callers
// decide how a bad configuration ends the process:
//   - a malformed INI file: boost::property_tree::ini_parser::ini_parser_error, thrown while
//     parsing, before any option changes;
//   - a value that its option's type refuses: from SetRawVal boost::bad_lexical_cast (int, uint,
//     float) or std::bad_cast (bool); a value that its type accepts but the option refuses
//     (config/option_checks.h): from SetRawVal ConfigValueRefused, a std::bad_cast that names the
//     key, the value and the reason;
//   - from ReadConfFile, either of them: a ConfigValueError naming the file, the line and the
//     key, thrown before any option changes: a file with a bad value is refused as a whole, so a
//     process never runs on half of it.
// The configuration writes nothing to the log: the logger is itself configured from a Configs.
//
// Threads. The process-wide option table (ValAttrMap) is built once under a once-only guard and
// is read-only afterwards. A Configs object has no lock: ReadConfFile, SetRawVal, SetDefaultVal,
// CloneConfigsVal and assignment must not overlap any other use of the same object. In practice
// each instance is filled by the thread that built it before anything else reads it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <boost/json/fwd.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/variant/get.hpp>
#include <boost/variant/variant.hpp>

namespace zumet::vorn::common {

// Member types of the option kinds used in option_list.h.
namespace option_kind {
using Int = std::int64_t;
using Uint = std::uint64_t;
using Float = double;
using Bool = bool;
using String = std::string;
}  // namespace option_kind

class Configs {
  public:
    // Type code of an option; the codes are part of the table's interface (MemberAttr::type).
    enum OptType : std::int32_t {
        kOptInt = 1,     // std::int64_t member
        kOptUint = 2,    // std::uint64_t member
        kOptFloat = 3,   // double member
        kOptBool = 4,    // bool member
        kOptString = 5,  // std::string member
    };

    // Pointer to the member that holds an option; the alternative held is the option's type
    // code - 1. Callers that read an option by name take it out with boost::get of the member
    // pointer type they expect (boost::bad_get when the option has another type).
    using MemberPtr = boost::variant<std::int64_t Configs::*, std::uint64_t Configs::*,
                                     double Configs::*, bool Configs::*, std::string Configs::*>;

    // One entry of the option table.
    struct MemberAttr {
        MemberAttr(const MemberPtr& member, std::int32_t type, const std::string& description);

        MemberPtr member;
        OptType type;
        std::string description;  // may be empty
    };

    // Option name -> entry, ordered byte-wise by name (not the table order of option_list.h).
    using ValAttrs = std::map<std::string, MemberAttr>;

    // Every option at its default; reads no file. `process_name` picks the INI sections.
    explicit Configs(const std::string& process_name);
    // Copies every option value; the new object's `name` is empty.
    Configs(const Configs& other);
    // Copies every option value; this object keeps its own `name`.
    Configs& operator=(const Configs& other);
    ~Configs();

    // The process-wide option table: 384 entries, built on the first call, never changed.
    const ValAttrs& ValAttrMap() const;
    void InitValAttrs();

    // Stores every option's default, overwriting the current values.
    void SetDefaultVal();
    // Copies the value of every option of `other` (strings as independent copies), not `name`.
    void CloneConfigsVal(const Configs& other);

    // Parses `text` by the type of the option `key` names and stores it. A key that is not an
    // option does nothing. Throws (and leaves the option unchanged) when the text is refused:
    //   int    optional single '+'/'-', decimal digits, within the signed 64-bit range;
    //          otherwise boost::bad_lexical_cast
    //   uint   optional single '+'/'-', decimal digits up to 18446744073709551615; '-' negates
    //          modulo 2^64 ("-1" stores the largest value); otherwise boost::bad_lexical_cast;
    //          a value of 0 for an option of config/option_checks.h: ConfigValueRefused
    //   float  a number as stream extraction reads a double, with nothing before or after it,
    //          or nan / inf / infinity in any case with an optional sign;
    //          otherwise boost::bad_lexical_cast
    //   bool   false/true, off/on, no/yes, N/Y, 0/1 in any letter case; otherwise std::bad_cast
    //   string one pair of enclosing double quotes is removed; never fails
    void SetRawVal(const std::string& key, const std::string& text);
    // Whether SetRawVal would accept `text` for `key` (false for an unknown key). Never throws.
    bool ChkOptVal(const std::string& key, const std::string& text) const;
    // The option's current value as text that SetRawVal accepts back: decimal integers, a double
    // as "%.17g" (nan, -nan, inf, -inf), bool as "true"/"false", a string unchanged. The empty
    // string for a key that is not an option.
    std::string GetRawVal(const std::string& key) const;

    // Applies every key of the top-level section named exactly `section`, in file order; a
    // missing section does nothing. Throws like SetRawVal; the keys before the refused one stay
    // applied.
    void ReadSection(const boost::property_tree::ptree& tree, const std::string& section);
    // Reads the INI file at `path` and applies its sections for this object's `name` over the
    // current values. A file that cannot be stat()ed writes "Configs cannot access file: <path>,
    // maybe not exist" to standard error and changes nothing. Throws, changing nothing,
    // ini_parser_error for a file that cannot be read or parsed and ConfigValueError for the
    // first value of the applied sections that its option refuses (every value is checked before
    // any is applied).
    void ReadConfFile(const std::string& path);

    // Dumps in table order; each line ends with std::endl. The stream's formatting state is
    // used as the caller left it (bools print as 1/0 unless std::boolalpha is set).
    // Two lines per option: "<name> <value>" and "type:<type>, description:<description>".
    void DumpConfigs(std::ostream& os) const;
    // One line per option: "<name>=<value>".
    void DumpSimpleConfigs(std::ostream& os) const;
    // One member per option, keyed by name, of the JSON kind fixed by the option's type (int64,
    // uint64, double, bool, string). A key already present is assigned where it stands; absent
    // keys are appended; other members are left alone. The object is not cleared first.
    void DumpJsonConfigs(boost::json::object& object) const;

    // "int", "uint", "float", "bool", "string"; "unknown" for any other value.
    static std::string OptType2Str(OptType type);

    // The process name given to the constructor; not an option.
    std::string name;

    // One member per option, in table order.
#define VORN_CONFIG_OPTION(option, kind, default_value, description) option_kind::kind option;
#include "config/option_list.h"
#undef VORN_CONFIG_OPTION

  private:
    static ValAttrs BuildValAttrMap();
};

// A value that its option's type accepts but the option itself refuses (config/option_checks.h).
class ConfigValueRefused : public std::bad_cast {
  public:
    ConfigValueRefused(const std::string& key, const std::string& text, const char* reason);
    // "<key> = <text> is refused: <reason>"
    const char* what() const noexcept override { return message_.what(); }

  private:
    std::runtime_error message_;  // holds the text; copies share it without throwing
};

// A value of a configuration file that its option's type or the option refuses (see SetRawVal).
// what(): "<file>:<line>: invalid value of <key>: <value>", followed by " (<reason>)" for an
// option's own refusal (line 0 when it cannot be told).
class ConfigValueError : public std::runtime_error {
  public:
    ConfigValueError(const std::string& file, unsigned line, const std::string& key,
                     const std::string& value, const std::string& reason = "");

    const std::string& file() const { return file_; }
    unsigned line() const { return line_; }
    const std::string& key() const { return key_; }

  private:
    std::string file_;
    unsigned line_;
    std::string key_;
};

// Writes an entry as "<member pointer non-null, as bool>, <type code>, <description>", in the
// stream's current bool format, with no end of line.
std::ostream& operator<<(std::ostream& os, const Configs::MemberAttr& attr);

}  // namespace zumet::vorn::common
