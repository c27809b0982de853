/*
 * Makes test certificates with the openssl command, runs TLS and WebSocket servers as child
 * processes, and plays a raw TCP peer on a thread of its own. make_test_pki creates the CA first
 * and signs the leaves with it; the resulting file paths then go into the server options. The
 * child servers' ports are read from their output, while the raw peer asks its own socket. The
 * trace functions take s_server's -trace text and narrow it in steps: the first ClientHello, one
 * extension in it, then the bytes or codes of that extension.
 */
#include "support/tls_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace test_support {

namespace {

using qtx_common::make_error;
using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Opening the stream creates the file even when text is empty, which is how issue() gets its empty
// index.txt.
bool spit(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

}  // namespace

namespace {

// args must not be empty: its first element, the subcommand, names the step in the error message.
qtx_common::Status openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    if (run_command(argv, &output) == 0) return qtx_common::success();
    return make_error("openssl " + args.front() + " failed: " + output);
}

constexpr std::string_view kNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

// Arguments for `openssl req` that create a P-256 key in the file key. -nodes leaves it
// unencrypted, so a server can load it without a passphrase.
std::vector<std::string> new_key(const std::string& key) {
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key};
}

// With -x509, req signs the certificate with the key it has just made, so no CA is involved. The
// CA and the lone self-signed certificate both come from here and differ in subject and
// extensions.
qtx_common::Status self_signed(const std::string& base, const std::string& subject,
                               const std::vector<std::string>& extensions, CertKey& out) {
    out = {base + ".pem", base + ".key"};
    std::vector<std::string> args{"req", "-x509"};
    for (auto& a : new_key(out.key))
        args.push_back(std::move(a));
    for (const char* a : {"-days", "3650", "-subj"})
        args.emplace_back(a);
    args.push_back(subject);
    args.emplace_back("-out");
    args.push_back(out.cert);
    for (const auto& e : extensions) {
        args.emplace_back("-addext");
        args.push_back(e);
    }
    return openssl(args);
}

// A leaf issued by the CA in pki.dir through `openssl ca`, so that any validity dates work.
qtx_common::Status issue(const TestPki& pki, const std::string& name, std::string_view names,
                         const std::vector<std::string>& validity, CertKey& out,
                         const std::string& common_name = "localhost") {
    const std::string base = pki.dir + "/" + name;
    out = {base + ".pem", base + ".key"};
    std::vector<std::string> req{"req", "-new"};
    for (auto& a : new_key(out.key))
        req.push_back(std::move(a));
    req.emplace_back("-subj");
    req.push_back("/CN=" + common_name);
    req.emplace_back("-out");
    req.push_back(base + ".csr");
    if (auto s = openssl(req); !s) return s;

    // The database is named after the leaf, so each leaf starts with an empty index and serial 01,
    // whatever was issued before. A name used twice in one pki.dir overwrites the earlier leaf's
    // files.
    const std::string db = pki.dir + "/ca-db-" + name;
    std::error_code ec;
    std::filesystem::create_directories(db, ec);
    // The extensions come from the [leaf] section, since the request carries only a key and a
    // subject. The policy asks for nothing but a common name.
    const std::string config = "[ca]\ndefault_ca = test\n[test]\ndatabase = " + db +
                               "/index.txt\nnew_certs_dir = " + db + "\nserial = " + db +
                               "/serial\ndefault_md = sha256\npolicy = any\n"
                               "unique_subject = no\nx509_extensions = leaf\n"
                               "[any]\ncommonName = supplied\n"
                               "[leaf]\nbasicConstraints = CA:FALSE\n"
                               "authorityKeyIdentifier = keyid\n"
                               "extendedKeyUsage = serverAuth\nsubjectAltName = " +
                               std::string(names) + "\n";
    if (ec || !spit(db + "/index.txt", "") || !spit(db + "/serial", "01\n") ||
        !spit(db + "/ca.cnf", config))
        return make_error("cannot write the CA database in " + db);
    // -batch stops openssl from asking for confirmation, which no one would answer here. -notext
    // keeps the readable dump out of the PEM file.
    std::vector<std::string> args{
        "ca",       "-batch",   "-notext", "-config",     db + "/ca.cnf", "-cert", pki.ca.cert,
        "-keyfile", pki.ca.key, "-in",     base + ".csr", "-out",         out.cert};
    args.insert(args.end(), validity.begin(), validity.end());
    return openssl(args);
}

