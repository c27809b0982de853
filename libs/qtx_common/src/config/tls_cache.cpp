#include "qtx_common/config/tls_cache.hpp"

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "qtx_common/config/options.hpp"
#include "qtx_common/process_state.hpp"

namespace qtx_common::tls {

namespace {

// Lets a lookup hash the key view without making a string of it.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
        return std::hash<std::string_view>{}(key);
    }
};

template <class T>
class HostCache {
public:
    std::optional<T> find(std::string_view key) const {
        std::shared_lock guard(lock_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    void store(std::string_view key, T value) {
        std::unique_lock guard(lock_);
        if (auto it = map_.find(key); it != map_.end())
            it->second = value;
        else
            map_.emplace(std::string(key), value);
    }
    void clear() {
        std::unique_lock guard(lock_);
        map_.clear();  // keeps the buckets for the hosts that come back
    }

private:
    mutable std::shared_mutex lock_;
    std::unordered_map<std::string, T, KeyHash, std::equal_to<>> map_;
};

constinit process_state::Global<HostCache<TlsType>> g_tls_type_cache;
constinit process_state::Global<HostCache<bool>> g_tls_accept_invalid_cache;

HostCache<TlsType>& TLS_TYPE_CACHE() {
    return g_tls_type_cache.get();
}

HostCache<bool>& TLS_ACCEPT_INVALID_CACHE() {
    return g_tls_accept_invalid_cache.get();
}

// Exact bytes: "WS://" is not plain.
bool is_plain_url(std::string_view url) {
    return url.starts_with("ws://") || url.starts_with("http://");
}

}  // namespace

std::string_view tls_type_name(TlsType type) {
    switch (type) {
        case TlsType::Plain:
            return "Plain";
        case TlsType::NativeTls:
            return "NativeTls";
        case TlsType::BuiltinTls:
            return "BuiltinTls";
    }
    return "Unknown";
}

std::string_view tls_cache_key(std::string_view url) {
    std::string_view rest = url;
    if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos)
        rest.remove_prefix(scheme_end + 3);
    // User information ends at the last "@", wherever it stands.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return rest.substr(0, rest.find_first_of("/?"));
}

std::optional<TlsType> cached_tls_type(std::string_view url) {
    if (is_plain_url(url)) return TlsType::Plain;
    return TLS_TYPE_CACHE().find(tls_cache_key(url));
}

std::optional<bool> cached_accept_invalid_cert(std::string_view url) {
    if (config::get_option("allow-insecure-tls-fallback") != "Y") return false;
    if (is_plain_url(url)) return false;
    return TLS_ACCEPT_INVALID_CACHE().find(tls_cache_key(url));
}

void record_tls_choice(std::string_view url, TlsType type, bool accept_invalid) {
    if (is_plain_url(url)) return;
    std::string_view key = tls_cache_key(url);
    // One map at a time: a reader may see the new type before the new choice.
    TLS_TYPE_CACHE().store(key, type);
    TLS_ACCEPT_INVALID_CACHE().store(key, accept_invalid);
}

void reset_tls_cache() {
    TLS_TYPE_CACHE().clear();
    TLS_ACCEPT_INVALID_CACHE().clear();
}

}  // namespace qtx_common::tls
