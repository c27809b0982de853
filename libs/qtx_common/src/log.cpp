#include "qtx_common/log.hpp"

#include <mutex>
#include <shared_mutex>
#include <vector>

namespace qtx_common::log {

namespace detail {
std::atomic<Level> g_max_level{Level::Off};
}

namespace {

struct TargetLevel {
    std::string prefix;
    Level level;
};

std::atomic<Sink> g_sink{nullptr};
std::shared_mutex g_targets_lock;
std::vector<TargetLevel> g_targets;  // longest prefix first
std::atomic<bool> g_have_targets{false};

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view prefix, std::string_view target) {
    return target.starts_with(prefix) &&
           (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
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

void install(Sink sink, Level max_level) {
    g_sink.store(sink);
    detail::g_max_level.store(sink ? max_level : Level::Off);
}

void set_target_level(std::string_view target_prefix, Level level) {
    std::unique_lock lock(g_targets_lock);
    std::erase_if(g_targets, [&](const TargetLevel& t) { return t.prefix == target_prefix; });
    auto at = g_targets.begin();
    while (at != g_targets.end() && at->prefix.size() >= target_prefix.size())
        ++at;
    g_targets.insert(at, {std::string(target_prefix), level});
    g_have_targets.store(true);
}

bool detail::target_enabled(Level level, std::string_view target) {
    if (!g_have_targets.load(std::memory_order_relaxed)) return true;
    std::shared_lock lock(g_targets_lock);
    for (const auto& t : g_targets)
        if (covers(t.prefix, target)) return level <= t.level;
    return true;
}

void detail::emit(Level level, std::string_view target, Location where, std::string message) {
    if (Sink sink = g_sink.load()) sink(Record{level, target, message, where});
}

}  // namespace qtx_common::log
