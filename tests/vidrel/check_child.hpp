// What the vidrel test program does when the hardware-codec check starts it as its child.
#pragma once

namespace hwcodec_child {

// "exit:<code>" exits with that code at once; "raise:<signal>" ends by that signal; "sleep"
// never ends; unset exits with 0.
inline constexpr const char* kBehaviour = "VIDREL_TEST_CHILD";
inline constexpr const char* kExitPrefix = "exit:";
inline constexpr const char* kRaisePrefix = "raise:";
inline constexpr const char* kSleep = "sleep";
// Where the child writes its arguments and working directory, when set.
inline constexpr const char* kReport = "VIDREL_TEST_CHILD_REPORT";

}  // namespace hwcodec_child
