#include "qtx_common/net/tls/builtin_tls.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <boost/asio/error.hpp>
#include <cctype>
#include <optional>
#include <string_view>

#include "forced_failure.hpp"
#include "library_text.hpp"
#include "qtx_common/net/await.hpp"
#include "qtx_common/process_state.hpp"
#include "verifier/client_config.hpp"

namespace qtx_common::tls {

namespace {

class BuiltinCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "built-in TLS"; }
    std::string message(int code) const override {
        return net::detail::library_text(gnutls_strerror(code));
    }
};

boost::system::error_code tls_error(int code) {
    return std::error_code(code, builtin_tls_category());
}

constinit process_state::Global<net::detail::ForcedFailure> g_handshake_failure;

}  // namespace

bool valid_dns_name(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    bool last_all_digits = false;
    while (true) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        last_all_digits = true;
        for (char c : label) {
            const auto u = static_cast<unsigned char>(c);
            if (!std::isalnum(u) && c != '-' && c != '_') return false;
            if (!std::isdigit(u)) last_all_digits = false;
        }
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    return !last_all_digits;
}

const std::error_category& builtin_tls_category() {
    // Never destroyed: a detached thread may still look at a code during exit. The union
    // leaves its member alone at exit.
    union Leaked {
        BuiltinCategory category;
        Leaked() : category() {}
        ~Leaked() {}
    };
    static const Leaked leaked;
    return leaked.category;
}

namespace detail {

struct Session {
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (tls) gnutls_deinit(tls);
    }

    gnutls_session_t tls = nullptr;
    std::shared_ptr<const verifier::ClientConfig> config;  // the credentials outlive the session
    // What the certificate is checked against; GnuTLS keeps pointers to these.
    std::string host;
    std::array<unsigned char, 16> address{};
    std::array<gnutls_typed_vdata_st, 2> checks{};
    unsigned verify_status = 0;        // what verifying the server's certificate found
    bool outside_constraints = false;  // its names outside an anchor's name constraints
};

void SessionDeleter::operator()(Session* session) const {
    delete session;
}

namespace {

Step wait_or_fail(Session& session, int rc) {
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED)
        return {gnutls_record_get_direction(session.tls) == 1 ? Step::want_write : Step::want_read,
                0,
                {}};
    return {Step::failed, 0, tls_error(rc)};
}

bool retry_at_once(int rc) {
    return rc < 0 && rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED &&
           gnutls_error_is_fatal(rc) == 0;
}

