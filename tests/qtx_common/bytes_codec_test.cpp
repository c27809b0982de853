/*
 * Exercises a length-prefixed framing codec together with the byte buffer it reads from and the
 * assembly that collects large payloads. Wire bytes are appended to a ByteBuffer and
 * LengthPrefixCodec::decode takes frames off its front, one per call. Once a header has been
 * consumed, the awaited length lives in the codec, so a codec and its buffer have to stay paired
 * for the whole stream. FrameAssembly can take over such a half-received frame: start() moves the
 * buffered part out, prepare() and commit() fill in the rest, and take() hands over the result.
 * Scoped capacity limits and allocation counts check what happens when storage is refused and how
 * much is taken.
 */
#include "qtx_common/bytes_codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/allocation_counter.hpp"
#include "support/buffer_capacity_limit.hpp"

namespace {

using qtx_common::bytes_codec::ByteBuffer;
using qtx_common::bytes_codec::CodecErrc;
using qtx_common::bytes_codec::DecodeResult;
using qtx_common::bytes_codec::FrameAssembly;
using qtx_common::bytes_codec::LengthPrefixCodec;
using Bytes = std::vector<std::uint8_t>;

// Deterministic filler: byte i is (31 * i + 7) mod 256, so pattern(3) is 7, 38, 69. Since 31 is
// odd, the values repeat only after 256 bytes, which makes a payload shifted or cut by a few bytes
// compare unequal. A shorter pattern is also a prefix of a longer one.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    return b;
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// Makes an owning copy, so the result can be compared with Bytes and stays usable after the buffer
// behind the span changes.
Bytes to_bytes(std::span<const std::uint8_t> s) {
    return {s.begin(), s.end()};
}

// Returns header plus payload as a fresh codec writes them, with framing on. The check is an
// EXPECT because gtest's ASSERT macros need a function returning void.
Bytes encoded(const Bytes& payload) {
    LengthPrefixCodec codec;
    Bytes out;
    EXPECT_TRUE(codec.encode(payload, out));
    return out;
}

// Decodes until the codec asks for more or fails; frames are copied since the
// next decode may move the buffer's storage.
DecodeResult::Status drain(LengthPrefixCodec& codec, ByteBuffer& buf, std::vector<Bytes>& frames) {
    // Ends because a returned frame takes at least its header byte off the buffer, even when its
    // payload is empty. The returned status tells waiting for input apart from a rejected header.
    for (;;) {
        const DecodeResult r = codec.decode(buf);
        if (!r.has_frame()) {
            return r.status;
        }
        frames.push_back(to_bytes(r.frame));
    }
}

// A payload length and the exact header bytes expected for it.
struct HeaderCase {
    std::size_t payload_len;
    Bytes header;
};

class HeaderBoundary : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderBoundary, EncodesShortestHeaderAndDecodesBack) {
    const auto& [len, header] = GetParam();
    const Bytes payload = pattern(len);
    // Starting from non-empty output shows that encode appends and leaves the earlier bytes alone.
    const Bytes prefix = {0xaa, 0xbb};

    LengthPrefixCodec codec;
    Bytes out = prefix;
    ASSERT_TRUE(codec.encode(payload, out));
    EXPECT_EQ(out, concat(concat(prefix, header), payload));
    EXPECT_EQ(LengthPrefixCodec::header_length(len), header.size());

    Bytes header_only;
    ASSERT_TRUE(LengthPrefixCodec::encode_header(len, header_only));
    EXPECT_EQ(header_only, header);

    // Into a byte buffer, the same bytes after what it held.
    ByteBuffer into;
    ASSERT_TRUE(into.append(prefix));
    ASSERT_TRUE(codec.encode(payload, into));
    EXPECT_EQ(to_bytes(into.view()), out);

    // Only the wire bytes go in, without the two prefix bytes; otherwise 0xaa would be read as the
    // start of a header.
    ByteBuffer buf;
    buf.append(std::span(out).subspan(prefix.size()));
    const DecodeResult r = codec.decode(buf);
    ASSERT_TRUE(r.has_frame());
    // The four-iterator form of std::equal also compares lengths, so a short frame can't pass as a
    // matching prefix.
    EXPECT_TRUE(std::equal(r.frame.begin(), r.frame.end(), payload.begin(), payload.end()));
    // The frame counts as consumed as soon as decode returns it, although its view is still being
    // read. The decode below comes last because it may invalidate that view.
    EXPECT_TRUE(buf.empty());
    EXPECT_TRUE(codec.decode(buf).needs_more());
}

