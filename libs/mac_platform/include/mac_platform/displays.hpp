// Displays, their gamma transfer tables and the reconfiguration callbacks. Tests attach,
// detach and reconfigure displays and make reads and loads fail (testing.hpp).
#pragma once

#include <cstdint>

#include "mac_platform/core_foundation.hpp"

namespace mac_platform {

using CGDirectDisplayID = std::uint32_t;
using CGGammaValue = float;

using CGError = std::int32_t;
inline constexpr CGError kCGErrorSuccess = 0;
inline constexpr CGError kCGErrorFailure = 1000;
inline constexpr CGError kCGErrorIllegalArgument = 1001;
inline constexpr CGError kCGErrorRangeCheck = 1007;

using CGDisplayChangeSummaryFlags = std::uint32_t;
inline constexpr CGDisplayChangeSummaryFlags kCGDisplayBeginConfigurationFlag = 0x01;
inline constexpr CGDisplayChangeSummaryFlags kCGDisplaySetModeFlag = 0x08;
inline constexpr CGDisplayChangeSummaryFlags kCGDisplayAddFlag = 0x10;
inline constexpr CGDisplayChangeSummaryFlags kCGDisplayRemoveFlag = 0x20;

using CGDisplayReconfigurationCallBack = void (*)(CGDirectDisplayID display,
                                                  CGDisplayChangeSummaryFlags flags,
                                                  void* user_info);

// With a null list: the number of online displays in *count. Otherwise up to max ids, in
// the order the displays came online, and their number in *count.
CGError CGGetOnlineDisplayList(std::uint32_t max_displays, CGDirectDisplayID* online_displays,
                               std::uint32_t* display_count);

// The display's UUID, or null for an unknown display or one without a UUID.
CFUUIDRef CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID display);

// Samples per channel the display's table can hold; 0 for an unknown or offline display.
std::uint32_t CGDisplayGammaTableCapacity(CGDirectDisplayID display);

// Reads up to capacity samples per channel; *sample_count is how many the display reports,
// which may be fewer than its capacity.
CGError CGGetDisplayTransferByTable(CGDirectDisplayID display, std::uint32_t capacity,
                                    CGGammaValue* red, CGGammaValue* green, CGGammaValue* blue,
                                    std::uint32_t* sample_count);
// Loads a table of 1 to capacity samples per channel; a read then reports table_size
// samples.
CGError CGSetDisplayTransferByTable(CGDirectDisplayID display, std::uint32_t table_size,
                                    const CGGammaValue* red, const CGGammaValue* green,
                                    const CGGammaValue* blue);

// Puts every online display's profile table back.
void CGDisplayRestoreColorSyncSettings();

// Callbacks run on the thread that changes the displays, in the order they were
// registered, without the model's lock; a change first reports the begin flag alone.
CGError CGDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack callback,
                                                 void* user_info);
// Returns at once, also while the callback runs on another thread; it is not called again
// for changes reported after this.
CGError CGDisplayRemoveReconfigurationCallback(CGDisplayReconfigurationCallBack callback,
                                               void* user_info);

}  // namespace mac_platform
