#include "halvoran/qtxs_http/sync/hide_cm.hpp"

namespace libhalvoran::qtxs_http::sync {

HideCmFlag& HIDE_CM_FLAG() {
    static HideCmFlag flag;
    return flag;
}

}  // namespace libhalvoran::qtxs_http::sync
