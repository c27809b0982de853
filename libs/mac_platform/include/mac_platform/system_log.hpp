// The system log: each message goes to syslog(3) and to an in-process capture that tests
// read (testing.hpp), never to the product's log files.
#pragma once

namespace mac_platform {

// Formats as printf does (the privacy mode uses %u, %s and %d).
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mac_platform
