#include "qtx_common/crypto.hpp"

#include <sodium.h>

#include <cstdlib>

namespace qtx_common::crypto {

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    // The library cannot work without it; nothing outside controls this.
    if (!ready) std::abort();
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    ensure_sodium();
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::string random_string(std::size_t count, std::string_view alphabet) {
    if (count == 0) return {};  // libsodium takes no null buffer, even of length 0
    ensure_sodium();
    std::vector<std::uint64_t> values(count);
    randombytes_buf(values.data(), values.size() * sizeof(std::uint64_t));
    std::string out;
    out.reserve(count);
    for (std::uint64_t v : values)
        out.push_back(alphabet[v % alphabet.size()]);
    sodium_memzero(values.data(), values.size() * sizeof(std::uint64_t));
    return out;
}

}  // namespace qtx_common::crypto
