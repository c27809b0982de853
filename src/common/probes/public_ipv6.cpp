#include "halvoran/common/probes/public_ipv6.hpp"

namespace libhalvoran::common {

void public_ipv6_thread() {}

}  // namespace libhalvoran::common
