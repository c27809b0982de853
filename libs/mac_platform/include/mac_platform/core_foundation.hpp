// Reference-counted objects, strings, the absolute clock and the main run loop, as the
// privacy mode and the keyboard code use them. Every object is made by the model and counted
// there: a create or copy call gives the caller one reference, CFRelease gives it back, and a
// release of a reference nobody holds ends the process, as it would crash on the real system.
#pragma once

#include <cstdint>

namespace mac_platform {

// The objects' contents belong to the model; callers hold pointers only.
struct CFObject {
protected:
    CFObject() = default;
};
struct CFString : CFObject {};
struct CFData : CFObject {};
struct CFUUID : CFObject {};
struct CFMachPort : CFObject {};
struct CFRunLoopSource : CFObject {};
struct CFRunLoop : CFObject {};

using CFTypeRef = const CFObject*;
using CFStringRef = const CFString*;
using CFDataRef = const CFData*;
using CFUUIDRef = const CFUUID*;
using CFMachPortRef = CFMachPort*;
using CFRunLoopSourceRef = CFRunLoopSource*;
using CFRunLoopRef = CFRunLoop*;

using CFIndex = std::int64_t;
using CFAllocatorRef = const void*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

using CFStringEncoding = std::uint32_t;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

// Seconds since 1 January 2001 00:00:00 UTC.
using CFAbsoluteTime = double;

enum class CFRunLoopMode : std::uint8_t { default_mode, common_modes };
inline constexpr CFRunLoopMode kCFRunLoopDefaultMode = CFRunLoopMode::default_mode;
inline constexpr CFRunLoopMode kCFRunLoopCommonModes = CFRunLoopMode::common_modes;

// Gives back one reference; a null object ends the process, as on the real system.
void CFRelease(CFTypeRef object);
// Takes one more reference and returns the object.
CFTypeRef CFRetain(CFTypeRef object);

// Copies the text with its terminating NUL into the buffer; false (buffer untouched) when it
// does not fit or the encoding is not UTF-8. The model hands out the bytes as they were given
// to it, so a test can make an invalid one.
bool CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size,
                        CFStringEncoding encoding);

// The bytes of the data object; null where a test made the call fail.
const std::uint8_t* CFDataGetBytePtr(CFDataRef data);

// The UUID's text (the display model's), or null.
CFStringRef CFUUIDCreateString(CFAllocatorRef allocator, CFUUIDRef uuid);

// qtx_common::clock::system_now() as seconds since 2001.
CFAbsoluteTime CFAbsoluteTimeGetCurrent();

// The main thread's run loop; not a reference the caller owns. Its sources are served by
// the pump (testing.hpp).
CFRunLoopRef CFRunLoopGetMain();
// A run-loop source for an event tap, or null (a test made the call fail).
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex order);
void CFRunLoopAddSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source, CFRunLoopMode mode);

}  // namespace mac_platform
