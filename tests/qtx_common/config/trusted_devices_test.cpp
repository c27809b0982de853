#include "qtx_common/config/trusted_devices.hpp"

#include <gtest/gtest.h>

#include <toml++/toml.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qtx_common/clock.hpp"
#include "qtx_common/config/records.hpp"
#include "qtx_common/config/settings.hpp"
#include "support/settings_fixture.hpp"

namespace {

using namespace settings_test;
namespace cfg = qtx_common::config;
using cfg::TrustedDevice;
using Devices = std::vector<TrustedDevice>;

constexpr std::string_view kTarget = "qtx_common::config";
constexpr std::int64_t kNow = 1'700'000'000'123;
constexpr std::int64_t kLifetime = 7'776'000'000;

TrustedDevice device(std::string_view hwid, std::int64_t time, std::string id = "123456789",
                     std::string name = "Office laptop", std::string platform = "Linux") {
    return {bytes_of(hwid), time, std::move(id), std::move(name), std::move(platform)};
}

std::string sealed_here(std::string_view text) {
    return sealed_text(key_from(kUid), text);
}

class TrustedDevicesTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        install_clock();
        // The list is kept sealed: no log line may show a device.
        for (const char* name : {"Office laptop", "Home desktop", "Phone of Kim"})
            forbid(name);
    }

    void install_clock() {
        qtx_common::clock::testing::set_system([this] {
            return qtx_common::clock::SystemTime(std::chrono::milliseconds(now_.load()));
        });
    }

    // A fresh process (which also drops the clock hook), with the test clock again.
    void reload() {
        restart();
        install_clock();
    }

    // The stored field as the record holds it, opened with libsodium directly.
    static std::optional<std::string> stored_json() {
        return open_sealed(cfg::get_config2().trusted_devices);
    }

    static std::string file_field() {
        try {
            auto table = toml::parse(read_file(second_file()));
            return table["trusted_devices"].value_or(std::string("<missing>"));
        } catch (const std::exception&) {
            return "<not TOML>";
        }
    }

    // The Config2 file of a process that has not run yet, holding only this stored text.
    void start_with_stored(std::string_view stored) {
        write_file(second_file(), "trusted_devices = " + toml_literal(stored) + "\n");
        reload();
    }

    static std::size_t too_large_lines() {
        std::size_t n = 0;
        for (const auto& r : captured())
            if (r.level == Level::Error && r.target == kTarget &&
                r.message.starts_with("Trusted devices too large: "))
                ++n;
        return n;
    }

    static std::size_t warnings_and_errors() {
        std::size_t n = 0;
        for (const auto& r : captured())
            if (r.level == Level::Error || r.level == Level::Warn) ++n;
        return n;
    }

    std::atomic<std::int64_t> now_{kNow};
};

// ---- stored form ---------------------------------------------------------------------

TEST_F(TrustedDevicesTest, ListIsStoredAsSealedCompactJson) {
    const Devices devices = {
        {Bytes{0, 17, 255}, kNow, "123456789", "Office \"laptop\"\n", "Mac OS"},
        device("hw-2", kNow - 5, "987654321", "Home desktop", "Windows"),
    };
    const std::string json =
        "[{\"hwid\":[0,17,255],\"time\":1700000000123,\"id\":\"123456789\","
        "\"name\":\"Office \\\"laptop\\\"\\n\",\"platform\":\"Mac OS\"},"
        "{\"hwid\":[104,119,45,50],\"time\":1700000000118,\"id\":\"987654321\","
        "\"name\":\"Home desktop\",\"platform\":\"Windows\"}]";
    EXPECT_EQ(cfg::trusted_devices_to_json(devices), json);
    EXPECT_EQ(cfg::trusted_devices_to_json({}), "[]");

    cfg::set_trusted_devices(devices);
    const std::string stored = cfg::get_config2().trusted_devices;
    EXPECT_EQ(open_sealed(stored), json);
    EXPECT_EQ(stored.size(), 2 + 4 * ((41 + json.size() + 2) / 3));
    EXPECT_EQ(file_field(), stored);
    EXPECT_EQ(cfg::get_trusted_devices(), devices);
    EXPECT_EQ(cfg::get_trusted_devices_json(), json);

    // The next process reads it back from the file.
    reload();
    EXPECT_EQ(cfg::get_trusted_devices(), devices);
    EXPECT_EQ(cfg::get_trusted_devices_json(), json);
    EXPECT_EQ(cfg::get_config2().trusted_devices, stored);
}

