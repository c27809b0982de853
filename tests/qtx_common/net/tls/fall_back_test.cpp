/*
 * Checks which connection attempts a Chain gives, and in what order, from the first TLS stack,
 * whether that came from the cache, the certificate choice and the retry rule for the system's
 * stack. A Chain is walked as a range of Steps, each pairing a stack with an optional choice, and
 * the whole walk is compared with a table. No connection is made.
 */
#include "qtx_common/net/tls/fall_back.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qtx_common::tls {
namespace {

constexpr auto B = TlsType::BuiltinTls;
constexpr auto N = TlsType::NativeTls;
constexpr auto P = TlsType::Plain;
// No choice made yet. A chain given this tries a stack verifying first and then, where the retry
// rule allows, once more with true.
constexpr std::optional<bool> kUndecided;

// Copies the walk into a vector, so one comparison covers the length, the order and each step.
std::vector<Step> steps(const Chain& chain) {
    return {chain.begin(), chain.end()};
}

// The attempts of both connects, by what the cache gives: the WebSocket connect retries the
// system's stack accepting any certificate, the HTTPS proxy connect never does.
TEST(FallBackChain, TheAttemptsOfEachStartInOrder) {
    // With nothing remembered, an undecided WebSocket connect makes four attempts; the proxy's
    // rule drops the last, leaving three. A stack from the cache is tried alone, with no move to
    // the other one.
    const struct {
        const char* name;
        TlsType first;
        bool from_cache;
        std::optional<bool> choice;
        SystemRetry retry;
        std::vector<Step> attempts;
    } cases[] = {
        {"ws, nothing, option off",
         B,
         false,
         false,
         SystemRetry::any_certificate,
         {{B, false}, {N, false}}},
        {"ws, nothing, option on",
         B,
         false,
         kUndecided,
         SystemRetry::any_certificate,
         {{B, kUndecided}, {B, true}, {N, kUndecided}, {N, true}}},
        {"ws, nothing, any certificate",
         B,
         false,
         true,
         SystemRetry::any_certificate,
         {{B, true}, {N, true}}},
        {"ws, built-in remembered",
         B,
         true,
         kUndecided,
         SystemRetry::any_certificate,
         {{B, kUndecided}, {B, true}}},
        {"ws, built-in remembered, decided",
         B,
         true,
         false,
         SystemRetry::any_certificate,
         {{B, false}}},
        {"ws, system remembered",
         N,
         true,
         kUndecided,
         SystemRetry::any_certificate,
         {{N, kUndecided}, {N, true}}},
        {"ws, system remembered, decided",
         N,
         true,
         true,
         SystemRetry::any_certificate,
         {{N, true}}},
        {"ws, plain", P, true, false, SystemRetry::any_certificate, {{P, false}}},
        {"proxy, nothing, undecided",
         B,
         false,
         kUndecided,
         SystemRetry::none,
         {{B, kUndecided}, {B, true}, {N, kUndecided}}},
        {"proxy, nothing, false", B, false, false, SystemRetry::none, {{B, false}, {N, false}}},
        {"proxy, nothing, true", B, false, true, SystemRetry::none, {{B, true}, {N, true}}},
        {"proxy, built-in remembered",
         B,
         true,
         kUndecided,
         SystemRetry::none,
         {{B, kUndecided}, {B, true}}},
        {"proxy, built-in remembered, true", B, true, true, SystemRetry::none, {{B, true}}},
        {"proxy, system stack's connect",
         N,
         true,
         kUndecided,
         SystemRetry::none,
         {{N, kUndecided}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(steps(Chain(c.first, c.from_cache, c.choice, c.retry)), c.attempts);
    }
}

// An empty choice must count as false: only an explicit true may turn certificate checks off.
TEST(FallBackChain, AnUndecidedStepVerifies) {
    EXPECT_FALSE((Step{B, kUndecided}).any_certificate());
    EXPECT_FALSE((Step{B, false}).any_certificate());
    EXPECT_TRUE((Step{N, true}).any_certificate());
}

}  // namespace
}  // namespace qtx_common::tls
