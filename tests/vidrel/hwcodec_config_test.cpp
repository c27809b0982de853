#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vidrel/common/hwcodec.hpp"

namespace {

using namespace vidrel::common::hwcodec;
using namespace std::string_view_literals;

CodecInfo codec(std::string name, CodecFormat format, std::int32_t priority,
                AVHWDeviceType device) {
    CodecInfo c;
    c.name = std::move(name);
    c.format = format;
    c.priority = priority;
    c.hwdevice = device;
    return c;
}

HwCodecConfig with_signature(std::uint64_t signature) {
    HwCodecConfig c;
    c.signature = signature;
    return c;
}

HwCodecConfig one_encoder(CodecInfo c) {
    HwCodecConfig config;
    config.ram_encode.push_back(std::move(c));
    return config;
}

const CodecInfo kH264 =
    codec("h264_vt", CodecFormat::H264, 0, AVHWDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX);
const std::string kH264Json =
    R"({"name":"h264_vt","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"})";

struct ReadCase {
    std::string_view what;
    std::string text;
    std::optional<HwCodecConfig> expected;  // none: an error
    std::string_view fault = {};            // part of the error's message
    std::string_view place = {};            // " at line L column C"
};

std::string codec_with(std::string_view member) {
    return R"({"ram_decode":[{"name":"x","format":"VP9","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE",)" +
           std::string(member) + "}]}";
}

TEST(HwCodecConfigRead, Table) {
    const CodecInfo vp9 = codec("x", CodecFormat::VP9, 1, AVHWDeviceType::AV_HWDEVICE_TYPE_NONE);
    HwCodecConfig decoder_vp9;
    decoder_vp9.ram_decode.push_back(vp9);
    const std::vector<ReadCase> cases = {
        {"empty object", "{}", HwCodecConfig{}},
        {"empty array", "[]", HwCodecConfig{}},
        {"blanks and line feeds around", " \n\t{}\r\n \n", HwCodecConfig{}},
        {"array with the signature alone", "[42]", with_signature(42)},
        {"array of all three", "[7,[" + kH264Json + "],[]]",
         [&] {
             auto c = one_encoder(kH264);
             c.signature = 7;
             return c;
         }()},
        {"extra key with an object", R"({"version":{"a":[1,{"b":null}]},"signature":5})",
         with_signature(5)},
        {"extra key with a string", R"({"signature":5,"version":"1.0"})", with_signature(5)},
        {"members in another order", R"({"ram_encode":[)" + kH264Json + R"(],"signature":3})",
         [&] {
             auto c = one_encoder(kH264);
             c.signature = 3;
             return c;
         }()},
        {"mc_name skipped", codec_with(R"("mc_name":"other")"), decoder_vp9},
        {"codec as an array", R"({"ram_decode":[["x","VP9",1,"AV_HWDEVICE_TYPE_NONE"]]})",
         decoder_vp9},
        {"format as an object with null",
         R"({"ram_encode":[{"name":"a","format":{"AV1":null},"priority":-5,"hwdevice":{"AV_HWDEVICE_TYPE_VULKAN":null}}]})",
         one_encoder(codec("a", CodecFormat::AV1, -5, AVHWDeviceType::AV_HWDEVICE_TYPE_VULKAN))},
        {"largest signature", R"({"signature":18446744073709551615})",
         with_signature(std::numeric_limits<std::uint64_t>::max())},
        {"priority bounds",
         R"({"ram_encode":[["a","H265",2147483647,"AV_HWDEVICE_TYPE_CUDA"],["b","VP8",-2147483648,"AV_HWDEVICE_TYPE_QSV"]]})",
         [] {
             HwCodecConfig c;
             c.ram_encode = {codec("a", CodecFormat::H265, std::numeric_limits<std::int32_t>::max(),
                                   AVHWDeviceType::AV_HWDEVICE_TYPE_CUDA),
                             codec("b", CodecFormat::VP8, std::numeric_limits<std::int32_t>::min(),
                                   AVHWDeviceType::AV_HWDEVICE_TYPE_QSV)};
             return c;
         }()},
        {"escaped key name", R"({"sign\u0061ture":9})", with_signature(9)},
        {"escapes in a name decoded",
         R"({"ram_encode":[["q\"\n\u00e9\ud83d\ude00","H264",0,"AV_HWDEVICE_TYPE_NONE"]]})",
         one_encoder(codec("q\"\n\xC3\xA9\xF0\x9F\x98\x80", CodecFormat::H264, 0,
                           AVHWDeviceType::AV_HWDEVICE_TYPE_NONE))},

        {"fourth record element", "[1,[],[],4]", std::nullopt, "trailing characters",
         " at line 1 column 9"},
        {"signature twice", R"({"signature":1,"signature":2})", std::nullopt,
         "duplicate field `signature`", " at line 1 column 27"},
        {"priority twice", codec_with(R"("priority":2)"), std::nullopt,
         "duplicate field `priority`", " at line 1 column 101"},
        {"codec without hwdevice", R"({"ram_encode":[{"name":"x","format":"VP9","priority":1}]})",
         std::nullopt, "missing field `hwdevice`", " at line 1 column 55"},
        {"codec array of three", R"({"ram_encode":[["x","VP9",1]]})", std::nullopt,
         "invalid length 3, expected struct CodecInfo with 4 elements", " at line 1 column 27"},
        {"codec array of five", R"({"ram_encode":[["x","VP9",1,"AV_HWDEVICE_TYPE_NONE",5]]})",
         std::nullopt, "trailing characters", " at line 1 column 52"},
        {"format in lower case", R"({"ram_encode":[["x","h264",1,"AV_HWDEVICE_TYPE_NONE"]]})",
         std::nullopt, "unknown variant `h264`, expected one of `H264`", " at line 1 column 26"},
        {"format as a number", R"({"ram_encode":[["x",0,1,"AV_HWDEVICE_TYPE_NONE"]]})",
         std::nullopt, "invalid type: integer `0`, expected enum CodecFormat",
         " at line 1 column 21"},
        {"format object with a non-null value",
         R"({"ram_encode":[["x",{"AV1":1},1,"AV_HWDEVICE_TYPE_NONE"]]})", std::nullopt,
         "invalid type: integer `1`, expected unit", " at line 1 column 28"},
        {"format object of two names",
         R"({"ram_encode":[["x",{"AV1":null,"VP8":null},1,"AV_HWDEVICE_TYPE_NONE"]]})",
         std::nullopt, "expected map with a single key", " at line 1 column 38"},
        {"unknown device", R"({"ram_encode":[["x","AV1",1,"AV_HWDEVICE_TYPE_METAL"]]})",
         std::nullopt, "unknown variant `AV_HWDEVICE_TYPE_METAL`", " at line 1 column 52"},
        {"priority above i32", R"({"ram_encode":[["x","AV1",2147483648,"AV_HWDEVICE_TYPE_NONE"]]})",
         std::nullopt, "2147483648", " at line 1 column 36"},
        {"negative signature", R"({"signature":-1})", std::nullopt, "-1", " at line 1 column 15"},
        {"fractional signature", R"({"signature":1.5})", std::nullopt, "1.5",
         " at line 1 column 16"},
        {"signature with an exponent", R"({"signature":1e3})", std::nullopt, "1000",
         " at line 1 column 16"},
        {"signature as a string", R"({"signature":"1"})", std::nullopt, "expected u64",
         " at line 1 column 16"},
        {"letter after the closing brace", "{}\nx", std::nullopt, "trailing characters",
         " at line 2 column 0"},
        {"codec list as null", R"({"ram_encode":null})", std::nullopt, "expected a sequence",
         " at line 1 column 18"},
        {"record as a string", R"("{}")", std::nullopt, "expected struct HwCodecConfig",
         " at line 1 column 4"},
        {"record as null", "null", std::nullopt, "expected struct HwCodecConfig",
         " at line 1 column 4"},
        {"codec as a number", R"({"ram_encode":[1]})", std::nullopt, "expected struct CodecInfo",
         " at line 1 column 16"},
        {"empty text", "", std::nullopt, "EOF", " at line 1 column 0"},
        {"error on a later line", "{\n  \"signature\": 1,\n  \"signature\": 2\n}", std::nullopt,
         "duplicate field `signature`", " at line 3 column 14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.text);
        auto read = hwcodec_config_from_json(c.text);
        if (c.expected) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(read.value(), *c.expected);
        } else {
            ASSERT_FALSE(read);
            const std::string& message = read.error().message;
            EXPECT_NE(message.find(c.fault), std::string::npos) << message;
            EXPECT_TRUE(message.ends_with(c.place)) << message;
        }
    }
}

