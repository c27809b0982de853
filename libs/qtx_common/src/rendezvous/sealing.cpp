#include "qtx_common/rendezvous/sealing.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "qtx_common/crypto.hpp"

namespace qtx_common::rendezvous {

static_assert(kSessionKeyBytes == crypto_secretbox_KEYBYTES);
static_assert(kSealOverhead == crypto_secretbox_MACBYTES);

namespace {

using Nonce = std::array<std::uint8_t, crypto_secretbox_NONCEBYTES>;

// The counter little-endian in the first 8 bytes, the rest zero.
Nonce nonce_of(std::uint64_t seq) {
    Nonce nonce{};
    for (std::size_t i = 0; i < 8; ++i)
        nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    return nonce;
}

Error decryption_error() {
    return make_error(SealingErrc::decryption_error);
}

}  // namespace

SessionKey::SessionKey(std::span<const std::uint8_t, kSessionKeyBytes> key, std::uint64_t send_seq,
                       std::uint64_t recv_seq)
    : key_{}, send_seq_(send_seq), recv_seq_(recv_seq) {
    std::copy(key.begin(), key.end(), key_.begin());
}

SessionKey::~SessionKey() {
    sodium_memzero(key_.data(), key_.size());
}

SessionKey::SessionKey(SessionKey&& other) noexcept
    : key_(other.key_), send_seq_(other.send_seq_), recv_seq_(other.recv_seq_) {
    sodium_memzero(other.key_.data(), other.key_.size());
}

SessionKey& SessionKey::operator=(SessionKey&& other) noexcept {
    if (this != &other) {
        key_ = other.key_;
        send_seq_ = other.send_seq_;
        recv_seq_ = other.recv_seq_;
        sodium_memzero(other.key_.data(), other.key_.size());
    }
    return *this;
}

std::vector<std::uint8_t> seal_frame(SessionKey& key, std::span<const std::uint8_t> frame) {
    crypto::ensure_sodium();
    const Nonce nonce = nonce_of(++key.send_seq_);
    std::vector<std::uint8_t> sealed(frame.size() + kSealOverhead);
    // libsodium takes no null pointer, even for an empty message.
    static constexpr std::uint8_t kNothing = 0;
    crypto_secretbox_easy(sealed.data(), frame.empty() ? &kNothing : frame.data(), frame.size(),
                          nonce.data(), key.key_.data());
    return sealed;
}

Status open_frame(SessionKey& key, std::vector<std::uint8_t>& frame) {
    if (frame.size() < 2) return success();
    const Nonce nonce = nonce_of(++key.recv_seq_);
    if (frame.size() < kSealOverhead) return decryption_error();
    crypto::ensure_sodium();
    // In place: libsodium checks the tag before it writes, so a failure leaves the frame as
    // it came.
    if (crypto_secretbox_open_easy(frame.data(), frame.data(), frame.size(), nonce.data(),
                                   key.key_.data()) != 0)
        return decryption_error();
    frame.resize(frame.size() - kSealOverhead);
    return success();
}

}  // namespace qtx_common::rendezvous
