#include "reply.hpp"

#include "qtx_common/log.hpp"

namespace libhalvoran::ipc {

void note_dropped(const Error& error, const char* file, unsigned line) {
    LOG_DEBUG("libhalvoran::ipc", "{}, libhalvoran::ipc:{}:{}:1", error.message, file, line);
}

}  // namespace libhalvoran::ipc
