#include "qtx_common/rendezvous/message_set.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "unknown_fields_access.hpp"

namespace qtx_common::rendezvous {

Bytes::Bytes(std::span<const std::uint8_t> bytes) : size_(bytes.size()) {
    if (bytes.empty()) return;
    // One allocation for the count and the bytes.
    auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(storage.get(), bytes.data(), bytes.size());
    data_ = std::move(storage);
}

Bytes::Bytes(std::string_view bytes)
    : Bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {}

bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ &&
           (a.size_ == 0 || a.data_ == b.data_ || std::memcmp(a.data(), b.data(), a.size_) == 0);
}

void UnknownFields::add(UnknownField field) {
    // A later value of the same number and kind goes after the earlier ones.
    if (fields_.empty() || !detail::UnknownFieldsAccess::before(field, fields_.back())) {
        fields_.push_back(std::move(field));
        return;
    }
    auto at = std::upper_bound(fields_.begin(), fields_.end(), field,
                               detail::UnknownFieldsAccess::before);
    fields_.insert(at, std::move(field));
}

namespace detail {

void UnknownFieldsAccess::restore_order(UnknownFields& unknown) {
    auto& fields = unknown.fields_;
    if (!std::is_sorted(fields.begin(), fields.end(), before))
        std::stable_sort(fields.begin(), fields.end(), before);
}

}  // namespace detail

std::string_view nat_type_name(NatType type) {
    switch (type) {
        case NatType::UNKNOWN_NAT:
            return "UNKNOWN_NAT";
        case NatType::ASYMMETRIC:
            return "ASYMMETRIC";
        case NatType::SYMMETRIC:
            return "SYMMETRIC";
    }
    return "";
}

}  // namespace qtx_common::rendezvous
