#include "halvoran/platform/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace libhalvoran::platform {
namespace {

TEST(ProcessSnapshotTest, ListsThisProcessWithItsExecutableArgumentsAndUid) {
    auto procs = process_snapshot();
    auto self = std::find_if(procs.begin(), procs.end(),
                             [](const ProcessInfo& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, procs.end());
    auto exe = current_executable();
    ASSERT_TRUE(exe);
    EXPECT_EQ(self->executable, exe.value());
    EXPECT_EQ(self->name, exe.value().substr(exe.value().rfind('/') + 1));
    ASSERT_FALSE(self->command_line.empty());
    EXPECT_EQ(self->uid, ::getuid());
}

}  // namespace
}  // namespace libhalvoran::platform
