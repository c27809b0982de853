#include "halvoran/rendezvous_mediator/restart.hpp"

#include "qtx_common/log.hpp"

namespace libhalvoran::rendezvous_mediator {

RestartFlags RENDEZVOUS_RESTART_FLAGS;

void restart_rendezvous() {
    RENDEZVOUS_RESTART_FLAGS.first.exchange(true);
    RENDEZVOUS_RESTART_FLAGS.second.exchange(true);
    LOG_INFO("libhalvoran::rendezvous_mediator", "server restart");
}

}  // namespace libhalvoran::rendezvous_mediator
