#include "halvoran/ipc/data.hpp"

#include <algorithm>
#include <type_traits>

#include "qtx_common/config_json.hpp"

namespace libhalvoran::ipc {

using qtx_common::json::Container;
using qtx_common::json::ContentReader;
using qtx_common::json::TextReader;
using qtx_common::json::Type;
namespace json = qtx_common::json;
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

// Kinds whose nested payload is not carried yet: such a message is refused.
template <class T>
constexpr bool kNotCarried =
    std::is_same_v<T, data::FS> || std::is_same_v<T, data::PrivacyModeState> ||
    std::is_same_v<T, data::Keyboard> || std::is_same_v<T, data::KeyboardResponse> ||
    std::is_same_v<T, data::Mouse> || std::is_same_v<T, data::Control> ||
    std::is_same_v<T, data::DataPortableService> || std::is_same_v<T, data::Whiteboard>;

template <class T>
constexpr bool kIsUnit = std::is_empty_v<T> && !kNotCarried<T>;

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

// Whether a message of the kind is complete without "c".
template <std::size_t... I>
constexpr std::array<bool, kDataKinds> content_optional(std::index_sequence<I...>) {
    using P = DataPayload;
    return {(kIsUnit<std::variant_alternative_t<I, P>> ||
             kOptionalPayload<std::variant_alternative_t<I, P>>)...};
}
constexpr auto kContentOptional = content_optional(std::make_index_sequence<kDataKinds>());
static_assert(std::ranges::count(kContentOptional, true) == 12 + 13);

std::optional<std::size_t> kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kDataKinds; ++i)
        if (kDataKindNames[i] == name) return i;
    return std::nullopt;
}

// ---- Struct kinds: one field table serves the writer and both readers ----------------

template <class S>
struct Field {
    std::string_view name;
    std::variant<std::int32_t S::*, bool S::*, std::string S::*, std::uint64_t S::*,
                 FileResult S::*>
        member;
};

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
    {"id", &Login::id},
    {"is_file_transfer", &Login::is_file_transfer},
    {"is_view_camera", &Login::is_view_camera},
    {"is_terminal", &Login::is_terminal},
    {"peer_id", &Login::peer_id},
    {"name", &Login::name},
    {"avatar", &Login::avatar},
    {"authorized", &Login::authorized},
    {"port_forward", &Login::port_forward},
    {"keyboard", &Login::keyboard},
    {"clipboard", &Login::clipboard},
    {"audio", &Login::audio},
    {"file", &Login::file},
    {"file_transfer_enabled", &Login::file_transfer_enabled},
    {"restart", &Login::restart},
    {"recording", &Login::recording},
    {"block_input", &Login::block_input},
    {"privacy_mode", &Login::privacy_mode},
    {"from_switch", &Login::from_switch},
};
const Field<ChatMessage> kChatMessageFields[] = {{"text", &ChatMessage::text}};
const Field<SwitchPermission> kSwitchPermissionFields[] = {{"name", &SwitchPermission::name},
                                                           {"enabled", &SwitchPermission::enabled}};
const Field<ReadJobInitResult> kReadJobInitResultFields[] = {
    {"id", &ReadJobInitResult::id},
    {"file_num", &ReadJobInitResult::file_num},
    {"include_hidden", &ReadJobInitResult::include_hidden},
    {"conn_id", &ReadJobInitResult::conn_id},
    {"result", &ReadJobInitResult::result},
};
// The block itself travels outside the JSON, so "data" is no field name here.
const Field<FileBlockFromCM> kFileBlockFromCMFields[] = {
    {"id", &FileBlockFromCM::id},
    {"file_num", &FileBlockFromCM::file_num},
    {"compressed", &FileBlockFromCM::compressed},
    {"conn_id", &FileBlockFromCM::conn_id},
};
const Field<FileReadDone> kFileReadDoneFields[] = {
    {"id", &FileReadDone::id},
    {"file_num", &FileReadDone::file_num},
    {"conn_id", &FileReadDone::conn_id},
};
const Field<FileReadError> kFileReadErrorFields[] = {
    {"id", &FileReadError::id},
    {"file_num", &FileReadError::file_num},
    {"err", &FileReadError::err},
    {"conn_id", &FileReadError::conn_id},
};
const Field<FileDigestFromCM> kFileDigestFromCMFields[] = {
    {"id", &FileDigestFromCM::id},
    {"file_num", &FileDigestFromCM::file_num},
    {"last_modified", &FileDigestFromCM::last_modified},
    {"file_size", &FileDigestFromCM::file_size},
    {"is_resume", &FileDigestFromCM::is_resume},
    {"conn_id", &FileDigestFromCM::conn_id},
};
const Field<AllFilesResult> kAllFilesResultFields[] = {
    {"id", &AllFilesResult::id},
    {"conn_id", &AllFilesResult::conn_id},
    {"path", &AllFilesResult::path},
    {"result", &AllFilesResult::result},
};

