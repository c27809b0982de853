#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "event_synth/key.hpp"

namespace event_synth {
namespace {

// Index -> virtual key code, as the keys are listed for the platform; the rest have none.
const std::map<std::size_t, std::uint16_t> kListed = {
    {0, 58},   {1, 61},   {2, 51},   {3, 57},   {4, 59},    {5, 62},    {6, 117},   {7, 125},
    {8, 119},  {9, 53},   {10, 122}, {11, 109}, {12, 103},  {13, 111},  {14, 105},  {15, 107},
    {16, 113}, {17, 106}, {18, 64},  {19, 79},  {20, 80},   {21, 90},   {26, 120},  {27, 99},
    {28, 118}, {29, 96},  {30, 97},  {31, 98},  {32, 100},  {33, 101},  {34, 115},  {35, 123},
    {36, 55},  {37, 54},  {38, 121}, {39, 116}, {40, 36},   {41, 124},  {42, 56},   {43, 60},
    {44, 49},  {45, 48},  {46, 126}, {50, 71},  {51, 50},   {52, 18},   {53, 19},   {54, 20},
    {55, 21},  {56, 23},  {57, 22},  {58, 26},  {59, 28},   {60, 25},   {61, 29},   {62, 27},
    {63, 24},  {64, 12},  {65, 13},  {66, 14},  {67, 15},   {68, 17},   {69, 16},   {70, 32},
    {71, 34},  {72, 31},  {73, 35},  {74, 33},  {75, 30},   {76, 0},    {77, 1},    {78, 2},
    {79, 3},   {80, 5},   {81, 4},   {82, 38},  {83, 40},   {84, 37},   {85, 41},   {86, 39},
    {87, 42},  {88, 10},  {89, 94},  {90, 93},  {92, 6},    {93, 7},    {94, 8},    {95, 9},
    {96, 11},  {97, 45},  {98, 46},  {99, 43},  {100, 47},  {101, 44},  {102, 114}, {103, 76},
    {104, 78}, {105, 69}, {106, 67}, {107, 75}, {108, 65},  {109, 81},  {110, 95},  {111, 82},
    {112, 83}, {113, 84}, {114, 85}, {115, 86}, {116, 87},  {117, 88},  {118, 89},  {119, 91},
    {120, 92}, {121, 72}, {122, 73}, {123, 74}, {124, 104}, {125, 102}, {129, 63},  {130, 110},
};

TEST(MacKeycodeForKey, EveryNamedKey) {
    int without = 0;
    for (std::size_t index = 0; index < 145; ++index) {
        const SimKey key(static_cast<SimKey::Kind>(index));
        ASSERT_EQ(key.index(), index);
        const auto listed = kListed.find(index);
        const std::optional<std::uint16_t> expected =
            listed == kListed.end() ? std::nullopt : std::optional(listed->second);
        EXPECT_EQ(mac_keycode_for_key(key), expected) << "index " << index;
        without += !expected;
    }
    // 22 to 25, 47 to 49, 91, 126 to 128 and 131 to 144.
    EXPECT_EQ(without, 4 + 3 + 1 + 3 + 14);
}

TEST(MacKeycodeForKey, OtherGivesItsLow16BitsAndRawNone) {
    EXPECT_EQ(mac_keycode_for_key(SimKey::other(0x38)), 0x38);
    EXPECT_EQ(mac_keycode_for_key(SimKey::other(0x12345)), 0x2345);
    EXPECT_EQ(mac_keycode_for_key(SimKey::other(0xFFFFFFFF)), 0xFFFF);
    EXPECT_EQ(mac_keycode_for_key(SimKey::raw({4, 0x38})), std::nullopt);
    EXPECT_EQ(mac_keycode_for_key(SimKey::raw({1, 0x38})), std::nullopt);
}

TEST(SimKey, PayloadsStayApart) {
    EXPECT_EQ(SimKey::raw({4, 0x7A}).raw_key(), (RawKey{4, 0x7A}));
    EXPECT_EQ(SimKey::raw({0xFFFF, 0xFFFF}).raw_key(), (RawKey{0xFFFF, 0xFFFF}));
    EXPECT_EQ(SimKey::other(7).raw_key(), RawKey{});
    EXPECT_EQ(SimKey::raw({4, 7}).other_code(), 0u);
    EXPECT_NE(SimKey::raw({4, 7}), SimKey::raw({7, 4}));
    EXPECT_NE(SimKey::other(7), SimKey(SimKey::Other));
}

}  // namespace
}  // namespace event_synth
