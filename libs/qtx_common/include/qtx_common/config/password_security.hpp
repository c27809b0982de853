// Secrets at rest: sealed strings under the machine key, and the permanent-password hash.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qtx_common::password_security {

using Bytes = std::vector<std::uint8_t>;

// Sealing limits, in characters.
inline constexpr std::size_t kFieldMaxChars = 128;
inline constexpr std::size_t kTrustedDevicesMaxChars = 1048576;

// "00" + base64 of at least 16 bytes.
bool looks_sealed(std::string_view text);
std::size_t char_count(std::string_view utf8);

struct Opened {
    std::string text;
    bool unsealed = false;      // a sealed value was opened
    bool should_store = false;  // a plain value the caller should store again, sealed
};

// "00" + base64 of the sealed bytes; the empty text for an empty text or one of more than
// max_chars characters; a text that already looks sealed unchanged.
std::string seal_stored_string(std::string_view text, std::size_t max_chars);
Opened open_stored_string(std::string_view stored);
// The old ciphertext when it still opens to the new text, else a new sealing.
std::string keep_or_seal_field(std::string_view new_text, std::string_view old_stored);

enum class CryptMode { Seal, Open };
// Seal: version byte 1, a fresh nonce, then the secret box. Open: the versioned layout, the
// headerless one, then both under the device key; none when nothing opens.
std::optional<Bytes> machine_key_crypt(std::span<const std::uint8_t> data, CryptMode mode);
// The machine uid's bytes, or the device public key while the uid cannot be read.
Bytes machine_uid_or_key();

using PasswordHash = std::array<std::uint8_t, 32>;

// SHA-256 of the password's bytes followed by the salt's.
PasswordHash hash_password(std::string_view password, std::string_view salt);
// "01" + base64 of the sealed "00" + base64 of the hash: 118 characters.
std::string make_password_hash_storage(std::string_view password, std::string_view salt);
struct OpenedStorage {
    std::string text;
    bool opened = false;
};
OpenedStorage open_password_hash_storage(std::string_view storage);
std::optional<PasswordHash> decode_password_hash(std::string_view storage);
// "01" + base64 that does not open here: storage from another machine or damaged.
bool is_unopenable_hash_storage(std::string_view storage);

struct StorageCheck {
    enum class Outcome { Ok, Invalid, Damaged };
    Outcome outcome = Outcome::Ok;
    std::string message;  // names no password, hash or salt
};
// May replace a legacy sealed password by its opened text. Invalid storage is to be cleared
// with its salt at the next store; damaged storage (sealed or hash storage that does not
// open here) is kept as it is, with its salt.
StorageCheck check_password_storage(std::string& password, std::string_view salt);

namespace testing {
// Forget the machine uid, so the next seal or open reads it again.
void reset_machine_uid();
}  // namespace testing

}  // namespace qtx_common::password_security
