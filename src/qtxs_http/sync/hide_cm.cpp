#include "halvoran/qtxs_http/sync/hide_cm.hpp"

#include "qtx_common/process_state.hpp"

namespace libhalvoran::qtxs_http::sync {

namespace {
constinit qtx_common::process_state::Global<HideCmFlag> g_hide_cm_flag;
}  // namespace

HideCmFlag& HIDE_CM_FLAG() {
    return g_hide_cm_flag.get();
}

}  // namespace libhalvoran::qtxs_http::sync
