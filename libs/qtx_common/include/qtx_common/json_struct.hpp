// One table per struct maps it to JSON: its writer and both readers walk the same fields.
//
// A table lists the fields in declaration order (the written order, and the order in which
// a missing one is reported) and carries the struct's reading policy: whether every field
// is required, whether an array of the field values is read too, and whether a field whose
// value does not read fails the struct or keeps its default.
//
// Values of the usual types read and write here; other types plug in through
// `bool read_json_value(R&, T&)` and `void write_json_value(std::string&, const T&)`,
// found by argument-dependent lookup, or through a codec on the one field that needs it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qtx_common/flat_map.hpp"
#include "qtx_common/json.hpp"

namespace qtx_common::json {

// What a data fault in a field's value does: fail the struct, or leave the field at its
// default and read on. AsTable takes the table's choice.
enum class Faults : std::uint8_t { AsTable, Strict, Lenient };

// Whether a struct also reads from an array of its field values in order: not at all, up
// to one value per field (the rest keep their defaults), or exactly one per field.
enum class ArrayForm : std::uint8_t { None, UpTo, Exactly };

struct Policy {
    // A missing member fails the struct (once its closing brace is read), or keeps the
    // field's value.
    bool fields_required = true;
    ArrayForm array = ArrayForm::None;
    Faults faults = Faults::Strict;
    // ArrayForm::Exactly: what a short array is told to be, "struct X with N elements".
    std::string_view expected_array = {};
};

// Longer than any member name; a table with a longer one does not build (or, built at run
// time, ends the process at start-up).
inline constexpr std::size_t kMaxFieldName = 45;
inline constexpr std::size_t kKeyCapacity = kMaxFieldName + 3;

template <class S>
struct Field {
    std::string_view name;
    bool (*read_text)(TextReader&, S&);
    bool (*read_tree)(ContentReader&, S&);
    void (*write)(std::string&, const S&);
    void (*reset)(S&);
    // The writer leaves the member out when this says so.
    bool (*omit)(const S&) = nullptr;
    Faults faults = Faults::AsTable;
    // `"name":`, so that the writer puts out a member's name in one fixed-size copy (the
    // names are plain identifiers: nothing in them needs escaping).
    std::array<char, kKeyCapacity> key{};
    std::uint8_t key_size = 0;

    template <class R>
    bool read(R& r, S& s) const {
        if constexpr (std::is_same_v<R, ContentReader>)
            return read_tree(r, s);
        else
            return read_text(r, s);
    }
};

// What a struct's JSON calls it, its fields and, optionally, its policy (the default one
// is the strict form: an object with every field, unknown members skipped). Specialised
// per type:
//   template <> struct StructInfo<X> {
//       static constexpr std::string_view expected = "struct X";
//       static constexpr Policy policy = {...};
//       static std::span<const Field<X>> fields();
//   };
template <class S>
struct StructInfo;

template <class S>
concept JsonStruct = requires {
    StructInfo<S>::fields();
};

template <class S>
constexpr Policy policy_of() {
    if constexpr (requires { StructInfo<S>::policy; })
        return StructInfo<S>::policy;
    else
        return {};
}

namespace detail {

template <class R, class S>
bool read_field(R& r, const Field<S>& f, S& out, Faults table) {
    if (f.read(r, out)) return true;
    const Faults faults = f.faults == Faults::AsTable ? table : f.faults;
    if (faults != Faults::Lenient || !r.drop_data_error()) return false;
    f.reset(out);
    return true;
}

template <class R, class S>
bool read_struct_array(R& r, S& out) {
    constexpr Policy policy = policy_of<S>();
    auto fields = StructInfo<S>::fields();
    Container c;
    if (!r.begin_array(c, StructInfo<S>::expected)) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        bool ok;
        if constexpr (policy.array == ArrayForm::Exactly) {
            ok = tuple_element(r, c, i, policy.expected_array) &&
                 read_field(r, fields[i], out, policy.faults);
        } else {
            bool has;
            ok = r.next_element(c, has) && (!has || read_field(r, fields[i], out, policy.faults));
            if (ok && !has) break;
        }
        if (!ok) {
            r.abandon(c, ']');
            return false;
        }
    }
    return r.end_array(c);
}

}  // namespace detail

