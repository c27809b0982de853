// The one message type of the local IPC: one Data value per frame, as compact JSON
// {"t":"<Kind>","c":<payload>}.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halvoran/ipc/buffers.hpp"
#include "halvoran/ipc/fs_request.hpp"
#include "halvoran/ipc/input_messages.hpp"
#include "halvoran/ipc/portable_messages.hpp"
#include "qtx_common/config/records.hpp"
#include "qtx_common/json.hpp"

namespace libhalvoran::ipc {

using StringMap = qtx_common::config::StringMap;
using qtx_common::config::Socks5Server;

struct SyncConfigPair {
    qtx_common::config::Config config;
    qtx_common::config::Config2 config2;
    bool operator==(const SyncConfigPair&) const = default;
};

// The proxy settings and the value of the option "allow-websocket".
struct SocksWsPayload {
    std::optional<Socks5Server> socks;
    std::string allow_websocket;
    bool operator==(const SocksWsPayload&) const = default;
};

// A file-transfer result: Ok(bytes) or Err(text).
using FileResult = std::variant<Bytes, std::string>;

// One payload type per kind, in catalogue order. The nested payloads (FS, Keyboard,
// KeyboardResponse, Mouse, Control, PrivacyModeState, DataPortableService, Whiteboard)
// are defined with their types in the headers included above.
namespace data {

#define HALVORAN_UNIT(Name)                           \
    struct Name {                                     \
        bool operator==(const Name&) const = default; \
    }
#define HALVORAN_NEWTYPE(Name, ...)                   \
    struct Name {                                     \
        __VA_ARGS__ value{};                          \
        bool operator==(const Name&) const = default; \
    }

struct Login {
    std::int32_t id = 0;
    bool is_file_transfer = false;
    bool is_view_camera = false;
    bool is_terminal = false;
    std::string peer_id;
    std::string name;
    std::string avatar;
    bool authorized = false;
    std::string port_forward;
    bool keyboard = false;
    bool clipboard = false;
    bool audio = false;
    bool file = false;
    bool file_transfer_enabled = false;
    bool restart = false;
    bool recording = false;
    bool block_input = false;
    bool privacy_mode = false;
    bool from_switch = false;
    bool operator==(const Login&) const = default;
};
struct ChatMessage {
    std::string text;
    bool operator==(const ChatMessage&) const = default;
};
struct SwitchPermission {
    std::string name;
    bool enabled = false;
    bool operator==(const SwitchPermission&) const = default;
};
HALVORAN_NEWTYPE(SystemInfo, std::optional<std::string>);
HALVORAN_NEWTYPE(ClickTime, std::int64_t);
HALVORAN_NEWTYPE(MouseMoveTime, std::int64_t);
HALVORAN_UNIT(Authorize);
HALVORAN_UNIT(Close);
HALVORAN_NEWTYPE(UserSid, std::optional<std::uint32_t>);
HALVORAN_NEWTYPE(OnlineStatus, std::optional<std::pair<std::int64_t, bool>>);
struct Config {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const Config&) const = default;
};
HALVORAN_NEWTYPE(Options, std::optional<StringMap>);
HALVORAN_NEWTYPE(NatType, std::optional<std::int32_t>);
HALVORAN_NEWTYPE(ConfirmedKey, std::optional<std::pair<Bytes, Bytes>>);
HALVORAN_NEWTYPE(RawMessage, Bytes);
HALVORAN_NEWTYPE(Socks, std::optional<Socks5Server>);
HALVORAN_UNIT(Test);
HALVORAN_NEWTYPE(SyncConfig, Box<SyncConfigPair>);
HALVORAN_NEWTYPE(ClipboardFileEnabled, bool);
HALVORAN_UNIT(TestRendezvousServer);
HALVORAN_UNIT(Deployed);
HALVORAN_NEWTYPE(Theme, std::string);
HALVORAN_NEWTYPE(Language, std::string);
HALVORAN_UNIT(Empty);
HALVORAN_UNIT(Disconnected);
HALVORAN_NEWTYPE(SwitchSidesRequest, std::string);
struct SwitchSidesUuid {
    std::string first;
    std::string second;
    std::optional<bool> third;
    bool operator==(const SwitchSidesUuid&) const = default;
};
HALVORAN_UNIT(SwitchSidesBack);
HALVORAN_NEWTYPE(UrlLink, std::string);
HALVORAN_UNIT(VoiceCallIncoming);
HALVORAN_UNIT(StartVoiceCall);
HALVORAN_NEWTYPE(VoiceCallResponse, bool);
HALVORAN_NEWTYPE(CloseVoiceCall, std::string);
HALVORAN_NEWTYPE(FileTransferLog, std::pair<std::string, std::string>);
HALVORAN_NEWTYPE(CmErr, std::string);
struct ReadJobInitResult {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    FileResult result;
    bool operator==(const ReadJobInitResult&) const = default;
};
struct FileBlockFromCM {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    SharedBytes data;  // not carried by the JSON form
    bool compressed = false;
    std::int32_t conn_id = 0;
    bool operator==(const FileBlockFromCM&) const = default;
};
struct FileReadDone {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::int32_t conn_id = 0;
    bool operator==(const FileReadDone&) const = default;
};
struct FileReadError {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::string err;
    std::int32_t conn_id = 0;
    bool operator==(const FileReadError&) const = default;
};
struct FileDigestFromCM {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint64_t last_modified = 0;
    std::uint64_t file_size = 0;
    bool is_resume = false;
    std::int32_t conn_id = 0;
    bool operator==(const FileDigestFromCM&) const = default;
};
struct AllFilesResult {
    std::int32_t id = 0;
    std::int32_t conn_id = 0;
    std::string path;
    FileResult result;
    bool operator==(const AllFilesResult&) const = default;
};
HALVORAN_UNIT(CheckHwcodec);
HALVORAN_NEWTYPE(VideoConnCount, std::optional<std::uint64_t>);
HALVORAN_NEWTYPE(WaylandScreencastRestoreToken, std::pair<std::string, std::string>);
HALVORAN_NEWTYPE(HwCodecConfig, std::optional<std::string>);
HALVORAN_NEWTYPE(RemoveTrustedDevices, std::vector<SharedBytes>);
HALVORAN_UNIT(ClearTrustedDevices);
HALVORAN_NEWTYPE(InstallOption, std::optional<std::pair<std::string, std::string>>);
HALVORAN_NEWTYPE(ControllingSessionCount, std::uint64_t);
HALVORAN_NEWTYPE(SocksWs, Box<SocksWsPayload>);
HALVORAN_NEWTYPE(ControlPermissionsRemoteModify, std::optional<bool>);

#undef HALVORAN_UNIT
#undef HALVORAN_NEWTYPE

}  // namespace data

