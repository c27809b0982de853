// The decoder's way into an unrecognised-field store: append in arrival order, then put the
// whole message's fields in order at once.
#pragma once

#include <utility>

#include "qtx_common/rendezvous/message_set.hpp"

namespace qtx_common::rendezvous::detail {

struct UnknownFieldsAccess {
    // The store's order: field number, then kind in write order.
    static bool before(const UnknownField& a, const UnknownField& b) {
        return a.number != b.number ? a.number < b.number : a.kind < b.kind;
    }
    static void append(UnknownFields& unknown, UnknownField field) {
        unknown.fields_.push_back(std::move(field));
    }
    // Stable, so values of one number and kind stay in arrival order.
    static void restore_order(UnknownFields& unknown);
};

}  // namespace qtx_common::rendezvous::detail
