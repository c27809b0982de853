// JSON form of the file-service requests: {"t":"<Request>","c":{<fields>}}, with the bare
// byte array as the content of SendConfirm.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "data_json.hpp"

// ---- Field tables, in declaration order (the written order and the order in which a
// missing field is reported) ----------------------------------------------------------

#define HALVORAN_FS_STRUCT(Name, ...)                                             \
    template <>                                                                   \
    struct qtx_common::json::StructInfo<libhalvoran::ipc::fs::Name> {             \
        static constexpr std::string_view expected = "struct variant FS::" #Name; \
        static std::span<const Field<libhalvoran::ipc::fs::Name>> fields() {      \
            using S = libhalvoran::ipc::fs::Name;                                 \
            static constexpr Field<S> kFields[] = {__VA_ARGS__};                  \
            return kFields;                                                       \
        }                                                                         \
    }

HALVORAN_FS_STRUCT(ReadEmptyDirs, field<&S::dir>("dir"),
                   field<&S::include_hidden>("include_hidden"));
HALVORAN_FS_STRUCT(ReadDir, field<&S::dir>("dir"), field<&S::include_hidden>("include_hidden"));
HALVORAN_FS_STRUCT(RemoveDir, field<&S::path>("path"), field<&S::id>("id"),
                   field<&S::recursive>("recursive"));
HALVORAN_FS_STRUCT(RemoveFile, field<&S::path>("path"), field<&S::id>("id"),
                   field<&S::file_num>("file_num"));
HALVORAN_FS_STRUCT(CreateDir, field<&S::path>("path"), field<&S::id>("id"));
HALVORAN_FS_STRUCT(NewWrite, field<&S::path>("path"), field<&S::id>("id"),
                   field<&S::file_num>("file_num"), field<&S::files>("files"),
                   field<&S::overwrite_detection>("overwrite_detection"),
                   field<&S::total_size>("total_size"), field<&S::conn_id>("conn_id"));
HALVORAN_FS_STRUCT(CancelWrite, field<&S::id>("id"));
HALVORAN_FS_STRUCT(WriteBlock, field<&S::id>("id"), field<&S::file_num>("file_num"),
                   field<&S::data>("data"), field<&S::compressed>("compressed"));
HALVORAN_FS_STRUCT(WriteDone, field<&S::id>("id"), field<&S::file_num>("file_num"));
HALVORAN_FS_STRUCT(WriteError, field<&S::id>("id"), field<&S::file_num>("file_num"),
                   field<&S::err>("err"));
HALVORAN_FS_STRUCT(WriteOffset, field<&S::id>("id"), field<&S::file_num>("file_num"),
                   field<&S::offset_blk>("offset_blk"));
HALVORAN_FS_STRUCT(CheckDigest, field<&S::id>("id"), field<&S::file_num>("file_num"),
                   field<&S::file_size>("file_size"), field<&S::last_modified>("last_modified"),
                   field<&S::is_upload>("is_upload"), field<&S::is_resume>("is_resume"));
HALVORAN_FS_STRUCT(Rename, field<&S::id>("id"), field<&S::path>("path"),
                   field<&S::new_name>("new_name"));
HALVORAN_FS_STRUCT(ReadFile, field<&S::path>("path"), field<&S::id>("id"),
                   field<&S::file_num>("file_num"), field<&S::include_hidden>("include_hidden"),
                   field<&S::conn_id>("conn_id"),
                   field<&S::overwrite_detection>("overwrite_detection"));
HALVORAN_FS_STRUCT(CancelRead, field<&S::id>("id"), field<&S::conn_id>("conn_id"));
HALVORAN_FS_STRUCT(SendConfirmForRead, field<&S::id>("id"), field<&S::file_num>("file_num"),
                   field<&S::skip>("skip"), field<&S::offset_blk>("offset_blk"),
                   field<&S::conn_id>("conn_id"));
HALVORAN_FS_STRUCT(ReadAllFiles, field<&S::path>("path"), field<&S::id>("id"),
                   field<&S::include_hidden>("include_hidden"), field<&S::conn_id>("conn_id"));

#undef HALVORAN_FS_STRUCT

namespace libhalvoran::ipc {

namespace {

constexpr std::size_t kFsVariants = std::variant_size_v<FsRequest>;
static_assert(kFsVariants == 18);

// Parallel to the alternatives of FsRequest.
constexpr std::string_view kFsNames[] = {
    "ReadEmptyDirs", "ReadDir",    "RemoveDir", "RemoveFile", "CreateDir",          "NewWrite",
    "CancelWrite",   "WriteBlock", "WriteDone", "WriteError", "WriteOffset",        "CheckDigest",
    "SendConfirm",   "Rename",     "ReadFile",  "CancelRead", "SendConfirmForRead", "ReadAllFiles",
};
static_assert(std::size(kFsNames) == kFsVariants);

// Every request carries content, so a tag without "c" is refused for all of them.
constexpr auto kFsPayloads = [] {
    std::array<VariantPayload, kFsVariants> p{};
    p.fill(VariantPayload::Required);
    return p;
}();

const TaggedEnum kFsEnum{"FS", "adjacently tagged enum FS", kFsNames, kFsPayloads};

template <class R, std::size_t I>
bool read_request(R& r, FsRequest& out) {
    auto& request = out.template emplace<I>();
    ValueReader<R> p{r};
    if constexpr (std::is_same_v<std::variant_alternative_t<I, FsRequest>, fs::SendConfirm>)
        return p.read(request.value);  // a byte array only: no string form here
    else
        return p.read(request);
}

template <class R, std::size_t... I>
constexpr auto request_readers(std::index_sequence<I...>) {
    return std::array<bool (*)(R&, FsRequest&), kFsVariants>{&read_request<R, I>...};
}

template <class R>
bool read_request_content(R& r, std::size_t variant, FsRequest& out) {
    static constexpr auto kReaders = request_readers<R>(std::make_index_sequence<kFsVariants>());
    return kReaders[variant](r, out);
}

}  // namespace

void write_payload(std::string& out, const data::FS& v) {
    const FsRequest& request = v.value.value;
    write_tagged(out, kFsNames[request.index()], [&](std::string& o) {
        std::visit(
            [&](const auto& r) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, fs::SendConfirm>)
                    write_value(o, r.value);
                else
                    write_struct(o, r);
            },
            request);
    });
}

template <class R>
bool read_payload(R& r, data::FS& v) {
    return read_tagged(r, kFsEnum, [&](auto& reader, std::size_t variant) {
        return read_request_content(reader, variant, v.value.value);
    });
}
template bool read_payload(TextReader&, data::FS&);
template bool read_payload(ContentReader&, data::FS&);

}  // namespace libhalvoran::ipc