TEST(HwCodecConfigRead, DeviceAndFormatNamesEachReadToTheirValue) {
    const std::string_view formats[] = {"H264", "H265", "VP8", "VP9", "AV1"};
    const std::string_view devices[] = {
        "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",      "AV_HWDEVICE_TYPE_CUDA",
        "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",      "AV_HWDEVICE_TYPE_QSV",
        "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",    "AV_HWDEVICE_TYPE_DRM",
        "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN",
    };
    for (std::size_t f = 0; f < std::size(formats); ++f) {
        for (std::size_t d = 0; d < std::size(devices); ++d) {
            const std::string text = R"({"ram_encode":[["n",")" + std::string(formats[f]) +
                                     R"(",0,")" + std::string(devices[d]) + R"("]]})";
            auto read = hwcodec_config_from_json(text);
            ASSERT_TRUE(read) << text;
            ASSERT_EQ(read->ram_encode.size(), 1u);
            EXPECT_EQ(static_cast<int>(read->ram_encode[0].format), static_cast<int>(f));
            EXPECT_EQ(static_cast<int>(read->ram_encode[0].hwdevice), static_cast<int>(d));
            EXPECT_EQ(name_of(read->ram_encode[0].format), formats[f]);
            EXPECT_EQ(name_of(read->ram_encode[0].hwdevice), devices[d]);
        }
    }
}

