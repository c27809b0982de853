// The one-time password, kept in memory only, and the option predicates that go with it.
#pragma once

#include <string>

namespace qtx_common::config {

// A new password: "temporary-password-length" exactly "8" or "10", else 6 characters;
// digits when "allow-numeric-one-time-password" is exactly "Y", else 32 unambiguous symbols.
std::string make_one_time_password();
// Replaces the current password with a new one shaped by the options now in force.
void refresh_one_time_password();
// The current password, made on first use.
std::string current_one_time_password();

// Whether "allow-hide-cm" takes effect: approval by password, verification by the
// permanent password, and the option itself "Y".
bool cm_window_may_hide();

}  // namespace qtx_common::config
