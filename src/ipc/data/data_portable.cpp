// JSON form of the portable-service messages, the privacy-mode state triple and the
// whiteboard pair: {"t":"<Variant>","c":<content>} for the enums, arrays for the tuples.
#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "data_json.hpp"

namespace libhalvoran::ipc {

namespace {

// ---- Variant tables ------------------------------------------------------------------

constexpr std::size_t kPortableVariants = std::variant_size_v<DataPortableService>;
static_assert(kPortableVariants == 11);

// Parallel to the alternatives of DataPortableService.
constexpr std::string_view kPortableNames[] = {
    "Ping",    "Pong", "AuthToken",    "AuthResult", "ConnCount",       "Mouse",
    "Pointer", "Key",  "RequestStart", "WillClose",  "CmShowElevation",
};
static_assert(std::size(kPortableNames) == kPortableVariants);

template <class T>
constexpr VariantPayload payload_of() {
    if constexpr (std::is_empty_v<T>)
        return VariantPayload::Unit;
    else if constexpr (std::is_same_v<T, portable::ConnCount>)
        return VariantPayload::Optional;
    else
        return VariantPayload::Required;
}
template <std::size_t... I>
constexpr std::array<VariantPayload, kPortableVariants> portable_payloads(
    std::index_sequence<I...>) {
    return {payload_of<std::variant_alternative_t<I, DataPortableService>>()...};
}
constexpr auto kPortablePayloads = portable_payloads(std::make_index_sequence<kPortableVariants>());

const TaggedEnum kPortableEnum{"DataPortableService", "adjacently tagged enum DataPortableService",
                               kPortableNames, kPortablePayloads};

constexpr std::string_view kPrivacyNames[] = {"OffSucceeded", "OffByPeer", "OffUnknown"};
constexpr VariantPayload kPrivacyPayloads[] = {VariantPayload::Unit, VariantPayload::Unit,
                                               VariantPayload::Unit};
static_assert(static_cast<std::size_t>(PrivacyModeState::OffUnknown) + 1 ==
              std::size(kPrivacyNames));

const TaggedEnum kPrivacyEnum{"PrivacyModeState", "adjacently tagged enum PrivacyModeState",
                              kPrivacyNames, kPrivacyPayloads};

constexpr std::string_view kCustomEventNames[] = {"Cursor", "Clear", "Exit"};
constexpr VariantPayload kCustomEventPayloads[] = {VariantPayload::Required, VariantPayload::Unit,
                                                   VariantPayload::Unit};
static_assert(std::size(kCustomEventNames) == std::variant_size_v<CustomEvent>);

const TaggedEnum kCustomEventEnum{"CustomEvent", "adjacently tagged enum CustomEvent",
                                  kCustomEventNames, kCustomEventPayloads};

// ---- 32-bit floats -------------------------------------------------------------------

static_assert(std::numeric_limits<float>::is_iec559);

// Any JSON number. An integer goes to the nearest float in one rounding (not through a
// double); other numbers are narrowed from their double, so that the writer's shortest
// form of the largest float reads back as itself and only a larger magnitude overflows.
template <class R>
bool read_f32(R& r, float& v) {
    if (r.peek() != Type::Number) return r.fail_invalid_type("f32");
    json::BufferedContent storage;
    const json::BufferedContent* number = &storage;
    if constexpr (kBuffered<R>)
        number = &r.current();
    else if (!r.read_content(storage))
        return false;
    switch (number->kind) {
        case json::BufferedContent::Kind::U64:
            v = static_cast<float>(number->u64);
            break;
        case json::BufferedContent::Kind::I64:
            v = static_cast<float>(number->i64);
            break;
        default:
            v = static_cast<float>(number->f64);
            break;
    }
    return true;
}

// A float field's value.
struct F32Codec {
    template <class R>
    static bool read(R& r, float& v) {
        return read_f32(r, v);
    }
    static void write(std::string& out, float v) { json::write_f32(out, v); }
};

const Field<Cursor> kCursorFields[] = {
    field<&Cursor::x, F32Codec>("x"), field<&Cursor::y, F32Codec>("y"),
    field<&Cursor::argb>("argb"),     field<&Cursor::btns>("btns"),
    field<&Cursor::text>("text"),
};

}  // namespace
}  // namespace libhalvoran::ipc

// ---- Cursor --------------------------------------------------------------------------

// The object (its "t" skipped like any unknown member) or an array of the five fields.
template <>
struct qtx_common::json::StructInfo<libhalvoran::ipc::Cursor> {
    static constexpr std::string_view expected = "struct Cursor";
    static constexpr Policy policy = {.array = ArrayForm::Exactly,
                                      .expected_array = "struct Cursor with 5 elements"};
    static std::span<const Field<libhalvoran::ipc::Cursor>> fields() {
        return libhalvoran::ipc::kCursorFields;
    }
};

