/*
 * Answers string, UUID and wall-clock calls from the shared in-process model. Each call counts
 * itself under the model's lock; those given an object look it up by its expected kind before
 * using it. A failure planned by a test comes out as false or null.
 */
#include "mac_platform/core_foundation.hpp"

#include <chrono>
#include <cstring>
#include <mutex>

#include "model.hpp"
#include "qtx_common/clock.hpp"

namespace mac_platform {

namespace {

// 1 January 2001 00:00:00 UTC on the Unix clock.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

}  // namespace

bool CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size,
                        CFStringEncoding encoding) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CFStringGetCString");
    if (detail::should_fail(m, testing::Call::CFStringGetCString)) {
        // A planned failure still puts the string through the kind check.
        detail::checked(m, string, detail::ObjectKind::string, "CFStringGetCString");
        return false;
    }
    const auto& text = detail::as<detail::StringObject>(m, string, detail::ObjectKind::string,
                                                        "CFStringGetCString")
                           .bytes;
    if (buffer == nullptr || buffer_size <= 0) return false;
    if (encoding != kCFStringEncodingUTF8) return false;
    // The terminator needs a byte too: a 36-byte text fits a buffer of 37, while 36 gives false
    // with the buffer untouched.
    if (static_cast<std::size_t>(buffer_size) < text.size() + 1) return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return true;
}

CFStringRef CFUUIDCreateString(CFAllocatorRef /*allocator*/, CFUUIDRef uuid) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CFUUIDCreateString");
    const auto& text =
        detail::as<detail::UuidObject>(m, uuid, detail::ObjectKind::uuid, "CFUUIDCreateString")
            .text;
    // Decided after the lookup, so the UUID is looked up even when the call is to fail.
    if (detail::should_fail(m, testing::Call::CFUUIDCreateString)) return nullptr;
    auto* string = new detail::StringObject;
    string->bytes = text;
    return detail::enter(m, string, detail::ObjectKind::string);
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent() {
    // Read before locking, since a test's clock runs without the model's lock.
    const auto now = qtx_common::clock::system_now();
    auto& m = detail::model();
    {
        std::lock_guard guard(m.lock);
        detail::count_call(m, "CFAbsoluteTimeGetCurrent");
    }
    // A Unix time of 978307201.5 gives 1.5; times before 2001 come out negative.
    return std::chrono::duration<double>(now.time_since_epoch()).count() - kSecondsFrom1970To2001;
}

}  // namespace mac_platform
