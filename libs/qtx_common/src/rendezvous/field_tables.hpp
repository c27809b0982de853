// One table per message: its fields in the order the write pass writes them (ascending
// field numbers, then the members of its one-of). The same table drives the decode, the
// size pass and the write pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qtx_common/rendezvous/message_set.hpp"

namespace qtx_common::rendezvous::detail {

template <class T>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
    using Value = T;
};

// Field Number of a message, held in the data member Member.
template <std::uint32_t Number, auto Member>
struct Field {
    static constexpr std::uint32_t number = Number;
    static constexpr auto member = Member;
    using Value = typename MemberPointer<decltype(Member)>::Value;
};

// Field Number as alternative Index of the one-of variant held in Member.
template <std::uint32_t Number, auto Member, std::size_t Index>
struct OneofField {
    static constexpr std::uint32_t number = Number;
    static constexpr auto member = Member;
    static constexpr std::size_t index = Index;
    using Value =
        std::variant_alternative_t<Index, typename MemberPointer<decltype(Member)>::Value>;
};

template <class... Fields>
struct FieldList {};

template <class M>
struct FieldTable;

template <class M>
concept Message = requires {
    typename FieldTable<M>::type;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// The type of one occurrence on the wire: the element of a list, the message of an optional.
template <class T>
struct ElementOf {
    using type = T;
};
template <class T>
struct ElementOf<std::optional<T>> {
    using type = T;
};
template <class T>
struct ElementOf<std::vector<T>> {
    using type = T;
};

template <class T>
constexpr std::uint32_t wire_type() {
    using E = typename ElementOf<T>::type;
    if constexpr (std::is_same_v<E, std::int32_t> || std::is_same_v<E, std::int64_t> ||
                  std::is_same_v<E, bool>)
        return 0;
    else
        return 2;
}

template <class F>
constexpr std::uint32_t tag_of() {
    return F::number << 3 | wire_type<typename F::Value>();
}

#define QTX_RENDEZVOUS_TABLE(Type, ...)      \
    template <>                              \
    struct FieldTable<Type> {                \
        using M = Type;                      \
        using type = FieldList<__VA_ARGS__>; \
    }

QTX_RENDEZVOUS_TABLE(ServerListUpdate, Field<1, &M::serial>, Field<2, &M::servers>);
QTX_RENDEZVOUS_TABLE(TextMessage, Field<1, &M::text>);
QTX_RENDEZVOUS_TABLE(IntMessage, Field<1, &M::value>);
QTX_RENDEZVOUS_TABLE(StringPairMessage, Field<1, &M::first>, Field<2, &M::second>);

QTX_RENDEZVOUS_TABLE(PacketBody6, Field<1, &M::f1>, Field<2, &M::f2>);
QTX_RENDEZVOUS_TABLE(PacketBody7, Field<2, &M::f2>);
QTX_RENDEZVOUS_TABLE(PacketBody8, Field<1, &M::f1>, Field<2, &M::f2>, Field<3, &M::f3>,
                     Field<4, &M::f4>, Field<5, &M::f5>, Field<6, &M::f6>, Field<7, &M::f7>,
                     Field<8, &M::f8>, Field<9, &M::f9>, Field<10, &M::f10>);
QTX_RENDEZVOUS_TABLE(PacketBody9, Field<1, &M::f1>, Field<2, &M::f2>, Field<3, &M::f3>,
                     Field<4, &M::f4>, Field<5, &M::f5>, Field<6, &M::f6>, Field<7, &M::f7>,
                     Field<8, &M::f8>, Field<9, &M::f9>);
QTX_RENDEZVOUS_TABLE(PacketBody10, Field<1, &M::f1>, Field<2, &M::f2>, Field<3, &M::f3>,
                     Field<4, &M::f4>, Field<5, &M::f5>, Field<6, &M::f6>, Field<7, &M::f7>);
QTX_RENDEZVOUS_TABLE(PacketBody11, Field<1, &M::f1>, Field<2, &M::f2>, Field<3, &M::f3>,
                     Field<4, &M::f4>, Field<7, &M::f7>, Field<8, &M::f8>, Field<9, &M::f9>,
                     Field<10, &M::f10>, Field<11, &M::f11>, OneofField<5, &M::choice, 1>,
                     OneofField<6, &M::choice, 2>);
QTX_RENDEZVOUS_TABLE(PacketBody12, Field<1, &M::f1>, Field<2, &M::f2>, Field<3, &M::f3>,
                     Field<4, &M::f4>, Field<5, &M::f5>);
QTX_RENDEZVOUS_TABLE(PacketBody13, Field<1, &M::f1>, Field<2, &M::f2>, Field<3, &M::f3>,
                     Field<4, &M::f4>, Field<5, &M::f5>, Field<6, &M::f6>);
QTX_RENDEZVOUS_TABLE(PacketBody15, Field<1, &M::f1>, Field<2, &M::f2>, Field<3, &M::f3>,
                     Field<4, &M::f4>, Field<5, &M::f5>);
QTX_RENDEZVOUS_TABLE(PacketBody16, Field<1, &M::f1>, Field<2, &M::f2>);
QTX_RENDEZVOUS_TABLE(PacketBody18, Field<1, &M::f1>, Field<2, &M::f2>, Field<3, &M::f3>,
                     Field<4, &M::f4>, Field<5, &M::f5>, Field<6, &M::f6>, Field<7, &M::f7>,
                     Field<8, &M::f8>, Field<9, &M::f9>, Field<10, &M::f10>);
QTX_RENDEZVOUS_TABLE(PacketBody19, Field<1, &M::f1>, Field<2, &M::f2>, Field<3, &M::f3>,
                     Field<6, &M::f6>, Field<7, &M::f7>, Field<9, &M::f9>, Field<10, &M::f10>,
                     Field<11, &M::f11>, OneofField<4, &M::choice, 1>,
                     OneofField<5, &M::choice, 2>);
QTX_RENDEZVOUS_TABLE(NatProbeRequest, Field<1, &M::serial>);
QTX_RENDEZVOUS_TABLE(NatProbeResponse, Field<1, &M::port>, Field<2, &M::server_update>);
QTX_RENDEZVOUS_TABLE(PacketBody22, Field<1, &M::f1>, Field<2, &M::f2>, Field<3, &M::f3>,
                     Field<4, &M::f4>, Field<5, &M::f5>, Field<6, &M::f6>, Field<7, &M::f7>);
QTX_RENDEZVOUS_TABLE(PacketBody23, Field<1, &M::f1>, Field<2, &M::f2>);
QTX_RENDEZVOUS_TABLE(PacketBody24, Field<1, &M::f1>);
QTX_RENDEZVOUS_TABLE(DiscardedNotice, Field<1, &M::payload>);
QTX_RENDEZVOUS_TABLE(PacketBody27, Field<1, &M::f1>, Field<2, &M::f2>, Field<3, &M::f3>,
                     Field<4, &M::f4>);
QTX_RENDEZVOUS_TABLE(PacketBody28, Field<1, &M::f1>, Field<2, &M::f2>, Field<3, &M::f3>,
                     Field<4, &M::f4>);

#undef QTX_RENDEZVOUS_TABLE

// The packet: each member on its own field number, as alternative number - 5 of the body.
template <class Indexes>
struct PacketFields;
template <std::size_t... I>
struct PacketFields<std::index_sequence<I...>> {
    using type = FieldList<OneofField<kFirstMember + I, &RendezvousPacket::body, I + 1>...>;
};
template <>
struct FieldTable<RendezvousPacket> {
    using type =
        typename PacketFields<std::make_index_sequence<kLastMember - kFirstMember + 1>>::type;
};

}  // namespace qtx_common::rendezvous::detail
