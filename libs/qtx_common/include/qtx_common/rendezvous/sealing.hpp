// Sealed frames: libsodium's secret box under one session key, with a frame counter per
// direction as the nonce, so no nonce travels on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <type_traits>
#include <vector>

#include "qtx_common/error_category.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::rendezvous {

enum class SealingErrc { decryption_error = 1 };
using qtx_common::make_error_code;

inline constexpr std::size_t kSessionKeyBytes = 32;
// The tag in front of every sealed frame.
inline constexpr std::size_t kSealOverhead = 16;

// A stream's key with its two counters. Each counter holds the sequence number of the last
// frame of its direction; the next frame uses it plus one (wrapping). The key is wiped when
// the object goes and when it is moved from; it is never copied.
class SessionKey {
public:
    explicit SessionKey(std::span<const std::uint8_t, kSessionKeyBytes> key,
                        std::uint64_t send_seq = 0, std::uint64_t recv_seq = 0);
    ~SessionKey();
    SessionKey(SessionKey&& other) noexcept;
    SessionKey& operator=(SessionKey&& other) noexcept;
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;

    std::span<const std::uint8_t, kSessionKeyBytes> key() const { return key_; }
    std::uint64_t send_seq() const { return send_seq_; }
    std::uint64_t recv_seq() const { return recv_seq_; }

private:
    friend std::vector<std::uint8_t> seal_frame(SessionKey& key,
                                                std::span<const std::uint8_t> frame);
    friend Status open_frame(SessionKey& key, std::vector<std::uint8_t>& frame);

    std::array<std::uint8_t, kSessionKeyBytes> key_;
    std::uint64_t send_seq_;
    std::uint64_t recv_seq_;
};

// Steps send_seq and returns the tag followed by the ciphertext: frame.size() + 16 bytes in
// one allocation.
std::vector<std::uint8_t> seal_frame(SessionKey& key, std::span<const std::uint8_t> frame);

// Opens frame in place. Frames of 0 or 1 bytes pass unchanged and do not count; any longer
// frame steps recv_seq, opened or not, so one damaged frame does not shift the next ones.
// On failure ("decryption error") frame is left as it was.
Status open_frame(SessionKey& key, std::vector<std::uint8_t>& frame);

}  // namespace qtx_common::rendezvous

template <>
struct qtx_common::ErrorTable<qtx_common::rendezvous::SealingErrc> {
    static constexpr const char* name = "sealing";
    static constexpr ErrorEntry<qtx_common::rendezvous::SealingErrc> entries[] = {
        {qtx_common::rendezvous::SealingErrc::decryption_error, "decryption error"},
    };
};

template <>
struct std::is_error_code_enum<qtx_common::rendezvous::SealingErrc> : std::true_type {};
