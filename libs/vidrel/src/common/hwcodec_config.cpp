// The record's JSON forms and debug rendering.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qtx_common/debug_text.hpp"
#include "qtx_common/json.hpp"
#include "qtx_common/json_struct.hpp"
#include "qtx_common/utf8.hpp"
#include "vidrel/common/hwcodec.hpp"

namespace vidrel::common::hwcodec {

namespace {

namespace json = qtx_common::json;

constexpr std::array<std::string_view, 5> kFormatNames = {"H264", "H265", "VP8", "VP9", "AV1"};
constexpr std::array<std::string_view, 12> kDeviceNames = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",      "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",      "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",    "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN",
};

template <class Enum, std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, Enum value) {
    const auto index = static_cast<std::underlying_type_t<Enum>>(value);
    if constexpr (std::is_signed_v<decltype(index)>) {
        if (index < 0) return {};
    }
    if (static_cast<std::size_t>(index) >= N) return {};
    return names[static_cast<std::size_t>(index)];
}

bool fail_not_single_key(auto& r) {
    return r.fail_data("invalid value: map, expected map with a single key");
}

// A name as a string, or an object whose one member is the name with null.
template <class R>
bool read_name(R& r, std::span<const std::string_view> names, std::string_view expected,
               std::size_t& index) {
    auto lookup = [&](std::string_view name) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                index = i;
                return true;
            }
        }
        return json::fail_unknown_variant(r, name, names);
    };
    const json::Type type = r.peek();
    if (type == json::Type::String) {
        std::string_view name;
        return r.read_string_view(name, expected) && lookup(name);
    }
    if (type != json::Type::Object) return r.fail_invalid_type(expected);
    json::Container c;
    if (!r.begin_object(c, expected)) return false;
    auto body = [&] {
        std::string_view key;
        bool has;
        if (!r.next_key(c, key, has)) return false;
        if (!has) return fail_not_single_key(r);
        if (!lookup(key) || !r.read_null("unit")) return false;
        if (!r.next_key(c, key, has)) return false;
        return !has || fail_not_single_key(r);
    };
    if (!body()) {
        r.abandon(c, '}');
        return false;
    }
    return r.end_object(c);
}

template <class Enum, std::size_t N>
void write_name(std::string& out, const std::array<std::string_view, N>& names, Enum value) {
    const std::string_view name = name_in(names, value);
    // A value made outside the table has no name; its number keeps the writer total.
    if (name.empty())
        json::write_int(out, static_cast<std::underlying_type_t<Enum>>(value));
    else
        json::write_string(out, name);
}

}  // namespace

std::string_view name_of(CodecFormat format) {
    return name_in(kFormatNames, format);
}

std::string_view name_of(AVHWDeviceType device) {
    return name_in(kDeviceNames, device);
}

// Found by argument-dependent lookup from the struct tables.
template <class R>
bool read_json_value(R& r, CodecFormat& out) {
    std::size_t index = 0;
    if (!read_name(r, kFormatNames, "enum CodecFormat", index)) return false;
    out = static_cast<CodecFormat>(index);
    return true;
}

template <class R>
bool read_json_value(R& r, AVHWDeviceType& out) {
    std::size_t index = 0;
    if (!read_name(r, kDeviceNames, "enum AVHWDeviceType", index)) return false;
    out = static_cast<AVHWDeviceType>(index);
    return true;
}

void write_json_value(std::string& out, const CodecFormat& format) {
    write_name(out, kFormatNames, format);
}

void write_json_value(std::string& out, const AVHWDeviceType& device) {
    write_name(out, kDeviceNames, device);
}

}  // namespace vidrel::common::hwcodec

namespace qtx_common::json {

using vidrel::common::hwcodec::CodecInfo;
using vidrel::common::hwcodec::HwCodecConfig;

template <>
struct StructInfo<CodecInfo> {
    static constexpr std::string_view expected = "struct CodecInfo";
    static constexpr Policy policy = {.array = ArrayForm::Exactly,
                                      .expected_array = "struct CodecInfo with 4 elements"};
    // No mc_name: a member of that name is skipped like any unknown one, and never written.
    static std::span<const Field<CodecInfo>> fields() {
        static constexpr Field<CodecInfo> kFields[] = {
            field<&CodecInfo::name>("name"),
            field<&CodecInfo::format>("format"),
            field<&CodecInfo::priority>("priority"),
            field<&CodecInfo::hwdevice>("hwdevice"),
        };
        return kFields;
    }
};

template <>
struct StructInfo<HwCodecConfig> {
    static constexpr std::string_view expected = "struct HwCodecConfig";
    static constexpr Policy policy = {.fields_required = false, .array = ArrayForm::UpTo};
    static std::span<const Field<HwCodecConfig>> fields() {
        static constexpr Field<HwCodecConfig> kFields[] = {
            field<&HwCodecConfig::signature>("signature"),
            field<&HwCodecConfig::ram_encode>("ram_encode"),
            field<&HwCodecConfig::ram_decode>("ram_decode"),
        };
        return kFields;
    }
};

}  // namespace qtx_common::json

