#include "qtx_common/config/password_security.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "qtx_common/config/identity.hpp"
#include "qtx_common/crypto.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/platform.hpp"
#include "qtx_common/process_state.hpp"
#include "qtx_common/utf8.hpp"

namespace qtx_common::password_security {

namespace {

using crypto::base64_decode;
using crypto::base64_encode;
using crypto::ensure_sodium;

constexpr std::string_view kTarget = "qtx_common::password_security";
constexpr std::string_view kUidTarget = "qtx_common";
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kNonce = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kTag = crypto_secretbox_MACBYTES;
constexpr std::size_t kHeader = 1 + kNonce;
constexpr unsigned kMaxUidErrors = 30;

struct Key {
    std::uint8_t bytes[crypto_secretbox_KEYBYTES] = {};
    explicit Key(std::span<const std::uint8_t> material) {
        std::copy_n(material.begin(), std::min(material.size(), sizeof bytes), bytes);
    }
    ~Key() { sodium_memzero(bytes, sizeof bytes); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

std::optional<Bytes> open_box(std::span<const std::uint8_t> box, const std::uint8_t* nonce,
                              const Key& key) {
    if (box.size() < kTag) return std::nullopt;
    Bytes plain(box.size() - kTag);
    if (crypto_secretbox_open_easy(plain.data(), box.data(), box.size(), nonce, key.bytes) != 0)
        return std::nullopt;
    return plain;
}

// The versioned layout, then the headerless one (a zero nonce, no version byte).
std::optional<Bytes> open_with(std::span<const std::uint8_t> data, const Key& key) {
    if (data.size() >= kHeader + kTag && data[0] == kVersion) {
        if (auto plain = open_box(data.subspan(kHeader), data.data() + 1, key)) return plain;
    }
    const std::uint8_t zero_nonce[kNonce] = {};
    return open_box(data, zero_nonce, key);
}

// Set once by the first successful read of the machine uid.
struct MachineUid {
    std::mutex lock;
    std::optional<std::string> uid;
    std::once_flag init;
    std::atomic<unsigned> errors{0};

    void set_once(std::string value) {
        std::lock_guard guard(lock);
        if (!uid) uid = std::move(value);
    }
    std::optional<std::string> get() {
        std::lock_guard guard(lock);
        return uid;
    }
};

constinit process_state::Global<MachineUid> g_machine_uid;

MachineUid& machine_uid() {
    return g_machine_uid.get();
}

void init_machine_uid() {
    std::string user = platform::effective_user_name();
    if (user.empty()) user = "unknown";
    int tries = user == "root" ? 16 : 8;
    for (int i = 0; i < tries; ++i) {
        std::string uid, error;
        if (platform::read_machine_uid(uid, error)) {
            machine_uid().set_once(std::move(uid));
            return;
        }
        LOG_ERROR(kUidTarget, "Failed to get machine uid in macOS retry #{}: {}", i, error);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool starts_with_tag(std::string_view text, std::string_view tag) {
    return text.size() >= 3 && text.starts_with(tag);
}

}  // namespace

bool looks_sealed(std::string_view text) {
    if (!starts_with_tag(text, "00")) return false;
    auto bytes = base64_decode(text.substr(2));
    return bytes && bytes->size() >= kTag;
}

std::size_t char_count(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string seal_stored_string(std::string_view text, std::size_t max_chars) {
    if (text.empty()) return {};
    if (looks_sealed(text)) {
        LOG_ERROR(kTarget, "Duplicate encryption!");
        return std::string(text);
    }
    if (char_count(text) > max_chars) return {};
    auto sealed = machine_key_crypt(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, CryptMode::Seal);
    return "00" + base64_encode(*sealed);
}

Opened open_stored_string(std::string_view stored) {
    if (stored.empty()) return {};
    if (starts_with_tag(stored, "00")) {
        if (auto bytes = base64_decode(stored.substr(2))) {
            if (auto plain = machine_key_crypt(*bytes, CryptMode::Open)) {
                std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
                return {utf8_lossy(text), true, false};
            }
        }
    }
    return {std::string(stored), false, !looks_sealed(stored)};
}

std::string keep_or_seal_field(std::string_view new_text, std::string_view old_stored) {
    Opened old = open_stored_string(old_stored);
    if (old.unsealed && old.text == new_text) return std::string(old_stored);
    return seal_stored_string(new_text, kFieldMaxChars);
}

Bytes machine_uid_or_key() {
    auto& state = machine_uid();
    std::call_once(state.init, init_machine_uid);
    if (auto uid = state.get()) return Bytes(uid->begin(), uid->end());
    std::string uid, error;
    if (platform::read_machine_uid(uid, error)) {
        state.set_once(uid);
        return Bytes(uid.begin(), uid.end());
    }
    unsigned n = state.errors.load();
    while (n < kMaxUidErrors && !state.errors.compare_exchange_weak(n, n + 1)) {
    }
    if (n < kMaxUidErrors) LOG_ERROR(kUidTarget, "Failed to get machine uid: {}", error);
    // The public key is the key material; the secret half is wiped before it is dropped.
    config::KeyPair pair = config::get_key_pair();
    sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
    return std::move(pair.public_key);
}

std::optional<Bytes> machine_key_crypt(std::span<const std::uint8_t> data, CryptMode mode) {
    ensure_sodium();
    Bytes material = machine_uid_or_key();
    Key key(material);
    if (mode == CryptMode::Seal) {
        Bytes out(kHeader + kTag + data.size());
        out[0] = kVersion;
        randombytes_buf(out.data() + 1, kNonce);
        crypto_secretbox_easy(out.data() + kHeader, data.data(), data.size(), out.data() + 1,
                              key.bytes);
        return out;
    }
    if (auto plain = open_with(data, key)) return plain;
    // Values sealed while the uid could not be read used the device public key.
    auto public_key = config::public_key_for_open_fallback();
    if (!public_key || *public_key == material) return std::nullopt;
    Key device_key(*public_key);
    return open_with(data, device_key);
}

// ---- Permanent-password hash storage -------------------------------------------------

PasswordHash hash_password(std::string_view password, std::string_view salt) {
    ensure_sodium();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                              password.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(salt.data()),
                              salt.size());
    PasswordHash hash;
    crypto_hash_sha256_final(&state, hash.data());
    return hash;
}

std::string make_password_hash_storage(std::string_view password, std::string_view salt) {
    PasswordHash hash = hash_password(password, salt);
    std::string inner = "00" + base64_encode(hash);
    auto sealed = machine_key_crypt(
        {reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()}, CryptMode::Seal);
    sodium_memzero(hash.data(), hash.size());
    return "01" + base64_encode(*sealed);
}

OpenedStorage open_password_hash_storage(std::string_view storage) {
    if (starts_with_tag(storage, "01")) {
        if (auto bytes = base64_decode(storage.substr(2))) {
            if (auto plain = machine_key_crypt(*bytes, CryptMode::Open)) {
                std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
                return {utf8_lossy(text), true};
            }
        }
    }
    return {std::string(storage), false};
}

namespace {
std::optional<PasswordHash> hash_of_inner(std::string_view inner) {
    if (inner.size() < 2 || !inner.starts_with("00")) return std::nullopt;
    auto bytes = base64_decode(inner.substr(2));
    if (!bytes || bytes->size() != 32) return std::nullopt;
    PasswordHash hash;
    std::copy(bytes->begin(), bytes->end(), hash.begin());
    return hash;
}
}  // namespace

std::optional<PasswordHash> decode_password_hash(std::string_view storage) {
    if (storage.size() < 2 || !storage.starts_with("01")) return std::nullopt;
    auto opened = open_password_hash_storage(storage);
    if (!opened.opened) return std::nullopt;
    return hash_of_inner(opened.text);
}

bool is_unopenable_hash_storage(std::string_view storage) {
    // Shaped like storage (as a sealed string is): "01" + base64 of at least a tag.
    if (!starts_with_tag(storage, "01")) return false;
    auto bytes = base64_decode(storage.substr(2));
    return bytes && bytes->size() >= kTag && !machine_key_crypt(*bytes, CryptMode::Open);
}

StorageCheck check_password_storage(std::string& password, std::string_view salt) {
    using Outcome = StorageCheck::Outcome;
    constexpr std::string_view kInvalid = "Invalid permanent password encrypted hash storage";
    if (password.size() <= 1) return {};
    if (password.starts_with("00")) {
        Opened opened = open_stored_string(password);
        if (opened.unsealed) {
            password = std::move(opened.text);
            return {};
        }
        if (opened.should_store) return {};
        // Sealed elsewhere (another machine id) or damaged: kept, it may open again there.
        return {Outcome::Damaged, std::string(kInvalid)};
    }
    auto opened = open_password_hash_storage(password);
    if (!opened.opened) {
        // Hash storage that does not open here is kept, never taken for a plain password.
        if (is_unopenable_hash_storage(password))
            return {Outcome::Damaged, "Permanent password hash storage cannot be opened"};
        return {};
    }
    if (salt.empty())
        return {Outcome::Invalid, "Permanent password hash storage requires a non-empty salt"};
    if (!hash_of_inner(opened.text)) return {Outcome::Invalid, std::string(kInvalid)};
    return {};
}

void testing::reset_machine_uid() {
    g_machine_uid.reset();
}

}  // namespace qtx_common::password_security
