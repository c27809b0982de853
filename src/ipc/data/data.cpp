#include "halvoran/ipc/data.hpp"

#include <algorithm>
#include <type_traits>

#include "data_json.hpp"

namespace libhalvoran::ipc {

namespace config = qtx_common::config;

const std::array<std::string_view, kDataKinds> kDataKindNames = {
    "Login",
    "ChatMessage",
    "SwitchPermission",
    "SystemInfo",
    "ClickTime",
    "MouseMoveTime",
    "Authorize",
    "Close",
    "UserSid",
    "OnlineStatus",
    "Config",
    "Options",
    "NatType",
    "ConfirmedKey",
    "RawMessage",
    "Socks",
    "FS",
    "Test",
    "SyncConfig",
    "ClipboardFileEnabled",
    "PrivacyModeState",
    "TestRendezvousServer",
    "Deployed",
    "Keyboard",
    "KeyboardResponse",
    "Mouse",
    "Control",
    "Theme",
    "Language",
    "Empty",
    "Disconnected",
    "DataPortableService",
    "SwitchSidesRequest",
    "SwitchSidesUuid",
    "SwitchSidesBack",
    "UrlLink",
    "VoiceCallIncoming",
    "StartVoiceCall",
    "VoiceCallResponse",
    "CloseVoiceCall",
    "FileTransferLog",
    "CmErr",
    "ReadJobInitResult",
    "FileBlockFromCM",
    "FileReadDone",
    "FileReadError",
    "FileDigestFromCM",
    "AllFilesResult",
    "CheckHwcodec",
    "VideoConnCount",
    "WaylandScreencastRestoreToken",
    "HwCodecConfig",
    "RemoveTrustedDevices",
    "ClearTrustedDevices",
    "InstallOption",
    "ControllingSessionCount",
    "SocksWs",
    "Whiteboard",
    "ControlPermissionsRemoteModify",
};

bool SharedBytes::operator==(const SharedBytes& other) const {
    return std::ranges::equal(view(), other.view());
}

namespace {

// ---- Kind traits ---------------------------------------------------------------------

// Kinds whose payload is a nested type, written and read with that type.
template <class T>
constexpr bool kNested =
    std::is_same_v<T, data::FS> || std::is_same_v<T, data::PrivacyModeState> ||
    std::is_same_v<T, data::Keyboard> || std::is_same_v<T, data::KeyboardResponse> ||
    std::is_same_v<T, data::Mouse> || std::is_same_v<T, data::Control> ||
    std::is_same_v<T, data::DataPortableService> || std::is_same_v<T, data::Whiteboard>;

template <class T>
constexpr bool kIsUnit = std::is_empty_v<T> && !kNested<T>;

// Kinds whose payload is optional: null, or no "c" at all, reads as absent.
template <class T>
constexpr bool kOptionalPayload =
    std::is_same_v<T, data::SystemInfo> || std::is_same_v<T, data::UserSid> ||
    std::is_same_v<T, data::OnlineStatus> || std::is_same_v<T, data::Options> ||
    std::is_same_v<T, data::NatType> || std::is_same_v<T, data::ConfirmedKey> ||
    std::is_same_v<T, data::Socks> || std::is_same_v<T, data::SyncConfig> ||
    std::is_same_v<T, data::VideoConnCount> || std::is_same_v<T, data::HwCodecConfig> ||
    std::is_same_v<T, data::InstallOption> || std::is_same_v<T, data::SocksWs> ||
    std::is_same_v<T, data::ControlPermissionsRemoteModify>;

template <std::size_t... I>
constexpr std::array<VariantPayload, kDataKinds> kind_payloads(std::index_sequence<I...>) {
    using P = DataPayload;
    return {(kIsUnit<std::variant_alternative_t<I, P>>            ? VariantPayload::Unit
             : kOptionalPayload<std::variant_alternative_t<I, P>> ? VariantPayload::Optional
                                                                  : VariantPayload::Required)...};
}
constexpr auto kKindPayloads = kind_payloads(std::make_index_sequence<kDataKinds>());
static_assert(std::ranges::count(kKindPayloads, VariantPayload::Unit) == 12);
static_assert(std::ranges::count(kKindPayloads, VariantPayload::Optional) == 13);

const TaggedEnum kDataEnum{"Data", "adjacently tagged enum Data", kDataKindNames, kKindPayloads};

// ---- Struct kinds --------------------------------------------------------------------

using data::AllFilesResult;
using data::ChatMessage;
using data::FileBlockFromCM;
using data::FileDigestFromCM;
using data::FileReadDone;
using data::FileReadError;
using data::Login;
using data::ReadJobInitResult;
using data::SwitchPermission;

const Field<Login> kLoginFields[] = {
    field<&Login::id>("id"),
    field<&Login::is_file_transfer>("is_file_transfer"),
    field<&Login::is_view_camera>("is_view_camera"),
    field<&Login::is_terminal>("is_terminal"),
    field<&Login::peer_id>("peer_id"),
    field<&Login::name>("name"),
    field<&Login::avatar>("avatar"),
    field<&Login::authorized>("authorized"),
    field<&Login::port_forward>("port_forward"),
    field<&Login::keyboard>("keyboard"),
    field<&Login::clipboard>("clipboard"),
    field<&Login::audio>("audio"),
    field<&Login::file>("file"),
    field<&Login::file_transfer_enabled>("file_transfer_enabled"),
    field<&Login::restart>("restart"),
    field<&Login::recording>("recording"),
    field<&Login::block_input>("block_input"),
    field<&Login::privacy_mode>("privacy_mode"),
    field<&Login::from_switch>("from_switch"),
};
const Field<ChatMessage> kChatMessageFields[] = {field<&ChatMessage::text>("text")};
const Field<SwitchPermission> kSwitchPermissionFields[] = {
    field<&SwitchPermission::name>("name"),
    field<&SwitchPermission::enabled>("enabled"),
};
const Field<ReadJobInitResult> kReadJobInitResultFields[] = {
    field<&ReadJobInitResult::id>("id"),
    field<&ReadJobInitResult::file_num>("file_num"),
    field<&ReadJobInitResult::include_hidden>("include_hidden"),
    field<&ReadJobInitResult::conn_id>("conn_id"),
    field<&ReadJobInitResult::result, FileResultCodec>("result"),
};
// The block itself travels outside the JSON, so "data" is no field name here.
const Field<FileBlockFromCM> kFileBlockFromCMFields[] = {
    field<&FileBlockFromCM::id>("id"),
    field<&FileBlockFromCM::file_num>("file_num"),
    field<&FileBlockFromCM::compressed>("compressed"),
    field<&FileBlockFromCM::conn_id>("conn_id"),
};
const Field<FileReadDone> kFileReadDoneFields[] = {
    field<&FileReadDone::id>("id"),
    field<&FileReadDone::file_num>("file_num"),
    field<&FileReadDone::conn_id>("conn_id"),
};
const Field<FileReadError> kFileReadErrorFields[] = {
    field<&FileReadError::id>("id"),
    field<&FileReadError::file_num>("file_num"),
    field<&FileReadError::err>("err"),
    field<&FileReadError::conn_id>("conn_id"),
};
const Field<FileDigestFromCM> kFileDigestFromCMFields[] = {
    field<&FileDigestFromCM::id>("id"),
    field<&FileDigestFromCM::file_num>("file_num"),
    field<&FileDigestFromCM::last_modified>("last_modified"),
    field<&FileDigestFromCM::file_size>("file_size"),
    field<&FileDigestFromCM::is_resume>("is_resume"),
    field<&FileDigestFromCM::conn_id>("conn_id"),
};
const Field<AllFilesResult> kAllFilesResultFields[] = {
    field<&AllFilesResult::id>("id"),
    field<&AllFilesResult::conn_id>("conn_id"),
    field<&AllFilesResult::path>("path"),
    field<&AllFilesResult::result, FileResultCodec>("result"),
};

}  // namespace

}  // namespace libhalvoran::ipc