template <class S>
struct StructInfo;
#define HALVORAN_STRUCT_INFO(Name)                                                  \
    template <>                                                                     \
    struct StructInfo<Name> {                                                       \
        static constexpr std::string_view expected = "struct variant Data::" #Name; \
        static std::span<const Field<Name>> fields() { return k##Name##Fields; }    \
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

// ---- Writing -------------------------------------------------------------------------

void write_result(std::string& out, const FileResult& result) {
    if (const auto* bytes = std::get_if<Bytes>(&result)) {
        out.append("{\"Ok\":");
        json::write_bytes(out, *bytes);
    } else {
        out.append("{\"Err\":");
        json::write_string(out, std::get<std::string>(result));
    }
    out.push_back('}');
}

template <class S>
void write_struct(std::string& out, const S& s) {
    bool first = true;
    out.push_back('{');
    for (const auto& f : StructInfo<S>::fields()) {
        json::write_key(out, f.name, first);
        first = false;
        std::visit(
            [&](auto member) {
                const auto& v = s.*member;
                using V = std::remove_cvref_t<decltype(v)>;
                if constexpr (std::is_same_v<V, bool>)
                    json::write_bool(out, v);
                else if constexpr (std::is_same_v<V, std::string>)
                    json::write_string(out, v);
                else if constexpr (std::is_same_v<V, FileResult>)
                    write_result(out, v);
                else
                    json::write_int(out, v);
            },
            f.member);
    }
    out.push_back('}');
}

void write_value(std::string& out, const std::string& v) {
    json::write_string(out, v);
}
void write_value(std::string& out, bool v) {
    json::write_bool(out, v);
}
void write_value(std::string& out, std::int32_t v) {
    json::write_int(out, v);
}
void write_value(std::string& out, std::uint32_t v) {
    json::write_int(out, v);
}
void write_value(std::string& out, std::int64_t v) {
    json::write_int(out, v);
}
void write_value(std::string& out, std::uint64_t v) {
    json::write_int(out, v);
}
void write_value(std::string& out, const Bytes& v) {
    json::write_bytes(out, v);
}
void write_value(std::string& out, const SharedBytes& v) {
    json::write_bytes(out, v.view());
}
void write_value(std::string& out, const std::optional<Socks5Server>& v) {
    config::write_optional_socks5_server(out, v);
}
void write_value(std::string& out, const StringMap& map) {
    json::write_map(out, map, [&](const std::string& v) { json::write_string(out, v); });
}
template <class A, class B>
void write_value(std::string& out, const std::pair<A, B>& v) {
    out.push_back('[');
    write_value(out, v.first);
    out.push_back(',');
    write_value(out, v.second);
    out.push_back(']');
}
template <class T>
void write_value(std::string& out, const std::optional<T>& v) {
    if (v)
        write_value(out, *v);
    else
        out.append("null");
}
template <class T>
void write_value(std::string& out, const std::vector<T>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(',');
        write_value(out, list[i]);
    }
    out.push_back(']');
}
void write_value(std::string& out, const Box<SyncConfigPair>& v) {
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
void write_value(std::string& out, const Box<SocksWsPayload>& v) {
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

template <class T>
void write_payload(std::string& out, const T& payload) {
    if constexpr (requires { StructInfo<T>::fields(); }) {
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
    } else if constexpr (kNotCarried<T>) {
        out.append("null");
    } else {
        write_value(out, payload.value);
    }
}

// ---- Reading (both paths) ------------------------------------------------------------

// Payload readers over either reader; a class so that every overload sees the others.
template <class R>
struct PayloadReader {
    R& r;

    bool read(std::string& v) { return r.read_string(v, "a string"); }
    bool read(bool& v) { return r.read_bool(v, "a boolean"); }
    bool read(std::int32_t& v) { return r.read_int(v, "i32"); }
    bool read(std::uint32_t& v) { return r.read_int(v, "u32"); }
    bool read(std::int64_t& v) { return r.read_i64(v, "i64"); }
    bool read(std::uint64_t& v) { return r.read_u64(v, "u64"); }
    bool read(Bytes& v) { return json::read_bytes(r, v); }
    bool read(std::optional<Socks5Server>& v) { return config::read_optional_socks5_server(r, v); }

    bool read(StringMap& map) {
        return json::read_map(r, map, [&](std::string& v) { return read(v); });
    }

    // A shared buffer also reads from a string, taking its bytes.
    bool read(SharedBytes& v) {
        Bytes b;
        if (r.peek() == Type::String) {
            std::string s;
            if (!r.read_string_bytes(s, "a sequence")) return false;
            b.assign(s.begin(), s.end());
        } else if (!json::read_bytes(r, b)) {
            return false;
        }
        v = SharedBytes(std::move(b));
        return true;
    }

    template <class T>
    bool read(std::vector<T>& list) {
        Container c;
        if (!r.begin_array(c, "a sequence")) return false;
        for (;;) {
            bool has;
            if (!r.next_element(c, has)) break;
            if (!has) return r.end_array(c);
            if (!read(list.emplace_back())) break;
        }
        r.abandon(c, ']');
        return false;
    }

    template <class T>
    bool read(std::optional<T>& v) {
        if (r.take_null()) {
            v.reset();
            return true;
        }
        return read(v.emplace());
    }

    // A tuple of exactly the given elements.
    template <class... Read>
    bool tuple(std::string_view expected, std::string_view short_expected, Read&&... read_element) {
        Container c;
        if (!r.begin_array(c, expected)) return false;
        std::size_t i = 0;
        bool ok = ((json::tuple_element(r, c, i++, short_expected) && read_element()) && ...);
        if (!ok) {
            r.abandon(c, ']');
            return false;
        }
        return r.end_array(c);
    }

    template <class A, class B>
    bool read(std::pair<A, B>& v) {
        return tuple(
            "a tuple of size 2", "a tuple of size 2", [&] { return read(v.first); },
            [&] { return read(v.second); });
    }

    bool read(Box<SyncConfigPair>& v) {
        if (r.take_null()) {
            v = {};
            return true;
        }
        SyncConfigPair pair;
        if (!tuple(
                "a tuple of size 2", "a tuple of size 2",
                [&] { return config::read_config(r, pair.config); },
                [&] { return config::read_config2(r, pair.config2); }))
            return false;
        v = std::move(pair);
        return true;
    }

    bool read(Box<SocksWsPayload>& v) {
        if (r.take_null()) {
            v = {};
            return true;
        }
        SocksWsPayload pair;
        if (!tuple(
                "a tuple of size 2", "a tuple of size 2",
                [&] { return config::read_optional_socks5_server(r, pair.socks); },
                [&] { return read(pair.allow_websocket); }))
            return false;
        v = std::move(pair);
        return true;
    }

    // {"Ok":<bytes>} or {"Err":<text>}
    bool read(FileResult& out) {
        static constexpr std::string_view kNames[] = {"Ok", "Err"};
        if (r.peek() == Type::String) {
            std::string name;
            if (!r.read_string(name, "string or map")) return false;
            if (name == "Ok" || name == "Err")
                return r.fail_data("invalid type: unit variant, expected newtype variant");
            return json::fail_unknown_variant(r, name, kNames);
        }
        Container c;
        if (!r.begin_object(c, "string or map")) return false;
        std::string_view key;
        bool has;
        bool ok = r.next_key(c, key, has);
        if (ok && !has) ok = r.fail_data("invalid value: map, expected map with a single key");
        if (ok) {
            if (key == "Ok")
                ok = read(out.emplace<Bytes>());
            else if (key == "Err")
                ok = read(out.emplace<std::string>());
            else
                ok = json::fail_unknown_variant(r, key, kNames);
        }
        if (ok) ok = r.next_key(c, key, has);
        if (ok && has) ok = r.fail_data("invalid value: map, expected map with a single key");
        if (!ok) {
            r.abandon(c, '}');
            return false;
        }
        return r.end_object(c);
    }

    // Every field is required; unknown members are skipped; there is no array form.
    template <class S>
    bool read_struct(S& out) {
        auto fields = StructInfo<S>::fields();
        Container c;
        if (!r.begin_object(c, StructInfo<S>::expected)) return false;
        std::uint32_t seen = 0;
        for (;;) {
            std::string_view key;
            bool has;
            if (!r.next_key(c, key, has)) break;
            if (!has) {
                if (!r.end_object(c)) return false;
                for (std::size_t i = 0; i < fields.size(); ++i)
                    if (!(seen & (1u << i))) return json::fail_missing_field(r, fields[i].name);
                return true;
            }
            auto it = std::ranges::find(fields, key, &Field<S>::name);
            if (it == fields.end()) {
                if (!r.skip_value()) break;
                continue;
            }
            auto bit = 1u << (it - fields.begin());
            if (seen & bit) {
                json::fail_duplicate_field(r, it->name);
                break;
            }
            seen |= bit;
            if (!std::visit([&](auto member) { return read(out.*member); }, it->member)) break;
        }
        r.abandon(c, '}');
        return false;
    }

    template <class T>
    bool payload(T& out) {
        if constexpr (requires { StructInfo<T>::fields(); }) {
            return read_struct(out);
        } else if constexpr (std::is_same_v<T, data::Config>) {
            return tuple(
                "a tuple of size 2", "a tuple of size 2", [&] { return read(out.name); },
                [&] { return read(out.value); });
        } else if constexpr (std::is_same_v<T, data::SwitchSidesUuid>) {
            return tuple(
                "tuple variant Data::SwitchSidesUuid",
                "tuple variant Data::SwitchSidesUuid with 3 elements",
                [&] { return read(out.first); }, [&] { return read(out.second); },
                [&] { return read(out.third); });
        } else {
            return read(out.value);
        }
    }
};

template <class R, std::size_t I>
bool read_kind(R& r, Data& out) {
    using T = std::variant_alternative_t<I, DataPayload>;
    auto& payload = out.payload.template emplace<I>();
    if constexpr (kNotCarried<T>) {
        (void)payload;
        return r.fail_data("payload of `" + std::string(kDataKindNames[I]) + "` not supported");
    } else if constexpr (kIsUnit<T>) {
        (void)payload;
        if (r.take_null()) return true;
        return r.fail_invalid_type("unit variant Data::" + std::string(kDataKindNames[I]));
    } else {
        return PayloadReader<R>{r}.payload(payload);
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

// ---- The envelope --------------------------------------------------------------------

constexpr std::string_view kEnvelope = "adjacently tagged enum Data";

bool fail_unknown_kind(TextReader& r, std::string_view name) {
    return json::fail_unknown_variant(r, name, kDataKindNames);
}

bool read_kind_name(TextReader& r, std::size_t& kind, std::string_view expected) {
    std::string name;
    if (!r.read_string(name, expected)) return false;
    auto k = kind_from_name(name);
    if (!k) return fail_unknown_kind(r, name);
    kind = *k;
    return true;
}

// The value of "t": the kind's name, or an object {"<Kind>":null}.
bool read_tag(TextReader& r, std::size_t& kind) {
    if (r.peek() != Type::Object) return read_kind_name(r, kind, "variant identifier");
    Container c;
    if (!r.begin_object(c, "variant identifier")) return false;
    std::string_view key;
    bool has;
    bool ok = r.next_key(c, key, has);
    if (ok && !has) ok = r.fail_syntax("expected value");
    if (ok) {
        auto k = kind_from_name(key);
        ok = k ? (kind = *k, true) : fail_unknown_kind(r, key);
    }
    ok = ok && r.read_null("unit") && r.next_key(c, key, has);
    if (ok && has) ok = r.fail_syntax("expected value");
    if (!ok) {
        r.abandon(c, '}');
        return false;
    }
    return r.end_object(c);
}

enum class Member { T, C, End };

// Skips members other than "t" and "c"; positions at the value of the one found.
bool next_tagged_member(TextReader& r, Container& c, Member& m) {
    for (;;) {
        std::string_view key;
        bool has;
        if (!r.next_key(c, key, has)) return false;
        if (!has) {
            m = Member::End;
            return true;
        }
        if (key == "t" || key == "c") {
            m = key == "t" ? Member::T : Member::C;
            return true;
        }
        if (!r.skip_value()) return false;
    }
}

bool read_object_envelope(TextReader& r, Data& out) {
    Container c;
    if (!r.begin_object(c, kEnvelope)) return false;
    auto body = [&] {
        Member m;
        if (!next_tagged_member(r, c, m)) return false;
        if (m == Member::End) return json::fail_missing_field(r, "t");
        std::size_t kind;
        if (m == Member::T) {
            if (!read_tag(r, kind) || !next_tagged_member(r, c, m)) return false;
            if (m == Member::T) return json::fail_duplicate_field(r, "t");
            if (m == Member::End) {
                if (!kContentOptional[kind]) return json::fail_missing_field(r, "c");
                // An absent optional payload, or a unit kind.
                json::BufferedContent null;
                ContentReader cr(null);
                return read_data_content(cr, kind, out);
            }
            if (!read_data_content(r, kind, out)) return false;
        } else {
            json::BufferedContent content;
            if (!r.read_content(content) || !next_tagged_member(r, c, m)) return false;
            if (m == Member::C) return json::fail_duplicate_field(r, "c");
            if (m == Member::End) return json::fail_missing_field(r, "t");
            if (!read_tag(r, kind)) return false;
            ContentReader cr(content);
            if (!read_data_content(cr, kind, out)) return r.fail_data(cr.error().message);
        }
        // Nothing but other members may follow.
        if (!next_tagged_member(r, c, m)) return false;
        if (m == Member::T) return json::fail_duplicate_field(r, "t");
        if (m == Member::C) return json::fail_duplicate_field(r, "c");
        return true;
    };
    if (!body()) {
        r.abandon(c, '}');
        return false;
    }
    return r.end_object(c);
}

// ["<Kind>",<content>]
bool read_array_envelope(TextReader& r, Data& out) {
    Container c;
    if (!r.begin_array(c, kEnvelope)) return false;
    std::size_t kind;
    bool ok = json::tuple_element(r, c, 0, kEnvelope) &&
              read_kind_name(r, kind, "variant identifier") &&
              json::tuple_element(r, c, 1, kEnvelope) && read_data_content(r, kind, out);
    if (!ok) {
        r.abandon(c, ']');
        return false;
    }
    return r.end_array(c);
}

}  // namespace

void write_data_json(std::string& out, const Data& d) {
    out.append("{\"t\":\"");
    out.append(d.kind_name());
    out.push_back('"');
    std::visit(
        [&](const auto& payload) {
            using T = std::remove_cvref_t<decltype(payload)>;
            if constexpr (!kIsUnit<T>) {
                out.append(",\"c\":");
                write_payload(out, payload);
            }
        },
        d.payload);
    out.push_back('}');
}

std::optional<Data> read_data_json(std::string_view text, json::Error* error) {
    TextReader r(text);
    std::optional<Data> d(std::in_place);
    bool ok;
    switch (r.peek()) {
        case Type::Object:
            ok = read_object_envelope(r, *d);
            break;
        case Type::Array:
            ok = read_array_envelope(r, *d);
            break;
        default:
            ok = r.fail_invalid_type(kEnvelope);
    }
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
