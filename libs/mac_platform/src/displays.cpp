/*
 * Imitates the CoreGraphics display list, gamma table and reconfiguration callback functions on an
 * in-memory model, and gives tests the controls to change that model. The CG functions and the
 * test controls work on the same display records and take the model's lock while they do so. A
 * display that goes offline keeps its record, so most CG calls must look at the online flag and
 * not just at the id. Attach, detach and mode changes send a begin notice first, then change the
 * model if there is something to change, then send the closing notice. Callbacks run with the lock
 * released, so they can call back into these functions.
 */
#include "mac_platform/displays.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "mac_platform/testing.hpp"
#include "model.hpp"

namespace mac_platform {

namespace {

// The pointer leads into the model's list, so use it only under the lock and not after a display
// has been added or removed.
detail::Display* find_display(detail::Model& m, CGDirectDisplayID id) {
    auto it = std::find_if(m.displays.begin(), m.displays.end(),
                           [id](const detail::Display& d) { return d.id == id; });
    return it == m.displays.end() ? nullptr : &*it;
}

// An offline display gives null just like an unknown id, so callers need only one check.
detail::Display* find_online(detail::Model& m, CGDirectDisplayID id) {
    detail::Display* display = find_display(m, id);
    return display != nullptr && display->online ? display : nullptr;
}

// For test controls, where an unknown id is a mistake in the test. The dereference relies on fatal
// not returning. Offline displays are accepted, which attach_display needs.
detail::Display& existing(detail::Model& m, CGDirectDisplayID id, const char* hook) {
    detail::Display* display = find_display(m, id);
    if (display == nullptr) detail::fatal("%s: no display %u", hook, id);
    return *display;
}

// Online at the end of the list, in place of a display with the same id.
void put_display(detail::Model& m, testing::DisplaySpec spec) {
    std::erase_if(m.displays, [&](const detail::Display& d) { return d.id == spec.id; });
    // Without a table in the spec the display starts with a ramp that fills its whole capacity.
    testing::GammaTable table = spec.table ? std::move(*spec.table) : testing::ramp(spec.capacity);
    // The fallback copies the table, so this must run before the table is moved into the display
    // below. A display without a profile of its own is then restored to the table it started with.
    testing::GammaTable profile = spec.profile ? std::move(*spec.profile) : table;
    detail::Display& display = m.displays.emplace_back();
    display.id = spec.id;
    display.uuid = std::move(spec.uuid);
    display.capacity = spec.capacity;
    display.table = std::move(table);
    display.profile = std::move(profile);
}

// Each callback still registered when its turn comes, on this thread, without the lock.
void notify(CGDirectDisplayID id, CGDisplayChangeSummaryFlags flags) {
    auto& m = detail::model();
    // Tokens are copied because a callback may register or remove callbacks, which would upset a
    // loop over the live list. A callback registered during this round is not in the copy and
    // first hears the next notice.
    std::vector<std::uint64_t> tokens;
    {
        std::lock_guard guard(m.lock);
        for (const auto& r : m.reconfiguration)
            tokens.push_back(r.token);
    }
    for (const std::uint64_t token : tokens) {
        CGDisplayReconfigurationCallBack callback = nullptr;
        void* user_info = nullptr;
        {
            std::lock_guard guard(m.lock);
            // The search goes by token and not by callback, since the same callback and user_info
            // may be registered more than once.
            auto it =
                std::find_if(m.reconfiguration.begin(), m.reconfiguration.end(),
                             [token](const detail::Registration& r) { return r.token == token; });
            // An earlier callback or another thread removed this one after the tokens were copied.
            if (it == m.reconfiguration.end()) continue;
            callback = it->callback;
            user_info = it->user_info;
        }
        // The lock is free here because callbacks may call the functions of this API, which take
        // it themselves.
        callback(id, flags, user_info);
    }
}

}  // namespace

CGError CGGetOnlineDisplayList(std::uint32_t max_displays, CGDirectDisplayID* online_displays,
                               std::uint32_t* display_count) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGGetOnlineDisplayList");
    // Checked ahead of the planned failure, so a null count gives the argument error even when a
    // failure is set up.
    if (display_count == nullptr) return kCGErrorIllegalArgument;
    if (detail::should_fail(m, testing::Call::CGGetOnlineDisplayList)) return kCGErrorFailure;
    std::uint32_t count = 0;
    for (const auto& display : m.displays) {
        if (!display.online) continue;
        // With a null array the limit is ignored and all online displays are counted. With an
        // array, three displays online and max_displays 2, two ids are written and the count is 2.
        if (online_displays != nullptr) {
            if (count == max_displays) break;
            online_displays[count] = display.id;
        }
        ++count;
    }
    *display_count = count;
    return kCGErrorSuccess;
}