namespace libhalvoran::ipc {
namespace {

// {"t":"Cursor","x":..,"y":..,"argb":..,"btns":..,"text":..}: the record names its type.
void write_cursor(std::string& out, const Cursor& cursor) {
    out.append(R"({"t":"Cursor")");
    for (const auto& f : StructInfo<Cursor>::fields()) {
        json::write_key(out, f.name);
        f.write(out, cursor);
    }
    out.push_back('}');
}

// ---- CustomEvent ---------------------------------------------------------------------

void write_custom_event(std::string& out, const CustomEvent& event) {
    if (const auto* cursor = std::get_if<Cursor>(&event))
        write_tagged(out, kCustomEventNames[0], [&](std::string& o) { write_cursor(o, *cursor); });
    else
        write_tagged_unit(out, kCustomEventNames[event.index()]);
}

template <class R>
bool read_custom_event(R& r, CustomEvent& event) {
    return read_tagged(r, kCustomEventEnum, [&](auto& reader, std::size_t variant) {
        switch (variant) {
            case 0:
                return json::read_struct(reader, event.emplace<Cursor>());
            case 1:
                event.emplace<custom_event::Clear>();
                return true;
            default:
                event.emplace<custom_event::Exit>();
                return true;
        }
    });
}

// ---- DataPortableService -------------------------------------------------------------

template <class... T>
void write_content(std::string& out, const std::tuple<T...>& t) {
    out.push_back('[');
    std::apply(
        [&](const auto&... element) {
            bool first = true;
            ((out.append(first ? "" : ","), first = false, write_value(out, element)), ...);
        },
        t);
    out.push_back(']');
}
template <class T>
void write_content(std::string& out, const T& v) {
    write_value(out, v);
}

template <class R, class... T>
bool read_tuple(R& r, std::string_view expected, std::tuple<T...>& t) {
    ValueReader<R> p{r};
    return std::apply(
        [&](auto&... element) {
            return p.tuple(expected, expected, [&] { return p.read(element); }...);
        },
        t);
}

template <class R, std::size_t I>
bool read_portable(R& r, DataPortableService& out) {
    auto& variant = out.template emplace<I>();
    using T = std::remove_cvref_t<decltype(variant)>;
    if constexpr (std::is_empty_v<T>) {
        return true;  // its null content has been checked
    } else if constexpr (std::is_same_v<T, portable::ConnCount>) {
        if (r.take_null()) return true;
        return r.read_u64(variant.value.emplace(), "usize");
    } else if constexpr (std::is_same_v<T, portable::Mouse>) {
        return read_tuple(r, "a tuple of size 6", variant.value);
    } else {
        return ValueReader<R>{r}.read(variant.value);
    }
}

template <class R, std::size_t... I>
constexpr auto portable_readers(std::index_sequence<I...>) {
    return std::array<bool (*)(R&, DataPortableService&), kPortableVariants>{
        &read_portable<R, I>...};
}

template <class R>
bool read_portable_content(R& r, std::size_t variant, DataPortableService& out) {
    static constexpr auto kReaders =
        portable_readers<R>(std::make_index_sequence<kPortableVariants>());
    return kReaders[variant](r, out);
}

}  // namespace

// ---- Payloads of Data ----------------------------------------------------------------

// [<number>,{"t":"<state>"},"<text>"]
void write_payload(std::string& out, const data::PrivacyModeState& v) {
    out.push_back('[');
    json::write_int(out, v.number);
    out.push_back(',');
    write_tagged_unit(out, kPrivacyNames[static_cast<std::size_t>(v.state)]);
    out.push_back(',');
    json::write_string(out, v.text);
    out.push_back(']');
}
template <class R>
bool read_payload(R& r, data::PrivacyModeState& v) {
    ValueReader<R> p{r};
    auto read_state = [&] {
        return read_tagged(r, kPrivacyEnum, [&](auto&, std::size_t state) {
            v.state = static_cast<PrivacyModeState>(state);
            return true;
        });
    };
    return p.tuple(
        "a tuple of size 3", "a tuple of size 3", [&] { return p.read(v.number); }, read_state,
        [&] { return p.read(v.text); });
}
template bool read_payload(TextReader&, data::PrivacyModeState&);
template bool read_payload(ContentReader&, data::PrivacyModeState&);

void write_payload(std::string& out, const data::DataPortableService& v) {
    std::visit(
        [&](const auto& variant) {
            using T = std::remove_cvref_t<decltype(variant)>;
            std::string_view name = kPortableNames[v.value.index()];
            if constexpr (std::is_empty_v<T>)
                write_tagged_unit(out, name);
            else
                write_tagged(out, name, [&](std::string& o) { write_content(o, variant.value); });
        },
        v.value);
}
template <class R>
bool read_payload(R& r, data::DataPortableService& v) {
    return read_tagged(r, kPortableEnum, [&](auto& reader, std::size_t variant) {
        return read_portable_content(reader, variant, v.value);
    });
}
template bool read_payload(TextReader&, data::DataPortableService&);
template bool read_payload(ContentReader&, data::DataPortableService&);

// ["<text>",<CustomEvent>]
void write_payload(std::string& out, const data::Whiteboard& v) {
    out.push_back('[');
    json::write_string(out, v.text);
    out.push_back(',');
    write_custom_event(out, v.event);
    out.push_back(']');
}
template <class R>
bool read_payload(R& r, data::Whiteboard& v) {
    ValueReader<R> p{r};
    return p.tuple(
        "a tuple of size 2", "a tuple of size 2", [&] { return p.read(v.text); },
        [&] { return read_custom_event(r, v.event); });
}
template bool read_payload(TextReader&, data::Whiteboard&);
template bool read_payload(ContentReader&, data::Whiteboard&);

}  // namespace libhalvoran::ipc
