// The message layouts checked against the reference protocol-buffers implementation for
// Python: for one packet per member with every field set, the bytes Python writes decode to
// the values it set, and the bytes we write parse in Python to those values with nothing
// left unrecognised (a mistyped field would survive a round trip of our own as an unknown
// field). Values, not bytes, are compared: Python writes one-of members in field order.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qtx_common/rendezvous/codec.hpp"
#include "qtx_common/rendezvous/message_set.hpp"
#include "rendezvous/field_tables.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qtx_common::rendezvous;
namespace table = qtx_common::rendezvous::detail;

// The layouts as tests/support/rendezvous_oracle.proto gives them.
constexpr const char* kProtoPath = RENDEZVOUS_ORACLE_PROTO;

// Fills every field from its number and type, the same rule as fill() below; a one-of gets
// its member number alt (0 or 1); lists get a full element and an empty one.
constexpr const char* kScript = R"(import os, sys
sys.path.insert(0, sys.argv[1])
from google.protobuf.descriptor import FieldDescriptor as FD
import rendezvous_oracle_pb2 as pb

def value(field):
    n = field.number
    if field.type == FD.TYPE_INT32:
        return 1000 + n if n % 2 == 0 else -(1000 + n)
    if field.type == FD.TYPE_INT64:
        return -(1 << 40) - n
    if field.type == FD.TYPE_BOOL:
        return True
    if field.type == FD.TYPE_STRING:
        return "f%d\u00e9" % n
    if field.type == FD.TYPE_BYTES:
        return bytes([n, 0xFF, 0])
    raise ValueError(field.full_name)

def fill(msg, alt):
    for field in msg.DESCRIPTOR.fields:
        oneof = field.containing_oneof
        if oneof is not None:
            numbers = sorted(f.number for f in oneof.fields)
            if numbers.index(field.number) != alt:
                continue
        if field.label == FD.LABEL_REPEATED:
            items = getattr(msg, field.name)
            if field.type == FD.TYPE_MESSAGE:
                fill(items.add(), alt)
                items.add()
            else:
                items.append(value(field))
                items.append(type(value(field))())
        elif field.type == FD.TYPE_MESSAGE:
            sub = getattr(msg, field.name)
            sub.SetInParent()
            fill(sub, alt)
        else:
            setattr(msg, field.name, value(field))

failed = False
work = sys.argv[2]
for case in sys.argv[3:]:
    number, alt = (int(x) for x in case.split("_"))
    expected = pb.RendezvousPacket()
    member = getattr(expected, "m%d" % number)
    member.SetInParent()
    fill(member, alt)
    with open(os.path.join(work, case + ".python"), "wb") as f:
        f.write(expected.SerializeToString())
    parsed = pb.RendezvousPacket()
    with open(os.path.join(work, case + ".ours"), "rb") as f:
        parsed.ParseFromString(f.read())
    known = pb.RendezvousPacket()
    known.CopyFrom(parsed)
    known.DiscardUnknownFields()
    if known.ByteSize() != parsed.ByteSize():
        print("FAIL %s: fields left unrecognised" % case)
        failed = True
    elif parsed != expected:
        print("FAIL %s: got %s, expected %s" % (case, parsed, expected))
        failed = True
    else:
        print("ok %s" % case)
sys.exit(1 if failed else 0)
)";

template <class T>
void fill_value(T& value, std::uint32_t number, int alt);

// The descriptor F picks the path at compile time: a one-of field has F::index, an optional or a
// list is known by its slot type, and the rest is a plain value. This must stay in step with the
// script's fill(), or both sides build different packets for the same case.
template <class F, class M>
void fill_field(M& m, int alt) {
    using T = typename F::Value;
    auto& slot = m.*F::member;
    if constexpr (requires { F::index; }) {
        // Alternatives are counted from 1 while alt starts at 0. With alt 1, the field of index 2
        // is emplaced and the one of index 1 leaves the slot alone.
        if (static_cast<int>(F::index) - 1 == alt)
            fill_value(slot.template emplace<F::index>(), F::number, alt);
    } else if constexpr (table::IsOptional<T>::value) {
        fill_value(slot.emplace(), F::number, alt);
    } else if constexpr (table::IsVector<T>::value) {
        // The first element is filled before the second is appended, as growing the list may move
        // it and leave the reference dangling.
        fill_value(slot.emplace_back(), F::number, alt);
        slot.emplace_back();
    } else {
        fill_value(slot, F::number, alt);
    }
}

template <class M, class... F>
void fill_fields(M& m, int alt, table::FieldList<F...> /*fields*/) {
    (fill_field<F>(m, alt), ...);
}