CFUUIDRef CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID display) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGDisplayCreateUUIDFromDisplayID");
    // Searches offline displays too, so a detached display can still be asked for its UUID.
    const detail::Display* known = find_display(m, display);
    // A display whose spec had no UUID gives the same null as an unknown id.
    if (known == nullptr || !known->uuid) return nullptr;
    if (detail::should_fail(m, testing::Call::CGDisplayCreateUUIDFromDisplayID)) return nullptr;
    auto* uuid = new detail::UuidObject;
    uuid->text = *known->uuid;
    return detail::enter(m, uuid, detail::ObjectKind::uuid);
}

std::uint32_t CGDisplayGammaTableCapacity(CGDirectDisplayID display) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGDisplayGammaTableCapacity");
    const detail::Display* online = find_online(m, display);
    // Capacity 0 stands for an offline or unknown display, as there is no error code to return.
    return online == nullptr ? 0 : online->capacity;
}

CGError CGGetDisplayTransferByTable(CGDirectDisplayID display, std::uint32_t capacity,
                                    CGGammaValue* red, CGGammaValue* green, CGGammaValue* blue,
                                    std::uint32_t* sample_count) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGGetDisplayTransferByTable");
    if (red == nullptr || green == nullptr || blue == nullptr || sample_count == nullptr) {
        detail::fatal("CGGetDisplayTransferByTable: null table or count");
    }
    detail::Display* online = find_online(m, display);
    if (online == nullptr) return kCGErrorIllegalArgument;
    // Asked only for online displays, so reads of an offline display do not reach the failure
    // plan. The output arrays and the count stay untouched on failure.
    if (online->read_failure.next()) return online->read_failure.error;
    const auto& table = online->table;
    // A short buffer gets the first samples, not a resampled curve: capacity 256 on a table of
    // 1024 copies samples 0 to 255. The length is taken from red alone, so green and blue must be
    // at least as long.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(capacity, table.red.size()));
    std::copy_n(table.red.begin(), n, red);
    std::copy_n(table.green.begin(), n, green);
    std::copy_n(table.blue.begin(), n, blue);
    *sample_count = n;
    return kCGErrorSuccess;
}

CGError CGSetDisplayTransferByTable(CGDirectDisplayID display, std::uint32_t table_size,
                                    const CGGammaValue* red, const CGGammaValue* green,
                                    const CGGammaValue* blue) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGSetDisplayTransferByTable");
    if (red == nullptr || green == nullptr || blue == nullptr) {
        detail::fatal("CGSetDisplayTransferByTable: null table");
    }
    detail::Display* online = find_online(m, display);
    if (online == nullptr) return kCGErrorIllegalArgument;
    // Accepts 1 to capacity samples. The check precedes the failure plan, so a bad size gives the
    // range error first.
    if (table_size == 0 || table_size > online->capacity) return kCGErrorRangeCheck;
    if (online->load_failure.next()) return online->load_failure.error;
    // The table takes the length of the load while the capacity stays. After a load of 2 samples,
    // a read with room for 256 reports 2.
    online->table.red.assign(red, red + table_size);
    online->table.green.assign(green, green + table_size);
    online->table.blue.assign(blue, blue + table_size);
    // Reached only when the table was replaced, so refused and failed loads are not counted.
    ++online->loads;
    return kCGErrorSuccess;
}

void CGDisplayRestoreColorSyncSettings() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGDisplayRestoreColorSyncSettings");
    for (auto& display : m.displays) {
        // Offline displays keep the table they had when they were detached.
        if (display.online) display.table = display.profile;
    }
    // Counts calls, not displays, so it goes up by one even when no display is online.
    ++m.colorsync_restores;
}

CGError CGDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack callback,
                                                 void* user_info) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGDisplayRegisterReconfigurationCallback");
    if (callback == nullptr) return kCGErrorIllegalArgument;
    // Duplicates are accepted, and each gets its own token, which notify uses to tell them apart.
    m.reconfiguration.push_back({callback, user_info, m.next_registration++});
    return kCGErrorSuccess;
}

CGError CGDisplayRemoveReconfigurationCallback(CGDisplayReconfigurationCallBack callback,
                                               void* user_info) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CGDisplayRemoveReconfigurationCallback");
    // Takes out the first match only, which is the oldest, so a pair registered twice must be
    // removed twice. Both callback and user_info have to match.
    auto it = std::find_if(m.reconfiguration.begin(), m.reconfiguration.end(),
                           [&](const detail::Registration& r) {
                               return r.callback == callback && r.user_info == user_info;
                           });
    if (it == m.reconfiguration.end()) return kCGErrorIllegalArgument;
    m.reconfiguration.erase(it);
    return kCGErrorSuccess;
}