// GnuTLS's checks of the chain, the name and the purpose, then the anchors' name constraints.
int verify_peer(gnutls_session_t tls) {
    Session& session = *static_cast<Session*>(gnutls_session_get_ptr(tls));
    unsigned status = 0;
    if (gnutls_certificate_verify_peers(tls, session.checks.data(), session.checks.size(),
                                        &status) < 0)
        return GNUTLS_E_CERTIFICATE_ERROR;
    if (status == 0) {
        unsigned size = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(tls, &size);
        if (!verifier::within_anchor_constraints(*session.config, chain, size)) {
            session.outside_constraints = true;
            status = GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE;
        }
    }
    session.verify_status = status;
    return status == 0 ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

Result<SessionPtr> make_session(std::shared_ptr<const verifier::ClientConfig> config,
                                std::string_view server_name, int fd) {
    verifier::ensure_gnutls();
    SessionPtr session(new Session());
    session->config = std::move(config);
    const verifier::ClientConfig& c = *session->config;
    auto failed = [](std::string_view what, int rc) {
        return Error{std::error_code(rc, builtin_tls_category()),
                     fmt::format("{}: {}", what, net::detail::library_text(gnutls_strerror(rc)))};
    };
    if (int rc = gnutls_init(&session->tls, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
        rc < 0)
        return failed("cannot start a TLS session", rc);
    if (int rc = gnutls_priority_set(session->tls, c.priority); rc < 0)
        return failed("cannot set the TLS priorities", rc);
    if (int rc = gnutls_credentials_set(session->tls, GNUTLS_CRD_CERTIFICATE, c.credentials);
        rc < 0)
        return failed("cannot set the TLS credentials", rc);
    // The caller's deadline bounds the handshake.
    gnutls_handshake_set_timeout(session->tls, 0);

    std::string_view name = server_name;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    const std::string literal(name);
    gnutls_typed_vdata_st& check = session->checks[0];
    if (::inet_pton(AF_INET, literal.c_str(), session->address.data()) == 1) {
        check = {GNUTLS_DT_IP_ADDRESS, session->address.data(), 4};
    } else if (::inet_pton(AF_INET6, literal.c_str(), session->address.data()) == 1) {
        check = {GNUTLS_DT_IP_ADDRESS, session->address.data(), 16};
    } else if (valid_dns_name(server_name)) {
        // SNI carries no final dot (RFC 6066), and certificates name hosts without one.
        session->host = server_name;
        if (session->host.ends_with('.')) session->host.pop_back();
        if (int rc = gnutls_server_name_set(session->tls, GNUTLS_NAME_DNS, session->host.data(),
                                            session->host.size());
            rc < 0)
            return failed("cannot set the server name", rc);
        check = {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(session->host.data()), 0};
    } else {
        return make_error("invalid dns name");
    }
    session->checks[1] = {
        GNUTLS_DT_KEY_PURPOSE_OID,
        reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
    if (!c.accept_invalid) {
        gnutls_session_set_ptr(session->tls, session.get());
        gnutls_session_set_verify_function(session->tls, verify_peer);
    }
    gnutls_transport_set_int(session->tls, fd);
    return session;
}

Error handshake_error(Session& session, const boost::system::error_code& ec) {
    const std::error_code code = ec;
    std::string message = ec.message();
    if (session.outside_constraints) {
        message +=
            " The certificate's DNS names lie outside the name constraints of its trust "
            "anchor.";
    } else if (code ==
               std::error_code(GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR, builtin_tls_category())) {
        gnutls_datum_t text{};
        if (gnutls_certificate_verification_status_print(session.verify_status, GNUTLS_CRT_X509,
                                                         &text, 0) == 0) {
            message += " " + net::detail::library_text(
                                 std::string_view(reinterpret_cast<char*>(text.data), text.size));
            gnutls_free(text.data);
        }
    }
    return Error{code, std::move(message)};
}

}  // namespace

Step handshake_step(Session& session) {
    int rc = 0;
    do {
        rc = gnutls_handshake(session.tls);
    } while (retry_at_once(rc));
    if (rc == 0) return {};
    return wait_or_fail(session, rc);
}

Step recv_step(Session& session, void* data, std::size_t size) {
    if (size == 0) return {};
    ssize_t rc = 0;
    do {
        rc = gnutls_record_recv(session.tls, data, size);
        // A server's renegotiation request is declined by ignoring it.
    } while (rc == GNUTLS_E_REHANDSHAKE || retry_at_once(static_cast<int>(rc)));
    if (rc > 0) return {Step::done, static_cast<std::size_t>(rc), {}};
    if (rc == 0) return {Step::failed, 0, boost::asio::error::eof};
    return wait_or_fail(session, static_cast<int>(rc));
}

Step send_step(Session& session, const void* data, std::size_t size) {
    if (size == 0) return {};
    ssize_t rc = 0;
    do {
        rc = gnutls_record_send(session.tls, data, size);
    } while (retry_at_once(static_cast<int>(rc)));
    if (rc >= 0) return {Step::done, static_cast<std::size_t>(rc), {}};
    return wait_or_fail(session, static_cast<int>(rc));
}

Step bye_step(Session& session) {
    int rc = 0;
    do {
        // Only our close_notify: waiting for the peer's could take for ever.
        rc = gnutls_bye(session.tls, GNUTLS_SHUT_WR);
    } while (retry_at_once(rc));
    if (rc == 0) return {};
    return wait_or_fail(session, rc);
}

}  // namespace detail

void BuiltinStream::shutdown_and_close(boost::system::error_code& ec) {
    ec = {};
    if (session_) {
        const detail::Step step = detail::bye_step(*session_);
        if (step.kind == detail::Step::failed) ec = step.error;
    }
    boost::system::error_code ignored;
    socket_.shutdown(next_layer_type::shutdown_both, ignored);
    socket_.close(ignored);
}

void teardown(boost::beast::role_type, BuiltinStream& stream, boost::system::error_code& ec) {
    stream.shutdown_and_close(ec);
}

boost::asio::awaitable<Result<BuiltinStream>> builtin_handshake(
    boost::asio::ip::tcp::socket socket, std::string server_name,
    std::shared_ptr<const verifier::ClientConfig> config) {
    if (auto message = g_handshake_failure.get().message())
        co_return Error{std::error_code(GNUTLS_E_PUSH_ERROR, builtin_tls_category()), *message};
    if (!config) co_return make_error("no TLS client configuration");
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) co_return make_error(static_cast<std::error_code>(ec));
    auto session = detail::make_session(std::move(config), server_name, socket.native_handle());
    if (!session) co_return session.error();
    BuiltinStream stream(std::move(socket), std::move(session.value()));
    auto [failure] = co_await stream.async_handshake(net::kAwait);
    if (failure) co_return detail::handshake_error(*stream.session_, failure);
    co_return std::move(stream);
}

void testing::fail_builtin_handshakes(std::string message) {
    g_handshake_failure.get().set(std::move(message));
}

}  // namespace qtx_common::tls
