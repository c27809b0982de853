// Length-prefixed framing shared by the local IPC and the TCP message stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <type_traits>
#include <vector>

#include "qtx_common/error_category.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::bytes_codec {

// Growable byte buffer whose front holds the unread bytes. Taking bytes off the front
// is O(1); the consumed space is reclaimed before the buffer grows. Growth at least
// doubles the storage, so a buffer that grows only when full holds at most twice the
// bytes put into it. Storage that cannot be had is a failure value, never an exception:
// a peer decides how large a frame gets.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;

    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    const std::uint8_t* data() const { return storage_.get() + begin_; }
    std::span<const std::uint8_t> view() const { return {data(), size()}; }
    std::size_t capacity() const { return capacity_; }

    // bytes must not point into this buffer. False, with nothing appended, when the
    // storage cannot be had.
    bool append(std::span<const std::uint8_t> bytes);
    // Drops n unread bytes from the front (n <= size()).
    void consume(std::size_t n);
    // Makes sure at least n bytes can be written after the unread ones without reallocation.
    // False, with the buffer unchanged, when the storage cannot be had.
    [[nodiscard]] bool reserve_free(std::size_t n);
    std::size_t free_space() const { return capacity_ - end_; }
    // Room for a read of up to n bytes, empty when the storage cannot be had; commit() then
    // adds what was actually written.
    std::span<std::uint8_t> prepare(std::size_t n);
    void commit(std::size_t n);

private:
    std::unique_ptr<std::uint8_t[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

namespace testing {
// Growth of any buffer or frame assembly past this many bytes of storage fails as a refused
// allocation does; all ones (the default) sets no limit.
void set_buffer_capacity_limit(std::size_t bytes);
}  // namespace testing

// The codec's own failures, codes of the "bytes codec" category; storage that cannot be had
// is std::errc::not_enough_memory.
enum class CodecErrc {
    too_big_packet = 1,  // a header announces more than the max packet length
    overflow,            // a payload too long for a header
};
using qtx_common::make_error_code;

struct DecodeResult {
    enum class Status { Frame, NeedMore, Error };
    Status status = Status::NeedMore;
    // For Status::Frame: the payload, valid until the buffer is next written to
    // (append, prepare, reserve_free) or decoded from again.
    std::span<const std::uint8_t> frame;
    std::error_code error;  // Status::Error: CodecErrc::too_big_packet

    bool has_frame() const { return status == Status::Frame; }
    bool needs_more() const { return status == Status::NeedMore; }
    bool failed() const { return status == Status::Error; }
};

class FrameAssembly;

// Header: V = (payload length << 2) | (header length - 1), little-endian in 1 to 4 bytes.
class LengthPrefixCodec {
public:
    static constexpr std::size_t kMaxFramable = (std::size_t{1} << 30) - 1;

    void set_max_packet_length(std::size_t n) { max_packet_length_ = n; }
    std::size_t max_packet_length() const { return max_packet_length_; }
    void set_raw(bool raw) { raw_ = raw; }
    bool raw() const { return raw_; }

    // Header bytes for a payload of payload_len bytes, or 0 if it is too long to frame.
    static constexpr std::size_t header_length(std::size_t payload_len) {
        if (payload_len < (std::size_t{1} << 6)) {
            return 1;
        }
        if (payload_len < (std::size_t{1} << 14)) {
            return 2;
        }
        if (payload_len < (std::size_t{1} << 22)) {
            return 3;
        }
        if (payload_len <= kMaxFramable) {
            return 4;
        }
        return 0;
    }

    // Takes one whole frame off the front of buf, or says that more bytes are needed.
    // The frame is taken off buf but stays in its storage until buf is next written to.
    // Nothing is reserved for an announced payload: buf grows as its bytes arrive.
    DecodeResult decode(ByteBuffer& buf);
    // The payload length announced by the header last read while that payload is awaited;
    // 0 otherwise.
    std::size_t awaited_length() const { return have_header_ ? awaiting_payload_ : 0; }
    // True between a header and the end of its payload, even when no payload byte is
    // buffered: a stream that ends then ends inside a frame.
    bool awaits_payload() const { return have_header_; }
    // Appends one frame to out; on failure (CodecErrc::overflow) nothing is appended.
    Status encode(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) const;
    // As above, into a byte buffer; std::errc::not_enough_memory when its storage cannot be had.
    Status encode(std::span<const std::uint8_t> payload, ByteBuffer& out) const;
    // Appends only the header of a frame, for writers that send the payload separately.
    static Status encode_header(std::size_t payload_len, std::vector<std::uint8_t>& out);

private:
    friend class FrameAssembly;

    std::size_t awaiting_payload_ = 0;
    bool have_header_ = false;
    std::size_t max_packet_length_ = std::numeric_limits<std::size_t>::max();
    bool raw_ = false;
};

// The payload a codec awaits, read straight into the frame's own storage, for a frame larger
// than the read buffer: copied out of a buffer it would be held twice. The storage grows with
// the bytes that arrive, never past the announced length, and in steps that keep the old and
// the new storage together within the frame's size.
class FrameAssembly {
public:
    bool active() const { return active_; }
    bool complete() const { return active_ && received_ == length_; }

    // Takes over the payload that codec awaits (so the codec reads a header next) with the
    // bytes of it in buf, which leave buf; buf must hold less than the whole payload. False,
    // with nothing changed, when the storage cannot be had.
    [[nodiscard]] bool start(LengthPrefixCodec& codec, ByteBuffer& buf);
    // Room for the next read, at most the bytes still missing; empty when the storage cannot
    // be had. commit() then adds what was actually read.
    std::span<std::uint8_t> prepare();
    void commit(std::size_t n);
    // The whole payload, once complete; the assembly is idle again.
    std::vector<std::uint8_t> take();

private:
    [[nodiscard]] bool grow();

    // Its size is the room made ready for reads so far: only that much has been zeroed.
    std::vector<std::uint8_t> frame_;
    std::size_t received_ = 0;
    std::size_t length_ = 0;
    bool active_ = false;
};

}  // namespace qtx_common::bytes_codec

template <>
struct qtx_common::ErrorTable<qtx_common::bytes_codec::CodecErrc> {
    using Errc = qtx_common::bytes_codec::CodecErrc;
    static constexpr const char* name = "bytes codec";
    static constexpr ErrorEntry<Errc> entries[] = {
        {Errc::too_big_packet, "Too big packet", std::errc::invalid_argument},
        {Errc::overflow, "Overflow", std::errc::invalid_argument},
    };
};

template <>
struct std::is_error_code_enum<qtx_common::bytes_codec::CodecErrc> : std::true_type {};
