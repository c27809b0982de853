// The fake rendezvous server of tests/support/fake_rendezvous.py (python3-protobuf under the
// system python) on loopback ports P and P-1, stopped by pid. What it received is read back
// from its output. Needs FAKE_RENDEZVOUS_SCRIPT and RENDEZVOUS_ORACLE_PROTO defined by the
// test program.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qtx_common/result.hpp"
#include "support/peer_process.hpp"

namespace test_support {

struct FakeRendezvousOptions {
    std::string host = "127.0.0.1";  // or "::1"
    std::uint16_t port = 0;          // 0: any free pair
    bool second = true;              // also listen at port - 1
    // Steps joined by "+": reply, reply=N, discard, silent (see the script).
    std::string main = "reply";
    std::string second_steps = "reply";
    // "SERIAL:a.example,b.example"
    std::optional<std::string> main_update = std::nullopt;
    std::optional<std::string> second_update = std::nullopt;
};

class FakeRendezvous {
public:
    struct Accepted {
        std::uint16_t local;      // the port it was reached on
        std::uint16_t peer_port;  // the peer's source port
        bool operator==(const Accepted&) const = default;
    };

    // dir receives the output file and protoc's output.
    static qtx_common::Result<FakeRendezvous> start(const FakeRendezvousOptions& options,
                                                    const std::string& dir) {
        std::vector<std::string> argv{"/usr/bin/python3", FAKE_RENDEZVOUS_SCRIPT,
                                      "--proto",          RENDEZVOUS_ORACLE_PROTO,
                                      "--work",           dir,
                                      "--host",           options.host,
                                      "--port",           std::to_string(options.port),
                                      "--main",           options.main,
                                      "--second",         options.second_steps};
        if (!options.second) argv.emplace_back("--no-second");
        if (options.main_update) {
            argv.emplace_back("--main-update");
            argv.push_back(*options.main_update);
        }
        if (options.second_update) {
            argv.emplace_back("--second-update");
            argv.push_back(*options.second_update);
        }
        auto process = start_peer_process(
            {.name = "fake_rendezvous",
             .argv = std::move(argv),
             .dir = dir,
             .host = options.host,
             .port_in_output = [](std::string_view out) { return port_after(out, "listening"); },
             .limit = std::chrono::seconds(10)});
        if (!process) return process.error();
        return FakeRendezvous(std::make_unique<PeerProcess>(std::move(process).value()), options);
    }

    std::uint16_t port() const { return process_->port(); }
    std::uint16_t second_port() const { return static_cast<std::uint16_t>(port() - 1); }
    // "127.0.0.1:P" or "[::1]:P".
    std::string endpoint() const { return host_port(options_.host, port()); }
    const PeerProcess& process() const { return *process_; }

    // Every connection so far, in the order they came.
    std::vector<Accepted> accepted() const {
        std::vector<Accepted> out;
        for (const auto& words : lines("accept"))
            out.push_back({static_cast<std::uint16_t>(std::stoul(words.at(1))),
                           static_cast<std::uint16_t>(std::stoul(words.at(2)))});
        return out;
    }
    // The bytes of the frames received at the port, as lower-case hex, header included.
    std::vector<std::string> frames(std::uint16_t local) const {
        std::vector<std::string> out;
        for (const auto& words : lines("frame"))
            if (words.at(1) == std::to_string(local)) out.push_back(words.at(2));
        return out;
    }
    // Waits until n connections at the port have been closed by the peer.
    bool wait_for_closed(std::uint16_t local, std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::size_t closed = 0;
            for (const auto& words : lines("closed"))
                if (words.at(1) == std::to_string(local)) ++closed;
            if (closed >= n) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    FakeRendezvous(std::unique_ptr<PeerProcess> process, FakeRendezvousOptions options)
        : process_(std::move(process)), options_(std::move(options)) {}

    // The words of every complete output line whose first word is kind.
    std::vector<std::vector<std::string>> lines(std::string_view kind) const {
        std::vector<std::vector<std::string>> out;
        std::istringstream in(process_->output());
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // not complete yet
            std::istringstream words_in(line);
            std::vector<std::string> words;
            for (std::string w; words_in >> w;)
                words.push_back(w);
            if (!words.empty() && words[0] == kind) out.push_back(std::move(words));
        }
        return out;
    }

    std::unique_ptr<PeerProcess> process_;
    FakeRendezvousOptions options_;
};

}  // namespace test_support
