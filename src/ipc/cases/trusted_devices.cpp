#include "halvoran/ipc/cases/trusted_devices.hpp"

#include <vector>

#include "qtx_common/config/trusted_devices.hpp"

namespace libhalvoran::ipc {

namespace cfg = qtx_common::config;

void handle_remove_trusted_devices(const data::RemoveTrustedDevices& message) {
    std::vector<Bytes> hwids;
    hwids.reserve(message.value.size());
    for (const auto& hwid : message.value)
        hwids.emplace_back(hwid.view().begin(), hwid.view().end());
    cfg::remove_trusted_devices(hwids);
}

void handle_clear_trusted_devices(data::ClearTrustedDevices) {
    cfg::set_trusted_devices({});
}

}  // namespace libhalvoran::ipc
