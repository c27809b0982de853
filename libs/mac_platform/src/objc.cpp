/*
 * Answers the few Objective-C runtime calls needed to ask NSEvent for its double-click interval. A
 * caller looks up the class and the selector by name and passes both to objc_msgSend, which
 * compares addresses instead of dispatching to a method. Selectors have a lock of their own, and
 * it is never held together with the model's here.
 */
#include "mac_platform/objc.hpp"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "mac_platform/testing.hpp"
#include "model.hpp"

namespace mac_platform {

namespace {

// Stand-ins for the runtime's pointers: the model knows one class and interns selectors.
struct ObjcNames {
    std::mutex lock;
    // A map's elements stay where they are: each one's address is its selector.
    std::map<std::string, char, std::less<>> selectors;
};

char g_nsevent_class = 0;

ObjcNames& names() {
    static ObjcNames* const names = new ObjcNames;  // never destroyed, like the model
    return *names;
}

}  // namespace

ObjcClass objc_getClass(const char* name) {
    auto& m = detail::model();
    {
        std::lock_guard guard(m.lock);
        detail::count_call(m, "objc_getClass");
    }
    if (name == nullptr || std::strcmp(name, "NSEvent") != 0) return nullptr;
    return reinterpret_cast<ObjcClass>(&g_nsevent_class);
}

ObjcSelector sel_registerName(const char* name) {
    auto& m = detail::model();
    {
        std::lock_guard guard(m.lock);
        detail::count_call(m, "sel_registerName");
    }
    if (name == nullptr) detail::fatal("sel_registerName: null name");
    auto& n = names();
    std::lock_guard guard(n.lock);
    // An existing entry is kept, so registering a name again returns the same pointer.
    auto it = n.selectors.try_emplace(name, '\0').first;
    return reinterpret_cast<ObjcSelector>(&it->second);
}

double objc_msgSend(ObjcClass receiver, ObjcSelector selector) {
    // Must come before the guard below, because sel_registerName takes the same non-recursive
    // lock. It also counts itself, so every objc_msgSend adds a sel_registerName to the call
    // record.
    const ObjcSelector double_click = sel_registerName("doubleClickInterval");
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "objc_msgSend");
    // A message to nil gives 0 whatever the selector, as in Objective-C.
    if (receiver == nullptr) return 0;
    if (receiver != reinterpret_cast<ObjcClass>(&g_nsevent_class)) {
        detail::fatal("objc_msgSend: not a class of the model");
    }
    if (selector != double_click) {
        throw ObjcException("+[NSEvent]: unrecognized selector sent to class");
    }
    if (m.double_click_exception) throw ObjcException(*m.double_click_exception);
    return m.double_click_interval;
}

namespace testing {

void set_double_click_interval(double seconds) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    m.double_click_interval = seconds;
    m.double_click_exception.reset();
}

// Passing std::nullopt still arms the exception, with an empty reason; set_double_click_interval
// disarms it.
void set_double_click_exception(std::optional<std::string> reason) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    m.double_click_exception = std::move(reason);
}

}  // namespace testing

}  // namespace mac_platform
