// File-service requests carried by Data::FS.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "halvoran/ipc/buffers.hpp"

namespace libhalvoran::ipc {

// One struct per request, fields in their wire order. Every field is required on the wire.
namespace fs {

struct ReadEmptyDirs {
    std::string dir;
    bool include_hidden = false;
    bool operator==(const ReadEmptyDirs&) const = default;
};
struct ReadDir {
    std::string dir;
    bool include_hidden = false;
    bool operator==(const ReadDir&) const = default;
};
struct RemoveDir {
    std::string path;
    std::int32_t id = 0;
    bool recursive = false;
    bool operator==(const RemoveDir&) const = default;
};
struct RemoveFile {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool operator==(const RemoveFile&) const = default;
};
struct CreateDir {
    std::string path;
    std::int32_t id = 0;
    bool operator==(const CreateDir&) const = default;
};
// One file of a write job: its name and size.
using WriteFile = std::pair<std::string, std::uint64_t>;
struct NewWrite {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::vector<WriteFile> files;
    bool overwrite_detection = false;
    std::uint64_t total_size = 0;
    std::int32_t conn_id = 0;
    bool operator==(const NewWrite&) const = default;
};
struct CancelWrite {
    std::int32_t id = 0;
    bool operator==(const CancelWrite&) const = default;
};
struct WriteBlock {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    SharedBytes data;
    bool compressed = false;
    bool operator==(const WriteBlock&) const = default;
};
struct WriteDone {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool operator==(const WriteDone&) const = default;
};
struct WriteError {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::string err;
    bool operator==(const WriteError&) const = default;
};
struct WriteOffset {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint32_t offset_blk = 0;
    bool operator==(const WriteOffset&) const = default;
};
struct CheckDigest {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint64_t file_size = 0;
    std::uint64_t last_modified = 0;
    bool is_upload = false;
    bool is_resume = false;
    bool operator==(const CheckDigest&) const = default;
};
// The only request without named fields: its content is the bytes themselves.
struct SendConfirm {
    Bytes value;
    bool operator==(const SendConfirm&) const = default;
};
struct Rename {
    std::int32_t id = 0;
    std::string path;
    std::string new_name;
    bool operator==(const Rename&) const = default;
};
struct ReadFile {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    bool overwrite_detection = false;
    bool operator==(const ReadFile&) const = default;
};
struct CancelRead {
    std::int32_t id = 0;
    std::int32_t conn_id = 0;
    bool operator==(const CancelRead&) const = default;
};
struct SendConfirmForRead {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool skip = false;
    std::uint32_t offset_blk = 0;
    std::int32_t conn_id = 0;
    bool operator==(const SendConfirmForRead&) const = default;
};
struct ReadAllFiles {
    std::string path;
    std::int32_t id = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    bool operator==(const ReadAllFiles&) const = default;
};

}  // namespace fs

// The alternatives stand in variant index order (0 to 17), which is also the order of the
// names on the wire.
using FsRequest =
    std::variant<fs::ReadEmptyDirs, fs::ReadDir, fs::RemoveDir, fs::RemoveFile, fs::CreateDir,
                 fs::NewWrite, fs::CancelWrite, fs::WriteBlock, fs::WriteDone, fs::WriteError,
                 fs::WriteOffset, fs::CheckDigest, fs::SendConfirm, fs::Rename, fs::ReadFile,
                 fs::CancelRead, fs::SendConfirmForRead, fs::ReadAllFiles>;

struct FS {
    FsRequest value;
    bool operator==(const FS&) const = default;
};

namespace data {
struct FS {
    ipc::FS value;
    bool operator==(const FS&) const = default;
};
}  // namespace data

}  // namespace libhalvoran::ipc
