#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qtx_common/config/options.hpp"
#include "qtx_common/config/record_files.hpp"
#include "qtx_common/config/records.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "qtx_common/config/settings.hpp"
#include "support/settings_fixture.hpp"

namespace {

using namespace settings_test;
namespace cfg = qtx_common::config;
using Servers = std::vector<std::string>;

constexpr std::string_view kTarget = "qtx_common::config";

class RendezvousSettingsTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        cfg::reset_server_latency();
        builtin_ = cfg::get_rendezvous_servers();
        ASSERT_EQ(builtin_.size(), 1u);
    }
    void TearDown() override {
        cfg::reset_server_latency();
        SettingsTest::TearDown();
    }

    static void store_rendezvous_server(std::string server) {
        auto record = cfg::get_config2();
        record.rendezvous_server = std::move(server);
        cfg::set_config2(std::move(record));
    }

    // What a fresh HOME gives: the built-in default list.
    Servers builtin_;
};

// ---- the built-in default ----------------------------------------------------------------

TEST_F(RendezvousSettingsTest, NothingSetGivesTheBuiltInHostWithTheDefaultPort) {
    const std::string& host = builtin_.front();
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find(':'), std::string::npos) << host;
    EXPECT_NE(host.find('.'), std::string::npos) << host;
    EXPECT_EQ(cfg::get_rendezvous_server(), host + ":21116");
    // Asking stores nothing.
    EXPECT_FALSE(exists(second_file()));
}

// ---- the server list ---------------------------------------------------------------------