// The header is the little-endian value (length << 2) | (header bytes - 1). For 300 that is 1200 +
// 1 = 0x04b1, sent as b1 04. Two bits go to the header size, so one byte reaches 63, two reach
// 16383 and three reach 4194303; the cases sit on both sides of those steps. The lengths must stay
// distinct, as they form the test names.
INSTANTIATE_TEST_SUITE_P(
    Lengths, HeaderBoundary,
    ::testing::Values(HeaderCase{0, {0x00}}, HeaderCase{5, {0x14}}, HeaderCase{63, {0xfc}},
                      HeaderCase{64, {0x01, 0x01}}, HeaderCase{300, {0xb1, 0x04}},
                      HeaderCase{16383, {0xfd, 0xff}}, HeaderCase{16384, {0x02, 0x00, 0x01}},
                      HeaderCase{4194303, {0xfe, 0xff, 0xff}},
                      HeaderCase{4194304, {0x03, 0x00, 0x00, 0x01}}),
    [](const auto& info) { return "len" + std::to_string(info.param.payload_len); });

// With all four bytes 0xff, the low two bits say "4-byte header" and the other 30 give a length of
// 2^30 - 1, the largest that fits.
TEST(LengthPrefixCodec, LargestFramableLengthHasAllOnesHeader) {
    Bytes out;
    ASSERT_TRUE(LengthPrefixCodec::encode_header(LengthPrefixCodec::kMaxFramable, out));
    EXPECT_EQ(out, (Bytes{0xff, 0xff, 0xff, 0xff}));

    // And a decoder reads it back as that length.
    ByteBuffer buf;
    buf.append(out);
    LengthPrefixCodec codec;
    EXPECT_FALSE(codec.awaits_payload());
    EXPECT_TRUE(codec.decode(buf).needs_more());
    EXPECT_TRUE(buf.empty());  // header consumed, payload awaited
    EXPECT_TRUE(codec.awaits_payload());
}

TEST(LengthPrefixCodec, EncodingIntoAByteBufferAppendsAllOrNothing) {
    LengthPrefixCodec codec;
    ByteBuffer buf;
    ASSERT_TRUE(buf.append(Bytes{1, 2, 3}));
    {
        // Storage refused: out of memory, not a codec error, the buffer as it was.
        test_support::BufferCapacityLimit limit(64);
        auto refused = codec.encode(pattern(100), buf);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, std::errc::not_enough_memory);
        // Comparing with std::errc goes through error-condition equivalence, which a codec error
        // could satisfy too. The category check proves that the code doesn't come from the codec's
        // own category.
        EXPECT_NE(refused.error().code.category(), make_error_code(CodecErrc::overflow).category());
        EXPECT_EQ(to_bytes(buf.view()), (Bytes{1, 2, 3}));
    }
}

TEST(LengthPrefixCodec, HeaderOfTooLongPayloadIsOverflow) {
    // Zero means "cannot be framed"; real header lengths are 1 to 4.
    EXPECT_EQ(LengthPrefixCodec::header_length(LengthPrefixCodec::kMaxFramable + 1), 0U);
    Bytes out = {0x42};
    auto header = LengthPrefixCodec::encode_header(LengthPrefixCodec::kMaxFramable + 1, out);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().code, CodecErrc::overflow);
    // The same code matches both the codec's own enumerator and the generic invalid_argument
    // condition, so callers can test for either.
    EXPECT_EQ(header.error().code, std::errc::invalid_argument);
    EXPECT_EQ(header.error().message, "Overflow");
    EXPECT_EQ(out, Bytes{0x42});
}

