// A fuzz target's oracle: a broken property ends the run as a crash that libFuzzer reports,
// and fails the corpus replay of the ordinary tests.
#pragma once

#include <cstdlib>

namespace fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace fuzz
