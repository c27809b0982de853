// The rendezvous service's restart request, raised after a settings change.
#pragma once

#include <atomic>

namespace libhalvoran::rendezvous_mediator {

// Raised together for the product's rendezvous service; nothing here clears them.
struct RestartFlags {
    std::atomic<bool> first{false};
    std::atomic<bool> second{false};
};
RestartFlags& RENDEZVOUS_RESTART_FLAGS();
void restart_rendezvous();
// Cleared when the product reports it was deployed; nothing here sets it.
std::atomic<bool>& RENDEZVOUS_DEPLOY_FLAG();

}  // namespace libhalvoran::rendezvous_mediator