TEST(LengthPrefixCodec, EncodingTooLongPayloadFailsAndAppendsNothing) {
    // Untouched anonymous pages: a real 1 GiB object that costs no memory unless read.
    const std::size_t len = LengthPrefixCodec::kMaxFramable + 1;
    // The length alone must cause the refusal, so the pages are never meant to be touched.
    // kMaxFramable + 1 is exactly 2^30 bytes.
    void* mem = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    const std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(mem), len);

    LengthPrefixCodec codec;
    Bytes out = {1, 2, 3};
    auto refused = codec.encode(payload, out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, CodecErrc::overflow);
    EXPECT_EQ(refused.error().message, "Overflow");
    EXPECT_EQ(out, (Bytes{1, 2, 3}));

    ByteBuffer into;
    ASSERT_TRUE(into.append(Bytes{1, 2, 3}));
    auto refused_into = codec.encode(payload, into);
    ASSERT_FALSE(refused_into);
    EXPECT_EQ(refused_into.error().code, CodecErrc::overflow);
    EXPECT_EQ(refused_into.error().message, "Overflow");
    EXPECT_EQ(to_bytes(into.view()), (Bytes{1, 2, 3}));
    EXPECT_EQ(out.capacity(), 3U);  // nothing was reserved for it either

    munmap(mem, len);
}

