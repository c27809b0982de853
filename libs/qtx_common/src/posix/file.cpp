#include "qtx_common/posix/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "qtx_common/os_error.hpp"
#include "qtx_common/posix/fd.hpp"

namespace qtx_common::posix {

ReadOutcome read_regular_file(const std::string& path, const ReadOptions& options) {
    return read_regular_file_at(AT_FDCWD, path, options);
}

ReadOutcome read_regular_file_at(int dir_fd, const std::string& path, const ReadOptions& options) {
    ReadOutcome out;
    // open(2) would cut the path at its first NUL byte.
    if (path.find('\0') != std::string::npos) {
        out.status = ReadStatus::OpenFailed;
        out.error = std::make_error_code(std::errc::invalid_argument);
        return out;
    }
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    if (options.no_follow) flags |= O_NOFOLLOW;
    if (options.non_blocking) flags |= O_NONBLOCK;
    int raw;
    do {
        raw = ::openat(dir_fd, path.c_str(), flags);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        out.status = ReadStatus::OpenFailed;
        out.error = last_os_error();
        return out;
    }
    UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        out.status = ReadStatus::NotRegular;
        out.error = last_os_error();
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.status = ReadStatus::NotRegular;
        return out;
    }
    char buffer[64 * 1024];
    while (out.text.size() < options.max_bytes) {
        const std::size_t want = std::min(sizeof buffer, options.max_bytes - out.text.size());
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.status = ReadStatus::ReadFailed;
            out.error = last_os_error();
            return out;
        }
        if (n == 0) break;
        out.text.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace qtx_common::posix
