// Test seam of the settings-file store: watches its file-system steps and can fail them.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace qtx_common::config::testing {

// The steps of one store that put the new file in place, in the order they run.
enum class StoreStep : std::uint8_t {
    CreateTemporary,  // exclusive creation of the temporary file
    WriteTemporary,
    SyncTemporary,
    Rename,  // the temporary file onto the target
    SyncDirectory,
};

// Called before each system call of a step (a retried or partial call comes again) with
// the temporary file's name in the settings directory. A return of 0 makes the call; any
// other value fails the call with that errno instead.
using StoreStepHook = std::function<int(StoreStep step, std::string_view temporary)>;

// Process-wide; an empty function removes the hook.
void set_store_step_hook(StoreStepHook hook);

}  // namespace qtx_common::config::testing
