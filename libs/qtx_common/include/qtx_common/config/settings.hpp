// The process-wide settings records, loaded from their files at first use.
#pragma once

#include "qtx_common/config/records.hpp"

namespace qtx_common::config {

Config get_config();
Config2 get_config2();
// Replace the held record and store its file when it differs; whether it did.
bool set_config(Config config);
bool set_config2(Config2 config);
bool get_key_confirmed();
void set_key_confirmed(bool confirmed);

namespace testing {
// Forget the held records and the key-pair cache, so the next use loads the files again.
void reset_records();
}  // namespace testing

}  // namespace qtx_common::config
