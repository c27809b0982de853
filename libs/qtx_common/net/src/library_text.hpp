// The TLS libraries' texts as they go into error messages.
#pragma once

#include <string>
#include <string_view>

namespace qtx_common::net::detail {

// The text without the white space at its end: GnuTLS ends its status texts with a space,
// which a message built on them would carry.
inline std::string library_text(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r' || text.back() == '\v' || text.back() == '\f'))
        text.remove_suffix(1);
    return std::string(text);
}

}  // namespace qtx_common::net::detail
