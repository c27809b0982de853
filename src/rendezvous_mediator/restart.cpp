#include "halvoran/rendezvous_mediator/restart.hpp"

#include "qtx_common/log.hpp"
#include "qtx_common/process_state.hpp"

namespace libhalvoran::rendezvous_mediator {

namespace {
constinit qtx_common::process_state::Global<RestartFlags> g_restart_flags;
constinit qtx_common::process_state::Global<std::atomic<bool>> g_deploy_flag;
}  // namespace

RestartFlags& RENDEZVOUS_RESTART_FLAGS() {
    return g_restart_flags.get();
}

std::atomic<bool>& RENDEZVOUS_DEPLOY_FLAG() {
    return g_deploy_flag.get();
}

void restart_rendezvous() {
    RENDEZVOUS_RESTART_FLAGS().first.exchange(true);
    RENDEZVOUS_RESTART_FLAGS().second.exchange(true);
    LOG_INFO("libhalvoran::rendezvous_mediator", "server restart");
}

}  // namespace libhalvoran::rendezvous_mediator