using DataPayload = std::variant<
    data::Login, data::ChatMessage, data::SwitchPermission, data::SystemInfo, data::ClickTime,
    data::MouseMoveTime, data::Authorize, data::Close, data::UserSid, data::OnlineStatus,
    data::Config, data::Options, data::NatType, data::ConfirmedKey, data::RawMessage, data::Socks,
    data::FS, data::Test, data::SyncConfig, data::ClipboardFileEnabled, data::PrivacyModeState,
    data::TestRendezvousServer, data::Deployed, data::Keyboard, data::KeyboardResponse, data::Mouse,
    data::Control, data::Theme, data::Language, data::Empty, data::Disconnected,
    data::DataPortableService, data::SwitchSidesRequest, data::SwitchSidesUuid,
    data::SwitchSidesBack, data::UrlLink, data::VoiceCallIncoming, data::StartVoiceCall,
    data::VoiceCallResponse, data::CloseVoiceCall, data::FileTransferLog, data::CmErr,
    data::ReadJobInitResult, data::FileBlockFromCM, data::FileReadDone, data::FileReadError,
    data::FileDigestFromCM, data::AllFilesResult, data::CheckHwcodec, data::VideoConnCount,
    data::WaylandScreencastRestoreToken, data::HwCodecConfig, data::RemoveTrustedDevices,
    data::ClearTrustedDevices, data::InstallOption, data::ControllingSessionCount, data::SocksWs,
    data::Whiteboard, data::ControlPermissionsRemoteModify>;

inline constexpr std::size_t kDataKinds = std::variant_size_v<DataPayload>;
static_assert(kDataKinds == 59);

// Kind names in index order, as they stand in the JSON.
extern const std::array<std::string_view, kDataKinds> kDataKindNames;

// Index of a payload type in the catalogue: kind_index<data::SyncConfig> == 18.
template <class T, std::size_t I = 0>
constexpr std::size_t kind_index_of() {
    if constexpr (std::is_same_v<T, std::variant_alternative_t<I, DataPayload>>)
        return I;
    else
        return kind_index_of<T, I + 1>();
}
template <class T>
inline constexpr std::size_t kind_index = kind_index_of<T>();

struct Data {
    DataPayload payload;

    Data() = default;
    // The constraint keeps Data's own copy and move out, which the check does not see.
    // NOLINTBEGIN(bugprone-forwarding-reference-overload)
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Data>) Data(T&& p)
        : payload(std::forward<T>(p)) {}
    // NOLINTEND(bugprone-forwarding-reference-overload)

    std::size_t kind() const { return payload.index(); }
    std::string_view kind_name() const { return kDataKindNames[payload.index()]; }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&payload);
    }
    bool operator==(const Data&) const = default;
};

// The constant read request {"t":"SyncConfig","c":null}.
inline Data sync_config_query() {
    return data::SyncConfig{};
}

// Appends the compact JSON text of d.
void write_data_json(std::string& out, const Data& d);

// Reads one message from JSON text; on failure, error (when given) says why.
std::optional<Data> read_data_json(std::string_view text, qtx_common::json::Error* error = nullptr);
// A frame's payload: UTF-8 JSON text of one message, else no message.
std::optional<Data> read_data_frame(std::span<const std::uint8_t> frame);

}  // namespace libhalvoran::ipc
