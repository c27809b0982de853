#include "halvoran/ipc/cases/latency.hpp"

#include "halvoran/common/probes/latency.hpp"
#include "halvoran/common/probes/probe_start.hpp"

namespace libhalvoran::ipc {

void spawn_rendezvous_latency_test() {
    // The thread keeps the platform's default stack; a refused thread ends the process.
    common::spawn_detached(&common::rendezvous_latency_thread);
}

void handle_test_rendezvous_server(data::TestRendezvousServer) {
    spawn_rendezvous_latency_test();
}

}  // namespace libhalvoran::ipc
