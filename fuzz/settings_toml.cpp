// Any text either reads as a settings record or is refused; what reads writes back as TOML
// that reads again to an equal record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_check.hpp"
#include "qtx_common/config/local_settings.hpp"
#include "qtx_common/config/record_files.hpp"

using fuzz::check;

using namespace qtx_common::config;

namespace {

template <class Record, class From, class To>
void round_trip(std::string_view text, From from, To to) {
    auto record = from(text);
    if (!record) return;
    auto again = from(to(*record));
    check(again && *again == *record);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<Config>(text, config_from_toml, config_to_toml);
    round_trip<Config2>(text, config2_from_toml, config2_to_toml);
    round_trip<LocalSettings>(text, local_settings_from_toml, local_settings_to_toml);
    return 0;
}
