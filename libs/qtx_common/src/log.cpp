#include "qtx_common/log.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace qtx_common::log {

namespace detail {
std::atomic<Level> g_max_level{Level::Off};
std::atomic<Level> g_min_level{Level::Off};
}  // namespace detail

namespace {

struct TargetLevel {
    std::string prefix;
    Level level;
};

std::atomic<Sink> g_sink{nullptr};
std::shared_mutex g_targets_lock;
std::vector<TargetLevel> g_targets;  // longest prefix first
Level g_level = Level::Off;          // for targets no prefix covers

// Under the write lock.
void update_bounds() {
    Level max = g_level;
    Level min = g_level;
    for (const auto& t : g_targets) {
        max = std::max(max, t.level);
        min = std::min(min, t.level);
    }
    const bool on = g_sink.load() != nullptr;
    detail::g_max_level.store(on ? max : Level::Off);
    detail::g_min_level.store(on ? min : Level::Off);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "OFF";
}

bool covers(std::string_view prefix, std::string_view target) {
    return target.starts_with(prefix) &&
           (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
}

void install(Sink sink, Level level) {
    std::unique_lock lock(g_targets_lock);
    g_sink.store(sink);
    g_level = level;
    update_bounds();
}

void set_target_level(std::string_view target_prefix, Level level) {
    std::unique_lock lock(g_targets_lock);
    std::erase_if(g_targets, [&](const TargetLevel& t) { return t.prefix == target_prefix; });
    auto at = g_targets.begin();
    while (at != g_targets.end() && at->prefix.size() >= target_prefix.size())
        ++at;
    g_targets.insert(at, {std::string(target_prefix), level});
    update_bounds();
}

bool detail::target_enabled(Level level, std::string_view target) {
    std::shared_lock lock(g_targets_lock);
    for (const auto& t : g_targets)
        if (covers(t.prefix, target)) return level <= t.level;
    return level <= g_level;
}

void detail::emit(Level level, std::string_view target, Location where, std::string message) {
    if (Sink sink = g_sink.load()) sink(Record{level, target, message, where});
}

}  // namespace qtx_common::log
