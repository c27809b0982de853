// The pid file reader of listener creation, on its own: what counts as a pid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "ipc/fs.hpp"

namespace {

namespace ipc_fs = libhalvoran::ipc::ipc_fs;

TEST(PidFile, OnlyAPositiveDecimalNumberIsAPid) {
    struct Case {
        std::string content;
        std::optional<std::uint32_t> pid;
    };
    const Case cases[] = {
        {"123", 123},
        {"+123", 123},
        {" 123\n", 123},
        {"0", std::nullopt},
        {"+0", std::nullopt},
        {" 0\n", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"12a", std::nullopt},
        {"4294967296", std::nullopt},  // beyond 32 bits
        {std::string(63, ' ') + "7", 7},
        {std::string(64, ' ') + "7", std::nullopt},  // only the first 64 bytes are read
    };
    char dir_template[] = "/tmp/pidfile-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string path = std::string(dir_template) + "/ipc_service.pid";
    for (const auto& c : cases) {
        SCOPED_TRACE("content '" + c.content + "'");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        EXPECT_EQ(ipc_fs::read_pid_file(path), c.pid);
    }
    ::unlink(path.c_str());
    ::rmdir(dir_template);
}

}  // namespace
