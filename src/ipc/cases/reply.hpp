// How a case writes its reply: a reply that cannot be written is noted and dropped, and
// the case goes on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "halvoran/ipc/connection.hpp"
#include "halvoran/ipc/data.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/result.hpp"

namespace libhalvoran::ipc {

// Noted at the place of the reply that was dropped.
void note_dropped(const Error& error,
                  qtx_common::log::SourcePlace where = qtx_common::log::SourcePlace::current());

}  // namespace libhalvoran::ipc

// The reply is a named value: GCC 12 mishandles temporaries that live across a co_await.
#define HALVORAN_REPLY(connection, message)                                      \
    do {                                                                         \
        const ::libhalvoran::ipc::Data reply_ = (message);                       \
        ::libhalvoran::ipc::Status status_ = co_await (connection).send(reply_); \
        if (!status_) ::libhalvoran::ipc::note_dropped(status_.error());         \
    } while (0)