namespace vidrel::common::hwcodec {

namespace {

void indent(std::string& out, int level) {
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// A member's line up to its value; the caller ends the line.
void pretty_key(std::string& out, int level, std::string_view name) {
    indent(out, level);
    json::write_string(out, name);
    out += ": ";
}

void pretty_codec(std::string& out, const CodecInfo& codec, int level) {
    out += "{\n";
    pretty_key(out, level + 1, "name");
    json::write_string(out, codec.name);
    out += ",\n";
    pretty_key(out, level + 1, "format");
    write_json_value(out, codec.format);
    out += ",\n";
    pretty_key(out, level + 1, "priority");
    json::write_int(out, codec.priority);
    out += ",\n";
    pretty_key(out, level + 1, "hwdevice");
    write_json_value(out, codec.hwdevice);
    out += '\n';
    indent(out, level);
    out += '}';
}

void pretty_codecs(std::string& out, const std::vector<CodecInfo>& codecs, int level) {
    if (codecs.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        indent(out, level + 1);
        pretty_codec(out, codecs[i], level + 1);
        out += i + 1 < codecs.size() ? ",\n" : "\n";
    }
    indent(out, level);
    out += ']';
}

template <class Enum, std::size_t N>
void debug_name(std::string& out, const std::array<std::string_view, N>& names, Enum value) {
    const std::string_view name = name_in(names, value);
    if (name.empty())
        out += std::to_string(static_cast<std::underlying_type_t<Enum>>(value));
    else
        out += name;
}

void debug_codec(std::string& out, const CodecInfo& codec) {
    out += "CodecInfo { name: ";
    qtx_common::append_debug_quoted(out, codec.name);
    out += ", mc_name: ";
    if (codec.mc_name) {
        out += "Some(";
        qtx_common::append_debug_quoted(out, *codec.mc_name);
        out += ')';
    } else {
        out += "None";
    }
    out += ", format: ";
    debug_name(out, kFormatNames, codec.format);
    out += ", priority: ";
    out += std::to_string(codec.priority);
    out += ", hwdevice: ";
    debug_name(out, kDeviceNames, codec.hwdevice);
    out += " }";
}

void debug_codecs(std::string& out, const std::vector<CodecInfo>& codecs) {
    out += '[';
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        if (i) out += ", ";
        debug_codec(out, codecs[i]);
    }
    out += ']';
}

}  // namespace

qtx_common::Result<HwCodecConfig> hwcodec_config_from_json(std::string_view text) {
    // JSON text is UTF-8; a name of other bytes would make a settings file nobody can read.
    if (!qtx_common::is_valid_utf8(text)) return qtx_common::make_error("text is not UTF-8");
    json::TextReader r(text);
    HwCodecConfig config;
    if (!json::read_struct(r, config) || !r.finish())
        return qtx_common::make_error(json::describe(r.error(), text));
    return config;
}

std::string hwcodec_config_to_json(const HwCodecConfig& config) {
    std::string out;
    json::write_struct(out, config);
    return out;
}

std::string hwcodec_config_to_pretty_json(const HwCodecConfig& config) {
    std::string out = "{\n";
    pretty_key(out, 1, "signature");
    json::write_int(out, config.signature);
    out += ",\n";
    pretty_key(out, 1, "ram_encode");
    pretty_codecs(out, config.ram_encode, 1);
    out += ",\n";
    pretty_key(out, 1, "ram_decode");
    pretty_codecs(out, config.ram_decode, 1);
    out += "\n}";
    return out;
}

std::string hwcodec_config_debug_string(const HwCodecConfig& config) {
    std::string out = "HwCodecConfig { signature: ";
    out += std::to_string(config.signature);
    out += ", ram_encode: ";
    debug_codecs(out, config.ram_encode);
    out += ", ram_decode: ";
    debug_codecs(out, config.ram_decode);
    out += " }";
    return out;
}

}  // namespace vidrel::common::hwcodec
