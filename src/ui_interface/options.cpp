#include "halvoran/ui_interface/options.hpp"

#include "qtx_common/config/options.hpp"
#include "qtx_common/process_state.hpp"

namespace libhalvoran::ui_interface {

namespace {
UiOptionsCache make_cache() {
    return UiOptionsCache{{}, qtx_common::config::get_options()};
}
constinit qtx_common::process_state::Global<UiOptionsCache> g_ui_options_cache(make_cache);
}  // namespace

UiOptionsCache& UI_OPTIONS_CACHE() {
    return g_ui_options_cache.get();
}

std::string cached_option(const std::string& key) {
    auto& cache = UI_OPTIONS_CACHE();
    std::lock_guard guard(cache.lock);
    auto it = cache.options.find(key);
    return it == cache.options.end() ? std::string() : it->second;
}

}  // namespace libhalvoran::ui_interface