TEST(LengthPrefixCodec, TruncatedHeaderConsumesNothingUntilComplete) {
    // One stream per header length; every proper prefix of the header must wait.
    const std::vector<Bytes> streams = {
        encoded(pattern(64)),                               // 2-byte header
        encoded(pattern(16384)),                            // 3-byte header
        {0x17, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'},  // 4-byte header, 5 bytes
    };
    for (const Bytes& stream : streams) {
        // The low two bits of the first byte hold the header size minus one: 0x17 & 3 = 3, so k =
        // 4.
        const std::size_t k = (stream[0] & 3U) + 1;
        SCOPED_TRACE(k);
        LengthPrefixCodec codec;
        ByteBuffer buf;
        // Feeds the first k - 1 header bytes one at a time. A partial header must stay in the
        // buffer, since the codec only takes it once it is whole; a complete header is consumed
        // even while its payload is missing.
        for (std::size_t i = 0; i + 1 < k; ++i) {
            buf.append(std::span(stream).subspan(i, 1));
            EXPECT_TRUE(codec.decode(buf).needs_more());
            EXPECT_EQ(buf.size(), i + 1);
            EXPECT_EQ(buf.data()[0], stream[0]);
        }
        // The last header byte and the whole payload arrive together, so one decode has to get
        // through both stages.
        buf.append(std::span(stream).subspan(k - 1));
        const DecodeResult r = codec.decode(buf);
        ASSERT_TRUE(r.has_frame());
        EXPECT_EQ(to_bytes(r.frame),
                  Bytes(stream.begin() + static_cast<std::ptrdiff_t>(k), stream.end()));
    }
}

// The decoder trusts the size bits and doesn't insist on the shortest form. For example 05 00 is 1
// * 4 + 1, length 1 in two bytes, and 0b 00 00 00 is 2 * 4 + 3, length 2 in four.
TEST(LengthPrefixCodec, NonShortestHeadersAreAccepted) {
    const std::vector<std::pair<Bytes, Bytes>> cases = {
        {{0x01, 0x00}, {}},
        {{0x02, 0x00, 0x00}, {}},
        {{0x03, 0x00, 0x00, 0x00}, {}},
        {{0x05, 0x00, 'x'}, {'x'}},
        {{0x0b, 0x00, 0x00, 0x00, 'a', 'b'}, {'a', 'b'}},
    };
    for (const auto& [stream, payload] : cases) {
        LengthPrefixCodec codec;
        ByteBuffer buf;
        buf.append(stream);
        const DecodeResult r = codec.decode(buf);
        ASSERT_TRUE(r.has_frame()) << ::testing::PrintToString(stream);
        EXPECT_EQ(to_bytes(r.frame), payload);
        EXPECT_TRUE(buf.empty());
    }
}

TEST(LengthPrefixCodec, TwoFramesInOneReadNeedTwoDecodes) {
    ByteBuffer buf;
    // On the wire this is 0c 'a' 'b' 'c' 00. The lone 00 is a complete frame, not padding, so it
    // must produce a frame of its own.
    buf.append(concat(encoded({'a', 'b', 'c'}), encoded({})));
    LengthPrefixCodec codec;

    DecodeResult r = codec.decode(buf);
    ASSERT_TRUE(r.has_frame());
    EXPECT_EQ(to_bytes(r.frame), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(buf.view().size(), 1U);  // the second, empty frame's header

    r = codec.decode(buf);
    ASSERT_TRUE(r.has_frame());
    EXPECT_TRUE(r.frame.empty());
    EXPECT_TRUE(codec.decode(buf).needs_more());
}

TEST(LengthPrefixCodec, FrameIsAViewIntoTheBuffer) {
    ByteBuffer buf;
    buf.append(encoded({'h', 'i'}));
    const std::uint8_t* start = buf.data();
    LengthPrefixCodec codec;
    const DecodeResult r = codec.decode(buf);
    ASSERT_TRUE(r.has_frame());
    // The payload starts right after the one-byte header in the same storage, which shows that
    // decoding copied nothing. The view therefore lasts only as long as the buffer's bytes stay
    // put.
    EXPECT_EQ(r.frame.data(), start + 1);
}

// A stream mixing header lengths, empty frames and a non-shortest header.
struct Stream {
    Bytes bytes;
    std::vector<Bytes> frames;
    std::vector<std::size_t> ends;  // offset just past each frame
};

// Builds 387 bytes holding eight frames that end at offsets 1, 7, 73, 75, 377, 378, 384 and 387.
// The wire form is passed separately from the payload so that a header encode would not produce
// can be mixed in.
Stream mixed_stream() {
    Stream s;
    auto add = [&s](const Bytes& wire, const Bytes& payload) {
        s.bytes.insert(s.bytes.end(), wire.begin(), wire.end());
        s.frames.push_back(payload);
        s.ends.push_back(s.bytes.size());
    };
    for (std::size_t len : {0, 5, 64, 1, 300, 0}) {
        add(encoded(pattern(len)), pattern(len));
    }
    // 0x0e = 3 * 4 + 2: length 3 in a 3-byte header, where one byte would do.
    add({0x0e, 0x00, 0x00, 'x', 'y', 'z'}, {'x', 'y', 'z'});
    add(encoded(pattern(2)), pattern(2));
    return s;
}

TEST(LengthPrefixCodec, EverySplitOfAStreamYieldsTheSameFrames) {
    const Stream s = mixed_stream();
    // Both ends are included, so the first or the second part may be empty. Splits inside a header
    // leave bytes in the buffer, while splits inside a payload leave the length in the codec; the
    // second drain has to resume from either.
    for (std::size_t split = 0; split <= s.bytes.size(); ++split) {
        SCOPED_TRACE(split);
        LengthPrefixCodec codec;
        ByteBuffer buf;
        std::vector<Bytes> frames;
        buf.append(std::span(s.bytes).first(split));
        EXPECT_EQ(drain(codec, buf, frames), DecodeResult::Status::NeedMore);
        buf.append(std::span(s.bytes).subspan(split));
        EXPECT_EQ(drain(codec, buf, frames), DecodeResult::Status::NeedMore);
        EXPECT_EQ(frames, s.frames);
        EXPECT_TRUE(buf.empty());
    }
}

TEST(LengthPrefixCodec, ByteAtATimeFrameAppearsRightAfterItsLastByte) {
    const Stream s = mixed_stream();
    LengthPrefixCodec codec;
    ByteBuffer buf;
    std::vector<Bytes> frames;
    std::size_t next = 0;
    for (std::size_t i = 0; i < s.bytes.size(); ++i) {
        buf.append(std::span(s.bytes).subspan(i, 1));
        ASSERT_EQ(drain(codec, buf, frames), DecodeResult::Status::NeedMore);
        // `next` counts the frames whose last byte has arrived. The check below then catches a
        // frame that comes a byte late as well as one that comes early; an empty frame is due on
        // its header byte.
        while (next < s.ends.size() && s.ends[next] == i + 1) {
            ++next;
        }
        ASSERT_EQ(frames.size(), next) << "after byte " << i;
    }
    EXPECT_EQ(frames, s.frames);
}

TEST(LengthPrefixCodec, HeaderReservesNothingAheadOfTheBytesThatArrived) {
    // The largest frame announced, and a small one with part of its payload buffered.
    const Bytes largest = {0xff, 0xff, 0xff, 0xff};
    const Bytes small = encoded(pattern(300));
    // Two header bytes and 100 of the 300 payload bytes.
    const Bytes partial(small.begin(), small.begin() + 2 + 100);
    for (const Bytes& stream : {largest, partial}) {
        SCOPED_TRACE(stream.size());
        LengthPrefixCodec codec;
        ByteBuffer buf;
        // Room is set aside first so that the append can't be what changes the capacity. It is
        // then measured just before decode, and any difference is decode's doing.
        ASSERT_TRUE(buf.reserve_free(8192));
        buf.append(stream);
        const std::size_t capacity = buf.capacity();
        EXPECT_TRUE(codec.decode(buf).needs_more());
        EXPECT_EQ(buf.capacity(), capacity);
    }
}

// Simulates a peer that announces 1 MiB and sends it piecemeal. Storage must follow the bytes
// received, not the announced length, or a header of a few bytes could claim a large allocation.
TEST(LengthPrefixCodec, BufferGrowsWithThePayloadAsItArrives) {
    // A reader that grows its buffer only when it is full, as the IPC connection does.
    constexpr std::size_t kRead = 8192;
    const std::size_t announced = std::size_t{1} << 20;
    LengthPrefixCodec codec;
    ByteBuffer buf;
    ASSERT_TRUE(buf.reserve_free(kRead));
    Bytes header;
    ASSERT_TRUE(LengthPrefixCodec::encode_header(announced, header));
    buf.append(header);
    const Bytes payload = pattern(announced);
    std::size_t sent = 0;
    DecodeResult r = codec.decode(buf);
    while (r.needs_more()) {
        // Checked before every read. On the first pass the header is already consumed and the size
        // is 0, so the capacity may not exceed the 8192 bytes reserved.
        ASSERT_LE(buf.capacity(), 2 * buf.size() + kRead) << "after " << sent << " bytes";
        if (buf.free_space() == 0) {
            ASSERT_TRUE(buf.reserve_free(kRead));
        }
        // Asking for no more than the free space keeps prepare from having to grow the buffer, so
        // growth happens only in the reserve_free above. The second bound stops the copy at the
        // end of the payload.
        auto room = buf.prepare(std::min(buf.free_space(), announced - sent));
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(sent), room.size(), room.begin());
        buf.commit(room.size());
        sent += room.size();
        r = codec.decode(buf);
    }
    ASSERT_TRUE(r.has_frame());
    EXPECT_EQ(to_bytes(r.frame), payload);
    // The header no longer takes up room, so the payload can fill storage of exactly the announced
    // size.
    EXPECT_LE(buf.capacity(), announced);
}

// For accepted cases `max` is also the expected frame size, so such a case must sit exactly on the
// limit.
struct LimitCase {
    std::size_t max;
    Bytes stream;
    bool accepted;
};

TEST(LengthPrefixCodec, MaxPacketLength) {
    const Bytes ten = pattern(10);
    // The limit is inclusive and applies to the payload length, whatever the header form. 2c, 2d
    // 00 and 2f 00 00 00 all announce 11, as 11 * 4 plus 0, 1 or 3, and all fail against 10. A
    // limit of 0 still lets empty frames through.
    const std::vector<LimitCase> cases = {
        {10, encoded(ten), true},
        {10, concat({0x2c}, pattern(11)), false},
        {10, concat({0x2d, 0x00}, pattern(11)), false},
        {10, {0x2f, 0x00, 0x00, 0x00}, false},  // rejected before any payload arrives
        {10, {0xff, 0xff, 0xff, 0xff}, false},
        {0, {0x00}, true},
        {0, {0x04, 'a'}, false},
    };
    for (const auto& [max, stream, accepted] : cases) {
        SCOPED_TRACE(::testing::PrintToString(stream));
        LengthPrefixCodec codec;
        codec.set_max_packet_length(max);
        ByteBuffer buf;
        buf.append(stream);
        const DecodeResult r = codec.decode(buf);
        if (accepted) {
            ASSERT_TRUE(r.has_frame());
            EXPECT_EQ(r.frame.size(), max);
            continue;
        }
        // Building this list runs a second decode on the same input: the failure must repeat, not
        // turn into a wait or a frame.
        for (const DecodeResult& again : {r, codec.decode(buf)}) {
            ASSERT_TRUE(again.failed());
            EXPECT_EQ(again.error, CodecErrc::too_big_packet);
            EXPECT_EQ(again.error.message(), "Too big packet");
        }
        // Unlike a header that is waiting for its payload, a rejected one is not consumed.
        EXPECT_EQ(to_bytes(buf.view()), stream);
    }
}

// Works because the rejected header is still in the buffer and the codec kept no state from it, so
// the next decode judges the same bytes against the new limit.
TEST(LengthPrefixCodec, RejectedHeaderIsReadAgainAfterLimitIsRaised) {
    LengthPrefixCodec codec;
    codec.set_max_packet_length(10);
    ByteBuffer buf;
    buf.append(encoded(pattern(11)));
    ASSERT_TRUE(codec.decode(buf).failed());
    codec.set_max_packet_length(11);
    const DecodeResult r = codec.decode(buf);
    ASSERT_TRUE(r.has_frame());
    EXPECT_EQ(to_bytes(r.frame), pattern(11));
}

TEST(LengthPrefixCodec, RawModeTakesWhateverIsBuffered) {
    LengthPrefixCodec codec;
    codec.set_raw(true);
    codec.set_max_packet_length(3);  // framing limits do not apply to raw bytes
    // Read as a frame, ff 03 00 01 would be a 4-byte header announcing 4194559 bytes, so getting
    // all seven bytes back proves that no header was parsed.
    const Bytes seven = {0xff, 0x03, 0x00, 0x01, 0x02, 0x03, 0x04};

    ByteBuffer buf;
    // An empty buffer in raw mode means "wait", not an empty frame; otherwise a loop such as drain
    // would never end.
    EXPECT_TRUE(codec.decode(buf).needs_more());
    buf.append(seven);
    const DecodeResult r = codec.decode(buf);
    ASSERT_TRUE(r.has_frame());
    EXPECT_EQ(to_bytes(r.frame), seven);
    EXPECT_TRUE(buf.empty());
    EXPECT_TRUE(codec.decode(buf).needs_more());

    // Encoding in raw mode adds no header either.
    Bytes out = {0x99};
    ASSERT_TRUE(codec.encode(seven, out));
    EXPECT_EQ(out, concat({0x99}, seven));
}

// Feeds the assembly the payload bytes from `at` on, at most `read` bytes per read, until it
// is complete or refuses storage; returns where it stopped. The sizes of the storage it took
// on the way are added to `taken`.
std::size_t feed(FrameAssembly& assembly, const Bytes& payload, std::size_t at, std::size_t read,
                 std::vector<std::size_t>* taken = nullptr) {
    while (!assembly.complete()) {
        // A new scope per pass, read straight after prepare(), records only the storage prepare()
        // took. The byte count is evaluated before push_back runs, so growth of `taken` itself
        // isn't included.
        const test_support::AllocationScope scope;
        const std::span<std::uint8_t> room = assembly.prepare();
        if (taken != nullptr && scope.made().count != 0) {
            taken->push_back(scope.made().bytes);
        }
        // The assembly isn't complete here, so an empty room can only mean refused storage.
        // Stopping keeps `at` valid for a later call that resumes.
        if (room.empty()) {
            break;
        }
        // Room past the frame's end would let a real read pull bytes of the next frame into this
        // one.
        EXPECT_LE(room.size(), payload.size() - at) << "room past the announced frame";
        const std::size_t n = std::min({room.size(), read, payload.size() - at});
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
        assembly.commit(n);
        at += n;
    }
    return at;
}

TEST(FrameAssembly, TakesThePayloadIntoStorageOfItsExactLength) {
    struct Case {
        std::size_t length;
        std::size_t read;
    };
    // Around the growth steps, in reads smaller and larger than a step.
    for (const Case c : {Case{8193, 4099}, Case{262'145, 65'536}, Case{1'048'577, 1 << 20},
                         Case{3'000'001, 100'000}}) {
        const Bytes payload = pattern(c.length);
        LengthPrefixCodec codec;
        ByteBuffer buf;
        const Bytes whole = encoded(payload);
        // The header, whatever its size, plus 5000 payload bytes. Decode then consumes the header
        // and leaves those 5000 buffered.
        const std::size_t first = whole.size() - payload.size() + 5000;
        buf.append(std::span(whole).first(first));
        ASSERT_TRUE(codec.decode(buf).needs_more());

        FrameAssembly assembly;
        std::vector<std::size_t> storage;
        {
            const test_support::AllocationScope scope;
            // start() needs a codec that is waiting for a payload. It moves the buffered bytes
            // into the assembly and ends the codec's wait, which is why feeding goes on from
            // offset 5000.
            ASSERT_TRUE(assembly.start(codec, buf));
            storage.push_back(scope.made().bytes);
        }
        EXPECT_TRUE(buf.empty());
        EXPECT_FALSE(codec.awaits_payload());
        EXPECT_EQ(feed(assembly, payload, 5000, c.read, &storage), c.length);
        const Bytes taken = assembly.take();
        EXPECT_EQ(taken, payload) << "length " << c.length;
        EXPECT_FALSE(assembly.active());
        // The last storage is the frame's exact length; each one before it, copied into the
        // next while still held, at most half of it.
        ASSERT_FALSE(storage.empty());
        EXPECT_EQ(storage.back(), c.length);
        EXPECT_EQ(taken.capacity(), c.length);
        // While the last copy runs, old and new storage exist together, so this bound keeps them
        // within one and a half times the frame length. For 262145 the earlier steps may take at
        // most 131072 bytes.
        for (std::size_t i = 0; i + 1 < storage.size(); ++i) {
            EXPECT_LE(storage[i], c.length / 2) << "length " << c.length << ", step " << i;
        }

        // The codec goes on with the next header.
        buf.append(encoded(pattern(3)));
        const DecodeResult next = codec.decode(buf);
        ASSERT_TRUE(next.has_frame());
        EXPECT_EQ(to_bytes(next.frame), pattern(3));
    }
}

TEST(FrameAssembly, StorageRefusedKeepsWhatArrived) {
    const Bytes payload = pattern(1 << 20);
    const Bytes whole = encoded(payload);
    LengthPrefixCodec codec;
    ByteBuffer buf;
    buf.append(std::span(whole).first(whole.size() - payload.size() + 1000));
    ASSERT_TRUE(codec.decode(buf).needs_more());
    const Bytes buffered = to_bytes(buf.view());

    FrameAssembly assembly;
    std::size_t at = 0;
    {
        // Refused at the start: the buffer and the codec as they were.
        test_support::BufferCapacityLimit none(1000);
        EXPECT_FALSE(assembly.start(codec, buf));
        EXPECT_FALSE(assembly.active());
        EXPECT_EQ(to_bytes(buf.view()), buffered);
        EXPECT_EQ(codec.awaited_length(), payload.size());
    }
    {
        // Refused on a later step: what arrived stays.
        test_support::BufferCapacityLimit some(300'000);
        // Succeeds with the same codec and buffer, which shows that the refused start() left
        // nothing half done.
        ASSERT_TRUE(assembly.start(codec, buf));
        at = feed(assembly, payload, 1000, 65'536);
        EXPECT_GT(at, 1000U);
        EXPECT_LT(at, payload.size());
        EXPECT_TRUE(assembly.prepare().empty());
    }
    // With the limit gone, the same assembly carries on from where it stopped, without any byte
    // being sent again.
    EXPECT_EQ(feed(assembly, payload, at, 65'536), payload.size());
    EXPECT_EQ(assembly.take(), payload);
}

// After 64 bytes in and 60 out, 4 remain, 60 bytes into the storage. free_space() counts only the
// room behind them, so reusing the front means moving them.
TEST(ByteBuffer, ReclaimsConsumedSpaceBeforeGrowing) {
    ByteBuffer buf;
    buf.append(pattern(64));
    buf.consume(60);
    const std::uint8_t* before = buf.data();
    const Bytes left = to_bytes(buf.view());
    const std::size_t room = buf.free_space();

    // Fits only once the consumed 60 bytes are reused: same storage, moved to its front.
    ASSERT_TRUE(buf.reserve_free(room + 60));
    // The 60 consumed bytes lay in front of the data, so this address is the start of the same
    // storage: the bytes were moved, not reallocated.
    EXPECT_EQ(buf.data(), before - 60);
    EXPECT_EQ(to_bytes(buf.view()), left);
    EXPECT_GE(buf.free_space(), room + 60);

    ASSERT_TRUE(buf.reserve_free(buf.free_space() + 1000));  // now it has to grow
    EXPECT_EQ(to_bytes(buf.view()), left);
    EXPECT_GE(buf.free_space(), room + 1060);
}

TEST(ByteBuffer, GrowthThatCannotBeHadFailsAndKeepsTheBytes) {
    ByteBuffer buf;
    buf.append(pattern(1000));
    buf.consume(10);
    const Bytes left = to_bytes(buf.view());
    {
        test_support::BufferCapacityLimit limit(4096);
        // Within the limit, growth still works.
        ASSERT_TRUE(buf.reserve_free(2000));
        const std::size_t capacity = buf.capacity();
        const std::uint8_t* storage = buf.data();

        // The three ways to ask for room report refusal differently: reserve_free and append
        // return a false result, prepare an empty span. None may move the bytes or change the
        // capacity.
        EXPECT_FALSE(buf.reserve_free(8192));
        EXPECT_TRUE(buf.prepare(8192).empty());
        EXPECT_FALSE(buf.append(pattern(8192)));
        EXPECT_EQ(to_bytes(buf.view()), left);
        EXPECT_EQ(buf.capacity(), capacity);
        EXPECT_EQ(buf.data(), storage);
        // A request larger than any buffer can be fails the same way.
        EXPECT_FALSE(buf.reserve_free(std::numeric_limits<std::size_t>::max()));
        EXPECT_EQ(to_bytes(buf.view()), left);
    }
    ASSERT_TRUE(buf.append(pattern(8192)));
    EXPECT_EQ(to_bytes(buf.view()), concat(left, pattern(8192)));
}

TEST(ByteBuffer, PrepareAndCommitAddOnlyWhatWasWritten) {
    ByteBuffer buf;
    buf.append(Bytes{1, 2});
    buf.consume(1);
    // Prepared room isn't part of the contents until commit. Only 3 of the 16 bytes are committed,
    // so the view grows by 3 and at least 13 stay free.
    const std::span<std::uint8_t> room = buf.prepare(16);
    ASSERT_EQ(room.size(), 16U);
    room[0] = 7;
    room[1] = 8;
    room[2] = 9;
    buf.commit(3);
    EXPECT_EQ(to_bytes(buf.view()), (Bytes{2, 7, 8, 9}));
    EXPECT_GE(buf.free_space(), 13U);
}

// Compares the buffer with a plain vector after each round, so an error in moving or growing shows
// up in the round that caused it.
TEST(ByteBuffer, KeepsBytesInOrderAcrossManyAppendsAndConsumes) {
    ByteBuffer buf;
    Bytes model;
    std::size_t step = 0;
    for (std::size_t round = 0; round < 200; ++round) {
        const Bytes chunk = pattern(round % 37 + 1);
        buf.append(chunk);
        model.insert(model.end(), chunk.begin(), chunk.end());
        // A fixed pseudo-random sequence, 3, 24, 7, 11, 39 and so on, so a failure can be
        // repeated. It runs through 0 to 40 without 20 before it repeats, out of step with the
        // chunk sizes of 1 to 37.
        step = (step * 7 + 3) % 41;
        // Never consumes more than is held. The first round already empties the buffer: one byte
        // in, and 3 cut down to 1.
        const std::size_t n = std::min(step, model.size());
        buf.consume(n);
        model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
        ASSERT_EQ(to_bytes(buf.view()), model) << "round " << round;
    }
    buf.consume(buf.size());
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.view().size(), 0U);
}

}  // namespace
