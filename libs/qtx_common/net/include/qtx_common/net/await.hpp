// How the layer awaits an operation: with its completion's arguments as a tuple, so that an
// error is a value, and that error as the layer's Error.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "qtx_common/result.hpp"

namespace qtx_common::net {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

// The system's text of the code.
inline Error io_error(const boost::system::error_code& ec) {
    return make_error(ec);
}

}  // namespace qtx_common::net
