#include "qtx_common/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace {

TEST(OsErrorDiagnostic, ShowsTheCodeItsKindAndTheSystemMessage) {
    struct Case {
        int code;
        std::string expected;
    };
    const Case cases[] = {
        // What an accept loop that ran out of descriptors sees.
        {EMFILE, R"(Os { code: 24, kind: Uncategorized, message: "Too many open files" })"},
        {ENFILE,
         R"(Os { code: 23, kind: Uncategorized, message: "Too many open files in system" })"},
        {ENOMEM, R"(Os { code: 12, kind: OutOfMemory, message: "Cannot allocate memory" })"},
        // What a refused chown sees.
        {EPERM, R"(Os { code: 1, kind: PermissionDenied, message: "Operation not permitted" })"},
        {EROFS, R"(Os { code: 30, kind: ReadOnlyFilesystem, message: "Read-only file system" })"},
        {4242, R"(Os { code: 4242, kind: Uncategorized, message: "Unknown error 4242" })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(qtx_common::os_error_diagnostic(c.code), c.expected);
    }
}

TEST(OsErrorDiagnostic, KindsOfTheCommonErrors) {
    struct Case {
        int code;
        const char* kind;
    };
    const Case cases[] = {
        {ENOENT, "NotFound"},
        {EACCES, "PermissionDenied"},
        {EAGAIN, "WouldBlock"},
        {EWOULDBLOCK, "WouldBlock"},
        {EINTR, "Interrupted"},
        {EINVAL, "InvalidInput"},
        {EEXIST, "AlreadyExists"},
        {EADDRINUSE, "AddrInUse"},
        {ECONNREFUSED, "ConnectionRefused"},
        {ECONNRESET, "ConnectionReset"},
        {ECONNABORTED, "ConnectionAborted"},
        {EPIPE, "BrokenPipe"},
        {ENOTDIR, "NotADirectory"},
        {ENOTEMPTY, "DirectoryNotEmpty"},
        {ETIMEDOUT, "TimedOut"},
        {ENOBUFS, "Uncategorized"},
        {EIO, "Uncategorized"},
        {0, "Uncategorized"},
        {-1, "Uncategorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(qtx_common::os_error_kind(c.code), c.kind);
    }
}

}  // namespace

namespace {

TEST(OsError, IsErrnoInTheGenericCategory) {
    errno = ENOENT;
    const std::error_code code = qtx_common::last_os_error();
    EXPECT_EQ(code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(&code.category(), &std::generic_category());
    EXPECT_EQ(qtx_common::os_error(EMFILE), std::errc::too_many_files_open);
}

}  // namespace