// Unknown members are skipped; a repeated one fails.
template <class R, JsonStruct S>
bool read_struct(R& r, S& out) {
    constexpr Policy policy = policy_of<S>();
    if constexpr (policy.array != ArrayForm::None) {
        const Type type = r.peek();
        if (type == Type::Array) return detail::read_struct_array(r, out);
        if (type != Type::Object) return r.fail_invalid_type(StructInfo<S>::expected);
    }
    auto fields = StructInfo<S>::fields();
    Container c;
    if (!r.begin_object(c, StructInfo<S>::expected)) return false;
    std::uint32_t seen = 0;
    std::size_t next = 0;
    for (;;) {
        // Members usually come in the table's order: the one after the last is tried first,
        // on the text itself where the reader can.
        std::size_t i = next;
        bool taken = false;
        if constexpr (requires { r.take_key(c, std::string_view()); })
            taken = i < fields.size() && r.take_key(c, {fields[i].key.data(), fields[i].key_size});
        if (!taken) {
            std::string_view key;
            bool has;
            if (!r.next_key(c, key, has)) break;
            if (!has) {
                if (!r.end_object(c)) return false;
                if constexpr (policy.fields_required) {
                    for (std::size_t f = 0; f < fields.size(); ++f)
                        if (!(seen & (1u << f))) return fail_missing_field(r, fields[f].name);
                }
                return true;
            }
            if (i >= fields.size() || !detail::same_name(fields[i].name, key)) {
                i = 0;
                while (i < fields.size() && !detail::same_name(fields[i].name, key))
                    ++i;
            }
            if (i == fields.size()) {
                if (!r.skip_value()) break;
                continue;
            }
        }
        next = i + 1;
        auto bit = 1u << i;
        if (seen & bit) {
            fail_duplicate_field(r, fields[i].name);
            break;
        }
        seen |= bit;
        if (!detail::read_field(r, fields[i], out, policy.faults)) break;
    }
    r.abandon(c, '}');
    return false;
}

// ---- Reading values (both readers) ----------------------------------------------------

// A class so that every overload sees the others.
template <class R>
struct ValueReader {
    R& r;

    bool read(std::string& v) { return r.read_string(v, "a string"); }
    bool read(bool& v) { return r.read_bool(v, "a boolean"); }
    bool read(std::uint8_t& v) { return r.read_int(v, "u8"); }
    bool read(std::uint16_t& v) { return r.read_int(v, "u16"); }
    bool read(std::int32_t& v) { return r.read_int(v, "i32"); }
    bool read(std::uint32_t& v) { return r.read_int(v, "u32"); }
    bool read(std::int64_t& v) { return r.read_i64(v, "i64"); }
    bool read(std::uint64_t& v) { return r.read_u64(v, "u64"); }
    bool read(std::vector<std::uint8_t>& v) { return read_bytes(r, v); }

    template <class V, class Compare>
    bool read(FlatMap<std::string, V, Compare>& map) {
        return read_map(r, map, [&](V& v) { return read(v); });
    }

