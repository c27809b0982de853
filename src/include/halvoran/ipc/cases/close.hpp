// The close case: the application is asked to end; the process ends here, without a reply.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "halvoran/ipc/connection.hpp"
#include "halvoran/ipc/data.hpp"

namespace libhalvoran::ipc {

// Releases the keys held through injection and, started as the server, turns the privacy
// mode off; started with another option the process ends at once; otherwise the main socket
// goes, and the application is relaunched and terminated after two waits during which the
// other connections are served. Never returns to the caller.
asio::awaitable<void> handle_close(IpcConnection& connection, data::Close message);

// Posts the key releases already on the main queue before the process ends: on the main
// thread, which does not service its queue here, those releases alone are run; elsewhere
// one synchronous hand-off waits until the main thread has run them.
void post_queued_key_releases();

}  // namespace libhalvoran::ipc
