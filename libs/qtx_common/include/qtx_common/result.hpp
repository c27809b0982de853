// A value or an error, for results that cross module borders.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace qtx_common {

struct Error {
    std::error_code code;  // the underlying system error, when there is one
    std::string message;   // the text that is shown or logged
    // A fuller form for a log line, where the module that made the error has one (a proxy
    // error's debug form); empty otherwise.
    std::string detail = {};
};

inline Error make_error(std::string message, std::error_code code = {}) {
    return Error{code, std::move(message)};
}
inline Error make_error(std::error_code code) {
    return Error{code, code.message()};
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// Success, or the error.
struct Unit {};
using Status = Result<Unit>;
inline Status success() {
    return Unit{};
}

}  // namespace qtx_common
