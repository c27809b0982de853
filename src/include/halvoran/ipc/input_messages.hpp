// Keyboard, mouse and control messages carried by Data::Keyboard, KeyboardResponse,
// Mouse and Control.
#pragma once

#include "halvoran/ipc/buffers.hpp"

namespace libhalvoran::ipc {

namespace data {
struct Keyboard {
    bool operator==(const Keyboard&) const = default;
};
struct KeyboardResponse {
    bool operator==(const KeyboardResponse&) const = default;
};
struct Mouse {
    bool operator==(const Mouse&) const = default;
};
struct Control {
    bool operator==(const Control&) const = default;
};
}  // namespace data

}  // namespace libhalvoran::ipc
