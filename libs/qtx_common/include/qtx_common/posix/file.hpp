// Whole-file reads and complete writes over POSIX descriptors.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace qtx_common::posix {

struct ReadOptions {
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();  // the read stops here
    bool no_follow = false;     // a symbolic link at the path is refused
    bool non_blocking = false;  // a FIFO at the path cannot stall the open
};

enum class ReadStatus { Ok, OpenFailed, NotRegular, ReadFailed };

struct ReadOutcome {
    ReadStatus status = ReadStatus::Ok;
    std::error_code error;  // the errno of a failed open, stat or read
    std::string text;       // what was read, also before a read that failed
    explicit operator bool() const { return status == ReadStatus::Ok; }
};

// The text of a regular file: a FIFO or device at the path is refused after the open, never
// read, and never becomes the controlling terminal. A path with a NUL byte fails to open.
// A failed fstat counts as NotRegular.
ReadOutcome read_regular_file(const std::string& path, const ReadOptions& options = {});
// The same for a path relative to the directory dir_fd.
ReadOutcome read_regular_file_at(int dir_fd, const std::string& path,
                                 const ReadOptions& options = {});

enum class WriteEnd { Done, Failed, WroteNothing };

// Writes all of data through write(pointer, size), which returns what ::write does; a short
// write or EINTR goes on. On Failed errno tells why.
template <class Write>
WriteEnd write_all(std::string_view data, Write&& write) {
    while (!data.empty()) {
        const ssize_t n = write(data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return WriteEnd::Failed;
        if (n == 0) return WriteEnd::WroteNothing;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return WriteEnd::Done;
}

inline WriteEnd write_all(int fd, std::string_view data) {
    return write_all(
        data, [fd](const char* bytes, std::size_t size) { return ::write(fd, bytes, size); });
}

// Makes sync(), which returns what ::fsync does, until it is not interrupted; false with
// errno set when it fails.
template <class Sync>
bool fsync_retrying(Sync&& sync) {
    while (sync() != 0)
        if (errno != EINTR) return false;
    return true;
}

inline bool fsync_retrying(int fd) {
    return fsync_retrying([fd] { return ::fsync(fd); });
}

}  // namespace qtx_common::posix
