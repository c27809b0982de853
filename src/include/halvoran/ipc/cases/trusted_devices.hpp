// The trusted-device cases: some devices removed, or all of them.
#pragma once

#include "halvoran/ipc/data.hpp"

namespace libhalvoran::ipc {

void handle_remove_trusted_devices(const data::RemoveTrustedDevices& message);
void handle_clear_trusted_devices(data::ClearTrustedDevices message);

}  // namespace libhalvoran::ipc
