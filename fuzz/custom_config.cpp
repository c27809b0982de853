// Any text either parses as a customisation file or is refused; what parses writes back as
// base64 of a JSON object that parses to the same. The same text is also tried as the
// decoded JSON itself, which mutations reach far more often than valid base64.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "halvoran/common/custom_config.hpp"
#include "qtx_common/crypto.hpp"
#include "qtx_common/json.hpp"
#include "qtx_common/utf8.hpp"

using fuzz::check;

using namespace libhalvoran::common;

namespace {

void write_section(std::string& out, const SectionEntries& entries) {
    qtx_common::json::write_map(
        out, entries, [&](const std::string& v) { qtx_common::json::write_string(out, v); });
}

std::string encode(const CustomClientConfig& config) {
    namespace json = qtx_common::json;
    std::string out = "{";
    if (config.app_name) {
        json::write_key(out, "app-name", true);
        json::write_string(out, *config.app_name);
        out.push_back(',');
    }
    json::write_key(out, "default-settings", true);
    write_section(out, config.default_settings);
    json::write_key(out, "override-settings");
    write_section(out, config.override_settings);
    for (const auto& [key, value] : config.presets) {
        json::write_key(out, key);
        json::write_string(out, value);
    }
    out.push_back('}');
    return qtx_common::crypto::base64_encode(
        {reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
}

void round_trip(const CustomClientConfig& config) {
    auto again = parse_custom_client_config(encode(config));
    check(again && *again == config);
    for (const SectionEntries* section : {&config.default_settings, &config.override_settings}) {
        SectionTargets targets = route_section_entries(*section);
        // Each entry lands in one map when a table matches it, else in all four.
        check(targets.display.size() + targets.local.size() + targets.settings.size() +
                  targets.builtin.size() >=
              section->size());
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = parse_custom_client_config(qtx_common::trim_white_space(text)))
        round_trip(*parsed);
    if (auto parsed = parse_custom_client_json(text)) round_trip(*parsed);
    return 0;
}
