// Any UTF-8 text written by the TOML writer's pretty mode reads back with toml++ as the same
// text, under a plain and a quoted key.
#include <toml++/toml.h>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "qtx_common/config/settings_file.hpp"
#include "qtx_common/utf8.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The store refuses any other text.
    if (!qtx_common::is_valid_utf8(text)) return 0;
    qtx_common::config::TomlWriter w;
    w.pretty_text("config", text);
    w.pretty_text("odd key", text);
    toml::table table;
    try {
        table = toml::parse(w.text());
    } catch (const std::exception&) {
        std::abort();
    }
    check(table.size() == 2);
    for (std::string_view key : {"config", "odd key"}) {
        const auto value = table[key].value<std::string>();
        check(value && *value == text);
    }
    return 0;
}
