// The rendezvous packet and its nested messages as plain data.
//
// Fields the protocol leaves unnamed are called after their number (f1, f2, ...). A singular
// message field is a std::optional; a one-of is a std::variant whose index 0 means unset and
// whose other indexes follow the members' field numbers.
#pragma once

#include <atomic>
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

namespace qtx_common::rendezvous {

// An immutable byte buffer; copies share the storage. Compared by content.
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::span<const std::uint8_t> bytes);
    explicit Bytes(std::string_view bytes);

    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> view() const { return {data_.get(), size_}; }

    friend bool operator==(const Bytes& a, const Bytes& b);

private:
    std::shared_ptr<const std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// The kinds of an unrecognised value, in the order they are written back.
enum class UnknownKind : std::uint8_t { Fixed32, Fixed64, Varint, LengthDelimited };

struct UnknownField {
    std::uint32_t number = 0;
    UnknownKind kind = UnknownKind::Varint;
    std::uint64_t value = 0;  // Fixed32, Fixed64, Varint
    Bytes bytes{};            // LengthDelimited

    bool operator==(const UnknownField&) const = default;
};

namespace detail {
struct UnknownFieldsAccess;
}

// The fields a message received without knowing them, kept sorted by field number, then by
// kind in write order, then in arrival order, so that writing them back is deterministic.
class UnknownFields {
public:
    // Inserted at its place: meant for building a message, not for many fields out of order.
    void add(UnknownField field);
    std::span<const UnknownField> fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

    bool operator==(const UnknownFields&) const = default;

private:
    // The decoder appends in arrival order and sorts once per message, so that a peer
    // sending many fields in falling order costs no quadratic time.
    friend struct detail::UnknownFieldsAccess;
    std::vector<UnknownField> fields_;
};

// The size the last encode computed for a message, so that the write pass reads it back
// instead of recomputing it. Not part of the value: copies start at 0 and every size is
// equal. Relaxed atomic, so two threads may encode the same packet.
class RecordedSize {
public:
    RecordedSize() = default;
    RecordedSize(const RecordedSize& /*other*/) {}
    RecordedSize& operator=(const RecordedSize& /*other*/) { return *this; }
    ~RecordedSize() = default;

    std::size_t get() const { return size_.load(std::memory_order_relaxed); }
    void set(std::size_t size) const { size_.store(size, std::memory_order_relaxed); }

    friend bool operator==(const RecordedSize& /*a*/, const RecordedSize& /*b*/) { return true; }

private:
    mutable std::atomic<std::size_t> size_{0};
};

// ---- Nested messages -------------------------------------------------------------------

struct ServerListUpdate {
    std::int32_t serial = 0;
    std::vector<std::string> servers{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const ServerListUpdate&) const = default;
};

struct TextMessage {
    std::string text{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const TextMessage&) const = default;
};

struct IntMessage {
    std::int64_t value = 0;
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const IntMessage&) const = default;
};

struct StringPairMessage {
    std::string first{};
    std::string second{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const StringPairMessage&) const = default;
};

// ---- Members of the packet's body -----------------------------------------------------

struct PacketBody6 {
    std::string f1{};
    std::int32_t f2 = 0;
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody6&) const = default;
};

struct PacketBody7 {
    bool f2 = false;
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody7&) const = default;
};

struct PacketBody8 {
    std::string f1{};
    std::int32_t f2 = 0;
    std::string f3{};
    std::int32_t f4 = 0;
    std::string f5{};
    std::string f6{};
    std::int32_t f7 = 0;
    bool f8 = false;
    std::int32_t f9 = 0;
    Bytes f10{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody8&) const = default;
};

struct PacketBody9 {
    Bytes f1{};
    std::string f2{};
    std::int32_t f3 = 0;
    std::int32_t f4 = 0;
    bool f5 = false;
    std::int32_t f6 = 0;
    Bytes f7{};
    std::optional<IntMessage> f8{};
    std::optional<TextMessage> f9{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody9&) const = default;
};

struct PacketBody10 {
    Bytes f1{};
    std::string f2{};
    std::string f3{};
    std::int32_t f4 = 0;
    std::string f5{};
    std::int32_t f6 = 0;
    Bytes f7{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody10&) const = default;
};

struct PacketBody11 {
    Bytes f1{};
    Bytes f2{};
    std::int32_t f3 = 0;
    std::string f4{};
    // Index 1: field 5, index 2: field 6.
    std::variant<std::monostate, std::int32_t, bool> choice{};
    std::string f7{};
    std::int32_t f8 = 0;
    bool f9 = false;
    std::int32_t f10 = 0;
    Bytes f11{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody11&) const = default;
};

struct PacketBody12 {
    Bytes f1{};
    std::string f2{};
    Bytes f3{};
    std::optional<IntMessage> f4{};
    std::optional<TextMessage> f5{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody12&) const = default;
};

