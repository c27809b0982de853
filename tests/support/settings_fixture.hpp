// Test support for the sealed secrets and the settings records: the temporary-home fixture
// with a fresh machine uid and settings state per test, and libsodium helpers that build and
// open sealed values without the library's own code.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qtx_common/config/local_settings.hpp"
#include "qtx_common/config/one_time_password.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/password_security.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/config/record_files.hpp"
#include "qtx_common/config/records.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "qtx_common/config/settings.hpp"
#include "qtx_common/config/tls_cache.hpp"
#include "qtx_common/crypto.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/platform.hpp"
#include "qtx_common/process_state.hpp"
#include "support/hex.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace settings_test {

using Bytes = std::vector<std::uint8_t>;
using qtx_common::log::Level;

// The machine uid of every test, as a machine-id file holds it.
constexpr std::string_view kUid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// The uid of "another machine".
constexpr std::string_view kForeignUid = "ffeeddcc-bbaa-9988-7766-554433221100";
// The host name of every test, and the ID made of it with "allow-hostname-as-id" on.
constexpr std::string_view kHostName = "Settings Test Host.local";
constexpr std::string_view kHostId = "Settings-Test-Host.local";

using Captured = test_support::LoggedRecord;
inline void capture(const qtx_common::log::Record& r) {
    test_support::capture_sink(r);
}
inline std::vector<Captured> captured() {
    return test_support::logged();
}
inline void clear_captured() {
    test_support::clear_log();
}

// Records with exactly this level, target and message.
inline std::size_t count_lines(Level level, std::string_view target, std::string_view message) {
    std::size_t n = 0;
    for (const auto& r : captured())
        if (r.level == level && r.target == target && r.message == message) ++n;
    return n;
}

inline std::size_t count_containing(std::string_view part) {
    std::size_t n = 0;
    for (const auto& r : captured())
        if (r.message.find(part) != std::string::npos) ++n;
    return n;
}

// unit n times over.
inline std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

// ---- libsodium, used directly ----------------------------------------------------------

inline Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The secret-box key of a key material: its first 32 bytes, zero-padded.
inline Bytes key_from(std::string_view material) {
    Bytes key(crypto_secretbox_KEYBYTES, 0);
    for (std::size_t i = 0; i < key.size() && i < material.size(); ++i)
        key[i] = static_cast<std::uint8_t>(material[i]);
    return key;
}

inline Bytes key_from(const Bytes& material) {
    return key_from(text_of(material));
}

// Base64 as the stored secrets use it (crypto_test checks the coder itself).
inline std::string b64(const Bytes& bytes) {
    return qtx_common::crypto::base64_encode(bytes);
}

inline std::optional<Bytes> unb64(std::string_view text) {
    return qtx_common::crypto::base64_decode(text);
}

using test_support::hex;

inline Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    randombytes_buf(out.data(), out.size());
    return out;
}

inline Bytes box(const Bytes& key, const Bytes& plain, const std::uint8_t* nonce) {
    Bytes out(plain.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(out.data(), plain.data(), plain.size(), nonce, key.data());
    return out;
}

// Version byte 1, a random nonce, then the box.
inline Bytes seal_versioned(const Bytes& key, const Bytes& plain) {
    Bytes nonce = random_bytes(crypto_secretbox_NONCEBYTES);
    Bytes b = box(key, plain, nonce.data());
    Bytes out(1 + nonce.size() + b.size());
    out[0] = 1;
    std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
    std::copy(b.begin(), b.end(), out.begin() + 1 + static_cast<std::ptrdiff_t>(nonce.size()));
    return out;
}

// The box alone, made with a zero nonce.
inline Bytes seal_headerless(const Bytes& key, const Bytes& plain) {
    const std::uint8_t zero[crypto_secretbox_NONCEBYTES] = {};
    return box(key, plain, zero);
}

// "00" + base64 of the versioned sealing of text under the key.
inline std::string sealed_text(const Bytes& key, std::string_view text) {
    return "00" + b64(seal_versioned(key, bytes_of(text)));
}

// Opens the versioned layout only: version byte 1, the nonce at 1..24, the box after it.
inline std::optional<Bytes> open_versioned(const Bytes& key, const Bytes& sealed) {
    if (sealed.size() < 1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES ||
        sealed[0] != 1)
        return std::nullopt;
    const std::uint8_t* nonce = sealed.data() + 1;
    const std::uint8_t* b = nonce + crypto_secretbox_NONCEBYTES;
    std::size_t b_len = sealed.size() - 1 - crypto_secretbox_NONCEBYTES;
    Bytes plain(b_len - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), b, b_len, nonce, key.data()) != 0)
        return std::nullopt;
    return plain;
}

