// Byte buffers and the boxed value of the message set.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "qtx_common/config/records.hpp"

namespace libhalvoran::ipc {

using Bytes = qtx_common::config::Bytes;
using StringMap = qtx_common::config::StringMap;
using qtx_common::config::Socks5Server;

// Reference-counted, immutable byte buffer; compares by content.
class SharedBytes {
public:
    SharedBytes() = default;
    explicit SharedBytes(Bytes bytes) : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}
    std::span<const std::uint8_t> view() const {
        return bytes_ ? std::span<const std::uint8_t>(*bytes_) : std::span<const std::uint8_t>();
    }
    bool operator==(const SharedBytes& other) const;

private:
    std::shared_ptr<const Bytes> bytes_;
};

// An optional value held in its own heap block; copied and compared by value.
template <class T>
class Box {
public:
    Box() = default;
    Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    // A default value made in its block, for a reader to fill without moving it there.
    explicit Box(std::in_place_t) : ptr_(std::make_unique<T>()) {}
    Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(Box other) noexcept {
        ptr_ = std::move(other.ptr_);
        return *this;
    }
    explicit operator bool() const { return ptr_ != nullptr; }
    T& operator*() const { return *ptr_; }
    T* operator->() const { return ptr_.get(); }
    bool operator==(const Box& other) const {
        return ptr_ ? other.ptr_ && *ptr_ == *other.ptr_ : !other.ptr_;
    }

private:
    std::unique_ptr<T> ptr_;
};

}  // namespace libhalvoran::ipc
