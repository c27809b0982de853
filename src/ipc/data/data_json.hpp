// The JSON building blocks of the message set, shared by the Data envelope and the nested
// payload types: the tagged-enum form {"t":<variant>,"c":<content>} and the forms of the
// message set's own value types. Struct field tables and the usual values come from
// qtx_common's JSON layer.
//
// Every reader is a template over the reader type R: TextReader reads straight from the
// frame's text, ContentReader walks a value that was parsed before its type was known.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "halvoran/ipc/data.hpp"
#include "qtx_common/config/config_json.hpp"
#include "qtx_common/json.hpp"
#include "qtx_common/json_struct.hpp"

namespace libhalvoran::ipc {

namespace json = qtx_common::json;
using json::Container;
using json::ContentReader;
using json::Field;
using json::field;
using json::JsonStruct;
using json::StructInfo;
using json::TextReader;
using json::Type;
using json::ValueReader;
using json::write_struct;
using json::write_value;

template <class R>
inline constexpr bool kBuffered = std::is_same_v<R, ContentReader>;

// ---- The message set's own values ----------------------------------------------------

inline void write_json_value(std::string& out, const SharedBytes& v) {
    json::write_bytes(out, v.view());
}

// A shared buffer also reads from a string, taking its bytes.
template <class R>
bool read_json_value(R& r, SharedBytes& v) {
    Bytes b;
    if (r.peek() == Type::String) {
        std::string s;
        if (!r.read_string_bytes(s, "byte array")) return false;
        b.assign(s.begin(), s.end());
    } else if (r.peek() != Type::Array) {
        return r.fail_invalid_type("byte array");
    } else if (!json::read_bytes(r, b)) {
        return false;
    }
    v = SharedBytes(std::move(b));
    return true;
}

// {"Ok":<bytes>} or {"Err":<text>}; FileResult is a std::variant, so its fields name this
// codec rather than relying on argument-dependent lookup.
struct FileResultCodec {
    static void write(std::string& out, const FileResult& result) {
        if (const auto* bytes = std::get_if<Bytes>(&result)) {
            out.append("{\"Ok\":");
            json::write_bytes(out, *bytes);
        } else {
            out.append("{\"Err\":");
            json::write_string(out, std::get<std::string>(result));
        }
        out.push_back('}');
    }

