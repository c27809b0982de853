#include "qtx_common/rendezvous/codec.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "field_tables.hpp"
#include "qtx_common/utf8.hpp"
#include "unknown_fields_access.hpp"

namespace qtx_common::rendezvous {

namespace {

using namespace detail;

constexpr std::uint32_t kWireVarint = 0;
constexpr std::uint32_t kWireFixed64 = 1;
constexpr std::uint32_t kWireLengthDelimited = 2;
constexpr std::uint32_t kWireStartGroup = 3;
constexpr std::uint32_t kWireEndGroup = 4;
constexpr std::uint32_t kWireFixed32 = 5;

// ---- Decoding ---------------------------------------------------------------------------

struct Decoder {
    const std::uint8_t* pos;
    const std::uint8_t* limit;  // the end of the message being read
    int depth = 0;
    DecodeErrc error{};

    bool fail(DecodeErrc e) {
        error = e;
        return false;
    }
    std::size_t left() const { return static_cast<std::size_t>(limit - pos); }
};

[[gnu::noinline]] bool read_varint_slow(Decoder& d, std::uint64_t& value) {
    std::uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
        if (d.pos == d.limit) return d.fail(DecodeErrc::truncated);
        const std::uint8_t byte = *d.pos++;
        result |= std::uint64_t{byte & 0x7Fu} << (7 * i);
        if (byte < 0x80) {
            value = result;
            return true;
        }
    }
    return d.fail(DecodeErrc::varint_too_long);
}

inline bool read_varint(Decoder& d, std::uint64_t& value) {
    if (d.pos != d.limit && *d.pos < 0x80) {
        value = *d.pos++;
        return true;
    }
    return read_varint_slow(d, value);
}

// A length, checked against the end of the enclosing message before anything is done
// with it.
inline bool read_length(Decoder& d, std::size_t& length) {
    std::uint64_t value;
    if (!read_varint(d, value)) return false;
    if (value > d.left()) return d.fail(DecodeErrc::length_out_of_bounds);
    length = static_cast<std::size_t>(value);
    return true;
}

bool read_fixed(Decoder& d, std::size_t width, std::uint64_t& value) {
    if (d.left() < width) return d.fail(DecodeErrc::truncated);
    value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= std::uint64_t{d.pos[i]} << (8 * i);
    d.pos += width;
    return true;
}

inline bool read_value(Decoder& d, std::int32_t& out) {
    std::uint64_t value;
    if (!read_varint(d, value)) return false;
    const auto wide = static_cast<std::int64_t>(value);
    if (wide < std::numeric_limits<std::int32_t>::min() ||
        wide > std::numeric_limits<std::int32_t>::max())
        return d.fail(DecodeErrc::int32_out_of_range);
    out = static_cast<std::int32_t>(wide);
    return true;
}

inline bool read_value(Decoder& d, std::int64_t& out) {
    std::uint64_t value;
    if (!read_varint(d, value)) return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

inline bool read_value(Decoder& d, bool& out) {
    std::uint64_t value;
    if (!read_varint(d, value)) return false;
    out = value != 0;
    return true;
}

inline bool read_text(Decoder& d, std::string_view& text) {
    std::size_t length;
    if (!read_length(d, length)) return false;
    text = std::string_view(reinterpret_cast<const char*>(d.pos), length);
    if (!is_valid_utf8(text)) return d.fail(DecodeErrc::invalid_utf8);
    d.pos += length;
    return true;
}

inline bool read_value(Decoder& d, std::string& out) {
    std::string_view text;
    if (!read_text(d, text)) return false;
    out.assign(text);
    return true;
}

inline bool read_value(Decoder& d, Bytes& out) {
    std::size_t length;
    if (!read_length(d, length)) return false;
    out = Bytes(std::span(d.pos, length));
    d.pos += length;
    return true;
}

template <Message M>
bool decode_message(Decoder& d, M& message);

// A nested message into a freshly made m.
template <Message M>
bool read_value(Decoder& d, M& m) {
    if (d.depth >= kMaxNestingDepth) return d.fail(DecodeErrc::too_deep);
    std::size_t length;
    if (!read_length(d, length)) return false;
    const std::uint8_t* const outer = d.limit;
    d.limit = d.pos + length;
    ++d.depth;
    if (!decode_message(d, m)) return false;
    --d.depth;
    d.limit = outer;
    return true;
}

// One occurrence of field F into m: a singular field takes the new value, a nested message
// is replaced, a list grows, a one-of switches to this member.
template <class F, class M>
bool read_field(Decoder& d, M& m) {
    using T = typename F::Value;
    auto& slot = m.*F::member;
    if constexpr (requires { F::index; }) {
        return read_value(d, slot.template emplace<F::index>());
    } else if constexpr (IsOptional<T>::value) {
        return read_value(d, slot.emplace());
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        // Built in place: cheaper than assigning to an empty element.
        std::string_view text;
        if (!read_text(d, text)) return false;
        slot.emplace_back(text);
        return true;
    } else if constexpr (IsVector<T>::value) {
        return read_value(d, slot.emplace_back());
    } else {
        return read_value(d, slot);
    }
}

// 1: read, 0: not a field of M (with that wire type), -1: failed.
template <class M, class... F>
inline int read_known(Decoder& d, std::uint32_t tag, M& m, FieldList<F...> /*fields*/) {
    int outcome = 0;
    (void)((tag == tag_of<F>() ? (outcome = read_field<F>(d, m) ? 1 : -1, true) : false) || ...);
    return outcome;
}

// Skips a group whose start tag was just read, up to its end tag at the same level.
bool skip_group(Decoder& d) {
    const int base = d.depth;
    if (d.depth >= kMaxNestingDepth) return d.fail(DecodeErrc::too_deep);
    ++d.depth;
    while (d.depth > base) {
        if (d.pos == d.limit) return d.fail(DecodeErrc::truncated);
        std::uint64_t tag;
        if (!read_varint(d, tag)) return false;
        if (tag > std::numeric_limits<std::uint32_t>::max())
            return d.fail(DecodeErrc::tag_too_large);
        if (tag >> 3 == 0) return d.fail(DecodeErrc::invalid_tag);
        std::uint64_t value;
        std::size_t length;
        switch (tag & 7) {
            case kWireVarint:
                if (!read_varint(d, value)) return false;
                break;
            case kWireFixed64:
                if (!read_fixed(d, 8, value)) return false;
                break;
            case kWireFixed32:
                if (!read_fixed(d, 4, value)) return false;
                break;
            case kWireLengthDelimited:
                if (!read_length(d, length)) return false;
                d.pos += length;
                break;
            case kWireStartGroup:
                if (d.depth >= kMaxNestingDepth) return d.fail(DecodeErrc::too_deep);
                ++d.depth;
                break;
            case kWireEndGroup:
                --d.depth;
                break;
            default:
                return d.fail(DecodeErrc::invalid_tag);
        }
    }
    return true;
}

bool read_unknown(Decoder& d, std::uint32_t tag, UnknownFields& unknown) {
    const std::uint32_t number = tag >> 3;
    if (number == 0) return d.fail(DecodeErrc::invalid_tag);
    UnknownField field;
    field.number = number;
    switch (tag & 7) {
        case kWireVarint:
            field.kind = UnknownKind::Varint;
            if (!read_varint(d, field.value)) return false;
            break;
        case kWireFixed64:
            field.kind = UnknownKind::Fixed64;
            if (!read_fixed(d, 8, field.value)) return false;
            break;
        case kWireFixed32:
            field.kind = UnknownKind::Fixed32;
            if (!read_fixed(d, 4, field.value)) return false;
            break;
        case kWireLengthDelimited:
            field.kind = UnknownKind::LengthDelimited;
            if (!read_value(d, field.bytes)) return false;
            break;
        case kWireStartGroup:
            return skip_group(d);
        case kWireEndGroup:
            return d.fail(DecodeErrc::unmatched_end_group);
        default:
            return d.fail(DecodeErrc::invalid_tag);
    }
    UnknownFieldsAccess::append(unknown, std::move(field));
    return true;
}

// The packet's fields are the 23 members of one one-of: looked up by field number in a table
// made from its field list rather than tested one by one.
using PacketFieldList = FieldTable<RendezvousPacket>::type;

template <class... F>
constexpr auto member_readers(FieldList<F...> /*fields*/) {
    return std::array<bool (*)(Decoder&, RendezvousPacket&), sizeof...(F)>{
        &read_field<F, RendezvousPacket>...};
}
constexpr auto kMemberReaders = member_readers(PacketFieldList{});

template <Message M>
inline int read_known(Decoder& d, std::uint32_t tag, M& m) {
    if constexpr (std::is_same_v<M, RendezvousPacket>) {
        const std::uint32_t number = tag >> 3;
        if ((tag & 7) != kWireLengthDelimited || number < kFirstMember || number > kLastMember)
            return 0;
        return kMemberReaders[number - kFirstMember](d, m) ? 1 : -1;
    } else {
        return read_known(d, tag, m, typename FieldTable<M>::type{});
    }
}

template <Message M>
bool decode_message(Decoder& d, M& message) {
    while (d.pos != d.limit) {
        std::uint64_t tag;
        if (!read_varint(d, tag)) return false;
        if (tag > std::numeric_limits<std::uint32_t>::max())
            return d.fail(DecodeErrc::tag_too_large);
        const auto tag32 = static_cast<std::uint32_t>(tag);
        const int known = read_known(d, tag32, message);
        if (known > 0) continue;
        if (known < 0 || !read_unknown(d, tag32, message.unknown)) return false;
    }
    if (!message.unknown.empty()) UnknownFieldsAccess::restore_order(message.unknown);
    return true;
}

// ---- Size pass --------------------------------------------------------------------------

constexpr std::size_t varint_size(std::uint64_t value) {
    // 1 byte per 7 significant bits, at least one.
    const int bits = 64 - __builtin_clzll(value | 1);
    return static_cast<std::size_t>((bits * 9 + 64) / 64);
}

inline std::uint64_t varint_of(std::int32_t value) {
    // Sign-extended: a negative value takes ten bytes.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

template <Message M>
std::size_t message_size(const M& m);

inline std::size_t value_size(std::int32_t v) {
    return varint_size(varint_of(v));
}
inline std::size_t value_size(std::int64_t v) {
    return varint_size(static_cast<std::uint64_t>(v));
}
inline std::size_t value_size(bool /*v*/) {
    return 1;
}
inline std::size_t value_size(const std::string& v) {
    return varint_size(v.size()) + v.size();
}
inline std::size_t value_size(const Bytes& v) {
    return varint_size(v.size()) + v.size();
}
template <Message M>
std::size_t value_size(const M& m) {
    const std::size_t size = message_size(m);
    return varint_size(size) + size;
}

template <class T>
inline bool is_default(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>)
        return v.empty();
    else
        return v == T{};
}

template <class F, class M>
std::size_t field_size(const M& m) {
    using T = typename F::Value;
    constexpr std::size_t tag_size = varint_size(tag_of<F>());
    const auto& slot = m.*F::member;
    if constexpr (requires { F::index; }) {
        const auto* value = std::get_if<F::index>(&slot);
        return value == nullptr ? 0 : tag_size + value_size(*value);
    } else if constexpr (IsOptional<T>::value) {
        return slot ? tag_size + value_size(*slot) : 0;
    } else if constexpr (IsVector<T>::value) {
        std::size_t size = tag_size * slot.size();
        for (const auto& element : slot)
            size += value_size(element);
        return size;
    } else {
        return is_default(slot) ? 0 : tag_size + value_size(slot);
    }
}

std::size_t unknown_size(const UnknownFields& unknown) {
    std::size_t size = 0;
    for (const UnknownField& field : unknown.fields()) {
        size += varint_size(std::uint64_t{field.number} << 3);
        switch (field.kind) {
            case UnknownKind::Fixed32:
                size += 4;
                break;
            case UnknownKind::Fixed64:
                size += 8;
                break;
            case UnknownKind::Varint:
                size += varint_size(field.value);
                break;
            case UnknownKind::LengthDelimited:
                size += value_size(field.bytes);
                break;
        }
    }
    return size;
}

template <class M, class... F>
std::size_t fields_size(const M& m, FieldList<F...> /*fields*/) {
    return (field_size<F>(m) + ... + 0);
}

std::size_t no_member_size(const RendezvousPacket& /*packet*/) {
    return 0;
}
template <class... F>
constexpr auto member_sizes(FieldList<F...> /*fields*/) {
    return std::array<std::size_t (*)(const RendezvousPacket&), sizeof...(F) + 1>{
        &no_member_size, &field_size<F, RendezvousPacket>...};
}
constexpr auto kMemberSizes = member_sizes(PacketFieldList{});

template <Message M>
std::size_t message_size(const M& m) {
    std::size_t size;
    if constexpr (std::is_same_v<M, RendezvousPacket>)
        size = kMemberSizes[m.body.index()](m);
    else
        size = fields_size(m, typename FieldTable<M>::type{});
    if (!m.unknown.empty()) size += unknown_size(m.unknown);
    m.recorded_size.set(size);
    return size;
}

// ---- Write pass -------------------------------------------------------------------------

inline std::uint8_t* write_varint(std::uint8_t* out, std::uint64_t value) {
    while (value >= 0x80) {
        *out++ = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

inline std::uint8_t* write_raw(std::uint8_t* out, const std::uint8_t* data, std::size_t size) {
    if (size != 0) std::memcpy(out, data, size);
    return out + size;
}

template <Message M>
std::uint8_t* write_message(std::uint8_t* out, const M& m);

inline std::uint8_t* write_value(std::uint8_t* out, std::int32_t v) {
    return write_varint(out, varint_of(v));
}
inline std::uint8_t* write_value(std::uint8_t* out, std::int64_t v) {
    return write_varint(out, static_cast<std::uint64_t>(v));
}
inline std::uint8_t* write_value(std::uint8_t* out, bool v) {
    *out = v ? 1 : 0;
    return out + 1;
}
inline std::uint8_t* write_value(std::uint8_t* out, const std::string& v) {
    out = write_varint(out, v.size());
    return write_raw(out, reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
}
inline std::uint8_t* write_value(std::uint8_t* out, const Bytes& v) {
    out = write_varint(out, v.size());
    return write_raw(out, v.data(), v.size());
}
template <Message M>
std::uint8_t* write_value(std::uint8_t* out, const M& m) {
    out = write_varint(out, m.recorded_size.get());
    return write_message(out, m);
}

template <class F, class M>
std::uint8_t* write_field(std::uint8_t* out, const M& m) {
    using T = typename F::Value;
    constexpr std::uint64_t tag = tag_of<F>();
    const auto& slot = m.*F::member;
    if constexpr (requires { F::index; }) {
        if (const auto* value = std::get_if<F::index>(&slot))
            out = write_value(write_varint(out, tag), *value);
    } else if constexpr (IsOptional<T>::value) {
        if (slot) out = write_value(write_varint(out, tag), *slot);
    } else if constexpr (IsVector<T>::value) {
        for (const auto& element : slot)
            out = write_value(write_varint(out, tag), element);
    } else {
        if (!is_default(slot)) out = write_value(write_varint(out, tag), slot);
    }
    return out;
}

std::uint8_t* write_unknown(std::uint8_t* out, const UnknownFields& unknown) {
    for (const UnknownField& field : unknown.fields()) {
        const std::uint64_t number = std::uint64_t{field.number} << 3;
        switch (field.kind) {
            case UnknownKind::Fixed32:
                out = write_varint(out, number | kWireFixed32);
                for (int i = 0; i < 4; ++i)
                    *out++ = static_cast<std::uint8_t>(field.value >> (8 * i));
                break;
            case UnknownKind::Fixed64:
                out = write_varint(out, number | kWireFixed64);
                for (int i = 0; i < 8; ++i)
                    *out++ = static_cast<std::uint8_t>(field.value >> (8 * i));
                break;
            case UnknownKind::Varint:
                out = write_varint(write_varint(out, number | kWireVarint), field.value);
                break;
            case UnknownKind::LengthDelimited:
                out = write_value(write_varint(out, number | kWireLengthDelimited), field.bytes);
                break;
        }
    }
    return out;
}

template <class M, class... F>
std::uint8_t* write_fields(std::uint8_t* out, const M& m, FieldList<F...> /*fields*/) {
    ((out = write_field<F>(out, m)), ...);
    return out;
}

std::uint8_t* write_no_member(std::uint8_t* out, const RendezvousPacket& /*packet*/) {
    return out;
}
template <class... F>
constexpr auto member_writers(FieldList<F...> /*fields*/) {
    return std::array<std::uint8_t* (*)(std::uint8_t*, const RendezvousPacket&), sizeof...(F) + 1>{
        &write_no_member, &write_field<F, RendezvousPacket>...};
}
constexpr auto kMemberWriters = member_writers(PacketFieldList{});

template <Message M>
std::uint8_t* write_message(std::uint8_t* out, const M& m) {
    if constexpr (std::is_same_v<M, RendezvousPacket>)
        out = kMemberWriters[m.body.index()](out, m);
    else
        out = write_fields(out, m, typename FieldTable<M>::type{});
    if (!m.unknown.empty()) out = write_unknown(out, m.unknown);
    return out;
}

}  // namespace

std::size_t encoded_size(const RendezvousPacket& packet) {
    return message_size(packet);
}

void encode_rendezvous_packet(const RendezvousPacket& packet, std::vector<std::uint8_t>& out) {
    const std::size_t size = message_size(packet);
    const std::size_t start = out.size();
    out.resize(start + size);
    write_message(out.data() + start, packet);
}

std::vector<std::uint8_t> encode_rendezvous_packet(const RendezvousPacket& packet) {
    std::vector<std::uint8_t> out;
    encode_rendezvous_packet(packet, out);
    return out;
}

Result<RendezvousPacket> decode_rendezvous_packet(std::span<const std::uint8_t> input) {
    Decoder d{input.data(), input.data() + input.size()};
    RendezvousPacket packet;
    if (!decode_message(d, packet)) return make_error(make_error_code(d.error));
    return packet;
}

}  // namespace qtx_common::rendezvous
