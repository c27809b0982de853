#include "qtx_common/config/one_time_password.hpp"

#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "held_records.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/crypto.hpp"
#include "qtx_common/process_state.hpp"

namespace qtx_common::config {

namespace {

// Digits 2 to 9 and the lower-case letters without l and o: nothing to misread.
constexpr std::string_view kSymbols = "23456789abcdefghijkmnpqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";

// Memory only: no file ever holds it.
detail::Held<std::string> first_one_time_password() {
    return {{}, make_one_time_password()};
}

constinit process_state::Global<detail::Held<std::string>> g_one_time_password{
    first_one_time_password};

}  // namespace

std::string make_one_time_password() {
    const std::string length_option = get_option("temporary-password-length");
    std::size_t length = 6;
    if (length_option == "10")
        length = 10;
    else if (length_option == "8")
        length = 8;
    const bool numeric = get_option("allow-numeric-one-time-password") == "Y";
    return crypto::random_string(length, numeric ? kDigits : kSymbols);
}

void refresh_one_time_password() {
    // Made before the lock, so readers wait only for the swap.
    std::string fresh = make_one_time_password();
    auto& held = g_one_time_password.get();
    std::unique_lock guard(held.lock);
    held.value = std::move(fresh);
}

std::string current_one_time_password() {
    auto& held = g_one_time_password.get();
    std::shared_lock guard(held.lock);
    return held.value;
}

bool cm_window_may_hide() {
    return get_option("approve-mode") == "password" &&
           get_option("verification-method") == "use-permanent-password" &&
           get_option("allow-hide-cm") == "Y";
}

}  // namespace qtx_common::config
