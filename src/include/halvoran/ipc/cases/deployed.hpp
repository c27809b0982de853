// The Deployed case: the deploy flag cleared and the rendezvous service restarted.
#pragma once

#include "halvoran/ipc/data.hpp"

namespace libhalvoran::ipc {

void handle_deployed(data::Deployed message);

}  // namespace libhalvoran::ipc
