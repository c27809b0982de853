#include "qtx_common/net/tls/native_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "library_text.hpp"
#include "qtx_common/net/await.hpp"
#include "qtx_common/process_state.hpp"

namespace qtx_common::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

std::uint32_t packed(int value) {
    return static_cast<std::uint32_t>(value);
}

class NativeTlsCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "native TLS"; }
    std::string message(int value) const override {
        const std::uint32_t code = packed(value);
        using net::detail::library_text;
        if (ERR_SYSTEM_ERROR(code))
            return library_text(
                std::system_category().message(static_cast<int>(code & ERR_SYSTEM_MASK)));
        if (const char* reason = ERR_reason_error_string(code)) return library_text(reason);
        return "error code " + std::to_string(value);
    }
};

std::error_code native_code(std::uint32_t code) {
    return {static_cast<int>(code), native_tls_category()};
}

std::error_code system_code(int error_number) {
    return native_code(ERR_SYSTEM_FLAG |
                       (static_cast<std::uint32_t>(error_number) & ERR_SYSTEM_MASK));
}

Error library_error(std::uint32_t code) {
    const auto ec = native_code(code);
    return make_error(ec);
}

// The error of a failed handshake, with the certificate's fault when that was the reason.
Error handshake_error(const boost::system::error_code& ec, SSL* ssl) {
    if (ec.category() == asio::error::get_ssl_category()) {
        Error error = library_error(packed(ec.value()));
        const long verify = SSL_get_verify_result(ssl);
        if (ERR_GET_REASON(packed(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
            verify != X509_V_OK)
            error.message +=
                " (" + net::detail::library_text(X509_verify_cert_error_string(verify)) + ")";
        return error;
    }
    // The peer closed before the handshake ended: OpenSSL's own code for it.
    if (ec == ssl::error::stream_truncated)
        return library_error(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING));
    const int error_number = ec.category() == boost::system::system_category() ||
                                     ec.category() == boost::system::generic_category()
                                 ? ec.value()
                                 : EIO;
    return make_error(net::detail::library_text(ec.message()), system_code(error_number));
}

struct Roots {
    std::string file;
    std::string dir;
};

Roots system_roots() {
    return {X509_get_default_cert_file(), X509_get_default_cert_dir()};
}

// Loading the roots costs tens of milliseconds, so each context is built once; a test that
// changes the roots seam drops them.
struct NativeState {
    std::mutex lock;
    std::optional<Roots> roots;                 // the test seam; none: the system's
    std::optional<std::string> forced_failure;  // the test seam of a connector's build
    std::shared_ptr<ssl::context> contexts[2];  // by accept_invalid
};

constinit process_state::Global<NativeState> g_native_state;
NativeState& NATIVE_STATE() {
    return g_native_state.get();
}

Result<std::shared_ptr<ssl::context>> build_context(bool accept_invalid, const Roots& roots) {
    // Not asio's tls_client, which lowers the floor to TLS 1.0: the system's policy holds
    // (Debian's is TLS 1.2), and TLS 1.2 where a configuration names none.
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) return library_error(static_cast<std::uint32_t>(ERR_get_error()));
    auto context = std::make_shared<ssl::context>(raw);
    const long floor = SSL_CTX_get_min_proto_version(raw);
    if (floor < TLS1_2_VERSION) SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    if (accept_invalid) {
        SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
        return context;
    }
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    // Either may be missing: whatever loads is trusted, and a store left empty refuses all.
    if (!roots.file.empty()) SSL_CTX_load_verify_file(raw, roots.file.c_str());
    if (!roots.dir.empty()) SSL_CTX_load_verify_dir(raw, roots.dir.c_str());
    ERR_clear_error();
    return context;
}

Result<std::shared_ptr<ssl::context>> native_context(bool accept_invalid) {
    NativeState& state = NATIVE_STATE();
    std::lock_guard guard(state.lock);
    auto& slot = state.contexts[accept_invalid ? 1 : 0];
    if (!slot) {
        if (state.forced_failure)
            return make_error(*state.forced_failure, std::make_error_code(std::errc::io_error));
        auto built = build_context(accept_invalid, state.roots ? *state.roots : system_roots());
        if (!built) return built.error();
        slot = std::move(built.value());
    }
    return slot;
}

// SNI and the name the certificate must carry; an IP literal is checked as an address.
Status set_server_name(SSL* ssl, const std::string& server_name, bool accept_invalid) {
    std::string_view host = server_name;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    boost::system::error_code not_ip;
    const auto address = asio::ip::make_address(host, not_ip);
    if (!not_ip) {
        if (accept_invalid) return success();
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str()) != 1)
            return library_error(static_cast<std::uint32_t>(ERR_get_error()));
        return success();
    }
    // SNI carries no final dot (RFC 6066), and certificates name hosts without one.
    std::string name = server_name;
    if (name.ends_with('.')) name.pop_back();
    // No name would mean no name check.
    if (name.empty()) return make_error("no server name", system_code(EINVAL));
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 ||
        (!accept_invalid && SSL_set1_host(ssl, name.c_str()) != 1))
        return library_error(static_cast<std::uint32_t>(ERR_get_error()));
    return success();
}

}  // namespace

const std::error_category& native_tls_category() {
    // Never destroyed: a detached thread may still look at a code during exit.
    static const auto* category = new NativeTlsCategory();
    return *category;
}

asio::awaitable<Result<NativeStream>> native_handshake(asio::ip::tcp::socket socket,
                                                       std::string server_name,
                                                       bool accept_invalid) {
    auto context = native_context(accept_invalid);
    if (!context) {
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return context.error();
    }
    NativeStream stream(std::move(socket), *context.value());
    ERR_clear_error();
    Status named = set_server_name(stream.native_handle(), server_name, accept_invalid);
    boost::system::error_code ec;
    if (named) {
        std::tie(ec) = co_await stream.async_handshake(ssl::stream_base::client, net::kAwait);
        if (!ec) co_return std::move(stream);
    }
    Error error = named ? handshake_error(ec, stream.native_handle()) : named.error();
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
    co_return error;
}

void skip_server_close_notify(NativeStream& stream) {
    SSL* ssl = stream.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
}

Status prepare_native_connector(bool accept_invalid) {
    auto context = native_context(accept_invalid);
    if (!context) return context.error();
    return success();
}

namespace testing {

void fail_native_connectors(std::string message) {
    NativeState& state = NATIVE_STATE();
    std::lock_guard guard(state.lock);
    state.forced_failure = std::move(message);
    for (auto& context : state.contexts)
        context.reset();
}

void set_native_roots(std::string file, std::string dir) {
    NativeState& state = NATIVE_STATE();
    std::lock_guard guard(state.lock);
    state.roots = Roots{std::move(file), std::move(dir)};
    for (auto& context : state.contexts)
        context.reset();
}

}  // namespace testing

}  // namespace qtx_common::tls
