// Portable-service, privacy-state and whiteboard messages carried by
// Data::DataPortableService, PrivacyModeState and Whiteboard.
//
// Each payload enum that carries data is a std::variant whose alternative index is the
// variant's index in the JSON ("t"), so DataPortableService{portable::Key{}}.index() == 7.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "halvoran/ipc/buffers.hpp"

namespace libhalvoran::ipc {

// How the privacy mode was turned off; on the wire {"t":"<name>"}.
enum class PrivacyModeState : std::uint8_t {
    OffSucceeded,
    OffByPeer,
    OffUnknown,
};

// ---- DataPortableService -------------------------------------------------------------

// The message set gives the tuple elements no names; they travel unchanged.
namespace portable {
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
struct AuthToken {
    std::string value;
    bool operator==(const AuthToken&) const = default;
};
struct AuthResult {
    bool value = false;
    bool operator==(const AuthResult&) const = default;
};
struct ConnCount {
    std::optional<std::uint64_t> value;
    bool operator==(const ConnCount&) const = default;
};
struct Mouse {
    std::tuple<Bytes, std::int32_t, std::string, std::uint32_t, bool, bool> value{};
    bool operator==(const Mouse&) const = default;
};
struct Pointer {
    std::pair<Bytes, std::int32_t> value{};
    bool operator==(const Pointer&) const = default;
};
struct Key {
    Bytes value;
    bool operator==(const Key&) const = default;
};
struct RequestStart {
    bool operator==(const RequestStart&) const = default;
};
struct WillClose {
    bool operator==(const WillClose&) const = default;
};
struct CmShowElevation {
    bool value = false;
    bool operator==(const CmShowElevation&) const = default;
};
}  // namespace portable

using DataPortableService =
    std::variant<portable::Ping, portable::Pong, portable::AuthToken, portable::AuthResult,
                 portable::ConnCount, portable::Mouse, portable::Pointer, portable::Key,
                 portable::RequestStart, portable::WillClose, portable::CmShowElevation>;

// ---- CustomEvent ---------------------------------------------------------------------

// One whiteboard cursor; fields in wire order (also the order of its array form).
struct Cursor {
    float x = 0;
    float y = 0;
    std::uint32_t argb = 0;
    std::int32_t btns = 0;
    std::string text;
    bool operator==(const Cursor&) const = default;
};

namespace custom_event {
struct Clear {
    bool operator==(const Clear&) const = default;
};
struct Exit {
    bool operator==(const Exit&) const = default;
};
}  // namespace custom_event

using CustomEvent = std::variant<Cursor, custom_event::Clear, custom_event::Exit>;

// ---- Payloads of Data ----------------------------------------------------------------

namespace data {
// [<number>,{"t":"<state>"},"<text>"]
struct PrivacyModeState {
    std::int32_t number = 0;
    ipc::PrivacyModeState state = ipc::PrivacyModeState::OffSucceeded;
    std::string text;
    bool operator==(const PrivacyModeState&) const = default;
};
struct DataPortableService {
    ipc::DataPortableService value;
    bool operator==(const DataPortableService&) const = default;
};
// ["<text>",<CustomEvent>]
struct Whiteboard {
    std::string text;
    CustomEvent event;
    bool operator==(const Whiteboard&) const = default;
};
}  // namespace data

}  // namespace libhalvoran::ipc