namespace detail {

// Takes no lock itself. The registration counter is left as it is here.
void reset_displays(Model& m) {
    m.displays.clear();
    m.reconfiguration.clear();
    m.colorsync_restores = 0;
}

}  // namespace detail

namespace testing {

// Red rises evenly from 0 to 1, green to 0.875 and blue to 0.75. Five samples give red 0, 0.25,
// 0.5, 0.75 and 1. The channels differ, so a mix-up between them shows when tables are compared.
// Zero samples give an empty table.
GammaTable ramp(std::uint32_t samples) {
    GammaTable table;
    for (std::uint32_t i = 0; i < samples; ++i) {
        // A single sample would divide 0 by 0, so it is set to full level.
        const float level =
            samples == 1 ? 1.0F : static_cast<float>(i) / static_cast<float>(samples - 1);
        table.red.push_back(level);
        table.green.push_back(level * 0.875F);
        table.blue.push_back(level * 0.75F);
    }
    return table;
}

// Sends no notice to the callbacks, unlike attach_display.
void add_display(DisplaySpec spec) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    put_display(m, std::move(spec));
}

void attach_display(DisplaySpec spec) {
    // Copied first, because the spec has been moved away by the time of the second notice.
    const CGDirectDisplayID id = spec.id;
    notify(id, kCGDisplayBeginConfigurationFlag);
    add_display(std::move(spec));
    notify(id, kCGDisplayAddFlag);
}

void attach_display(CGDirectDisplayID id) {
    notify(id, kCGDisplayBeginConfigurationFlag);
    {
        auto& m = detail::model();
        std::lock_guard guard(m.lock);
        // A copy and not a reference, because the original is erased below. Table, profile, load
        // count and failure plans come back with the display.
        detail::Display display = existing(m, id, "attach_display");
        display.online = true;
        // Erased and appended again so that the display returns at the end of the online list, not
        // at its old place.
        std::erase_if(m.displays, [id](const detail::Display& d) { return d.id == id; });
        m.displays.push_back(std::move(display));
    }
    notify(id, kCGDisplayAddFlag);
}

void detach_display(CGDirectDisplayID id) {
    notify(id, kCGDisplayBeginConfigurationFlag);
    {
        auto& m = detail::model();
        std::lock_guard guard(m.lock);
        // Only the flag changes, so the same id can be attached again later. It is cleared before
        // the remove notice, and a callback that lists the displays then no longer finds this one.
        existing(m, id, "detach_display").online = false;
    }
    notify(id, kCGDisplayRemoveFlag);
}

// Only the two notices are sent. The gamma table stays as it was.
void change_display_mode(CGDirectDisplayID id) {
    notify(id, kCGDisplayBeginConfigurationFlag);
    notify(id, kCGDisplaySetModeFlag);
}

void reconfigure(CGDirectDisplayID id, CGDisplayChangeSummaryFlags flags) {
    notify(id, flags);
}

// Puts back the profile of one display, online or not, without adding to its load count or to the
// ColorSync restore count.
void system_restore_gamma(CGDirectDisplayID id) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::Display& display = existing(m, id, "system_restore_gamma");
    display.table = display.profile;
}

void fail_gamma_read(CGDirectDisplayID id, CGError error, FailurePlan plan) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    // Replaces the display's earlier read plan instead of adding to it. Loads have a separate
    // plan.
    existing(m, id, "fail_gamma_read").read_failure = {plan.skip, plan.count, error};
}

void fail_gamma_load(CGDirectDisplayID id, CGError error, FailurePlan plan) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    existing(m, id, "fail_gamma_load").load_failure = {plan.skip, plan.count, error};
}

// Reads the model directly: it works for offline displays, is not counted as a CG call and cannot
// meet a planned read failure. An unknown id gives an empty table.
GammaTable gamma_table(CGDirectDisplayID id) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    const detail::Display* display = find_display(m, id);
    return display == nullptr ? GammaTable{} : display->table;
}

std::size_t gamma_loads(CGDirectDisplayID id) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    const detail::Display* display = find_display(m, id);
    return display == nullptr ? 0 : display->loads;
}

std::size_t colorsync_restores() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    return m.colorsync_restores;
}

std::size_t reconfiguration_callbacks() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    return m.reconfiguration.size();
}

}  // namespace testing

}  // namespace mac_platform
