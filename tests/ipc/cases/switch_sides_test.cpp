// The switch-sides handshake: identifiers handed out per peer, and announced ones taken once
// while fresh.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "halvoran/ipc/cases/switch_sides.hpp"
#include "halvoran/server/connection/state.hpp"
#include "halvoran/server/connection/uuid.hpp"
#include "qtx_common/clock.hpp"
#include "support/ipc_case_server.hpp"

namespace {

using namespace ipc_settings_test;
namespace sides = libhalvoran::server::connection;
using namespace std::chrono_literals;

constexpr sides::Uuid kUuid = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                               0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

TEST(Uuid, EveryWrittenFormParsesInEitherCase) {
    const char* forms[] = {
        "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "6ba7B810-9dAD-11d1-80B4-00c04fd430C8",
        "6ba7b8109dad11d180b400c04fd430c8",
        "6BA7B8109DAD11D180B400C04FD430C8",
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
        "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}",
        "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
    };
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        EXPECT_EQ(sides::parse_uuid(form), kUuid);
    }
}

TEST(Uuid, TextsThatAreNotAUuidDoNotParse) {
    const std::string_view texts[] = {
        "",
        "not a uuid",
        "6ba7b810-9dad-11d1-80b4-00c04fd430c",     // a digit short
        "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",   // a digit long
        "6ba7b810-9dad-11d1-80b4-00c04fd430cg",    // not a hex digit
        "6ba7b8109-dad-11d1-80b4-00c04fd430c8",    // a hyphen out of place
        "6ba7b810-9dad-11d1-80b4+00c04fd430c8",    // not a hyphen
        "6ba7b8109dad11d180b400c04fd430c",         // 31 digits
        "6ba7b8109dad11d180b400c04fd430c8-",       // 32 digits and a hyphen
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",   // an open brace alone
        "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",  // other brackets
        "{6ba7b8109dad11d180b400c04fd430c8}",      // braces around the 32 digits
        "urn:uuid:6ba7b8109dad11d180b400c04fd430c8",
        "urn:uid:6ba7b810-9dad-11d1-80b4-00c04fd430c8x",
        " 6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        std::string_view("6ba7b810-9dad-11d1-80b4-00c04fd430c\0", 36),
    };
    for (auto text : texts) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(sides::parse_uuid(text), std::nullopt);
    }
}

