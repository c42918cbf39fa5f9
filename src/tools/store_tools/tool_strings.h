// Text helpers of the chunk-client tool: splitting flag values and converting their pieces.
// Plain functions of the calling thread; messages go to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zumet::vorn::store {

// Appends to *out the pieces of `text` between occurrences of any character of `delimiters`,
// empty pieces included ("1,,2," gives "1", "", "2", ""). An empty text appends nothing. *out is
// not cleared first.
void SplitStr(const std::string& text, const std::string& delimiters,
              std::vector<std::string>* out);

// Removes trailing blanks from *text in place, then converts it as an unsigned decimal number
// with strtoul's rules (leading blanks and a sign accepted) and stores the low 32 bits in *value.
// false, silently, for a text that is empty after the trim; false with "convert failed,
// num_chars_converted=<n>, str size=<size>" on standard error when the number does not cover the
// whole text (a conversion that throws first prints "cache exception:" and the reason).
bool StrToUint32(std::string* text, uint32_t* value);

// The chunk ids of a chunk list: decimal numbers separated by ",". Every piece must be a
// non-empty run of decimal digits that fits 64 bits; otherwise false with "invalid chunk id
// \"<piece>\" in chunk list" on standard error and *ids unchanged. An empty text gives no id.
bool ParseChunkList(const std::string& text, std::vector<uint64_t>* ids);

// `name` as it may be printed: printable ASCII stays, a backslash becomes "\\\\" and every other
// byte "\\xNN" (two lower-case hex digits), so that a name from a peer can neither end a line
// nor send control sequences to a terminal.
std::string PrintableName(std::string_view name);

}  // namespace zumet::vorn::store
