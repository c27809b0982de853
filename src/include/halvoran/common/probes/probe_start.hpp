// When the network probes start: each time the machine switches between connecting directly
// and connecting through a proxy or WebSocket.
#pragma once

#include <functional>

namespace libhalvoran::common {

// Direct: no proxy is configured and "allow-websocket" is not exactly "Y".
bool use_direct_connection();

// Starts the probe threads when the mode now differs from was_direct (the value of
// use_direct_connection taken before a settings change); else does nothing.
void start_network_probes_on_change(bool was_direct);

// Starts the public-IPv6 thread, then the NAT-type thread, both detached; ends the process
// with "failed to spawn thread" when the system refuses one (the second is then not tried).
void spawn_network_probe_threads();

// Creates a detached thread running body, or ends the process as above.
void spawn_detached(void (*body)());

namespace testing {
// Receives each body instead of a new thread; an empty function starts threads again.
void set_thread_start(std::function<void(void (*body)())> start);
}  // namespace testing

}  // namespace libhalvoran::common
