#include "qtx_common/posix/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace posix = qtx_common::posix;

class RegularFileRead : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "posix-file-XXXXXX");
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string put(const std::string& name, const std::string& text) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(RegularFileRead, GivesTheWholeFileOrItsFirstBytes) {
    const std::string text(200000, 'x');
    const std::string path = put("big", text);
    struct Case {
        std::size_t max_bytes;
        std::size_t expected;
    };
    const Case cases[] = {{posix::ReadOptions{}.max_bytes, 200000},
                          {64, 64},
                          {0, 0},
                          {200000, 200000},
                          {300000, 200000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_bytes);
        const auto read = posix::read_regular_file(path, {.max_bytes = c.max_bytes});
        ASSERT_TRUE(read);
        EXPECT_EQ(read.text, text.substr(0, c.expected));
    }
}

TEST_F(RegularFileRead, RefusesWhatIsNoRegularFile) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto from_fifo = posix::read_regular_file(fifo, {.non_blocking = true});
    EXPECT_EQ(from_fifo.status, posix::ReadStatus::NotRegular);
    EXPECT_EQ(posix::read_regular_file("/dev/null").status, posix::ReadStatus::NotRegular);
    EXPECT_EQ(posix::read_regular_file(dir_.string()).status, posix::ReadStatus::NotRegular);
}

TEST_F(RegularFileRead, TellsAFailedOpenWithItsError) {
    const std::string target = put("target", "text");
    const std::string link = (dir_ / "link").string();
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(posix::read_regular_file(link).text, "text");

    const auto no_follow = posix::read_regular_file(link, {.no_follow = true});
    EXPECT_EQ(no_follow.status, posix::ReadStatus::OpenFailed);
    EXPECT_EQ(no_follow.error, std::errc::too_many_symbolic_link_levels);

    const auto missing = posix::read_regular_file((dir_ / "missing").string());
    EXPECT_EQ(missing.status, posix::ReadStatus::OpenFailed);
    EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);

    const auto with_nul = posix::read_regular_file(target + std::string(1, '\0') + "x");
    EXPECT_EQ(with_nul.status, posix::ReadStatus::OpenFailed);
    EXPECT_EQ(with_nul.error, std::errc::invalid_argument);
}

TEST(WriteAll, GoesOnAfterShortAndInterruptedWrites) {
    std::string written;
    std::vector<ssize_t> results = {-1, 2, 1, 100};  // -1: EINTR
    std::size_t call = 0;
    const auto end = posix::write_all("abcdef", [&](const char* bytes, std::size_t size) {
        ssize_t n = results.at(call++);
        if (n < 0) {
            errno = EINTR;
            return n;
        }
        n = std::min<ssize_t>(n, static_cast<ssize_t>(size));
        written.append(bytes, static_cast<std::size_t>(n));
        return n;
    });
    EXPECT_EQ(end, posix::WriteEnd::Done);
    EXPECT_EQ(written, "abcdef");
}

TEST(WriteAll, TellsAFailureFromAWriteOfNothing) {
    const auto failed = posix::write_all("a", [](const char*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    });
    EXPECT_EQ(failed, posix::WriteEnd::Failed);
    EXPECT_EQ(errno, ENOSPC);
    const auto nothing =
        posix::write_all("a", [](const char*, std::size_t) -> ssize_t { return 0; });
    EXPECT_EQ(nothing, posix::WriteEnd::WroteNothing);
}

TEST(FsyncRetrying, RetriesOnlyAnInterruptedSync) {
    std::vector<int> errors = {EINTR, EINTR, 0};
    std::size_t call = 0;
    EXPECT_TRUE(posix::fsync_retrying([&] {
        errno = errors.at(call++);
        return errno == 0 ? 0 : -1;
    }));
    EXPECT_EQ(call, 3u);
    call = 0;
    errors = {EINTR, EIO};
    EXPECT_FALSE(posix::fsync_retrying([&] {
        errno = errors.at(call++);
        return -1;
    }));
    EXPECT_EQ(errno, EIO);
}

}  // namespace
