#include "halvoran/ipc/cases/deployed.hpp"

#include "halvoran/rendezvous_mediator/restart.hpp"

namespace libhalvoran::ipc {

void handle_deployed(data::Deployed) {
    rendezvous_mediator::RENDEZVOUS_DEPLOY_FLAG().exchange(false);
    rendezvous_mediator::restart_rendezvous();
}

}  // namespace libhalvoran::ipc
