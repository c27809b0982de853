// File-service requests carried by Data::FS.
#pragma once

#include "halvoran/ipc/buffers.hpp"

namespace libhalvoran::ipc {

struct FS {
    bool operator==(const FS&) const = default;
};

namespace data {
struct FS {
    ipc::FS value;
    bool operator==(const FS&) const = default;
};
}  // namespace data

}  // namespace libhalvoran::ipc