#define HALVORAN_STRUCT_INFO(Name)                                                  \
    template <>                                                                     \
    struct qtx_common::json::StructInfo<libhalvoran::ipc::data::Name> {             \
        static constexpr std::string_view expected = "struct variant Data::" #Name; \
        static std::span<const Field<libhalvoran::ipc::data::Name>> fields() {      \
            return libhalvoran::ipc::k##Name##Fields;                               \
        }                                                                           \
    }
HALVORAN_STRUCT_INFO(Login);
HALVORAN_STRUCT_INFO(ChatMessage);
HALVORAN_STRUCT_INFO(SwitchPermission);
HALVORAN_STRUCT_INFO(ReadJobInitResult);
HALVORAN_STRUCT_INFO(FileBlockFromCM);
HALVORAN_STRUCT_INFO(FileReadDone);
HALVORAN_STRUCT_INFO(FileReadError);
HALVORAN_STRUCT_INFO(FileDigestFromCM);
HALVORAN_STRUCT_INFO(AllFilesResult);
#undef HALVORAN_STRUCT_INFO

namespace libhalvoran::ipc {

// ---- The settings pair and the proxy pair --------------------------------------------

void write_json_value(std::string& out, const Box<SyncConfigPair>& v) {
    if (!v) {
        out.append("null");
        return;
    }
    out.push_back('[');
    config::write_config_json(out, v->config);
    out.push_back(',');
    config::write_config2_json(out, v->config2);
    out.push_back(']');
}
void write_json_value(std::string& out, const Box<SocksWsPayload>& v) {
    if (!v) {
        out.append("null");
        return;
    }
    out.push_back('[');
    config::write_optional_socks5_server(out, v->socks);
    out.push_back(',');
    json::write_string(out, v->allow_websocket);
    out.push_back(']');
}

template <class R>
bool read_json_value(R& r, Box<SyncConfigPair>& v) {
    if (r.take_null()) {
        v = {};
        return true;
    }
    // Read in its place on the heap: moving two full records costs more than the read. The
    // records are new, so they are read straight in rather than reset first.
    Box<SyncConfigPair> box(std::in_place);
    SyncConfigPair& pair = *box;
    if (!ValueReader<R>{r}.tuple(
            "a tuple of size 2", "a tuple of size 2",
            [&] { return json::read_struct(r, pair.config); },
            [&] { return json::read_struct(r, pair.config2); }))
        return false;
    v = std::move(box);
    return true;
}

template <class R>
bool read_json_value(R& r, Box<SocksWsPayload>& v) {
    if (r.take_null()) {
        v = {};
        return true;
    }
    SocksWsPayload pair;
    ValueReader<R> p{r};
    if (!p.tuple(
            "a tuple of size 2", "a tuple of size 2",
            [&] { return config::read_optional_socks5_server(r, pair.socks); },
            [&] { return p.read(pair.allow_websocket); }))
        return false;
    v = std::move(pair);
    return true;
}

namespace {

// ---- Writing -------------------------------------------------------------------------

template <class T>
void write_kind_payload(std::string& out, const T& payload) {
    if constexpr (JsonStruct<T>) {
        write_struct(out, payload);
    } else if constexpr (std::is_same_v<T, data::Config>) {
        out.push_back('[');
        json::write_string(out, payload.name);
        out.push_back(',');
        write_value(out, payload.value);
        out.push_back(']');
    } else if constexpr (std::is_same_v<T, data::SwitchSidesUuid>) {
        out.push_back('[');
        json::write_string(out, payload.first);
        out.push_back(',');
        json::write_string(out, payload.second);
        out.push_back(',');
        write_value(out, payload.third);
        out.push_back(']');
    } else if constexpr (kNested<T>) {
        write_payload(out, payload);
    } else {
        write_value(out, payload.value);
    }
}

// ---- Reading (both paths) ------------------------------------------------------------

template <class R, class T>
bool read_kind_payload(R& r, T& out) {
    ValueReader<R> p{r};
    if constexpr (JsonStruct<T>) {
        return p.read(out);
    } else if constexpr (std::is_same_v<T, data::Config>) {
        return p.tuple(
            "a tuple of size 2", "a tuple of size 2", [&] { return p.read(out.name); },
            [&] { return p.read(out.value); });
    } else if constexpr (std::is_same_v<T, data::SwitchSidesUuid>) {
        return p.tuple(
            "tuple variant Data::SwitchSidesUuid",
            "tuple variant Data::SwitchSidesUuid with 3 elements",
            [&] { return p.read(out.first); }, [&] { return p.read(out.second); },
            [&] { return p.read(out.third); });
    } else if constexpr (kNested<T>) {
        return read_payload(r, out);
    } else {
        return p.read(out.value);
    }
}

template <class R, std::size_t I>
bool read_kind(R& r, Data& out) {
    auto& payload = out.payload.template emplace<I>();
    if constexpr (kIsUnit<std::variant_alternative_t<I, DataPayload>>) {
        (void)payload;
        return r.read_null("unit");
    } else {
        return read_kind_payload(r, payload);
    }
}

template <class R, std::size_t... I>
constexpr auto content_readers(std::index_sequence<I...>) {
    return std::array<bool (*)(R&, Data&), kDataKinds>{&read_kind<R, I>...};
}

template <class R>
bool read_data_content(R& r, std::size_t kind, Data& out) {
    static constexpr auto kReaders = content_readers<R>(std::make_index_sequence<kDataKinds>());
    return kReaders[kind](r, out);
}

}  // namespace

void write_data_json(std::string& out, const Data& d) {
    std::visit(
        [&](const auto& payload) {
            using T = std::remove_cvref_t<decltype(payload)>;
            if constexpr (kIsUnit<T>)
                write_tagged_unit(out, d.kind_name());
            else
                write_tagged(out, d.kind_name(),
                             [&](std::string& o) { write_kind_payload(o, payload); });
        },
        d.payload);
}

std::optional<Data> read_data_json(std::string_view text, json::Error* error) {
    TextReader r(text);
    std::optional<Data> d(std::in_place);
    bool ok = read_tagged(r, kDataEnum, [&](auto& reader, std::size_t kind) {
        return read_data_content(reader, kind, *d);
    });
    if (ok && r.finish()) return d;
    if (error) *error = r.error();
    return std::nullopt;
}

std::optional<Data> read_data_frame(std::span<const std::uint8_t> frame) {
    std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
    if (!json::is_valid_utf8(text)) return std::nullopt;
    return read_data_json(text);
}

}  // namespace libhalvoran::ipc