TEST_F(RendezvousSettingsTest, ServerListFollowsCustomServerSerialAndProbeList) {
    struct Case {
        const char* name;
        std::int32_t serial;
        std::optional<std::string> list;    // "rendezvous-servers"
        std::optional<std::string> custom;  // "custom-rendezvous-server"
        std::optional<Servers> expected;    // none: the built-in list
    };
    const Case cases[] = {
        {"nothing set", 0, {}, {}, {}},
        {"serial 3 ignores the list", 3, "a.example,b.example", {}, {}},
        {"negative serial ignores the list", -5, "a.example", {}, {}},
        {"serial 4 keeps pieces with a dot",
         4,
         "a.example,b.example,localhost",
         {},
         Servers{"a.example", "b.example"}},
        {"pieces are not trimmed",
         4,
         "a.example, b.example",
         {},
         Servers{"a.example", " b.example"}},
        {"localhost alone", 4, "localhost", {}, {}},
        {"empty list", 4, "", {}, {}},
        {"empty pieces dropped",
         4,
         ",a.example,,b.example,",
         {},
         Servers{"a.example", "b.example"}},
        {"a dot alone counts", 4, ".,nodot", {}, Servers{"."}},
        {"ports kept as written", 4, "10.0.0.1:5000,[fe80::1]:5000", {}, Servers{"10.0.0.1:5000"}},
        {"largest serial",
         std::numeric_limits<std::int32_t>::max(),
         "a.example",
         {},
         Servers{"a.example"}},
        {"custom server alone", 0, {}, "example.org", Servers{"example.org"}},
        {"custom server over the list", 4, "a.example", "example.org", Servers{"example.org"}},
        {"custom server without a dot", 4, "a.example", "localhost", Servers{"localhost"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        cfg::set_serial(c.serial);
        cfg::set_option("rendezvous-servers", c.list.value_or(""));
        cfg::set_option("custom-rendezvous-server", c.custom.value_or(""));
        EXPECT_EQ(cfg::get_rendezvous_servers(), c.expected.value_or(builtin_));
    }
}

TEST_F(RendezvousSettingsTest, ListCountsTheStoredSerialOnly) {
    // A stored 3 reads as 3 through get_serial, but only a stored value above 3 counts.
    cfg::set_option("rendezvous-servers", "a.example");
    cfg::set_serial(4);
    EXPECT_EQ(cfg::get_rendezvous_servers(), Servers{"a.example"});
    cfg::set_serial(3);
    EXPECT_EQ(cfg::get_rendezvous_servers(), builtin_);
}

TEST_F(RendezvousSettingsTest, CustomServerFromTheOverrideMapCounts) {
    set_map(cfg::OVERRIDE_SETTINGS(), "custom-rendezvous-server", "fixed.example");
    EXPECT_EQ(cfg::get_rendezvous_servers(), Servers{"fixed.example"});
    EXPECT_EQ(cfg::get_rendezvous_server(), "fixed.example:21116");
}

// ---- the server in use ---------------------------------------------------------------------

TEST_F(RendezvousSettingsTest, ServerInUseTakesTheFirstSourceSetAndAddsThePortOnlyWithoutColon) {
    struct Case {
        const char* name;
        std::string custom;
        std::string stored;
        std::int32_t serial;
        std::string list;
        std::optional<std::string> expected;  // none: the built-in host with ":21116"
    };
    const Case cases[] = {
        {"nothing set", "", "", 0, "", {}},
        {"custom host", "example.org", "", 0, "", "example.org:21116"},
        {"custom host with port", "10.0.0.1:5000", "", 0, "", "10.0.0.1:5000"},
        {"custom bare IPv6", "fe80::1", "", 0, "", "fe80::1"},
        {"custom bracketed IPv6", "[fe80::1]", "", 0, "", "[fe80::1]"},
        {"custom bracketed IPv6 with port", "[fe80::1]:5000", "", 0, "", "[fe80::1]:5000"},
        {"custom trailing colon", "example.org:", "", 0, "", "example.org:"},
        {"custom over stored", "c.example", "rs.example", 0, "", "c.example:21116"},
        {"stored host", "", "rs.example", 0, "", "rs.example:21116"},
        {"stored host with port", "", "rs.example:3000", 0, "", "rs.example:3000"},
        {"stored over the list", "", "rs.example", 4, "a.example", "rs.example:21116"},
        {"first of the list", "", "", 4, "a.example,b.example", "a.example:21116"},
        {"first of the list with port", "", "", 4, "a.example:5,b.example", "a.example:5"},
        {"list ignored at serial 3", "", "", 3, "a.example", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        cfg::set_option("custom-rendezvous-server", c.custom);
        store_rendezvous_server(c.stored);
        cfg::set_serial(c.serial);
        cfg::set_option("rendezvous-servers", c.list);
        EXPECT_EQ(cfg::get_rendezvous_server(), c.expected.value_or(builtin_.front() + ":21116"));
    }
}

// ---- NAT type and serial ---------------------------------------------------------------

TEST_F(RendezvousSettingsTest, SerialReadsAsThreeBelowFour) {
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {-5, 3},
        {0, 3},
        {1, 3},
        {3, 3},
        {4, 4},
        {7, 7},
        {std::numeric_limits<std::int32_t>::min(), 3},
        {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()},
    };
    for (auto [stored, read] : cases) {
        SCOPED_TRACE(stored);
        cfg::set_serial(stored);
        EXPECT_EQ(cfg::get_serial(), read);
        EXPECT_EQ(cfg::get_config2().serial, stored);
        restart();
        EXPECT_EQ(cfg::get_serial(), read);
    }
}

TEST_F(RendezvousSettingsTest, NumberSettersStoreOnlyAChange) {
    struct Case {
        const char* name;
        void (*set)(std::int32_t);
        std::int32_t (*get)();
        std::int32_t cfg::Config2::*field;
        const char* file_key;
    };
    using cfg::Config2;
    const Case cases[] = {
        {"nat_type", cfg::set_nat_type, cfg::get_nat_type, &Config2::nat_type, "nat_type"},
        {"serial", cfg::set_serial, cfg::get_serial, &Config2::serial, "serial"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(second_file());
        restart();
        // The default value is already held: no file is made.
        c.set(0);
        EXPECT_FALSE(exists(second_file()));

        c.set(9);
        EXPECT_EQ(c.get(), 9);
        EXPECT_EQ(line_value(read_file(second_file()), c.file_key), "9");
        const FileStamp before = stamp(second_file());
        c.set(9);
        EXPECT_EQ(stamp(second_file()), before) << "an equal value was stored again";

        restart();
        EXPECT_EQ(c.get(), 9);
        c.set(-7);
        EXPECT_EQ(cfg::get_config2().*c.field, -7);
        EXPECT_EQ(cfg::load_config2().*c.field, -7);
    }
}

TEST_F(RendezvousSettingsTest, NatTypeIsTakenAsItIs) {
    for (std::int32_t value : {1, 2, 0, std::numeric_limits<std::int32_t>::min(), 42}) {
        SCOPED_TRACE(value);
        cfg::set_nat_type(value);
        EXPECT_EQ(cfg::get_nat_type(), value);
        restart();
        EXPECT_EQ(cfg::get_nat_type(), value);
    }
}

// ---- latencies -----------------------------------------------------------------------------

TEST_F(RendezvousSettingsTest, FastestPositiveLatencySinceTheResetIsStored) {
    using Steps = std::vector<std::pair<std::string, std::int64_t>>;
    struct Case {
        const char* name;
        Steps steps;
        std::string expected;  // empty: nothing stored
    };
    const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {"one measurement", {{"a.example", 5}}, "a.example"},
        {"faster one wins", {{"a.example", 30000}, {"b.example", 20000}}, "b.example"},
        {"slower one does not replace", {{"a.example", 10}, {"b.example", 20}}, "a.example"},
        {"failure of the best falls back",
         {{"a.example", 30000}, {"b.example", 20000}, {"b.example", -1}},
         "a.example"},
        {"a new latency replaces the old",
         {{"a.example", 10}, {"b.example", 20}, {"a.example", 30}},
         "b.example"},
        {"only failures", {{"a.example", -1}, {"b.example", -1}}, ""},
        {"zero is no measurement", {{"a.example", 0}}, ""},
        {"largest value is no measurement", {{"a.example", kMax}}, ""},
        {"best with an empty text stops", {{"", 5}, {"a.example", 10}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(second_file());
        restart();
        cfg::reset_server_latency();
        for (const auto& [server, latency] : c.steps)
            cfg::record_server_latency(server, latency);
        EXPECT_EQ(cfg::get_config2().rendezvous_server, c.expected);
        if (c.expected.empty()) {
            EXPECT_FALSE(exists(second_file()));
        } else {
            EXPECT_EQ(cfg::load_config2().rendezvous_server, c.expected);
            EXPECT_EQ(cfg::get_rendezvous_server(), c.expected + ":21116");
        }
    }
}

TEST_F(RendezvousSettingsTest, ResetForgetsEarlierMeasurements) {
    cfg::record_server_latency("a.example", 10);
    EXPECT_EQ(cfg::get_config2().rendezvous_server, "a.example");
    cfg::reset_server_latency();
    cfg::record_server_latency("b.example", 20);
    EXPECT_EQ(cfg::get_config2().rendezvous_server, "b.example");
}

TEST_F(RendezvousSettingsTest, FailuresLeaveTheStoredServer) {
    cfg::record_server_latency("a.example", 10);
    cfg::reset_server_latency();
    const FileStamp before = stamp(second_file());
    cfg::record_server_latency("a.example", -1);
    cfg::record_server_latency("b.example", 0);
    EXPECT_EQ(cfg::get_config2().rendezvous_server, "a.example");
    EXPECT_EQ(stamp(second_file()), before);
}

TEST_F(RendezvousSettingsTest, LargestLatencyCountsFailuresAndIsZeroOnlyWhenNoneIsHeld) {
    using Steps = std::vector<std::pair<std::string, std::int64_t>>;
    struct Case {
        const char* name;
        Steps steps;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"nothing recorded", {}, 0},
        {"the slowest of several", {{"a.example", 20000}, {"b.example", 90000}, {"c", 5}}, 90000},
        {"failures only", {{"a.example", -1}, {"b.example", -1}}, -1},
        {"a zero is a value", {{"a.example", -1}, {"b.example", 0}}, 0},
        {"a new latency replaces the old", {{"a.example", 90000}, {"a.example", 10}}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg::reset_server_latency();
        for (const auto& [server, latency] : c.steps)
            cfg::record_server_latency(server, latency);
        EXPECT_EQ(cfg::largest_server_latency(), c.expected);
    }
    cfg::reset_server_latency();
    EXPECT_EQ(cfg::largest_server_latency(), 0) << "a reset forgets them";
}

TEST_F(RendezvousSettingsTest, ChangeIsLoggedAtDebugWithTheLatencyMap) {
    cfg::record_server_latency("a.example", 30000);
    EXPECT_EQ(count_lines(Level::Debug, kTarget, "Update rendezvous_server in config to a.example"),
              1u);
    EXPECT_EQ(count_lines(Level::Debug, kTarget, "{\"a.example\": 30000}"), 1u);

    cfg::record_server_latency("b.example", 20000);
    EXPECT_EQ(count_lines(Level::Debug, kTarget, "Update rendezvous_server in config to b.example"),
              1u);
    // The map's order is free.
    EXPECT_EQ(
        count_lines(Level::Debug, kTarget, "{\"a.example\": 30000, \"b.example\": 20000}") +
            count_lines(Level::Debug, kTarget, "{\"b.example\": 20000, \"a.example\": 30000}"),
        1u);

    // The best is the stored one already: no line, no store.
    const FileStamp before = stamp(second_file());
    const std::size_t lines = captured().size();
    cfg::record_server_latency("a.example", 40000);
    cfg::record_server_latency("b.example", 20000);
    EXPECT_EQ(captured().size(), lines);
    EXPECT_EQ(stamp(second_file()), before);
}

TEST_F(RendezvousSettingsTest, ChangeIsStoredWithDebugLoggingOff) {
    qtx_common::log::install(&capture, Level::Info);
    cfg::record_server_latency("a.example", 30000);
    EXPECT_EQ(cfg::load_config2().rendezvous_server, "a.example");
    EXPECT_EQ(count_containing("rendezvous_server"), 0u);
    EXPECT_EQ(count_containing("a.example"), 0u);
}

TEST_F(RendezvousSettingsTest, CustomServerHidesTheMeasuredOne) {
    cfg::record_server_latency("a.example", 30000);
    cfg::set_option("custom-rendezvous-server", "c.example:7000");
    EXPECT_EQ(cfg::get_rendezvous_server(), "c.example:7000");
    // The measurement is still stored for when the custom server goes.
    EXPECT_EQ(cfg::get_config2().rendezvous_server, "a.example");
    cfg::set_option("custom-rendezvous-server", "");
    EXPECT_EQ(cfg::get_rendezvous_server(), "a.example:21116");
}

// ---- the NAT-type store count ------------------------------------------------------------

TEST_F(RendezvousSettingsTest, NatTypeStoreCountMovesOnlyWhenATypeIsStored) {
    struct Step {
        const char* name;
        void (*act)();
        std::uint64_t counted;
    };
    const Step steps[] = {
        {"a changed type", [] { cfg::set_nat_type(1); }, 1},
        {"the same type again", [] { cfg::set_nat_type(1); }, 0},
        {"another type", [] { cfg::set_nat_type(2); }, 1},
        {"back to unknown", [] { cfg::set_nat_type(0); }, 1},
        {"a synced record with a type",
         [] {
             auto record = cfg::get_config2();
             record.nat_type = 1;
             ASSERT_TRUE(cfg::set_config2(std::move(record)));
         },
         1},
        {"a synced record that changes nothing",
         [] { ASSERT_FALSE(cfg::set_config2(cfg::get_config2())); }, 0},
        {"a synced record with another field and the same type",
         [] {
             auto record = cfg::get_config2();
             record.serial = 9;
             ASSERT_TRUE(cfg::set_config2(std::move(record)));
         },
         1},
        {"a synced record without a type",
         [] {
             auto record = cfg::get_config2();
             record.nat_type = 0;
             record.serial = 10;
             ASSERT_TRUE(cfg::set_config2(std::move(record)));
         },
         0},
        {"a serial", [] { cfg::set_serial(11); }, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::uint64_t before = cfg::nat_type_store_count();
        step.act();
        EXPECT_EQ(cfg::nat_type_store_count() - before, step.counted);
    }
}

}  // namespace
