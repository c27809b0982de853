// The piece of the object runtime the keyboard code uses: the class NSEvent and its class
// method "doubleClickInterval". A test sets the interval or makes the call raise
// (testing.hpp).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace mac_platform {

struct ObjcClassTag;
struct ObjcSelectorTag;
using ObjcClass = ObjcClassTag*;
using ObjcSelector = ObjcSelectorTag*;

// An exception of the object runtime, with its reason or without one (nil).
class ObjcException {
public:
    explicit ObjcException(std::optional<std::string> reason) : reason_(std::move(reason)) {}
    const std::optional<std::string>& reason() const { return reason_; }

private:
    std::optional<std::string> reason_;
};

// "NSEvent"; null for any other name.
ObjcClass objc_getClass(const char* name);
// One selector per name, never null.
ObjcSelector sel_registerName(const char* name);
// The class method's result in seconds. A null receiver answers 0, as a message to nil does;
// a selector NSEvent does not know, or a raise a test asked for, throws ObjcException.
double objc_msgSend(ObjcClass receiver, ObjcSelector selector);

}  // namespace mac_platform
