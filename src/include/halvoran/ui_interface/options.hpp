// The options as the user interface saw them when it first asked.
#pragma once

#include <mutex>
#include <string>

#include "qtx_common/config/records.hpp"

namespace libhalvoran::ui_interface {

// Filled once from the merged options at first use; later option changes are not seen.
struct UiOptionsCache {
    std::mutex lock;
    qtx_common::config::StringMap options;
};
UiOptionsCache& UI_OPTIONS_CACHE();

// The key's cached value, or "" when the key is absent.
std::string cached_option(const std::string& key);

}  // namespace libhalvoran::ui_interface
