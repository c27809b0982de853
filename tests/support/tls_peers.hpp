// Network peers for the tests: certificates made with the openssl command, `openssl s_server`
// on a free loopback port (stopped by pid), the WebSocket server script, and a raw TCP peer
// for handshakes that go wrong.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qtx_common/result.hpp"
#include "support/peer_process.hpp"

namespace test_support {

struct CertKey {
    std::string cert;  // PEM file
    std::string key;   // PEM file, unencrypted
};

// Every certificate names "localhost", 127.0.0.1 and ::1, except other_name.
struct TestPki {
    std::string dir;
    std::string ca_file;  // the private CA alone, PEM
    std::string ca_dir;   // the CA alone, as "<subject hash>.0" (c_rehash style)
    CertKey ca;
    CertKey localhost;    // issued by the CA
    CertKey expired;      // issued by the CA, valid only in January 2020
    CertKey other_name;   // issued by the CA for "other.invalid"
    CertKey self_signed;  // its own issuer
};

// Makes the set in dir (which must exist); takes a few tens of milliseconds.
qtx_common::Result<TestPki> make_test_pki(const std::string& dir);

// Another leaf of the set's CA, valid for ten years, as pki.dir/<name>.pem and .key: that
// common name and these subject alternative names ("DNS:a.example,IP:127.0.0.1").
qtx_common::Result<CertKey> issue_leaf(const TestPki& pki, const std::string& name,
                                       const std::string& common_name, std::string_view names);

struct TlsServerOptions {
    CertKey cert;
    std::string host = "127.0.0.1";  // or "::1"
    bool www = true;                 // answers "GET /" with a status page
    bool trace = false;              // prints every handshake message (for trace_* below)
    bool old_protocol = false;       // TLS 1.1 only, at security level 0
};

// `openssl s_server` on host, port 0; output goes to a file beside the certificates.
class TlsServer : public PeerProcess {
public:
    // dir receives the server's output file.
    static qtx_common::Result<std::unique_ptr<TlsServer>> start(const TlsServerOptions& options,
                                                                const std::string& dir);

private:
    explicit TlsServer(PeerProcess process) : PeerProcess(std::move(process)) {}
};

// From -trace output: the server name of the first ClientHello, none when it had none.
std::optional<std::string> trace_server_name(std::string_view trace);
// From -trace output: the signature_algorithms code points of the first ClientHello.
std::vector<std::uint16_t> trace_signature_schemes(std::string_view trace);

// The WebSocket peer of tests/support/ws_server.py (python3-websockets under the system
// python), on host, port 0; ws, or wss with a certificate. Stopped by pid.
struct WsServerOptions {
    std::string mode = "echo";       // see the script: echo, damage, text, ping, close,
                                     // malformed, stall, status:N, delay:MS
    std::string host = "127.0.0.1";  // or "::1"
    std::optional<CertKey> cert;     // wss when set
};

class WsServer : public PeerProcess {
public:
    // dir receives the server's output file.
    static qtx_common::Result<std::unique_ptr<WsServer>> start(const WsServerOptions& options,
                                                               const std::string& dir);

    // "ws://127.0.0.1:PORT" + path, "wss://[::1]:PORT" + path, ...; host_name replaces the
    // address when given (e.g. "localhost" for a certificate's name).
    std::string url(const std::string& path = "/", const std::string& host_name = "") const;

private:
    WsServer(PeerProcess process, WsServerOptions options)
        : PeerProcess(std::move(process)), options_(std::move(options)) {}
    WsServerOptions options_;
};

// A one-connection TCP peer on loopback, port 0: accepts, sends `reply`, then either closes
// at once or after reading until the client closes. For handshakes against a non-TLS peer.
class RawTcpPeer {
public:
    enum class Close { after_reply, when_client_closes };
    static qtx_common::Result<std::unique_ptr<RawTcpPeer>> start(
        std::string reply, Close close, const std::string& host = "127.0.0.1");
    ~RawTcpPeer();
    RawTcpPeer(const RawTcpPeer&) = delete;
    RawTcpPeer& operator=(const RawTcpPeer&) = delete;
    std::uint16_t port() const { return port_; }
    // With Close::when_client_closes: whether the client closed its end within the limit.
    bool wait_for_client_close(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    RawTcpPeer() = default;
    std::shared_ptr<std::atomic<bool>> client_closed_ = std::make_shared<std::atomic<bool>>(false);
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace test_support
