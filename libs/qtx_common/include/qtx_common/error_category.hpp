// An error category per protocol, from an enum and a table of its messages.
//
//     namespace proto {
//     enum class Errc { bad_frame = 1, timed_out };
//     using qtx_common::make_error_code;  // found by argument-dependent lookup
//     }
//     template <>
//     struct qtx_common::ErrorTable<proto::Errc> {
//         static constexpr const char* name = "proto";
//         static constexpr ErrorEntry<proto::Errc> entries[] = {
//             {proto::Errc::bad_frame, "bad frame"},
//             {proto::Errc::timed_out, "timed out", std::errc::timed_out},
//         };
//     };
//     template <>
//     struct std::is_error_code_enum<proto::Errc> : std::true_type {};
//
// Then `code == proto::Errc::bad_frame` holds for a code made from it, and an entry with a
// generic condition also compares equal to that std::errc.
#pragma once

#include <concepts>
#include <string>
#include <system_error>
#include <type_traits>

namespace qtx_common {

// Fields in the order a table row reads; the padding costs nothing in a table of constants.
template <class Enum>
struct ErrorEntry {  // NOLINT(clang-analyzer-optin.performance.Padding)
    Enum value;
    const char* message;
    std::errc condition = {};  // {}: no generic condition
};

// Specialise with `name` and `entries` for each error enum.
template <class Enum>
struct ErrorTable;

template <class Enum>
concept ErrorEnum = std::is_enum_v<Enum> && requires {
    { ErrorTable<Enum>::name } -> std::convertible_to<const char*>;
    ErrorTable<Enum>::entries[0];
};

namespace detail {

template <class Enum>
class TableCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return ErrorTable<Enum>::name; }

    std::string message(int value) const override {
        if (const auto* entry = find(value)) return entry->message;
        return std::string(name()) + " error " + std::to_string(value);
    }

    std::error_condition default_error_condition(int value) const noexcept override {
        if (const auto* entry = find(value); entry && entry->condition != std::errc{})
            return std::make_error_condition(entry->condition);
        return {value, *this};
    }

private:
    static const ErrorEntry<Enum>* find(int value) noexcept {
        for (const auto& entry : ErrorTable<Enum>::entries)
            if (static_cast<int>(entry.value) == value) return &entry;
        return nullptr;
    }
};

}  // namespace detail

template <ErrorEnum Enum>
const std::error_category& error_category() {
    // Never destroyed: a detached thread may still look at a code during exit.
    static const auto* category = new detail::TableCategory<Enum>();
    return *category;
}

template <ErrorEnum Enum>
std::error_code make_error_code(Enum value) {
    return {static_cast<int>(value), error_category<Enum>()};
}

}  // namespace qtx_common
