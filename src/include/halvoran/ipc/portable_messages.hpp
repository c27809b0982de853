// Portable-service, privacy-state and whiteboard messages carried by
// Data::DataPortableService, PrivacyModeState and Whiteboard.
#pragma once

#include "halvoran/ipc/buffers.hpp"

namespace libhalvoran::ipc {

namespace data {
struct PrivacyModeState {
    bool operator==(const PrivacyModeState&) const = default;
};
struct DataPortableService {
    bool operator==(const DataPortableService&) const = default;
};
struct Whiteboard {
    bool operator==(const Whiteboard&) const = default;
};
}  // namespace data

}  // namespace libhalvoran::ipc