// The bytes of the hex dump lines that -trace prints under an extension.
std::vector<std::uint8_t> dump_bytes(std::string_view lines) {
    std::vector<std::uint8_t> out;
    std::size_t line_start = 0;
    while (line_start < lines.size()) {
        std::size_t end = lines.find('\n', line_start);
        if (end == std::string_view::npos) end = lines.size();
        std::string_view line = lines.substr(line_start, end - line_start);
        // For a last line without a newline this goes one past the end, and the loop condition
        // then stops.
        line_start = end + 1;
        // A dump line looks like "0000 - 6c 6f": the bytes follow the first " - ". The first line
        // without that mark ends the dump, so text after it is not read as bytes.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) break;
        std::size_t p = dash + 3;
        auto hex = [&](std::size_t i) {
            return i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]));
        };
        // For "0000 - 6c 6f 63-61   loca", p starts at 7 and the bytes 6c, 6f, 63 and 61 are
        // taken, stepping over one space or dash each time. After 61 the space is followed by
        // another space, not a hex digit, so the loop ends before the text column, whose letters
        // could pass for hex.
        while (hex(p) && hex(p + 1)) {
            out.push_back(
                static_cast<std::uint8_t>(std::stoul(std::string(line.substr(p, 2)), nullptr, 16)));
            p += 2;
            if (p < line.size() && (line[p] == ' ' || line[p] == '-') && hex(p + 1))
                ++p;
            else
                break;
        }
    }
    return out;
}

// The text of the first ClientHello in a -trace output, up to the server's first record.
std::string_view first_client_hello(std::string_view trace) {
    const std::size_t start = trace.find("ClientHello");
    if (start == std::string_view::npos) return {};
    // Without this cut, an extension that the first ClientHello lacks could be found in a later
    // message. When the server has sent nothing, the rest of the trace is taken.
    const std::size_t end = trace.find("Sent Record", start);
    return trace.substr(start, end == std::string_view::npos ? trace.npos : end - start);
}

// Callers pass the name with its number, as in "signature_algorithms(13)". The parenthesis keeps a
// longer name such as signature_algorithms_cert from matching. The result begins on the line after
// the heading and ends at the next extension, or at the end of hello for the last one.
std::string_view extension_body(std::string_view hello, std::string_view name) {
    const std::size_t at = hello.find("extension_type=" + std::string(name));
    if (at == std::string_view::npos) return {};
    const std::size_t body = hello.find('\n', at);
    if (body == std::string_view::npos) return {};
    const std::size_t next = hello.find("extension_type=", body);
    return hello.substr(body + 1, next == std::string_view::npos ? hello.npos : next - body - 1);
}

}  // namespace

qtx_common::Result<CertKey> issue_leaf(const TestPki& pki, const std::string& name,
                                       const std::string& common_name, std::string_view names) {
    CertKey out;
    if (auto s = issue(pki, name, names, {"-days", "3650"}, out, common_name); !s) return s.error();
    return out;
}

qtx_common::Result<TestPki> make_test_pki(const std::string& dir) {
    TestPki pki;
    pki.dir = dir;
    const std::vector<std::string> ca_ext{"basicConstraints=critical,CA:TRUE",
                                          "keyUsage=critical,keyCertSign,cRLSign"};
    // The CA has to exist before any call of issue(), which signs with the files named in pki.ca.
    if (auto s = self_signed(dir + "/ca", "/CN=Test Private CA", ca_ext, pki.ca); !s)
        return s.error();
    pki.ca_file = pki.ca.cert;

    std::string hash;
    if (run_command({"openssl", "x509", "-hash", "-noout", "-in", pki.ca_file}, &hash) != 0)
        return make_error("openssl x509 -hash failed: " + hash);
    // The command ends its output with a newline, which would otherwise become part of the file
    // name below. OpenSSL finds a CA in a directory by this name, the subject hash plus ".0".
    while (!hash.empty() && std::isspace(static_cast<unsigned char>(hash.back())))
        hash.pop_back();
    pki.ca_dir = dir + "/ca-dir";
    std::error_code ec;
    std::filesystem::create_directories(pki.ca_dir, ec);
    if (ec || !spit(pki.ca_dir + "/" + hash + ".0", slurp(pki.ca_file)))
        return make_error("cannot write " + pki.ca_dir);

    const std::vector<std::string> ten_years{"-days", "3650"};
    // The expired leaf shares its names and CA with the localhost one, so only its dates set it
    // apart when a client rejects it.
    const std::vector<std::string> past{"-startdate", "20200101000000Z", "-enddate",
                                        "20200201000000Z"};
    if (auto s = issue(pki, "localhost", kNames, ten_years, pki.localhost); !s) return s.error();
    if (auto s = issue(pki, "expired", kNames, past, pki.expired); !s) return s.error();
    if (auto s = issue(pki, "other-name", "DNS:other.invalid", ten_years, pki.other_name); !s)
        return s.error();
    // The names match the loopback hosts here too, which leaves the missing trusted issuer as the
    // reason for a rejection.
    if (auto s = self_signed(dir + "/self-signed", "/CN=localhost",
                             {"subjectAltName=" + std::string(kNames)}, pki.self_signed);
        !s)
        return s.error();
    return pki;
}

