#pragma once

#include <string>
#include <string_view>

namespace qtx_common {

bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
// Unicode White_Space cut from both ends of valid UTF-8; other text comes back as it is.
std::string_view trim_white_space(std::string_view text);

}  // namespace qtx_common
