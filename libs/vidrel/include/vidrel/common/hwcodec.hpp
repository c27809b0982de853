// The hardware-codec configuration: the record with its JSON forms and debug rendering, the
// process-wide current record with its settings file, and the one check child per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/result.hpp"

namespace vidrel::common::hwcodec {

enum class CodecFormat : std::int32_t {
    H264 = 0,
    H265 = 1,
    VP8 = 2,
    VP9 = 3,
    AV1 = 4,
};

// The hardware device kinds under their customary names and values.
enum class AVHWDeviceType : std::uint8_t {
    AV_HWDEVICE_TYPE_NONE = 0,
    AV_HWDEVICE_TYPE_VDPAU = 1,
    AV_HWDEVICE_TYPE_CUDA = 2,
    AV_HWDEVICE_TYPE_VAAPI = 3,
    AV_HWDEVICE_TYPE_DXVA2 = 4,
    AV_HWDEVICE_TYPE_QSV = 5,
    AV_HWDEVICE_TYPE_VIDEOTOOLBOX = 6,
    AV_HWDEVICE_TYPE_D3D11VA = 7,
    AV_HWDEVICE_TYPE_DRM = 8,
    AV_HWDEVICE_TYPE_OPENCL = 9,
    AV_HWDEVICE_TYPE_MEDIACODEC = 10,
    AV_HWDEVICE_TYPE_VULKAN = 11,
};

// The name of a value, or empty for a value outside the table.
std::string_view name_of(CodecFormat format);
std::string_view name_of(AVHWDeviceType device);

struct CodecInfo {
    std::string name;
    // Never part of the JSON forms; only the debug rendering shows it.
    std::optional<std::string> mc_name;
    CodecFormat format = CodecFormat::H264;
    std::int32_t priority = 0;
    AVHWDeviceType hwdevice = AVHWDeviceType::AV_HWDEVICE_TYPE_NONE;

    bool operator==(const CodecInfo&) const = default;
};

struct HwCodecConfig {
    std::uint64_t signature = 0;  // carried, never interpreted
    std::vector<CodecInfo> ram_encode;
    std::vector<CodecInfo> ram_decode;

    bool operator==(const HwCodecConfig&) const = default;
};

// Strict reading; the error names the fault with its line and column, and nothing of a
// record that fails is handed out.
qtx_common::Result<HwCodecConfig> hwcodec_config_from_json(std::string_view text);
// Without any whitespace: the IPC reply.
std::string hwcodec_config_to_json(const HwCodecConfig& config);
// One member or element per line, two blanks per level, no final line break: the value in
// the settings file.
std::string hwcodec_config_to_pretty_json(const HwCodecConfig& config);
// `HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }`, for the log.
std::string hwcodec_config_debug_string(const HwCodecConfig& config);

// Reads the text, logs it and stores it in the "_hwcodec" settings file, and makes it the
// current configuration. A text that cannot be read changes nothing.
void set_hwcodec_config(std::string_view text);
// A copy of the current configuration; none until one has been set.
std::optional<HwCodecConfig> get_hwcodec_config();
bool hwcodec_config_is_set();

// Starts the check thread once per process, unless the option "enable-hwcodec" is "N" or a
// configuration is already set; returns at once.
void start_check_hwcodec();
// The check thread's body: starts this executable with "--check-hwcodec-config", waits
// about 30 seconds for it and kills it after.
void run_hwcodec_check_process();

}  // namespace vidrel::common::hwcodec
