#include "config/configs.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <boost/algorithm/string/trim.hpp>

#include <boost/json/object.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace zumet::vorn::common {
namespace {

// The boolean words of the configuration file: a word at an even position means false, one at
// an odd position true. Constant-initialised, so usable before main.
constexpr std::array<std::string_view, 10> g_bool_words = {"false", "true", "off", "on", "no",
                                                           "yes",   "N",    "Y",   "0",  "1"};

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Like strcasecmp() in the C locale, but over the whole length: a text with a NUL inside
// matches no word.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// The position of the first boolean word that matches `text`, or -1.
int FindBoolWord(std::string_view text) {
    for (size_t i = 0; i < g_bool_words.size(); ++i) {
        if (EqualsIgnoringAsciiCase(text, g_bool_words[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool ParseBool(const std::string& text) {
    int position = FindBoolWord(text);
    if (position < 0) {
        throw std::bad_cast();
    }
    return position % 2 == 1;
}

// A string value loses one pair of enclosing double quotes.
std::string StripQuotes(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

template <typename T>
T& MemberOf(Configs& configs, const Configs::MemberAttr& attr) {
    return configs.*boost::get<T Configs::*>(attr.member);
}

template <typename T>
const T& MemberOf(const Configs& configs, const Configs::MemberAttr& attr) {
    return configs.*boost::get<T Configs::*>(attr.member);
}

template <typename T>
bool IsLexicalValue(const std::string& text) {
    T ignored;
    return boost::conversion::try_lexical_convert(text, ignored);
}

std::string FormatDouble(double value) {
    // 17 significant digits restore every double exactly; glibc spells nan, -nan, inf, -inf.
    char text[32];
    std::snprintf(text, sizeof(text), "%.*g", 17, value);
    return text;
}

// The options that refuse 0 (config/option_checks.h), with the reason each gives.
struct ZeroRefusal {
    std::string_view option;
    const char* reason;
};

constexpr ZeroRefusal g_zero_refusals[] = {
#define VORN_CONFIG_NONZERO(option, reason) {#option, reason},
#include "config/option_checks.h"
#undef VORN_CONFIG_NONZERO
};

#define VORN_CONFIG_NONZERO(option, reason)                                     \
    static_assert(std::is_same_v<decltype(Configs::option), option_kind::Uint>, \
                  #option " refuses 0, so it must be an unsigned option");
#include "config/option_checks.h"
#undef VORN_CONFIG_NONZERO

// Why `value` is refused for the option `key`, or null when it is accepted.
const char* RefusalOf(std::string_view key, std::uint64_t value) {
    if (value != 0) {
        return nullptr;
    }
    for (const ZeroRefusal& refusal : g_zero_refusals) {
        if (refusal.option == key) {
            return refusal.reason;
        }
    }
    return nullptr;
}

const Configs::MemberAttr* FindOption(const Configs::ValAttrs& table, const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

// The 1-based line of `key` in section [section] of the INI file at `path`, read as the INI
// reader reads it (trimmed lines, ';' and '#' comments, the key before the first '='); 0 when
// the file no longer holds it.
unsigned FindKeyLine(const std::string& path, const std::string& section, const std::string& key) {
    std::ifstream file(path);
    std::string current;
    unsigned number = 0;
    for (std::string line; std::getline(file, line);) {
        ++number;
        boost::algorithm::trim(line);
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            current = boost::algorithm::trim_copy(line.substr(1, line.find(']') - 1));
        } else if (current == section &&
                   boost::algorithm::trim_copy(line.substr(0, line.find('='))) == key) {
            return number;
        }
    }
    return 0;
}

}  // namespace

Configs::MemberAttr::MemberAttr(const MemberPtr& member, std::int32_t type,
                                const std::string& description)
    : member(member), type(static_cast<OptType>(type)), description(description) {}

Configs::Configs(const std::string& process_name) : name(process_name) {
    InitValAttrs();
    SetDefaultVal();
}

Configs::Configs(const Configs& other) {
    InitValAttrs();
    CloneConfigsVal(other);
}

Configs& Configs::operator=(const Configs& other) {
    InitValAttrs();
    if (this != &other) {
        CloneConfigsVal(other);
    }
    return *this;
}

Configs::~Configs() = default;

Configs::ValAttrs Configs::BuildValAttrMap() {
    ValAttrs table;
    // emplace keeps the first entry of a name; the list holds no name twice.
#define VORN_CONFIG_OPTION(option, kind, default_value, description) \
    table.emplace(#option, MemberAttr(&Configs::option, kOpt##kind, description));
#include "config/option_list.h"
#undef VORN_CONFIG_OPTION
    return table;
}

const Configs::ValAttrs& Configs::ValAttrMap() const {
    // Built once per process; a thread arriving during the build waits for it to finish.
    static const ValAttrs table = BuildValAttrMap();
    return table;
}

void Configs::InitValAttrs() {
    ValAttrMap();
}

void Configs::SetDefaultVal() {
#define VORN_CONFIG_OPTION(option, kind, default_value, description) option = default_value;
#include "config/option_list.h"
#undef VORN_CONFIG_OPTION
}

void Configs::CloneConfigsVal(const Configs& other) {
#define VORN_CONFIG_OPTION(option, kind, default_value, description) option = other.option;
#include "config/option_list.h"
#undef VORN_CONFIG_OPTION
}

void Configs::SetRawVal(const std::string& key, const std::string& text) {
    const MemberAttr* attr = FindOption(ValAttrMap(), key);
    if (attr == nullptr) {
        return;
    }
    // Each branch parses completely before it stores, so a refused text changes nothing.
    switch (attr->type) {
        case kOptInt:
            MemberOf<std::int64_t>(*this, *attr) = boost::lexical_cast<std::int64_t>(text);
            break;
        case kOptUint: {
            const auto value = boost::lexical_cast<std::uint64_t>(text);
            if (const char* reason = RefusalOf(key, value)) {
                throw ConfigValueRefused(key, text, reason);
            }
            MemberOf<std::uint64_t>(*this, *attr) = value;
            break;
        }
        case kOptFloat:
            MemberOf<double>(*this, *attr) = boost::lexical_cast<double>(text);
            break;
        case kOptBool:
            MemberOf<bool>(*this, *attr) = ParseBool(text);
            break;
        case kOptString:
            MemberOf<std::string>(*this, *attr) = StripQuotes(text);
            break;
    }
}

bool Configs::ChkOptVal(const std::string& key, const std::string& text) const {
    const MemberAttr* attr = FindOption(ValAttrMap(), key);
    if (attr == nullptr) {
        return false;
    }
    switch (attr->type) {
        case kOptInt:
            return IsLexicalValue<std::int64_t>(text);
        case kOptUint: {
            std::uint64_t value = 0;
            return boost::conversion::try_lexical_convert(text, value) &&
                   RefusalOf(key, value) == nullptr;
        }
        case kOptFloat:
            return IsLexicalValue<double>(text);
        case kOptBool:
            return FindBoolWord(text) >= 0;
        case kOptString:
            return true;
    }
    return false;
}

std::string Configs::GetRawVal(const std::string& key) const {
    const MemberAttr* attr = FindOption(ValAttrMap(), key);
    if (attr == nullptr) {
        return {};
    }
    switch (attr->type) {
        case kOptInt:
            return std::to_string(MemberOf<std::int64_t>(*this, *attr));
        case kOptUint:
            return std::to_string(MemberOf<std::uint64_t>(*this, *attr));
        case kOptFloat:
            return FormatDouble(MemberOf<double>(*this, *attr));
        case kOptBool:
            return MemberOf<bool>(*this, *attr) ? "true" : "false";
        case kOptString:
            return MemberOf<std::string>(*this, *attr);
    }
    return {};
}

void Configs::ReadSection(const boost::property_tree::ptree& tree, const std::string& section) {
    // find() on the top level compares whole keys: a dotted section name is an ordinary name.
    auto it = tree.find(section);
    if (it == tree.not_found()) {
        return;
    }
    for (const auto& [key, value] : it->second) {
        SetRawVal(key, value.data());
    }
}

void Configs::ReadConfFile(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        std::cerr << "Configs cannot access file: " << path << ", maybe not exist" << std::endl;
        return;
    }
    // The whole file is parsed and every value that would be applied is checked before any
    // option is set, so a malformed file or a refused value changes nothing.
    boost::property_tree::ptree tree;
    boost::property_tree::ini_parser::read_ini(path, tree);

    std::vector<std::string> sections = {"global"};
    if (auto dot = name.find('.'); dot != std::string::npos) {
        sections.push_back(name.substr(0, dot));
    }
    sections.push_back(name);
    for (const std::string& section : sections) {
        auto it = tree.find(section);
        if (it == tree.not_found()) {
            continue;
        }
        for (const auto& [key, value] : it->second) {
            if (FindOption(ValAttrMap(), key) != nullptr && !ChkOptVal(key, value.data())) {
                std::uint64_t number = 0;
                const char* reason = boost::conversion::try_lexical_convert(value.data(), number)
                                         ? RefusalOf(key, number)
                                         : nullptr;
                throw ConfigValueError(path, FindKeyLine(path, section, key), key, value.data(),
                                       reason == nullptr ? "" : reason);
            }
        }
    }
    for (const std::string& section : sections) {
        ReadSection(tree, section);
    }
}

ConfigValueError::ConfigValueError(const std::string& file, unsigned line, const std::string& key,
                                   const std::string& value, const std::string& reason)
    : std::runtime_error(file + ":" + std::to_string(line) + ": invalid value of " + key + ": " +
                         value + (reason.empty() ? "" : " (" + reason + ")")),
      file_(file),
      line_(line),
      key_(key) {}

void Configs::DumpConfigs(std::ostream& os) const {
#define VORN_CONFIG_OPTION(option, kind, default_value, description) \
    os << #option " " << option << std::endl;                        \
    os << "type:" << OptType2Str(kOpt##kind) << ", description:" description << std::endl;
#include "config/option_list.h"
#undef VORN_CONFIG_OPTION
}

void Configs::DumpSimpleConfigs(std::ostream& os) const {
#define VORN_CONFIG_OPTION(option, kind, default_value, description) \
    os << #option "=" << option << std::endl;
#include "config/option_list.h"
#undef VORN_CONFIG_OPTION
}

void Configs::DumpJsonConfigs(boost::json::object& object) const {
    // operator[] keeps an existing member where it stands and appends a missing one; the
    // assignment fixes the JSON kind by the member's C++ type.
#define VORN_CONFIG_OPTION(option, kind, default_value, description) object[#option] = option;
#include "config/option_list.h"
#undef VORN_CONFIG_OPTION
}

std::string Configs::OptType2Str(OptType type) {
    switch (type) {
        case kOptInt:
            return "int";
        case kOptUint:
            return "uint";
        case kOptFloat:
            return "float";
        case kOptBool:
            return "bool";
        case kOptString:
            return "string";
    }
    return "unknown";
}

ConfigValueRefused::ConfigValueRefused(const std::string& key, const std::string& text,
                                       const char* reason)
    : message_(key + " = " + text + " is refused: " + reason) {}

std::ostream& operator<<(std::ostream& os, const Configs::MemberAttr& attr) {
    bool has_member =
        boost::apply_visitor([](auto member) { return member != nullptr; }, attr.member);
    return os << has_member << ", " << static_cast<std::int32_t>(attr.type) << ", "
              << attr.description;
}

}  // namespace zumet::vorn::common