    template <class R>
    static bool read(R& r, FileResult& out) {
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
                ok = json::read_value(r, out.emplace<Bytes>());
            else if (key == "Err")
                ok = json::read_value(r, out.emplace<std::string>());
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
};

// ---- Tagged enums --------------------------------------------------------------------

enum class VariantPayload : std::uint8_t { Unit, Optional, Required };

// The variants of one tagged enum, in index order.
struct TaggedEnum {
    std::string_view name;      // "FS"
    std::string_view expected;  // "adjacently tagged enum FS"
    std::span<const std::string_view> variants;
    std::span<const VariantPayload> payloads;  // parallel to variants
};

// {"t":"<variant>"} for a unit variant.
inline void write_tagged_unit(std::string& out, std::string_view variant) {
    out.append("{\"t\":");
    json::write_string(out, variant);
    out.push_back('}');
}
// {"t":"<variant>","c":<content>}; write_content(out) appends the content.
template <class WriteContent>
void write_tagged(std::string& out, std::string_view variant, WriteContent&& write_content) {
    out.append("{\"t\":");
    json::write_string(out, variant);
    out.append(",\"c\":");
    write_content(out);
    out.push_back('}');
}

// An object form that has no member, or more than one.
template <class R>
bool fail_not_single_key(R& r) {
    if constexpr (kBuffered<R>)
        return r.fail_data("invalid value: map, expected map with a single key");
    else
        return r.fail_syntax("expected value");
}

// The value of a key without payload: null (buffered reading: also {}).
template <class R>
bool read_unit_value(R& r) {
    if constexpr (kBuffered<R>) {
        const auto& node = r.current();
        if (node.kind == json::BufferedContent::Kind::Object && node.items.empty()) return true;
    }
    return r.read_null("unit");
}

// One externally tagged value: the bare name of a variant without payload, or an object
// whose one member is named after the variant and holds its payload (null when it has
// none). Variants from first_newtype on carry a payload, read by read_newtype(r, index).
template <class R, class ReadNewtype>
bool read_single_key(R& r, std::span<const std::string_view> names, std::size_t first_newtype,
                     std::size_t& index, ReadNewtype&& read_newtype) {
    auto lookup = [&](std::string_view name) {
        auto it = std::ranges::find(names, name);
        if (it == names.end()) return json::fail_unknown_variant(r, name, names);
        index = static_cast<std::size_t>(it - names.begin());
        return true;
    };
    const Type type = r.peek();
    if (type == Type::String) {
        std::string_view name;
        if (!r.read_string_view(name, "string or map") || !lookup(name)) return false;
        if (index >= first_newtype)
            return r.fail_data("invalid type: unit variant, expected newtype variant");
        return true;
    }
    if (type != Type::Object) {
        if constexpr (kBuffered<R>)
            return r.fail_invalid_type("string or map");
        else
            return r.fail_syntax("expected value");
    }
    Container c;
    if (!r.begin_object(c, "string or map")) return false;
    auto body = [&] {
        std::string_view key;
        bool has;
        if (!r.next_key(c, key, has)) return false;
        if (!has) return fail_not_single_key(r);
        if (!lookup(key)) return false;
        if (!(index >= first_newtype ? read_newtype(r, index) : read_unit_value(r))) return false;
        if (!r.next_key(c, key, has)) return false;
        if (has) return fail_not_single_key(r);
        return true;
    };
    if (!body()) {
        r.abandon(c, '}');
        return false;
    }
    return r.end_object(c);
}

namespace tagged_detail {

template <class R>
bool variant_from_name(R& r, const TaggedEnum& e, std::string_view name, std::size_t& v) {
    auto it = std::ranges::find(e.variants, name);
    if (it == e.variants.end()) return json::fail_unknown_variant(r, name, e.variants);
    v = static_cast<std::size_t>(it - e.variants.begin());
    return true;
}

// The first element of the array form: the name; buffered reading also takes the index.
template <class R>
bool read_array_tag(R& r, const TaggedEnum& e, std::size_t& v) {
    if constexpr (kBuffered<R>) {
        const auto& node = r.current();
        if (node.kind == json::BufferedContent::Kind::U64) {
            if (node.u64 >= e.variants.size())
                return r.fail_data("invalid value: integer `" + std::to_string(node.u64) +
                                   "`, expected variant index 0 <= i < " +
                                   std::to_string(e.variants.size()));
            v = static_cast<std::size_t>(node.u64);
            return true;
        }
    }
    std::string_view name;
    if (!r.read_string_view(name, "variant identifier")) return false;
    return variant_from_name(r, e, name, v);
}

// The value of "t": the name, or an object {"<name>":null} (buffered reading: also {}).
template <class R>
bool read_object_tag(R& r, const TaggedEnum& e, std::size_t& v) {
    return read_single_key(r, e.variants, e.variants.size(), v,
                           [](R&, std::size_t) { return false; });
}

template <class R, class ReadContent>
bool read_content_of(R& r, const TaggedEnum& e, std::size_t v, ReadContent& content) {
    if (e.payloads[v] == VariantPayload::Unit) {
        if (r.take_null()) {
            // The variant is still made: its reader sees the null.
            const json::BufferedContent null;
            ContentReader cr(null);
            return content(cr, v);
        }
        return r.fail_invalid_type("unit variant " + std::string(e.name) +
                                   "::" + std::string(e.variants[v]));
    }
    return content(r, v);
}

// A value held before its tag was known, read as the content of variant v.
template <class R, class ReadContent>
bool read_held_content(R& r, const TaggedEnum& e, std::size_t v, const json::BufferedContent& held,
                       ReadContent& content) {
    ContentReader cr(held);
    if (read_content_of(cr, e, v, content)) return true;
    return r.fail_data(cr.error().message);
}

enum class Member { T, C, End };

// Skips members other than "t" and "c"; positions at the value of the one found.
template <class R>
bool next_tagged_member(R& r, Container& c, Member& m) {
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

template <class R, class ReadContent>
bool read_object_form(R& r, const TaggedEnum& e, ReadContent& content) {
    Container c;
    if (!r.begin_object(c, e.expected)) return false;
    auto body = [&] {
        Member m;
        if (!next_tagged_member(r, c, m)) return false;
        if (m == Member::End) return json::fail_missing_field(r, "t");
        std::size_t v = 0;
        if (m == Member::T) {
            if (!read_object_tag(r, e, v) || !next_tagged_member(r, c, m)) return false;
            if (m == Member::T) return json::fail_duplicate_field(r, "t");
            if (m == Member::End) {
                switch (e.payloads[v]) {
                    case VariantPayload::Unit:
                    case VariantPayload::Optional: {
                        // A unit, or the absent payload: its reader sees null.
                        const json::BufferedContent null;
                        return read_held_content(r, e, v, null, content);
                    }
                    case VariantPayload::Required:
                        break;
                }
                return json::fail_missing_field(r, "c");
            }
            if (!read_content_of(r, e, v, content)) return false;
        } else {
            // Content first: hold it until the tag names its type.
            json::BufferedContent storage;
            const json::BufferedContent* held = &storage;
            if constexpr (kBuffered<R>)
                held = &r.current();
            else if (!r.read_content(storage))
                return false;
            if (!next_tagged_member(r, c, m)) return false;
            if (m == Member::C) return json::fail_duplicate_field(r, "c");
            if (m == Member::End) return json::fail_missing_field(r, "t");
            if (!read_object_tag(r, e, v) || !read_held_content(r, e, v, *held, content))
                return false;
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

// ["<variant>",<content>]
template <class R, class ReadContent>
bool read_array_form(R& r, const TaggedEnum& e, ReadContent& content) {
    Container c;
    if (!r.begin_array(c, e.expected)) return false;
    std::size_t v = 0;
    bool ok = json::tuple_element(r, c, 0, e.expected) && read_array_tag(r, e, v) &&
              json::tuple_element(r, c, 1, e.expected) && read_content_of(r, e, v, content);
    if (!ok) {
        r.abandon(c, ']');
        return false;
    }
    return r.end_array(c);
}

}  // namespace tagged_detail

// One tagged-enum value in its object or array form. content(reader, variant) makes the
// variant and reads its content; it is called with R& or, for content that came before its
// tag, with a ContentReader&, so it is a generic lambda. For a unit variant, and for an
// absent optional payload, it is called with a ContentReader over null (a unit's content
// has been checked to be null already).
template <class R, class ReadContent>
bool read_tagged(R& r, const TaggedEnum& e, ReadContent&& content) {
    switch (r.peek()) {
        case Type::Object:
            return tagged_detail::read_object_form(r, e, content);
        case Type::Array:
            return tagged_detail::read_array_form(r, e, content);
        default:
            return r.fail_invalid_type(e.expected);
    }
}

// ---- The nested payloads of Data, one pair of functions per kind ---------------------
// Each lives with its type; R is TextReader or ContentReader (both instantiated).

void write_payload(std::string& out, const data::FS& v);
template <class R>
bool read_payload(R& r, data::FS& v);

void write_payload(std::string& out, const data::Keyboard& v);
template <class R>
bool read_payload(R& r, data::Keyboard& v);
void write_payload(std::string& out, const data::KeyboardResponse& v);
template <class R>
bool read_payload(R& r, data::KeyboardResponse& v);
void write_payload(std::string& out, const data::Mouse& v);
template <class R>
bool read_payload(R& r, data::Mouse& v);
void write_payload(std::string& out, const data::Control& v);
template <class R>
bool read_payload(R& r, data::Control& v);

void write_payload(std::string& out, const data::PrivacyModeState& v);
template <class R>
bool read_payload(R& r, data::PrivacyModeState& v);
void write_payload(std::string& out, const data::DataPortableService& v);
template <class R>
bool read_payload(R& r, data::DataPortableService& v);
void write_payload(std::string& out, const data::Whiteboard& v);
template <class R>
bool read_payload(R& r, data::Whiteboard& v);

}  // namespace libhalvoran::ipc