TEST(Uuid, NewOnesAreRandomVersionFourInHyphenatedLowerCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto uuid = sides::new_uuid_v4();
        EXPECT_EQ(uuid[6] >> 4, 4) << "version";
        EXPECT_EQ(uuid[8] >> 6, 2) << "variant";
        const std::string text = sides::uuid_text(uuid);
        ASSERT_EQ(text.size(), 36u);
        for (std::size_t p = 0; p < text.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23)
                EXPECT_EQ(text[p], '-') << text;
            else
                EXPECT_NE(std::string_view("0123456789abcdef").find(text[p]),
                          std::string_view::npos)
                    << text;
        }
        EXPECT_EQ(sides::parse_uuid(text), uuid);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(sides::uuid_text(kUuid), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

class SwitchSidesCaseTest : public IpcCaseServerTest {
protected:
    void SetUp() override {
        IpcCaseServerTest::SetUp();
        const auto start = qtx_common::clock::monotonic_now();
        qtx_common::clock::testing::set_monotonic([this, start] {
            std::lock_guard guard(clock_lock_);
            return start + elapsed_;
        });
    }

    void advance(std::chrono::nanoseconds by) {
        std::lock_guard guard(clock_lock_);
        elapsed_ += by;
    }

    static void announce(const std::string& id, const sides::Uuid& uuid,
                         qtx_common::clock::MonotonicTime when) {
        auto& announced = sides::SWITCH_SIDES_UUIDS();
        std::lock_guard guard(announced.lock);
        announced.map.insert_or_assign(id, sides::SwitchSidesEntry{when, uuid});
    }

    static std::size_t announced_count() {
        auto& announced = sides::SWITCH_SIDES_UUIDS();
        std::lock_guard guard(announced.lock);
        return announced.map.size();
    }

    static bool announced_for(const std::string& id) {
        auto& announced = sides::SWITCH_SIDES_UUIDS();
        std::lock_guard guard(announced.lock);
        return announced.map.contains(id);
    }

    std::optional<bool> check(const std::string& text, const std::string& id) {
        auto reply = ask(data::SwitchSidesUuid{text, id, std::nullopt});
        EXPECT_TRUE(reply);
        if (!reply) return std::nullopt;
        EXPECT_EQ(reply->first, text);
        EXPECT_EQ(reply->second, id);
        return reply->third;
    }

    std::mutex clock_lock_;
    std::chrono::nanoseconds elapsed_{0};
};

TEST_F(SwitchSidesCaseTest, RequestHandsOutAFreshUuidAndReplacesThePeersEntry) {
    auto first = ask(data::SwitchSidesRequest{"123456789"});
    ASSERT_TRUE(first);
    const auto parsed = sides::parse_uuid(first->value);
    ASSERT_TRUE(parsed) << first->value;
    EXPECT_EQ(sides::uuid_text(*parsed), first->value) << "hyphenated lower case";
    EXPECT_EQ((*parsed)[6] >> 4, 4);
    const auto now = qtx_common::clock::monotonic_now();
    {
        auto& requests = sides::SWITCH_SIDES_REQUESTS();
        std::lock_guard guard(requests.lock);
        ASSERT_EQ(requests.map.size(), 1u);
        EXPECT_EQ(requests.map.at("123456789").uuid, *parsed);
        EXPECT_EQ(requests.map.at("123456789").time, now);
    }

    advance(3s);
    auto second = ask(data::SwitchSidesRequest{"123456789"});
    auto other = ask(data::SwitchSidesRequest{"987654321"});
    ASSERT_TRUE(second && other);
    EXPECT_NE(second->value, first->value);
    auto& requests = sides::SWITCH_SIDES_REQUESTS();
    std::lock_guard guard(requests.lock);
    ASSERT_EQ(requests.map.size(), 2u);
    EXPECT_EQ(sides::uuid_text(requests.map.at("123456789").uuid), second->value);
    EXPECT_EQ(requests.map.at("123456789").time, now + 3s);
    EXPECT_EQ(sides::uuid_text(requests.map.at("987654321").uuid), other->value);
    // Nothing here ever takes a request away; the other side does.
}

TEST_F(SwitchSidesCaseTest, NothingAnnouncedAnswersFalse) {
    EXPECT_EQ(check(sides::uuid_text(kUuid), "123456789"), false);
}

TEST_F(SwitchSidesCaseTest, AFreshMatchingUuidIsTakenOnceInAnyWrittenForm) {
    for (const char* form :
         {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}",
          "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
        SCOPED_TRACE(form);
        announce("peer", kUuid, qtx_common::clock::monotonic_now());
        EXPECT_EQ(check(form, "peer"), true);
        EXPECT_FALSE(announced_for("peer")) << "consumed";
        EXPECT_EQ(check(form, "peer"), false) << "a second time";
    }
}

TEST_F(SwitchSidesCaseTest, WrongTextIdOrUuidAnswersFalseAndKeepsTheEntry) {
    auto other = kUuid;
    other[15] ^= 1;
    announce("peer", kUuid, qtx_common::clock::monotonic_now());
    EXPECT_EQ(check("not a uuid", "peer"), false);
    EXPECT_EQ(check(sides::uuid_text(kUuid), "another peer"), false);
    EXPECT_EQ(check(sides::uuid_text(other), "peer"), false);
    EXPECT_TRUE(announced_for("peer"));
    EXPECT_EQ(check(sides::uuid_text(kUuid), "peer"), true);
}

TEST_F(SwitchSidesCaseTest, EntriesTenSecondsOldAreDroppedOnACheck) {
    const auto now = qtx_common::clock::monotonic_now();
    announce("old", kUuid, now - 10s);
    announce("almost", kUuid, now - 10s + 1ms);
    announce("future", kUuid, now + 1h);
    announce("bystander", kUuid, now - 1h);

    // A text that does not parse touches nothing.
    EXPECT_EQ(check("{}", "old"), false);
    EXPECT_EQ(announced_count(), 4u);

    EXPECT_EQ(check(sides::uuid_text(kUuid), "old"), false);
    EXPECT_FALSE(announced_for("old"));
    EXPECT_FALSE(announced_for("bystander")) << "every stale entry goes";
    EXPECT_TRUE(announced_for("almost"));
    EXPECT_TRUE(announced_for("future"));
    EXPECT_EQ(check(sides::uuid_text(kUuid), "almost"), true);
    EXPECT_EQ(check(sides::uuid_text(kUuid), "future"), true);
}

TEST_F(SwitchSidesCaseTest, AnEntryAgesOnTheMonotonicClock) {
    announce("peer", kUuid, qtx_common::clock::monotonic_now());
    advance(9999ms);
    EXPECT_EQ(check("not a uuid", "peer"), false);
    advance(1ms);
    EXPECT_EQ(check(sides::uuid_text(kUuid), "peer"), false);
    EXPECT_EQ(announced_count(), 0u);
}

TEST_F(SwitchSidesCaseTest, ACheckThatCarriesAResultIsNotAnswered) {
    announce("peer", kUuid, qtx_common::clock::monotonic_now());
    tell(data::SwitchSidesUuid{sides::uuid_text(kUuid), "peer", false});
    tell(data::SwitchSidesUuid{sides::uuid_text(kUuid), "peer", true});
    EXPECT_TRUE(announced_for("peer"));
}

}  // namespace
