#include "qtx_common/log.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "qtx_common/process_state.hpp"

namespace qtx_common::log {

namespace detail {
// Plain atomics, not a Global: read inline by every record's level check, constant
// initialised and with nothing to destroy.
std::atomic<Level> g_max_level{Level::Off};
std::atomic<Level> g_min_level{Level::Off};
}  // namespace detail

namespace {

struct TargetLevel {
    std::string prefix;
    Level level;
};

struct Table {
    std::shared_mutex lock;
    std::atomic<Sink> sink{nullptr};
    std::vector<TargetLevel> targets;  // longest prefix first
    Level level = Level::Off;          // for targets no prefix covers
};

// Installed by whoever starts logging, so tests do not reset it; never destroyed, so a
// thread that logs while the process exits still finds it.
constinit process_state::Global<Table> g_table{process_state::Reset::never};

Table& TABLE() {
    return g_table.get();
}

// Under the write lock.
void update_bounds(const Table& table) {
    Level max = table.level;
    Level min = table.level;
    for (const auto& t : table.targets) {
        max = std::max(max, t.level);
        min = std::min(min, t.level);
    }
    const bool on = table.sink.load() != nullptr;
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
    auto& table = TABLE();
    std::unique_lock lock(table.lock);
    table.sink.store(sink);
    table.level = level;
    update_bounds(table);
}

void set_target_level(std::string_view target_prefix, Level level) {
    auto& table = TABLE();
    std::unique_lock lock(table.lock);
    auto& targets = table.targets;
    std::erase_if(targets, [&](const TargetLevel& t) { return t.prefix == target_prefix; });
    auto at = targets.begin();
    while (at != targets.end() && at->prefix.size() >= target_prefix.size())
        ++at;
    targets.insert(at, {std::string(target_prefix), level});
    update_bounds(table);
}

bool detail::target_enabled(Level level, std::string_view target) {
    auto& table = TABLE();
    std::shared_lock lock(table.lock);
    for (const auto& t : table.targets)
        if (covers(t.prefix, target)) return level <= t.level;
    return level <= table.level;
}

void detail::emit(Level level, std::string_view target, Location where,
                  const std::string& message) {
    if (Sink sink = TABLE().sink.load()) sink(Record{level, target, message, where});
}

void note_error(std::string_view target, std::string_view error, SourcePlace where) {
    if (!enabled(Level::Debug, target)) return;
    detail::emit(Level::Debug, target, {where.file_name(), where.line()},
                 fmt::format("{}, {}:{}:{}:{}", error, target, where.file_name(), where.line(),
                             where.column()));
}

}  // namespace qtx_common::log
