// The rendezvous latency test a product process asks for.
#pragma once

#include "halvoran/ipc/data.hpp"

namespace libhalvoran::ipc {

// A detached thread of its own measures the listed servers; the handler does not wait.
void spawn_rendezvous_latency_test();
// Each request starts one such thread; no reply.
void handle_test_rendezvous_server(data::TestRendezvousServer message);

}  // namespace libhalvoran::ipc