template <class T>
void fill_value(T& value, std::uint32_t number, int alt) {
    const auto n = static_cast<std::int32_t>(number);
    if constexpr (std::is_same_v<T, std::int32_t>) {
        // Even numbers give positive and odd ones negative values, for example 1002 for field 2
        // and -1005 for field 5, so a sign-handling mistake and a mix-up of two fields both show.
        value = n % 2 == 0 ? 1000 + n : -(1000 + n);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        value = -(std::int64_t{1} << 40) - n;
    } else if constexpr (std::is_same_v<T, bool>) {
        value = true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        value = "f" + std::to_string(n) + "\xC3\xA9";
    } else if constexpr (std::is_same_v<T, Bytes>) {
        // FF is not valid UTF-8 and 00 would end a C string, so the field must be treated as raw
        // bytes with a length.
        const std::uint8_t bytes[] = {static_cast<std::uint8_t>(n), 0xFF, 0x00};
        value = Bytes(bytes);
    } else {
        // Any type not named above is taken for a message and needs a FieldTable that lists its
        // fields. number plays no part here; the fields bring their own.
        fill_fields(value, alt, typename table::FieldTable<T>::type{});
    }
}

// The || fold stops at the first field whose number equals member and emplaces that alternative. A
// number found in no entry leaves the packet without a member.
template <class... F>
RendezvousPacket packet_with(std::uint32_t member, int alt, table::FieldList<F...> /*fields*/) {
    RendezvousPacket packet;
    (void)((F::number == member
                ? (fill_value(packet.body.template emplace<F::index>(), member, alt), true)
                : false) ||
           ...);
    return packet;
}

// name is the member number and alt joined by an underscore, such as 19_1. The script splits it to
// learn what to build, and it is also the stem of the .ours and .python files.
struct OracleCase {
    std::string name;
    RendezvousPacket packet;
};

std::vector<OracleCase> cases() {
    std::vector<OracleCase> out;
    // The script looks up m followed by the number for each case, so every number in this range
    // needs such a member in the .proto file.
    for (std::uint32_t member = kFirstMember; member <= kLastMember; ++member) {
        // The members with a one-of of their own, once per one-of member.
        const int alts = member == 11 || member == 19 ? 2 : 1;
        for (int alt = 0; alt < alts; ++alt)
            out.push_back(
                {std::to_string(member) + "_" + std::to_string(alt),
                 packet_with(member, alt, typename table::FieldTable<RendezvousPacket>::type{})});
    }
    return out;
}

// Our encodings must be on disk before the script runs, and protoc must have generated the module
// it imports. One run of the script then checks our bytes and leaves its own for the decoding loop
// at the end.
TEST(RendezvousProtobufOracle, EveryMemberMatchesTheReferenceLayouts) {
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "rendezvous-oracle-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the template is a writable string
    // and dir is made from it afterwards.
    ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
    const std::filesystem::path dir = dir_template;
    // Removed however the test ends.
    const std::unique_ptr<const std::filesystem::path, void (*)(const std::filesystem::path*)>
        cleanup(&dir, [](const std::filesystem::path* p) { std::filesystem::remove_all(*p); });
    const auto path = [&](const std::string& name) { return (dir / name).string(); };

    const std::string proto = test_support::read_file(kProtoPath);
    ASSERT_FALSE(proto.empty()) << kProtoPath;
    test_support::write_file(path("rendezvous_oracle.proto"), proto);
    test_support::write_file(path("oracle.py"), kScript);
    const std::vector<OracleCase> all = cases();
    // The script takes its import path as argv[1] and its work directory as argv[2]; both are the
    // temporary directory here. Case names follow from argv[3].
    std::vector<std::string> args = {test_support::kSystemPython, path("oracle.py"), dir.string(),
                                     dir.string()};
    for (const OracleCase& c : all) {
        const std::vector<std::uint8_t> ours = encode_rendezvous_packet(c.packet);
        // Built from the iterator range so that zero bytes in the encoding are kept.
        test_support::write_file(path(c.name + ".ours"), std::string(ours.begin(), ours.end()));
        args.push_back(c.name);
    }

    auto protoc =
        test_support::run_program({"/usr/bin/protoc", "--proto_path=" + dir.string(),
                                   "--python_out=" + dir.string(), path("rendezvous_oracle.proto")},
                                  "");
    ASSERT_TRUE(protoc.ok()) << protoc.error().message;
    ASSERT_EQ(protoc->exit_status, 0) << protoc->err;

    auto python = test_support::run_program(args, "");
    ASSERT_TRUE(python.ok()) << python.error().message;
    // A mismatch is recorded without stopping, so the other direction below is still checked.
    EXPECT_EQ(python->exit_status, 0) << python->out << python->err;

    for (const OracleCase& c : all) {
        SCOPED_TRACE(c.name);
        const std::string theirs = test_support::read_file(path(c.name + ".python"));
        auto decoded = decode_rendezvous_packet(
            std::span(reinterpret_cast<const std::uint8_t*>(theirs.data()), theirs.size()));
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(*decoded, c.packet);
    }
}

}  // namespace
