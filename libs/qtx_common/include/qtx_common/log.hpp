// The one logging facade: levels, targets (the module path of the code that logs) and a
// process-wide sink. A record's arguments are evaluated only when its level is enabled.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <version>
#ifdef __cpp_lib_source_location
#include <source_location>
#endif

namespace qtx_common::log {

enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// Where a record was logged; file paths are relative to the source tree.
struct Location {
    const char* file;
    unsigned line;
};

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    Location where;
};

// Receives every enabled record; must be safe to call from any thread.
using Sink = void (*)(const Record&);

// Installs the sink with the level of every target that no target level covers; Off drops
// everything.
void install(Sink sink, Level level);
// The level of the targets a prefix covers, for example the modules of a chatty library.
void set_target_level(std::string_view target_prefix, Level level);
// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view prefix, std::string_view target);

namespace detail {
// Above the most verbose level anywhere nothing is enabled; at or below the least verbose
// one everything is, whatever the target.
extern std::atomic<Level> g_max_level;
extern std::atomic<Level> g_min_level;
bool target_enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, Location where, const std::string& message);
}  // namespace detail

// Decided before a record's arguments are evaluated; the target table is looked at only
// for levels between the two bounds.
inline bool enabled(Level level, std::string_view target) {
    if (level > detail::g_max_level.load(std::memory_order_relaxed)) return false;
    return level <= detail::g_min_level.load(std::memory_order_relaxed) ||
           detail::target_enabled(level, target);
}

// The caller's place, with its column. Clang 14 over this standard library has no
// std::source_location; its builtins give the same.
#ifdef __cpp_lib_source_location
using SourcePlace = std::source_location;
#else
class SourcePlace {
public:
    static constexpr SourcePlace current(const char* file = __builtin_FILE(),
                                         unsigned line = __builtin_LINE(),
                                         unsigned column = __builtin_COLUMN()) noexcept {
        SourcePlace place;
        place.file_ = file;
        place.line_ = line;
        place.column_ = column;
        return place;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return column_; }

private:
    const char* file_ = "";
    unsigned line_ = 0;
    unsigned column_ = 0;
};
#endif

// An error that is only noted: at debug level, "<error>, <target>:<file>:<line>:<column>"
// with the caller's place.
void note_error(std::string_view target, std::string_view error,
                SourcePlace where = SourcePlace::current());

}  // namespace qtx_common::log

#define QTX_LOG(level, target, ...)                                              \
    do {                                                                         \
        if (::qtx_common::log::enabled(level, target))                           \
            ::qtx_common::log::detail::emit(level, target, {__FILE__, __LINE__}, \
                                            ::fmt::format(__VA_ARGS__));         \
    } while (0)

#define LOG_ERROR(target, ...) QTX_LOG(::qtx_common::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) QTX_LOG(::qtx_common::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) QTX_LOG(::qtx_common::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) QTX_LOG(::qtx_common::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) QTX_LOG(::qtx_common::log::Level::Trace, target, __VA_ARGS__)
