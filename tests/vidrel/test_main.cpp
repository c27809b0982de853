// The test program is also the check's child: started with "--check-hwcodec-config" it does
// what VIDREL_TEST_CHILD says instead of running the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "check_child.hpp"

namespace {

// Writes its arguments and working directory where the report variable points.
void report(int argc, char** argv) {
    const char* path = std::getenv(hwcodec_child::kReport);
    if (!path) return;
    std::ofstream out(path);
    for (int i = 1; i < argc; ++i)
        out << "arg " << argv[i] << "\n";
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) out << "cwd " << cwd << "\n";
}

[[noreturn]] void act_as_child(int argc, char** argv) {
    report(argc, argv);
    const char* what = std::getenv(hwcodec_child::kBehaviour);
    const std::string behaviour = what ? what : "";
    if (behaviour == hwcodec_child::kSleep) {
        for (;;)
            ::pause();
    }
    if (behaviour.starts_with(hwcodec_child::kRaisePrefix)) {
        const int signal = std::atoi(behaviour.c_str() + std::strlen(hwcodec_child::kRaisePrefix));
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    if (behaviour.starts_with(hwcodec_child::kExitPrefix))
        std::_Exit(std::atoi(behaviour.c_str() + std::strlen(hwcodec_child::kExitPrefix)));
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--check-hwcodec-config") == 0) act_as_child(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
