// libsodium's set-up and the small things built on it: base64 and random strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qtx_common::crypto {

using Bytes = std::vector<std::uint8_t>;

// libsodium's one-time set-up; every user of libsodium calls it first.
void ensure_sodium();

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: the whole text, correct padding, nothing else.
std::optional<Bytes> base64_decode(std::string_view text);

// count characters, each the alphabet's character at a fresh 64-bit secure random value
// modulo the alphabet's size. The alphabets in use are ASCII; alphabet must not be empty.
std::string random_string(std::size_t count, std::string_view alphabet);

}  // namespace qtx_common::crypto
