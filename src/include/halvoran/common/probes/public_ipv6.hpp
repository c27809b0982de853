// The public IPv6 address: found locally, then by a race of STUN queries.
#pragma once

namespace libhalvoran::common {

// Thread body; a run that begins within 60 s of the previous start does nothing.
void public_ipv6_thread();

}  // namespace libhalvoran::common
