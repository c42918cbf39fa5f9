/*
 * Splits and converts text taken from users, and makes arbitrary names printable. ParseChunkList
 * builds on SplitStr and accepts a list only if every piece is a plain decimal number. The number
 * parsers leave the caller's result untouched on failure, so callers must test the returned bool.
 */
#include "tools/store_tools/tool_strings.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace zumet::vorn::store {

void SplitStr(const std::string& text, const std::string& delimiters,
              std::vector<std::string>* out) {
    if (text.empty()) {
        return;
    }
    size_t start = 0;
    for (;;) {
        // Each character of `delimiters` separates on its own, and empty pieces are kept: "1,,2"
        // gives "1", "" and "2", and a trailing comma gives a final empty piece. Results are added
        // to what `out` already holds.
        const size_t end = text.find_first_of(delimiters, start);
        if (end == std::string::npos) {
            out->push_back(text.substr(start));
            return;
        }
        out->push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool StrToUint32(std::string* text, uint32_t* value) {
    const size_t last = text->find_last_not_of(' ');
    text->erase(last == std::string::npos ? 0 : last + 1);
    if (text->empty()) {
        return false;
    }
    size_t converted = 0;
    unsigned long number = 0;
    try {
        number = std::stoul(*text, &converted, 10);
    } catch (const std::exception& error) {
        std::cerr << "cache exception:" << error.what() << std::endl;
        // Zero can never equal the size of the non-empty text, so an exception ends in the same
        // refusal as a partial conversion such as "12a", where 2 of 3 characters convert.
        converted = 0;
    }
    if (converted != text->size()) {
        std::cerr << "convert failed, num_chars_converted=" << converted
                  << ", str size=" << text->size() << std::endl;
        return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

bool ParseChunkList(const std::string& text, std::vector<uint64_t>* ids) {
    std::vector<std::string> pieces;
    SplitStr(text, ",", &pieces);
    std::vector<uint64_t> parsed;
    parsed.reserve(pieces.size());
    for (const std::string& piece : pieces) {
        // strtoull would accept blanks and signs, turning "-1" into 18446744073709551615, so
        // anything but digits is ruled out first. Empty pieces fail here too, which refuses "5,".
        const bool digits_only =
            !piece.empty() && piece.find_first_not_of("0123456789") == std::string::npos;
        // strtoull sets errno only on failure, so an old ERANGE would otherwise condemn a valid
        // id.
        errno = 0;
        const unsigned long long id = digits_only ? std::strtoull(piece.c_str(), nullptr, 10) : 0;
        if (!digits_only || errno == ERANGE) {
            std::cerr << "invalid chunk id \"" << piece << "\" in chunk list" << std::endl;
            return false;
        }
        parsed.push_back(id);
    }
    *ids = std::move(parsed);
    return true;
}

std::string PrintableName(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string printable;
    printable.reserve(name.size());
    for (const char c : name) {
        // The unsigned copy keeps the table index below within 0 to 15; a negative char would
        // index before the table. Byte 0xe9 becomes \xe9 and a newline \x0a, while a backslash is
        // doubled so that escapes stay unambiguous.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            printable += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            printable += c;
        } else {
            printable += "\\x";
            printable += kHex[byte >> 4];
            printable += kHex[byte & 0xf];
        }
    }
    return printable;
}

}  // namespace zumet::vorn::store
