#include "reply.hpp"

#include "qtx_common/log.hpp"

namespace libhalvoran::ipc {

void note_dropped(const Error& error, qtx_common::log::SourcePlace where) {
    qtx_common::log::note_error("libhalvoran::ipc", error.message, where);
}

}  // namespace libhalvoran::ipc
