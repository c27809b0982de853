// The permanent password: kept only as a sealed salted hash in Config, with the preset
// password of the customisation file applying while none of the user's own is stored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qtx_common::config {

// Salts are 32 characters of this alphabet: digits 2 to 9, then a to z without l and o.
inline constexpr std::string_view kSaltAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::size_t kSaltLength = 32;

struct PasswordAndSalt {
    std::string password;
    std::string salt;
    bool operator==(const PasswordAndSalt&) const = default;
};

namespace permanent_password {
// Whether a stored password (with its salt) can be used; damaged storage is logged.
bool classify_password_storage(std::string_view password, std::string_view salt);
}  // namespace permanent_password
using permanent_password::classify_password_storage;

// Empty clears the password. False when changing it is disabled or its storage cannot be
// made; every change stores Config and clears the trusted devices.
bool set_permanent_password(std::string_view password);
// PRESET_SETTINGS "password" and "salt", empty when absent.
PasswordAndSalt get_preset_password();
// The stored password field and salt of Config, as held.
PasswordAndSalt get_permanent_password_storage();
// A usable stored password, or while none is stored a usable preset.
bool has_permanent_password();
// A preset that is plain, or "00" + base64 of a 32-byte hash when it has a salt.
bool preset_password_usable();
bool preset_password_in_use();
// The stored salt; an empty one is made and stored first.
std::string get_salt();
// Refused (logged) while a hashed password depends on the stored salt.
void set_salt(std::string salt);

}  // namespace qtx_common::config
