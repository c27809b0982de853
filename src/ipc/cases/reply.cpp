#include "reply.hpp"

#include "qtx_common/log.hpp"

namespace libhalvoran::ipc {

void note_dropped(const Error& error, std::source_location where) {
    qtx_common::log::note_error("libhalvoran::ipc", error.message, where);
}

}  // namespace libhalvoran::ipc
