// Any text either reads as a hardware-codec configuration or is refused; what reads writes
// back in the compact and the pretty form, each of which reads again to an equal record.
// The debug rendering takes every record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_check.hpp"
#include "vidrel/common/hwcodec.hpp"

using fuzz::check;

using namespace vidrel::common::hwcodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = hwcodec_config_from_json(text);
    if (!record) {
        check(!record.error().message.empty());
        return 0;
    }
    for (const auto& written :
         {hwcodec_config_to_json(*record), hwcodec_config_to_pretty_json(*record)}) {
        auto again = hwcodec_config_from_json(written);
        check(again && again.value() == record.value());
    }
    check(!hwcodec_config_debug_string(*record).empty());
    return 0;
}