struct PacketBody13 {
    Bytes f1{};
    Bytes f2{};
    std::string f3{};
    std::string f4{};
    std::string f5{};
    Bytes f6{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody13&) const = default;
};

struct PacketBody15 {
    std::string f1{};
    Bytes f2{};
    Bytes f3{};
    std::string f4{};
    bool f5 = false;
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody15&) const = default;
};

struct PacketBody16 {
    std::int32_t f1 = 0;
    std::int32_t f2 = 0;
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody16&) const = default;
};

struct PacketBody18 {
    std::string f1{};
    std::string f2{};
    Bytes f3{};
    std::string f4{};
    bool f5 = false;
    std::string f6{};
    std::int32_t f7 = 0;
    std::string f8{};
    std::optional<IntMessage> f9{};
    std::optional<TextMessage> f10{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody18&) const = default;
};

struct PacketBody19 {
    Bytes f1{};
    std::string f2{};
    std::string f3{};
    // Index 1: field 4, index 2: field 5.
    std::variant<std::monostate, std::string, Bytes> choice{};
    std::string f6{};
    std::string f7{};
    std::int32_t f9 = 0;
    Bytes f10{};
    std::int32_t f11 = 0;
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody19&) const = default;
};

struct NatProbeRequest {
    std::int32_t serial = 0;
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const NatProbeRequest&) const = default;
};

struct NatProbeResponse {
    std::int32_t port = 0;
    std::optional<ServerListUpdate> server_update{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const NatProbeResponse&) const = default;
};

struct PacketBody22 {
    std::string f1{};
    std::string f2{};
    std::string f3{};
    std::string f4{};
    std::string f5{};
    std::string f6{};
    std::string f7{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody22&) const = default;
};

struct PacketBody23 {
    std::string f1{};
    std::vector<std::string> f2{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody23&) const = default;
};

struct PacketBody24 {
    Bytes f1{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody24&) const = default;
};

struct DiscardedNotice {
    std::vector<Bytes> payload{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const DiscardedNotice&) const = default;
};

struct PacketBody27 {
    std::string f1{};
    std::string f2{};
    std::vector<StringPairMessage> f3{};
    Bytes f4{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody27&) const = default;
};

struct PacketBody28 {
    std::int32_t f1 = 0;
    std::vector<StringPairMessage> f2{};
    Bytes f3{};
    std::string f4{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};
    bool operator==(const PacketBody28&) const = default;
};

// ---- The packet ------------------------------------------------------------------------

// The first and last field numbers of the body's members.
inline constexpr std::uint32_t kFirstMember = 6;
inline constexpr std::uint32_t kLastMember = 28;

// Index 0: no member; index i: the member on field number i + 5.
using PacketBodyVariant =
    std::variant<std::monostate, PacketBody6, PacketBody7, PacketBody8, PacketBody9, PacketBody10,
                 PacketBody11, PacketBody12, PacketBody13, ServerListUpdate, PacketBody15,
                 PacketBody16, TextMessage, PacketBody18, PacketBody19, NatProbeRequest,
                 NatProbeResponse, PacketBody22, PacketBody23, PacketBody24, DiscardedNotice,
                 TextMessage, PacketBody27, PacketBody28>;

// The member type on a field number.
template <std::uint32_t Field>
requires(Field >= kFirstMember && Field <= kLastMember) using Member =
    std::variant_alternative_t<Field - kFirstMember + 1, PacketBodyVariant>;

inline constexpr std::uint32_t kNatProbeRequestField = 20;
inline constexpr std::uint32_t kNatProbeResponseField = 21;
inline constexpr std::uint32_t kDiscardedNoticeField = 25;

struct RendezvousPacket {
    PacketBodyVariant body{};
    UnknownFields unknown{};
    RecordedSize recorded_size{};

    bool operator==(const RendezvousPacket&) const = default;

    // The field number of the member, 0 when there is none.
    std::uint32_t member_field() const {
        return body.index() == 0 ? 0 : static_cast<std::uint32_t>(body.index()) + kFirstMember - 1;
    }
    // Replaces whatever member was set.
    template <std::uint32_t Field>
    Member<Field>& set_member(Member<Field> value = {}) {
        return body.emplace<Field - kFirstMember + 1>(std::move(value));
    }
    template <std::uint32_t Field>
    const Member<Field>* member() const {
        return std::get_if<Field - kFirstMember + 1>(&body);
    }
    template <std::uint32_t Field>
    Member<Field>* member() {
        return std::get_if<Field - kFirstMember + 1>(&body);
    }
    void clear_member() { body.emplace<0>(); }
};

// The kind of address translation in front of this host, as the NAT-type probe finds it.
enum class NatType : std::int32_t { UNKNOWN_NAT = 0, ASYMMETRIC = 1, SYMMETRIC = 2 };

// "UNKNOWN_NAT", "ASYMMETRIC", "SYMMETRIC"; other values are not enumerators and give "".
std::string_view nat_type_name(NatType type);

}  // namespace qtx_common::rendezvous
