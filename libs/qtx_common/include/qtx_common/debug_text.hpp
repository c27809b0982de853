// Texts in the debug notation of log lines: quoted, with the quote, the backslash and every
// control character escaped, so a logged line stays one line.
#pragma once

#include <string>
#include <string_view>

namespace qtx_common {

// In double quotes; bytes that are not UTF-8 become U+FFFD.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);
// One character in single quotes.
std::string debug_quoted(char32_t c);

}  // namespace qtx_common