// ---- writing --------------------------------------------------------------------------

TEST(HwCodecConfigWrite, DefaultRecordInEachForm) {
    const HwCodecConfig config;
    EXPECT_EQ(hwcodec_config_to_json(config), R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
    EXPECT_EQ(hwcodec_config_to_pretty_json(config),
              "{\n"
              "  \"signature\": 0,\n"
              "  \"ram_encode\": [],\n"
              "  \"ram_decode\": []\n"
              "}");
    EXPECT_EQ(hwcodec_config_debug_string(config),
              "HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }");
}

TEST(HwCodecConfigWrite, CodecsInEachForm) {
    HwCodecConfig config;
    config.signature = 18446744073709551615u;
    config.ram_encode = {
        codec("x", CodecFormat::H264, 0, AVHWDeviceType::AV_HWDEVICE_TYPE_NONE),
        codec("y", CodecFormat::AV1, -5, AVHWDeviceType::AV_HWDEVICE_TYPE_MEDIACODEC),
    };
    config.ram_encode[1].mc_name = "m\"c";
    config.ram_decode = {codec("z", CodecFormat::VP8, 7, AVHWDeviceType::AV_HWDEVICE_TYPE_DRM)};

    EXPECT_EQ(
        hwcodec_config_to_json(config),
        R"({"signature":18446744073709551615,"ram_encode":[)"
        R"({"name":"x","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"},)"
        R"({"name":"y","format":"AV1","priority":-5,"hwdevice":"AV_HWDEVICE_TYPE_MEDIACODEC"}],)"
        R"("ram_decode":[{"name":"z","format":"VP8","priority":7,"hwdevice":"AV_HWDEVICE_TYPE_DRM"}]})");
    EXPECT_EQ(hwcodec_config_to_pretty_json(config),
              "{\n"
              "  \"signature\": 18446744073709551615,\n"
              "  \"ram_encode\": [\n"
              "    {\n"
              "      \"name\": \"x\",\n"
              "      \"format\": \"H264\",\n"
              "      \"priority\": 0,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_NONE\"\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"y\",\n"
              "      \"format\": \"AV1\",\n"
              "      \"priority\": -5,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_MEDIACODEC\"\n"
              "    }\n"
              "  ],\n"
              "  \"ram_decode\": [\n"
              "    {\n"
              "      \"name\": \"z\",\n"
              "      \"format\": \"VP8\",\n"
              "      \"priority\": 7,\n"
              "      \"hwdevice\": \"AV_HWDEVICE_TYPE_DRM\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(hwcodec_config_debug_string(config),
              "HwCodecConfig { signature: 18446744073709551615, ram_encode: ["
              "CodecInfo { name: \"x\", mc_name: None, format: H264, priority: 0, hwdevice: "
              "AV_HWDEVICE_TYPE_NONE }, "
              "CodecInfo { name: \"y\", mc_name: Some(\"m\\\"c\"), format: AV1, priority: -5, "
              "hwdevice: AV_HWDEVICE_TYPE_MEDIACODEC }], ram_decode: ["
              "CodecInfo { name: \"z\", mc_name: None, format: VP8, priority: 7, hwdevice: "
              "AV_HWDEVICE_TYPE_DRM }] }");
}

TEST(HwCodecConfigWrite, McNameIsNeverWrittenAndNeverRead) {
    auto config = one_encoder(kH264);
    config.ram_encode[0].mc_name = "second";
    for (const std::string& text :
         {hwcodec_config_to_json(config), hwcodec_config_to_pretty_json(config)}) {
        EXPECT_EQ(text.find("mc_name"), std::string::npos) << text;
        EXPECT_EQ(text.find("second"), std::string::npos) << text;
        auto read = hwcodec_config_from_json(text);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_FALSE(read->ram_encode.at(0).mc_name);
    }
}

TEST(HwCodecConfigWrite, AwkwardNamesRoundTripThroughBothWriters) {
    const std::string names[] = {
        "quote \" and line\nfeed",
        "back\\slash",
        "tab\tcr\r",
        std::string("nul\0ctl\x01\x1f\x7f", 10),
        "non-ASCII \xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80",
        "",
        "'''",
    };
    HwCodecConfig config;
    config.signature = 12345;
    for (const auto& name : names)
        config.ram_decode.push_back(
            codec(name, CodecFormat::VP9, 3, AVHWDeviceType::AV_HWDEVICE_TYPE_VAAPI));
    const std::string compact = hwcodec_config_to_json(config);
    const std::string pretty = hwcodec_config_to_pretty_json(config);
    // Escaped as JSON wants it; other characters as they are.
    EXPECT_NE(compact.find(R"(quote \" and line\nfeed)"), std::string::npos) << compact;
    EXPECT_NE(pretty.find(R"(quote \" and line\nfeed)"), std::string::npos) << pretty;
    EXPECT_NE(compact.find("\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80"), std::string::npos);
    for (const std::string& text : {compact, pretty}) {
        auto read = hwcodec_config_from_json(text);
        ASSERT_TRUE(read) << read.error().message << "\n" << text;
        EXPECT_EQ(read.value(), config);
    }
    const std::string debug = hwcodec_config_debug_string(config);
    EXPECT_NE(debug.find(R"(name: "quote \" and line\nfeed")"), std::string::npos) << debug;
    EXPECT_NE(debug.find(R"(name: "nul\0ctl\u{1}\u{1f}\u{7f}")"), std::string::npos) << debug;
    EXPECT_NE(debug.find(R"(name: "tab\tcr\r")"), std::string::npos) << debug;
    EXPECT_NE(debug.find(R"(name: "back\\slash")"), std::string::npos) << debug;
}

TEST(HwCodecConfigWrite, ValuesOutsideTheTablesStillWrite) {
    auto config =
        one_encoder(codec("x", static_cast<CodecFormat>(9), 0, static_cast<AVHWDeviceType>(200)));
    EXPECT_EQ(
        hwcodec_config_to_json(config),
        R"({"signature":0,"ram_encode":[{"name":"x","format":9,"priority":0,"hwdevice":200}],"ram_decode":[]})");
    EXPECT_NE(hwcodec_config_debug_string(config).find("format: 9, priority: 0, hwdevice: 200"),
              std::string::npos);
    // The reader refuses what it could not have produced.
    EXPECT_FALSE(hwcodec_config_from_json(hwcodec_config_to_json(config)));
}

}  // namespace
