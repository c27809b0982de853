// Whether the connection-manager window may be hidden.
#pragma once

#include <mutex>

namespace libhalvoran::qtxs_http::sync {

// Nothing in the service sets it.
struct HideCmFlag {
    std::mutex lock;
    bool value = false;
};
HideCmFlag& HIDE_CM_FLAG();

}  // namespace libhalvoran::qtxs_http::sync
