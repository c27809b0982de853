#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <utility>

#include "halvoran/server/input_service/input_service.hpp"

namespace libhalvoran::server::input_service {
namespace {

TEST(KeyMap, TheSeventyFivePairs) {
    const std::pair<int, const char*> pairs[] = {
        {1, "Alt"},         {2, "Backspace"},     {3, "CapsLock"},  {4, "Control"},
        {5, "Delete"},      {6, "DownArrow"},     {7, "End"},       {8, "Escape"},
        {9, "F1"},          {10, "F10"},          {11, "F11"},      {12, "F12"},
        {13, "F2"},         {14, "F3"},           {15, "F4"},       {16, "F5"},
        {17, "F6"},         {18, "F7"},           {19, "F8"},       {20, "F9"},
        {21, "Home"},       {22, "LeftArrow"},    {23, "Meta"},     {24, "Option"},
        {25, "PageDown"},   {26, "PageUp"},       {27, "Return"},   {28, "RightArrow"},
        {29, "Shift"},      {30, "Space"},        {31, "Tab"},      {32, "UpArrow"},
        {33, "Numpad0"},    {34, "Numpad1"},      {35, "Numpad2"},  {36, "Numpad3"},
        {37, "Numpad4"},    {38, "Numpad5"},      {39, "Numpad6"},  {40, "Numpad7"},
        {41, "Numpad8"},    {42, "Numpad9"},      {43, "Cancel"},   {44, "Clear"},
        {45, "Alt"},        {46, "Pause"},        {47, "Kana"},     {48, "Hangul"},
        {49, "Junja"},      {50, "Final"},        {51, "Hanja"},    {52, "Kanji"},
        {53, "Convert"},    {54, "Select"},       {55, "Print"},    {56, "Execute"},
        {57, "Snapshot"},   {58, "Insert"},       {59, "Help"},     {60, "Sleep"},
        {61, "Separator"},  {62, "Scroll"},       {63, "NumLock"},  {64, "RWin"},
        {65, "Apps"},       {66, "Multiply"},     {67, "Add"},      {68, "Subtract"},
        {69, "Decimal"},    {70, "Divide"},       {71, "Equals"},   {72, "NumpadEnter"},
        {73, "RightShift"}, {74, "RightControl"}, {75, "RightAlt"},
    };
    const auto& map = KEY_MAP();
    EXPECT_EQ(map.size(), std::size(pairs));
    std::unordered_set<std::string> named;
    for (const auto& [number, name] : pairs) {
        const auto found = map.find(number);
        ASSERT_NE(found, map.end()) << number;
        EXPECT_EQ(found->second.name(), name) << number;
        named.insert(name);
    }
    for (int absent : {0, -1, 76, 9998, 10096})
        EXPECT_FALSE(map.contains(absent)) << absent;
    // Command, Super, Windows and the three volume keys have no number.
    for (const char* name : {"Command", "Super", "Windows", "VolumeUp", "VolumeDown", "Mute"})
        EXPECT_FALSE(named.contains(name)) << name;
}

TEST(PressedKey, EqualityCoversVariantAndPayload) {
    const PressedKey raw = PressedKey::Raw({4, 45});
    EXPECT_EQ(raw, PressedKey::Raw({4, 45}));
    EXPECT_NE(raw, PressedKey::Raw({45, 4}));
    EXPECT_NE(raw, PressedKey::Code(45));
    EXPECT_NE(PressedKey::Code(45), PressedKey::Code(1));
    KeyMap map;
    map[raw];
    map[PressedKey::Code(45)];
    map[PressedKey::Code(45)];
    map[PressedKey::Raw({4, 0})];
    map[PressedKey::Code(0)];
    EXPECT_EQ(map.size(), 4u);
}

}  // namespace
}  // namespace libhalvoran::server::input_service