qtx_common::Result<std::unique_ptr<TlsServer>> TlsServer::start(const TlsServerOptions& options,
                                                                const std::string& dir) {
    // A colon marks an IPv6 literal, which needs brackets before the port: "::1" becomes
    // "[::1]:0". Port 0 lets the system choose, and the ACCEPT line tells which port it was.
    const bool v6 = options.host.find(':') != std::string::npos;
    // Unbuffered, so that the trace of a handshake is in the file when it is over.
    std::vector<std::string> argv{"stdbuf",
                                  "-o0",
                                  "-e0",
                                  "openssl",
                                  "s_server",
                                  "-accept",
                                  v6 ? "[" + options.host + "]:0" : options.host + ":0",
                                  "-cert",
                                  options.cert.cert,
                                  "-key",
                                  options.cert.key};
    if (options.www) argv.emplace_back("-www");
    if (options.trace) argv.emplace_back("-trace");
    // Newer OpenSSL releases refuse TLS 1.1 at their default security level, so the protocol
    // option needs the lowered level beside it.
    if (options.old_protocol)
        for (const char* a : {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"})
            argv.emplace_back(a);
    // "ACCEPT 127.0.0.1:PORT", or "ACCEPT [::1]:PORT".
    auto process = start_peer_process(
        {.name = "s_server",
         .argv = std::move(argv),
         .dir = dir,
         .host = options.host,
         .port_in_output = [](std::string_view out) { return port_after(out, "ACCEPT "); }});
    if (!process) return process.error();
    return std::unique_ptr<TlsServer>(new TlsServer(std::move(process).value()));
}

std::optional<std::string> trace_server_name(std::string_view trace) {
    const auto body = extension_body(first_client_hello(trace), "server_name(0)");
    if (body.empty()) return std::nullopt;
    // list length (2), name type (1), name length (2), name
    const auto bytes = dump_bytes(body);
    // An extension that is present but has too few bytes gives an empty string, which callers can
    // tell from the nullopt for no extension.
    if (bytes.size() < 5) return std::string();
    // For "localhost" the bytes are 00 0c 00 00 09 and nine letters, so length is 9. The min below
    // keeps the copy inside the dump: if only 12 bytes were there, 7 letters would be returned.
    const std::size_t length = (std::size_t{bytes[3]} << 8) | bytes[4];
    return std::string(
        bytes.begin() + 5,
        bytes.begin() + 5 + static_cast<std::ptrdiff_t>(std::min(length, bytes.size() - 5)));
}

std::vector<std::uint16_t> trace_signature_schemes(std::string_view trace) {
    std::vector<std::uint16_t> out;
    std::string_view body = extension_body(first_client_hello(trace), "signature_algorithms(13)");
    // Each scheme is printed with its code in parentheses, so "(0x0403)" yields 0x0403. The order
    // of the trace is kept, and a missing extension gives an empty vector.
    for (std::size_t at = body.find("(0x"); at != std::string_view::npos;
         at = body.find("(0x", at + 1))
        out.push_back(static_cast<std::uint16_t>(
            std::stoul(std::string(body.substr(at + 3, 4)), nullptr, 16)));
    return out;
}

qtx_common::Result<std::unique_ptr<WsServer>> WsServer::start(const WsServerOptions& options,
                                                              const std::string& dir) {
    // Debian's python3-websockets is seen only by the system interpreter.
    std::vector<std::string> argv{"/usr/bin/python3", WS_SERVER_SCRIPT, "--mode",
                                  options.mode,       "--host",         options.host};
    // The same optional decides the scheme in url(), so the server's mode and the URLs handed out
    // agree.
    if (options.cert)
        for (const auto& a :
             {std::string("--cert"), options.cert->cert, std::string("--key"), options.cert->key})
            argv.push_back(a);
    // The first line is the port.
    auto process = start_peer_process(
        {.name = "ws_server",
         .argv = std::move(argv),
         .dir = dir,
         .host = options.host,
         .port_in_output = [](std::string_view out) { return port_after(out, ""); },
         .limit = std::chrono::seconds(10)});
    if (!process) return process.error();
    return std::unique_ptr<WsServer>(new WsServer(std::move(process).value(), options));
}

std::string WsServer::url(const std::string& path, const std::string& host_name) const {
    std::string host = host_name;
    if (host.empty())
        host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]"
                                                            : options_.host;
    return std::string(options_.cert ? "wss" : "ws") + "://" + host + ":" + std::to_string(port()) +
           path;
}

qtx_common::Result<std::unique_ptr<RawTcpPeer>> RawTcpPeer::start(std::string reply, Close close,
                                                                  const std::string& host) {
    // The peer owns each descriptor as soon as it is opened, so an early error return closes them
    // through the destructor. No thread runs yet at that point, and the destructor skips the join.
    std::unique_ptr<RawTcpPeer> peer(new RawTcpPeer());
    const bool v6 = host.find(':') != std::string::npos;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    peer->listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port in address is 0 until getsockname fills in the one chosen by bind. Since listen
    // comes before the thread starts, a client may connect as soon as start() returns; the kernel
    // queues it until the accept.
    if (peer->listen_fd_ < 0 || ::pipe2(peer->wake_, O_CLOEXEC) != 0 ||
        ::bind(peer->listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(peer->listen_fd_, 4) != 0 ||
        ::getsockname(peer->listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return make_error(std::string("raw peer: ") + std::strerror(errno));
    peer->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&address)->sin_port);

    // The thread gets copies of the descriptors and a share of the closed flag, not the peer
    // itself, so it never touches thread_ while that is being assigned.
    const int listen_fd = peer->listen_fd_;
    const int wake = peer->wake_[0];
    peer->thread_ = std::thread(
        [listen_fd, wake, reply = std::move(reply), close, closed = peer->client_closed_] {
            // Until the wake pipe or fd becomes readable; false when woken.
            auto wait_for = [wake](int fd) {
                pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
                while (::poll(p, 2, -1) < 0 && errno == EINTR) {
                }
                // The wake pipe wins when both are readable. Its byte is never read, so any later
                // wait also returns false at once.
                return (p[1].revents & POLLIN) == 0;
            };
            if (!wait_for(listen_fd)) return;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string_view rest = reply;
            while (!rest.empty()) {
                // MSG_NOSIGNAL turns a write to a connection the client has closed into an error;
                // a SIGPIPE would by default end the whole test process. send may take only part
                // of the data, hence the loop.
                const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            // What the client sends is read and dropped. End of stream and a read error such as a
            // reset both count as closed, but being woken by the destructor does not. With
            // after_reply the flag stays false, so wait_for_client_close() would run to its limit.
            if (close == Close::when_client_closes) {
                char buffer[4096];
                while (wait_for(fd)) {
                    if (::read(fd, buffer, sizeof buffer) <= 0) {
                        closed->store(true);
                        break;
                    }
                }
            }
            ::close(fd);
        });
    return peer;
}

bool RawTcpPeer::wait_for_client_close(std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    // The flag is checked before the deadline, so even a limit of zero reports a close that has
    // already been seen.
    while (!client_closed_->load()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The order matters: the wake byte ends a poll that has no timeout, the join waits for the thread,
// and only then are the descriptors closed. Closing them earlier could let the system reuse their
// numbers while the thread still polls them.
RawTcpPeer::~RawTcpPeer() {
    if (wake_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

}  // namespace test_support
