// Counts the heap allocations of the calling thread. A program that uses it links the target
// allocation_counter, which replaces the global operator new.
#pragma once

#include <cstddef>

namespace test_support {

struct Allocations {
    std::size_t count = 0;
    std::size_t bytes = 0;  // the sizes asked for, summed
};

// This thread's allocations so far.
Allocations thread_allocations();

// The allocations made on this thread since construction.
class AllocationScope {
public:
    AllocationScope() : start_(thread_allocations()) {}
    Allocations made() const {
        const Allocations now = thread_allocations();
        return {now.count - start_.count, now.bytes - start_.bytes};
    }

private:
    Allocations start_;
};

}  // namespace test_support
