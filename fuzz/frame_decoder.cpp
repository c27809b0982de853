// Frame decoder: a stream must decode the same however it is split into reads, also with the
// longer payloads read into a frame assembly, and every decoded frame must survive a re-encode.
//
// Input: [mode][seed][limit][stream...]
//   mode bits 0-5: largest read - 1; bit 6: use `limit` as max packet length; bit 7: raw.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <system_error>
#include <vector>

#include "fuzz_check.hpp"
#include "qtx_common/bytes_codec.hpp"

using fuzz::check;

namespace {

using qtx_common::bytes_codec::ByteBuffer;
using qtx_common::bytes_codec::DecodeResult;
using qtx_common::bytes_codec::FrameAssembly;
using qtx_common::bytes_codec::LengthPrefixCodec;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxPacket = 1 << 20;
// Payloads longer than this go through a frame assembly in the assembled reading.
constexpr std::size_t kAssembleAbove = 16;

struct Outcome {
    std::vector<Bytes> frames;
    DecodeResult::Status last = DecodeResult::Status::NeedMore;
    std::error_code error;
    std::size_t left = 0;  // unread bytes at the end

    bool failed() const { return last == DecodeResult::Status::Error; }
};

// Decodes until more bytes are needed or decoding fails; false on failure.
bool drain(LengthPrefixCodec& codec, ByteBuffer& buf, Outcome& out) {
    for (;;) {
        const DecodeResult r = codec.decode(buf);
        out.last = r.status;
        if (r.has_frame()) {
            // Copied: the next decode may move the buffer's storage.
            out.frames.emplace_back(r.frame.begin(), r.frame.end());
            continue;
        }
        if (r.failed()) {
            out.error = r.error;
            // A rejected header stays rejected.
            const DecodeResult again = codec.decode(buf);
            check(again.failed() && again.error == r.error &&
                  r.error == qtx_common::bytes_codec::CodecErrc::too_big_packet);
        }
        out.left = buf.size();
        return !r.failed();
    }
}

LengthPrefixCodec make_codec(std::uint8_t mode, std::uint8_t limit) {
    LengthPrefixCodec codec;
    codec.set_raw((mode & 0x80) != 0);
    codec.set_max_packet_length((mode & 0x40) != 0 ? limit : kMaxPacket);
    return codec;
}

std::uint64_t next(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

void check_reencode(const Bytes& frame, std::size_t max) {
    LengthPrefixCodec codec;
    codec.set_max_packet_length(max);
    Bytes wire;
    check(codec.encode(frame, wire).ok());
    check(wire.size() == LengthPrefixCodec::header_length(frame.size()) + frame.size());
    ByteBuffer buf;
    buf.append(wire);
    const DecodeResult r = codec.decode(buf);
    check(r.has_frame() && r.frame.size() == frame.size() &&
          (frame.empty() || std::memcmp(r.frame.data(), frame.data(), frame.size()) == 0));
    check(buf.empty() && codec.decode(buf).needs_more());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const std::uint8_t limit = data[2];
    const std::span<const std::uint8_t> stream(data + 3, size - 3);
    const bool raw = (mode & 0x80) != 0;

    // Fed whole.
    Outcome whole;
    {
        LengthPrefixCodec codec = make_codec(mode, limit);
        ByteBuffer buf;
        buf.append(stream);
        drain(codec, buf, whole);
    }

    // Fed in reads of 0..max_read bytes, alternating append and prepare/commit.
    Outcome chunked;
    {
        LengthPrefixCodec codec = make_codec(mode, limit);
        ByteBuffer buf;
        const std::size_t max_read = (mode & 0x3f) + 1;
        std::uint64_t rng = (std::uint64_t{data[1]} << 8) | mode;
        std::size_t pos = 0;
        bool ok = true;
        while (ok && pos < stream.size()) {
            const std::uint64_t r = next(rng);
            std::size_t n = r % (max_read + 1);
            if (n > stream.size() - pos) {
                n = stream.size() - pos;
            }
            const auto piece = stream.subspan(pos, n);
            if ((r >> 32) & 1) {
                buf.append(piece);
            } else {
                const auto room = buf.prepare(n + ((r >> 33) & 7));
                check(room.size() >= n);
                if (n != 0) {
                    std::memcpy(room.data(), piece.data(), n);
                }
                buf.commit(n);
            }
            pos += n;
            const std::size_t before = chunked.frames.size();
            ok = drain(codec, buf, chunked);
            // Raw mode hands over each read as it comes.
            if (raw) {
                check(buf.empty() && chunked.frames.size() == before + (n != 0 ? 1 : 0));
            }
        }
        if (stream.empty()) {
            drain(codec, buf, chunked);
        }
    }

    // The same reads, with a longer payload taken over by an assembly once its header is
    // read; each read then goes to the assembly first, as far as its payload needs.
    if (!raw) {
        Outcome assembled;
        LengthPrefixCodec codec = make_codec(mode, limit);
        ByteBuffer buf;
        FrameAssembly assembly;
        const std::size_t max_read = (mode & 0x3f) + 1;
        std::uint64_t rng = (std::uint64_t{data[1]} << 8) | mode;
        std::size_t pos = 0;
        bool ok = drain(codec, buf, assembled);
        while (ok && pos < stream.size()) {
            std::size_t n = next(rng) % (max_read + 1);
            if (n > stream.size() - pos) {
                n = stream.size() - pos;
            }
            auto piece = stream.subspan(pos, n);
            pos += n;
            while (ok && !piece.empty()) {
                if (assembly.active()) {
                    const auto room = assembly.prepare();
                    check(!room.empty());
                    const std::size_t k = room.size() < piece.size() ? room.size() : piece.size();
                    std::memcpy(room.data(), piece.data(), k);
                    assembly.commit(k);
                    piece = piece.subspan(k);
                    if (assembly.complete()) {
                        assembled.frames.push_back(assembly.take());
                        check(!assembly.active());
                    }
                    continue;
                }
                check(buf.append(piece));
                piece = {};
                ok = drain(codec, buf, assembled);
                if (ok && codec.awaited_length() > kAssembleAbove) {
                    check(assembly.start(codec, buf));
                    check(buf.empty() && !codec.awaits_payload() && !assembly.complete());
                }
            }
        }
        check(assembled.frames == whole.frames);
        check(assembled.failed() == whole.failed());
        if (whole.failed()) {
            check(whole.error == assembled.error);
        }
    }

    if (raw) {
        // Framing depends on the reads; only the bytes must match.
        Bytes joined;
        for (const Bytes& f : chunked.frames) {
            joined.insert(joined.end(), f.begin(), f.end());
        }
        check(joined == Bytes(stream.begin(), stream.end()));
        check(whole.frames.size() == (stream.empty() ? 0U : 1U));
        check(!whole.failed() && !chunked.failed());
        return 0;
    }

    check(whole.frames == chunked.frames);
    check(whole.last == chunked.last);
    check(whole.error == chunked.error);
    if (whole.failed()) {
        check(static_cast<bool>(whole.error));
    } else {
        // Both saw every byte, so both hold the same incomplete tail.
        check(whole.left == chunked.left);
    }

    const std::size_t max = (mode & 0x40) != 0 ? limit : kMaxPacket;
    std::size_t shortest = 0;
    for (const Bytes& f : whole.frames) {
        check(f.size() <= max);
        check_reencode(f, max);
        shortest += LengthPrefixCodec::header_length(f.size()) + f.size();
    }
    // Shortest headers never take more room than whatever the peer chose.
    if (!whole.failed()) {
        check(shortest <= stream.size() - whole.left);
    }
    return 0;
}
