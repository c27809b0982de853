#include "qtx_common/flat_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qtx_common/json.hpp"
#include "qtx_common/json_struct.hpp"

namespace {

using qtx_common::FlatMap;
using Map = FlatMap<std::string, std::string>;
using Reference = std::map<std::string, std::string, std::less<>>;

std::vector<std::pair<std::string, std::string>> entries_of(const Map& m) {
    return {m.begin(), m.end()};
}
std::vector<std::pair<std::string, std::string>> entries_of(const Reference& m) {
    return {m.begin(), m.end()};
}

// Random operations on both maps, from a small key set so that keys repeat; keys with bytes
// above 0x7F check that the order is the bytes' unsigned order, as std::map's.
TEST(FlatMap, AgreesWithStdMapUnderRandomOperations) {
    using namespace std::string_literals;
    const std::vector<std::string> keys = {"",         "a",    "ab", "b",     "ba",
                                           "\xC3\xA9", "\x7F", "A",  "a\0b"s, "abc-long-key-name-1",
                                           "abc-long"};
    std::mt19937 rng(7);
    Map flat;
    Reference reference;
    for (int step = 0; step < 4000; ++step) {
        const std::string& key = keys[rng() % keys.size()];
        const std::string value = std::to_string(step);
        switch (rng() % 7) {
            case 0:
                EXPECT_EQ(flat.try_emplace(key, value).second,
                          reference.try_emplace(key, value).second);
                break;
            case 1:
                flat.try_emplace(flat.end(), std::string_view(key), value);
                reference.try_emplace(reference.end(), key, value);
                break;
            case 2:
                EXPECT_EQ(flat.insert_or_assign(key, value).second,
                          reference.insert_or_assign(key, value).second);
                break;
            case 3:
                EXPECT_EQ(flat.erase(key), reference.erase(key));
                break;
            case 4:
                flat[key] += "x";
                reference[key] += "x";
                break;
            case 5:
                EXPECT_EQ(flat.contains(key), reference.contains(key));
                if (auto it = flat.find(key); it != flat.end()) {
                    EXPECT_EQ(it->second, reference.at(key));
                }
                break;
            default:
                EXPECT_EQ(flat.emplace(key, value).second, reference.emplace(key, value).second);
        }
        ASSERT_EQ(entries_of(flat), entries_of(reference)) << "after step " << step;
    }
}

TEST(FlatMap, BuildsLikeStdMap) {
    // The first of repeated keys holds, as in std::map.
    const Map m = {{"b", "1"}, {"a", "2"}, {"b", "3"}};
    EXPECT_EQ(entries_of(m), entries_of(Reference{{"b", "1"}, {"a", "2"}, {"b", "3"}}));
    EXPECT_EQ(m.at("b"), "1");
    EXPECT_THROW((void)m.at("c"), std::out_of_range);
    Map n = {{"a", "keep"}, {"b", "drop"}, {"c", "keep"}};
    EXPECT_EQ(erase_if(n, [](const auto& entry) { return entry.second == "drop"; }), 1u);
    EXPECT_EQ(n, (Map{{"a", "keep"}, {"c", "keep"}}));
}

// The reader appends sorted input in one pass; any other order, and repeated names, give
// what a std::map would hold, on both reading paths.
TEST(FlatMap, ReadsAnyOrderOfMembers) {
    namespace json = qtx_common::json;
    struct Case {
        std::string_view text;
        Reference expected;
    };
    const Case cases[] = {
        {R"({})", {}},
        {R"({"a":"1","b":"2","c":"3"})", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {R"({"c":"3","a":"1","b":"2"})", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {R"({"b":"1","a":"2","b":"3"})", {{"a", "2"}, {"b", "3"}}},
        {R"({"a":"1","a":"2"})", {{"a", "2"}}},
        {R"({"ab":"1","a":"2","":"3"})", {{"", "3"}, {"a", "2"}, {"ab", "1"}}},
        {"{\"\xC3\xA9\":\"1\",\"z\":\"2\"}", {{"z", "2"}, {"\xC3\xA9", "1"}}},
    };
    for (const auto& c : cases) {
        Map direct;
        json::TextReader r(c.text);
        ASSERT_TRUE(json::ValueReader<json::TextReader>{r}.read(direct) && r.finish()) << c.text;
        EXPECT_EQ(entries_of(direct), entries_of(c.expected)) << c.text;

        json::TextReader parser(c.text);
        json::BufferedContent tree;
        ASSERT_TRUE(parser.read_content(tree));
        json::ContentReader cr(tree);
        Map buffered;
        ASSERT_TRUE(json::ValueReader<json::ContentReader>{cr}.read(buffered)) << c.text;
        EXPECT_EQ(buffered, direct) << c.text;
    }
}

}  // namespace
