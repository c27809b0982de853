/*
 * Resets the model's parts under one hold of its lock, so no other thread sees it half reset.
 */
#include "mac_platform/testing.hpp"

#include <mutex>

#include "model.hpp"

namespace mac_platform::testing {

void reset() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::reset_objects(m);
    detail::reset_dispatch(m);
    detail::reset_displays(m);
    detail::reset_events(m);
    detail::reset_input(m);
    m.system_log.clear();
}

}  // namespace mac_platform::testing
