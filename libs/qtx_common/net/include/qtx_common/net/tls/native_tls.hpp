// The system's TLS stack: OpenSSL with the system's root certificates and policy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <string>
#include <system_error>

#include "qtx_common/result.hpp"

namespace qtx_common::tls {

using NativeStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// "native TLS": OpenSSL's packed error codes as signed 32-bit values. A system error (a
// reset connection, a cancelled wait) is OpenSSL's form of it, the system flag over errno,
// which makes the value negative. The message is OpenSSL's text for the code.
const std::error_category& native_tls_category();

// Client handshake over a connected socket. server_name goes out as SNI unless it is an IP
// literal, and the certificate must be valid for it (a name without its final dot); with
// accept_invalid any certificate is taken. The roots are the system's (never SSL_CERT_FILE /
// SSL_CERT_DIR) and the protocol floor is the system's policy. On failure the socket is
// closed; the error is a native_tls_category code with OpenSSL's text, and for a refused
// certificate the reason, e.g. "certificate verify failed (self-signed certificate)". A
// cancellation ends it the same way.
boost::asio::awaitable<Result<NativeStream>> native_handshake(boost::asio::ip::tcp::socket socket,
                                                              std::string server_name,
                                                              bool accept_invalid);

// Makes the next shutdown send close_notify and end without waiting for the server's, as
// the built-in stack's does: a server may never send one.
void skip_server_close_notify(NativeStream& stream);

// Builds the connector (the context) of that verification mode unless it exists; each is
// built once per process. Its error when it cannot be built, for connects that must fail
// before they dial.
Status prepare_native_connector(bool accept_invalid);

namespace testing {
// Every connector built from now on fails with this message, until the test reset.
void fail_native_connectors(std::string message);
// The system root file and directory of the contexts built from now on (empty: none); the
// test reset brings back the system's.
void set_native_roots(std::string file, std::string dir);
}  // namespace testing

}  // namespace qtx_common::tls