    template <class T>
    bool read(std::vector<T>& list) {
        Container c;
        if (!r.begin_array(c, "a sequence")) return false;
        list.clear();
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
        bool ok = ((tuple_element(r, c, i++, short_expected) && read_element()) && ...);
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

    template <JsonStruct S>
    bool read(S& out) {
        return read_struct(r, out);
    }

    template <class T>
    requires requires(R& reader, T& v) { read_json_value(reader, v); }
    bool read(T& v) { return read_json_value(r, v); }
};

template <class R, class T>
bool read_value(R& r, T& v) {
    return ValueReader<R>{r}.read(v);
}

// ---- Writing values ------------------------------------------------------------------

inline void write_value(std::string& out, const std::string& v) {
    write_string(out, v);
}
inline void write_value(std::string& out, bool v) {
    write_bool(out, v);
}
template <class Int>
requires(std::is_integral_v<Int> &&
         !std::is_same_v<Int, bool>) inline void write_value(std::string& out, Int v) {
    write_int(out, v);
}
inline void write_value(std::string& out, const std::vector<std::uint8_t>& v) {
    write_bytes(out, v);
}
template <class V, class Compare>
void write_value(std::string& out, const FlatMap<std::string, V, Compare>& map);
template <class A, class B>
void write_value(std::string& out, const std::pair<A, B>& v);
template <class T>
void write_value(std::string& out, const std::optional<T>& v);
template <class T>
void write_value(std::string& out, const std::vector<T>& list);
template <JsonStruct S>
void write_value(std::string& out, const S& s);
template <class T>
requires requires(std::string& out, const T& v) {
    write_json_value(out, v);
}
void write_value(std::string& out, const T& v) {
    write_json_value(out, v);
}

template <JsonStruct S>
void write_struct(std::string& out, const S& s) {
    bool first = true;
    out.push_back('{');
    for (const auto& f : StructInfo<S>::fields()) {
        if (f.omit && f.omit(s)) continue;
        if (!first) out.push_back(',');
        first = false;
        // A copy of constant size is a few moves; the padding is cut off again.
        const std::size_t at = out.size();
        out.append(f.key.data(), kKeyCapacity);
        out.resize(at + f.key_size);
        f.write(out, s);
    }
    out.push_back('}');
}

template <class V, class Compare>
void write_value(std::string& out, const FlatMap<std::string, V, Compare>& map) {
    write_map(out, map, [&](const V& v) { write_value(out, v); });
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
template <JsonStruct S>
void write_value(std::string& out, const S& s) {
    write_struct(out, s);
}

// ---- Table entries -------------------------------------------------------------------

// How a field's value reads and writes; a field with an odd form names its own codec.
struct ValueCodec {
    template <class R, class T>
    static bool read(R& r, T& v) {
        return ValueReader<R>{r}.read(v);
    }
    template <class T>
    static void write(std::string& out, const T& v) {
        write_value(out, v);
    }
};

template <class T>
struct MemberOf;
template <class S, class M>
struct MemberOf<M S::*> {
    using Struct = S;
    using Type = M;
};
template <auto Member>
using StructOf = typename MemberOf<decltype(Member)>::Struct;

template <class S>
struct FieldOptions {
    Faults faults = Faults::AsTable;
    bool (*omit)(const S&) = nullptr;
};

// The table entry of one member: field<&S::member>("member"), field<&S::m, Codec>("m"),
// field<&S::m>("m", {.faults = Faults::Strict}).
template <auto Member, class Codec = ValueCodec>
constexpr Field<StructOf<Member>> field(std::string_view name,
                                        FieldOptions<StructOf<Member>> options = {}) {
    using S = StructOf<Member>;
    using M = typename MemberOf<decltype(Member)>::Type;
    Field<S> f{name,
               [](TextReader& r, S& s) { return Codec::read(r, s.*Member); },
               [](ContentReader& r, S& s) { return Codec::read(r, s.*Member); },
               [](std::string& out, const S& s) { Codec::write(out, s.*Member); },
               [](S& s) { s.*Member = M{}; },
               options.omit,
               options.faults};
    if (name.size() > kMaxFieldName) std::terminate();
    std::size_t n = 0;
    f.key[n++] = '"';
    for (char c : name)
        f.key[n++] = c;
    f.key[n++] = '"';
    f.key[n++] = ':';
    f.key_size = static_cast<std::uint8_t>(n);
    return f;
}

}  // namespace qtx_common::json
