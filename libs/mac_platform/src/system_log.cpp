/*
 * Sends NSLog messages to syslog and keeps a copy for tests to read back. Formatting and sending
 * happen before the model's lock is taken, so slow output does not hold up other calls; the count
 * and the capture share one hold of it.
 */
#include "mac_platform/system_log.hpp"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mac_platform/testing.hpp"
#include "model.hpp"

namespace mac_platform {

namespace {

// The capture keeps the latest lines; a long run cannot grow it without bound.
constexpr std::size_t kCapturedLines = 10000;

std::string format_message(const char* format, std::va_list args) {
    std::va_list sizing;
    // vsnprintf uses up the list it is given, so the measuring pass gets a copy and args is left
    // for the writing pass.
    va_copy(sizing, args);
    const int size = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    // A format that fails gives a negative size and is logged as an empty message.
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    // The bound includes the terminator: "abc" measures 3 and is written with a bound of 4.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

}  // namespace

void NSLog(const char* format, ...) {
    if (format == nullptr) detail::fatal("NSLog: null format");
    std::va_list args;
    va_start(args, format);
    std::string text = format_message(format, args);
    va_end(args);
    // The text is data here, never a format.
    syslog(LOG_USER | LOG_NOTICE, "%s", text.c_str());
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "NSLog");
    m.system_log.push_back(std::move(text));
    if (m.system_log.size() > kCapturedLines) m.system_log.pop_front();
}

namespace testing {

std::vector<std::string> system_log() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    return {m.system_log.begin(), m.system_log.end()};
}

void clear_system_log() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    m.system_log.clear();
}

}  // namespace testing

}  // namespace mac_platform
