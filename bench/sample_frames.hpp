// Frames the benchmarks share: the settings frame with both records filled.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "halvoran/ipc/data.hpp"
#include "qtx_common/bytes_codec.hpp"
#include "sample_records.hpp"

namespace bench {

inline libhalvoran::ipc::Data sample_sync_config() {
    using namespace libhalvoran::ipc;
    SyncConfigPair pair;
    auto& c = pair.config;
    c.enc_id = "00Ys5bQ0x2JrQhKk3M8x1tN8pYz4cG7fVgU3qWmE9sLbRvKo=";
    c.password = "01" + std::string(116, 'Q');
    c.salt = "yqhKb3Ww2r8nW5mJcT4xF7pZ9dA1sE6g";
    c.key_pair = sample_key_pair();
    c.key_confirmed = true;
    c.keys_confirmed = {{"rs-ny.example.com", true}, {"rs-sg.example.com", false}};
    auto& c2 = pair.config2;
    c2.rendezvous_server = "rs-ny.example.com:21116";
    c2.nat_type = 1;
    c2.serial = 3;
    c2.unlock_pin = "4821";
    c2.trusted_devices = "00" + std::string(60, 'T');
    c2.socks = Socks5Server{"socks5://127.0.0.1:1080", "proxy-user", "pr0xy-pa55"};
    c2.options = {{"allow-websocket", "Y"},
                  {"approve-mode", "password"},
                  {"custom-rendezvous-server", "rs-ny.example.com"},
                  {"direct-server", "Y"},
                  {"enable-hwcodec", "N"},
                  {"key", "OeVuKk5nlHiXp+APNn0Y3pC1Iwpwn44JGqrQCsWqmBw="},
                  {"verification-method", "use-permanent-password"},
                  {"whitelist", "192.168.0.0/16,10.0.0.0/8"}};
    return data::SyncConfig{std::move(pair)};
}

// The message written and length-prefixed, as it crosses the socket.
inline std::vector<std::uint8_t> frame_of(const libhalvoran::ipc::Data& message) {
    std::string text;
    libhalvoran::ipc::write_data_json(text, message);
    std::vector<std::uint8_t> frame;
    if (!qtx_common::bytes_codec::LengthPrefixCodec().encode(
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, frame))
        std::abort();
    return frame;
}

}  // namespace bench