// Opens a stored text of the given two-character tag, checking its layout on the way.
inline std::optional<std::string> open_tagged(std::string_view key_material,
                                              std::string_view stored, std::string_view tag) {
    if (!stored.starts_with(tag)) return std::nullopt;
    auto bytes = unb64(stored.substr(2));
    if (!bytes) return std::nullopt;
    auto plain = open_versioned(key_from(key_material), *bytes);
    if (!plain) return std::nullopt;
    return text_of(*plain);
}

inline std::optional<std::string> open_sealed(std::string_view stored) {
    return open_tagged(kUid, stored, "00");
}

inline Bytes sha256(std::string_view data) {
    Bytes out(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
    return out;
}

// ---- files ---------------------------------------------------------------------------

using test_support::read_file;

inline void write_file(const std::string& path, std::string_view data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// What tells one version of a file from the next: every store renames a new file in place.
struct FileStamp {
    ino_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::string bytes;
    bool operator==(const FileStamp&) const = default;
};

inline FileStamp stamp(const std::string& path) {
    struct stat st {};
    FileStamp out;
    if (::stat(path.c_str(), &st) != 0) return out;
    out.inode = st.st_ino;
    out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.bytes = read_file(path);
    return out;
}

inline std::string main_file() {
    return qtx_common::config::config_file_path("");
}
inline std::string second_file() {
    return qtx_common::config::config_file_path("2");
}

// The text of one "key = value" line of a settings file, or none.
inline std::optional<std::string> line_value(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    std::string line;
    const std::string prefix = std::string(key) + " = ";
    while (std::getline(in, line))
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    return std::nullopt;
}

// The secret-key array of a TOML key pair.
inline std::string key_pair_toml(const Bytes& secret, const Bytes& pub) {
    auto array = [](const Bytes& bytes) {
        std::string out = "[";
        for (std::size_t i = 0; i < bytes.size(); ++i)
            out += (i ? ", " : "") + std::to_string(bytes[i]);
        return out + "]";
    };
    return "key_pair = [" + array(secret) + ", " + array(pub) + "]\n";
}

inline std::string toml_literal(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// ---- the fixture ---------------------------------------------------------------------

class SettingsTest : public test_support::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_GE(sodium_init(), 0);
        reset_state();
        machine_id_ = root_ + "/machine-id";
        set_uid(kUid);
        qtx_common::platform::testing::set_machine_uid_paths(machine_id_, root_ + "/no-such-id");
        qtx_common::platform::testing::set_host_name(std::string(kHostName));
        set_map(qtx_common::config::BUILTIN_SETTINGS(), "allow-hostname-as-id", "Y");
        clear_captured();
    }

    void TearDown() override {
        if (key_pair_thread_) {
            EXPECT_TRUE(wait_for_persisted_key_pair())
                << "the generated key pair never reached the settings file";
        }
        for (const auto& r : captured())
            for (const auto& secret : forbidden_)
                EXPECT_EQ(r.message.find(secret), std::string::npos)
                    << "a log line shows a secret: " << r.message;
        reset_state();
        TempHomeTest::TearDown();
    }

    // The uid the machine-id file holds from now on; the next seal or open reads it.
    void set_uid(std::string_view uid) {
        write_file(machine_id_, std::string(uid) + "\n");
        qtx_common::password_security::testing::reset_machine_uid();
    }

    static void set_map(qtx_common::config::LockedMap& map, std::string key, std::string value) {
        std::unique_lock guard(map.lock);
        map.map.insert_or_assign(std::move(key), std::move(value));
    }

    // A fresh process as far as the settings go: the files are read again at next use.
    static void restart() { qtx_common::config::testing::reset_records(); }

    // No captured line may contain this text, in any test.
    void forbid(std::string secret) {
        if (!secret.empty()) forbidden_.push_back(std::move(secret));
    }
    void forbid_bytes(const Bytes& secret) {
        forbid(hex(secret));
        forbid(b64(secret));
        std::string decimal;
        for (std::size_t i = 0; i < secret.size(); ++i)
            decimal += (i ? ", " : "") + std::to_string(secret[i]);
        forbid(decimal);
    }
    // A generated key pair: its seed (the secret half of the 64 bytes) in every form.
    void forbid_secret_key(const Bytes& secret_key) {
        forbid_bytes(Bytes(secret_key.begin(), secret_key.begin() + 32));
    }

    // A generated pair is stored by a thread of its own; wait for it before the records go.
    void expect_key_pair_thread() { key_pair_thread_ = true; }

    // Bounded wait until the thread of a generated pair has put it into the record and file.
    static bool wait_for_persisted_key_pair() {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!qtx_common::config::load_config().key_pair.secret_key.empty() &&
                !qtx_common::config::get_config().key_pair.secret_key.empty())
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::string machine_id_;

    // Every process-wide state back to its start, injected machine uid and host name too.
    static void reset_state() { qtx_common::process_state::testing::reset_all(); }

private:
    std::vector<std::string> forbidden_;
    bool key_pair_thread_ = false;
};

}  // namespace settings_test
