// Which TLS stack, and whether an invalid certificate was accepted, for each server host:
// remembered in memory after a successful connection so the next one starts with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qtx_common::tls {

enum class TlsType : std::uint8_t {
    Plain = 0,       // no TLS ("ws://", "http://")
    NativeTls = 1,   // the operating system's stack
    BuiltinTls = 2,  // the built-in client
};

// "Plain", "NativeTls" or "BuiltinTls", as log lines show it.
std::string_view tls_type_name(TlsType type);

// The host part both caches are keyed by: after the scheme and the last "@", up to the first
// "/" or "?". A view into url; it may be empty.
std::string_view tls_cache_key(std::string_view url);

// Plain for "ws://" and "http://" URLs; else the recorded type, none when never recorded.
std::optional<TlsType> cached_tls_type(std::string_view url);

// false unless the option "allow-insecure-tls-fallback" is exactly "Y", and for "ws://" and
// "http://" URLs; else the recorded choice, none (undecided) when never recorded.
std::optional<bool> cached_accept_invalid_cert(std::string_view url);

// Remember what carried a successful TLS connection; "ws://" and "http://" URLs are ignored.
void record_tls_choice(std::string_view url, TlsType type, bool accept_invalid);

// Forget every host, the type cache first.
void reset_tls_cache();

}  // namespace qtx_common::tls
