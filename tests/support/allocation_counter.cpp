#include "support/allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local test_support::Allocations tally;
}

test_support::Allocations test_support::thread_allocations() {
    return tally;
}

// The replaced operators pair malloc with free; the warning does not see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    ++tally.count;
    tally.bytes += n;
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return ::operator new(n);
}
// Replaced too, or the sanitizer's own versions would pair with the free below.
void* operator new(std::size_t n, const std::nothrow_t& /*tag*/) noexcept {
    ++tally.count;
    tally.bytes += n;
    return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
    return ::operator new(n, tag);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t& /*tag*/) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t& /*tag*/) noexcept {
    std::free(p);
}
