#include "tavik/key.hpp"

#include <fmt/format.h>

#include "qtx_common/debug_text.hpp"

namespace tavik {

std::string debug_text(const TavikKey& key) {
    switch (key.kind()) {
        case TavikKey::Layout:
            return fmt::format("Layout({})", qtx_common::debug_quoted(key.character()));
        case TavikKey::Raw:
            return fmt::format("Raw({})", key.code());
        default:
            return std::string(key.name());
    }
}

}  // namespace tavik