TEST_F(TrustedDevicesTest, EverySetStoresAnewAndClearStoresAnEmptyList) {
    const Devices one = {device("hw-1", kNow)};
    cfg::set_trusted_devices(one);
    const FileStamp first = stamp(second_file());
    cfg::set_trusted_devices(one);
    EXPECT_NE(stamp(second_file()), first);
    EXPECT_EQ(stored_json(), cfg::trusted_devices_to_json(one));

    cfg::set_trusted_devices({});
    EXPECT_EQ(stored_json(), "[]");
    EXPECT_EQ(file_field(), cfg::get_config2().trusted_devices);
    EXPECT_TRUE(cfg::get_trusted_devices().empty());
    EXPECT_EQ(cfg::get_trusted_devices_json(), "[]");
    reload();
    EXPECT_TRUE(cfg::get_trusted_devices().empty());
}

// ---- expiry --------------------------------------------------------------------------

TEST_F(TrustedDevicesTest, DevicesExpireAfterNinetyDaysToTheMillisecond) {
    struct Case {
        std::string name;
        std::int64_t age;  // now - time, in milliseconds
        bool kept;
    };
    const Case cases[] = {
        {"just trusted", 0, true},
        {"one ms short of 90 days", kLifetime - 1, true},
        {"exactly 90 days", kLifetime, true},
        {"one ms past 90 days", kLifetime + 1, false},
        {"a year old", 365 * 86'400'000LL, false},
        {"time 0", kNow, false},
        {"time in the future", -86'400'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Devices expected = c.kept ? Devices{device("hw-1", kNow - c.age)} : Devices{};

        // Setting a list.
        reload();
        cfg::set_trusted_devices({device("hw-1", kNow - c.age)});
        EXPECT_EQ(stored_json(), cfg::trusted_devices_to_json(expected));
        EXPECT_EQ(cfg::get_trusted_devices(), expected);

        // Reading a stored list: a pruned list is stored, a whole one left as it was.
        const std::string stored =
            sealed_here(cfg::trusted_devices_to_json({device("hw-1", kNow - c.age)}));
        start_with_stored(stored);
        EXPECT_EQ(cfg::get_trusted_devices(), expected);
        if (c.kept) {
            EXPECT_EQ(cfg::get_config2().trusted_devices, stored);
        } else {
            EXPECT_EQ(stored_json(), "[]");
            EXPECT_EQ(file_field(), cfg::get_config2().trusted_devices);
        }

        // A cached list ages as well.
        reload();
        cfg::set_trusted_devices({device("hw-1", kNow)});
        now_ = kNow + c.age;
        EXPECT_EQ(cfg::get_trusted_devices(), c.kept ? Devices{device("hw-1", kNow)} : Devices{});
        EXPECT_EQ(cfg::get_trusted_devices_json(),
                  cfg::trusted_devices_to_json(cfg::get_trusted_devices()));
        now_ = kNow;
    }
}

TEST_F(TrustedDevicesTest, ReadingDropsExpiredDevicesAndStoresTheRest) {
    const Devices stored = {device("hw-1", kNow), device("hw-2", kNow - kLifetime - 1),
                            device("hw-3", kNow - kLifetime), device("hw-4", 0)};
    const Devices kept = {device("hw-1", kNow), device("hw-3", kNow - kLifetime)};
    start_with_stored(sealed_here(cfg::trusted_devices_to_json(stored)));
    EXPECT_EQ(cfg::get_trusted_devices(), kept);
    EXPECT_EQ(stored_json(), cfg::trusted_devices_to_json(kept));
    reload();
    EXPECT_EQ(stored_json(), cfg::trusted_devices_to_json(kept));
    EXPECT_EQ(cfg::get_trusted_devices(), kept);
}

TEST_F(TrustedDevicesTest, ResetRecordsAlsoDropsTheClockHook) {
    // Every real time is long expired for this clock (which, in nanoseconds, ends in 2262).
    now_ = kNow + 500 * kLifetime;
    restart();
    const auto real_now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const Devices devices = {device("hw-1", real_now)};
    cfg::set_trusted_devices(devices);
    EXPECT_EQ(cfg::get_trusted_devices(), devices);
}

// ---- size limit ----------------------------------------------------------------------

TEST_F(TrustedDevicesTest, JsonOfAtMostOneMebibyteIsStored) {
    auto of_size = [](std::size_t size) {
        TrustedDevice d = device("hw-big", kNow, "1", "", "");
        d.name.assign(size - cfg::trusted_devices_to_json({d}).size(), 'n');
        return d;
    };
    const Devices small = {device("hw-1", kNow)};
    cfg::set_trusted_devices(small);
    const FileStamp before = stamp(second_file());
    const std::string stored_before = cfg::get_config2().trusted_devices;

    const Devices too_large = {of_size(0x100001)};
    ASSERT_EQ(cfg::trusted_devices_to_json(too_large).size(), 0x100001u);
    clear_captured();
    cfg::set_trusted_devices(too_large);
    EXPECT_EQ(count_lines(Level::Error, kTarget, "Trusted devices too large: 1048577"), 1u);
    EXPECT_EQ(too_large_lines(), 1u);
    EXPECT_EQ(stamp(second_file()), before);
    EXPECT_EQ(cfg::get_config2().trusted_devices, stored_before);
    EXPECT_EQ(cfg::get_trusted_devices(), small);

    const Devices largest = {of_size(0x100000)};
    const std::string json = cfg::trusted_devices_to_json(largest);
    ASSERT_EQ(json.size(), 0x100000u);
    cfg::set_trusted_devices(largest);
    EXPECT_EQ(too_large_lines(), 1u);
    EXPECT_EQ(stored_json(), json);
    EXPECT_EQ(cfg::get_trusted_devices(), largest);
    reload();
    EXPECT_EQ(cfg::get_trusted_devices(), largest);
}

// ---- removal -------------------------------------------------------------------------

TEST_F(TrustedDevicesTest, RemovalByHardwareIdStoresEveryTime) {
    const TrustedDevice a = device("hw-1", kNow, "111");
    const TrustedDevice b = device("hw-2", kNow, "222");
    const TrustedDevice c = device("hw-1", kNow - 7, "333");
    struct Case {
        std::string name;
        std::vector<Bytes> hwids;
        Devices left;
    };
    const Case cases[] = {
        {"both devices of a shared hwid", {bytes_of("hw-1")}, {b}},
        {"every hwid", {bytes_of("hw-2"), bytes_of("hw-1")}, {}},
        {"no match", {bytes_of("hw-3")}, {a, b, c}},
        {"a shorter hwid is no match", {bytes_of("hw-")}, {a, b, c}},
        {"a longer hwid is no match", {bytes_of("hw-11")}, {a, b, c}},
        {"nothing to remove", {}, {a, b, c}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        reload();
        cfg::set_trusted_devices({a, b, c});
        const FileStamp before = stamp(second_file());
        cfg::remove_trusted_devices(k.hwids);
        EXPECT_NE(stamp(second_file()), before);
        EXPECT_EQ(stored_json(), cfg::trusted_devices_to_json(k.left));
        EXPECT_EQ(cfg::get_trusted_devices(), k.left);
    }
}

TEST_F(TrustedDevicesTest, RemovalDropsExpiredDevicesToo) {
    cfg::set_trusted_devices({device("hw-1", kNow), device("hw-2", kNow - kLifetime)});
    now_ = kNow + 1;
    cfg::remove_trusted_devices({bytes_of("hw-3")});
    EXPECT_EQ(stored_json(), cfg::trusted_devices_to_json({device("hw-1", kNow)}));
}

TEST_F(TrustedDevicesTest, RemovalReplacesAValueThatDoesNotOpen) {
    const std::string foreign =
        sealed_text(key_from(kForeignUid), cfg::trusted_devices_to_json({device("hw-1", kNow)}));
    start_with_stored(foreign);
    cfg::remove_trusted_devices({bytes_of("hw-1")});
    EXPECT_EQ(stored_json(), "[]");
    EXPECT_EQ(file_field(), cfg::get_config2().trusted_devices);
}

// ---- reading stored lists ------------------------------------------------------------

TEST_F(TrustedDevicesTest, StoredListReadsInBothForms) {
    const std::string t = std::to_string(kNow);
    const TrustedDevice office = device("hw-1", kNow);
    struct Case {
        std::string name;
        std::string json;
        Devices expected;
    };
    const Case cases[] = {
        {"object form",
         "[{\"hwid\":[104,119,45,49],\"time\":" + t +
             ",\"id\":\"123456789\",\"name\":\"Office laptop\",\"platform\":\"Linux\"}]",
         {office}},
        {"array form",
         "[[[104,119,45,49]," + t + ",\"123456789\",\"Office laptop\",\"Linux\"]]",
         {office}},
        {"hwid as a string",
         "[{\"hwid\":\"hw-1\",\"time\":" + t +
             ",\"id\":\"123456789\",\"name\":\"Office laptop\",\"platform\":\"Linux\"}]",
         {office}},
        {"hwid as a string with escapes",
         "[[\"\\u00e9\\n\"," + t + ",\"1\",\"n\",\"p\"]]",
         {TrustedDevice{Bytes{0xC3, 0xA9, '\n'}, kNow, "1", "n", "p"}}},
        {"members in any order, unknown ones skipped",
         " \n[ { \"platform\" : \"Linux\", \"extra\": {\"a\": [1, null]}, \"name\":\"Office "
         "laptop\", \"id\":\"123456789\", \"time\": " +
             t + ", \"hwid\": [104, 119, 45, 49] } ]\t\r\n",
         {office}},
        {"both forms in one list",
         "[[\"hw-2\"," + t + ",\"2\",\"b\",\"c\"],{\"hwid\":[],\"time\":" + t +
             ",\"id\":\"\",\"name\":\"\",\"platform\":\"\"}]",
         {TrustedDevice{bytes_of("hw-2"), kNow, "2", "b", "c"},
          TrustedDevice{Bytes{}, kNow, "", "", ""}}},
        {"an empty list", "[]", {}},
        {"an object", "{}", {}},
        {"a number in the list", "[1]", {}},
        {"a member missing", "[{\"hwid\":[1],\"time\":" + t + ",\"id\":\"1\",\"name\":\"n\"}]", {}},
        {"a member given twice",
         "[{\"hwid\":[1],\"time\":" + t +
             ",\"id\":\"1\",\"id\":\"2\",\"name\":\"n\",\"platform\":\"p\"}]",
         {}},
        {"four values", "[[[1]," + t + ",\"1\",\"n\"]]", {}},
        {"six values", "[[[1]," + t + ",\"1\",\"n\",\"p\",\"x\"]]", {}},
        {"time not an integer", "[[[1],1.5,\"1\",\"n\",\"p\"]]", {}},
        {"time beyond i64", "[[[1],9223372036854775808,\"1\",\"n\",\"p\"]]", {}},
        {"hwid byte above 255", "[[[256]," + t + ",\"1\",\"n\",\"p\"]]", {}},
        {"hwid byte negative", "[[[-1]," + t + ",\"1\",\"n\",\"p\"]]", {}},
        {"id a number", "[[[1]," + t + ",1,\"n\",\"p\"]]", {}},
        {"name null", "[[[1]," + t + ",\"1\",null,\"p\"]]", {}},
        {"text after the list", "[] []", {}},
        {"a cut list", "[[[1]," + t, {}},
        {"not JSON", "trusted", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stored = sealed_here(c.json);
        start_with_stored(stored);
        clear_captured();
        EXPECT_EQ(cfg::get_trusted_devices(), c.expected);
        EXPECT_EQ(cfg::get_trusted_devices_json(), cfg::trusted_devices_to_json(c.expected));
        // Reading stores nothing: the stored text stays until the next change.
        EXPECT_EQ(cfg::get_config2().trusted_devices, stored);
        EXPECT_EQ(file_field(), stored);
        // Parse faults are dropped without a log line.
        EXPECT_EQ(warnings_and_errors(), 0u);
    }
}

TEST_F(TrustedDevicesTest, TimeAtTheLimitsOfI64Reads) {
    const std::string json = "[[[1],9223372036854775807,\"1\",\"n\",\"p\"]]";
    start_with_stored(sealed_here(json));
    EXPECT_EQ(cfg::get_trusted_devices(),
              (Devices{TrustedDevice{Bytes{1}, INT64_MAX, "1", "n", "p"}}));
    start_with_stored(sealed_here("[[[1],-9223372036854775808,\"1\",\"n\",\"p\"]]"));
    EXPECT_TRUE(cfg::get_trusted_devices().empty());
}

TEST_F(TrustedDevicesTest, StoredValueThatDoesNotOpenGivesEmptyAndIsKept) {
    const Devices devices = {device("hw-1", kNow)};
    struct Case {
        std::string name;
        std::string stored;
        bool opens_under_foreign_uid;
    };
    const Case cases[] = {
        {"sealed on another machine",
         sealed_text(key_from(kForeignUid), cfg::trusted_devices_to_json(devices)), true},
        {"plain JSON", cfg::trusted_devices_to_json(devices), false},
        {"damaged sealing", "00" + b64(random_bytes(60)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_with_stored(c.stored);
        const FileStamp before = stamp(second_file());
        EXPECT_TRUE(cfg::get_trusted_devices().empty());
        EXPECT_EQ(cfg::get_trusted_devices_json(), "[]");
        EXPECT_EQ(cfg::get_config2().trusted_devices, c.stored);
        EXPECT_EQ(stamp(second_file()), before);
        // Nothing was cached: once the value opens, the next read has the list.
        if (c.opens_under_foreign_uid) {
            set_uid(kForeignUid);
            EXPECT_EQ(cfg::get_trusted_devices(), devices);
            set_uid(kUid);
        }
    }
}

TEST_F(TrustedDevicesTest, NoStoredListGivesEmptyAndWritesNothing) {
    EXPECT_TRUE(cfg::get_trusted_devices().empty());
    EXPECT_TRUE(cfg::get_trusted_devices().empty());
    EXPECT_EQ(cfg::get_config2().trusted_devices, "");
    EXPECT_FALSE(exists(second_file()));
}

// ---- whole-record replacement --------------------------------------------------------

TEST_F(TrustedDevicesTest, SyncedRecordReplacesTheCachedList) {
    const Devices old_list = {device("hw-1", kNow, "111")};
    const Devices synced = {device("hw-2", kNow, "222"), device("hw-3", kNow, "333")};
    struct Case {
        std::string name;
        std::string stored;
        Devices reads;
    };
    const Case cases[] = {
        {"a new list", sealed_here(cfg::trusted_devices_to_json(synced)), synced},
        {"an empty field", "", {}},
        {"a value that does not open here",
         sealed_text(key_from(kForeignUid), cfg::trusted_devices_to_json(synced)),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reload();
        cfg::set_trusted_devices(old_list);
        ASSERT_EQ(cfg::get_trusted_devices(), old_list);
        cfg::Config2 record = cfg::get_config2();
        record.trusted_devices = c.stored;
        ASSERT_TRUE(cfg::set_config2(record));
        EXPECT_EQ(cfg::get_trusted_devices(), c.reads);
        EXPECT_EQ(cfg::get_config2().trusted_devices, c.stored);
    }
}

TEST_F(TrustedDevicesTest, RemovalAfterASyncStartsFromTheSyncedList) {
    const TrustedDevice a = device("hw-1", kNow, "111");
    const TrustedDevice b = device("hw-2", kNow, "222");
    const TrustedDevice c = device("hw-3", kNow, "333");
    cfg::set_trusted_devices({a, b});
    ASSERT_EQ(cfg::get_trusted_devices(), (Devices{a, b}));

    cfg::Config2 record = cfg::get_config2();
    record.trusted_devices = sealed_here(cfg::trusted_devices_to_json({b, c}));
    ASSERT_TRUE(cfg::set_config2(record));
    cfg::remove_trusted_devices({bytes_of("hw-3")});
    EXPECT_EQ(stored_json(), cfg::trusted_devices_to_json({b}));
    EXPECT_EQ(cfg::get_trusted_devices(), Devices{b});
}

TEST_F(TrustedDevicesTest, SyncOfOtherFieldsKeepsTheList) {
    const Devices devices = {device("hw-1", kNow)};
    cfg::set_trusted_devices(devices);
    cfg::Config2 record = cfg::get_config2();
    record.rendezvous_server = "rs.example:21116";
    ASSERT_TRUE(cfg::set_config2(record));
    EXPECT_EQ(cfg::get_trusted_devices(), devices);
    EXPECT_EQ(stored_json(), cfg::trusted_devices_to_json(devices));
}

}  // namespace
