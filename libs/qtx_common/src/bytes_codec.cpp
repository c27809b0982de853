#include "qtx_common/bytes_codec.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "qtx_common/process_state.hpp"

namespace qtx_common::bytes_codec {

namespace {

// Tests lower it to make growth fail.
std::atomic<std::size_t> no_capacity_limit() {
    return std::numeric_limits<std::size_t>::max();
}

constinit process_state::Global<std::atomic<std::size_t>> g_capacity_limit{no_capacity_limit};

std::atomic<std::size_t>& CAPACITY_LIMIT() {
    return g_capacity_limit.get();
}

}  // namespace

namespace testing {
void set_buffer_capacity_limit(std::size_t bytes) {
    CAPACITY_LIMIT().store(bytes);
}
}  // namespace testing

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        storage_ = std::move(other.storage_);
        capacity_ = std::exchange(other.capacity_, 0);
        begin_ = std::exchange(other.begin_, 0);
        end_ = std::exchange(other.end_, 0);
    }
    return *this;
}

bool ByteBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return true;  // memcpy must not see a null source
    }
    if (!reserve_free(bytes.size())) {
        return false;
    }
    std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
    return true;
}

void ByteBuffer::consume(std::size_t n) {
    assert(n <= size());
    begin_ += std::min(n, size());
    // Restart at the front once drained so the next read needs no compaction.
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}

bool ByteBuffer::reserve_free(std::size_t n) {
    if (free_space() >= n) {
        return true;
    }
    const std::size_t live = size();
    if (begin_ != 0) {
        std::memmove(storage_.get(), storage_.get() + begin_, live);
        begin_ = 0;
        end_ = live;
        if (free_space() >= n) {
            return true;
        }
    }
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (n > kMax - live) {
        return false;
    }
    // Doubling keeps a stream of small appends amortised O(1).
    const std::size_t doubled = capacity_ > kMax / 2 ? kMax : capacity_ * 2;
    const std::size_t wanted = std::max(live + n, doubled);
    if (wanted > CAPACITY_LIMIT().load(std::memory_order_relaxed)) {
        return false;
    }
    // Left uninitialised: only the bytes that arrive are ever touched.
    std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[wanted]);
    if (!grown) {
        return false;
    }
    if (live != 0) {
        std::memcpy(grown.get(), storage_.get(), live);
    }
    storage_ = std::move(grown);
    capacity_ = wanted;
    return true;
}

std::span<std::uint8_t> ByteBuffer::prepare(std::size_t n) {
    if (!reserve_free(n)) {
        return {};
    }
    return {storage_.get() + end_, n};
}

void ByteBuffer::commit(std::size_t n) {
    assert(n <= free_space());
    end_ += std::min(n, free_space());
}

namespace {

DecodeResult frame_of(std::span<const std::uint8_t> bytes) {
    DecodeResult r;
    r.status = DecodeResult::Status::Frame;
    r.frame = bytes;
    return r;
}

DecodeResult need_more() {
    return {};
}

Error codec_error(std::errc code) {
    return make_error(std::make_error_code(code));
}

Error codec_error(CodecErrc code) {
    return make_error(make_error_code(code));
}

}  // namespace

DecodeResult LengthPrefixCodec::decode(ByteBuffer& buf) {
    if (raw_) {
        if (buf.empty()) {
            return need_more();
        }
        const auto frame = buf.view();
        buf.consume(frame.size());
        return frame_of(frame);
    }

    if (!have_header_) {
        if (buf.empty()) {
            return need_more();
        }
        const std::uint8_t* p = buf.data();
        const std::size_t k = (p[0] & 3U) + 1;
        if (buf.size() < k) {
            return need_more();
        }
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < k; ++i) {
            v |= std::uint32_t{p[i]} << (8 * i);
        }
        const std::size_t n = v >> 2;
        if (n > max_packet_length_) {
            // The header stays put so every later call reports the same failure.
            DecodeResult r;
            r.status = DecodeResult::Status::Error;
            r.error = make_error_code(CodecErrc::too_big_packet);
            return r;
        }
        buf.consume(k);
        awaiting_payload_ = n;
        have_header_ = true;
    }

    if (buf.size() < awaiting_payload_) {
        return need_more();
    }
    const std::span<const std::uint8_t> frame{buf.data(), awaiting_payload_};
    buf.consume(awaiting_payload_);
    awaiting_payload_ = 0;
    have_header_ = false;
    return frame_of(frame);
}

namespace {

// What a frame assembly reserves and zeroes ahead of the bytes that arrived, at most.
constexpr std::size_t kAssemblyStep = std::size_t{256} * 1024;

}  // namespace

bool FrameAssembly::start(LengthPrefixCodec& codec, ByteBuffer& buf) {
    assert(!active_ && codec.have_header_ && buf.size() < codec.awaiting_payload_);
    length_ = codec.awaiting_payload_;
    received_ = buf.size();
    frame_ = {};
    if (!grow()) {
        length_ = received_ = 0;
        return false;
    }
    frame_.assign(buf.data(), buf.data() + buf.size());
    buf.consume(buf.size());
    codec.awaiting_payload_ = 0;
    codec.have_header_ = false;
    active_ = true;
    return true;
}

bool FrameAssembly::grow() {
    std::size_t wanted =
        std::min(length_, std::max(frame_.capacity() * 2, received_ + kAssemblyStep));
    // Past half the frame, straight to all of it: a step then copies at most half the frame
    // while the old storage is still held, so the two together stay within the frame.
    if (wanted > length_ / 2) {
        wanted = length_;
    }
    if (wanted > CAPACITY_LIMIT().load(std::memory_order_relaxed)) {
        return false;
    }
    try {
        frame_.reserve(wanted);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::span<std::uint8_t> FrameAssembly::prepare() {
    assert(active_);
    if (received_ == frame_.size()) {
        if (received_ == length_ || (frame_.size() == frame_.capacity() && !grow())) {
            return {};
        }
        // Within the capacity: no reallocation, and only the room of the next reads is zeroed.
        frame_.resize(std::min(frame_.capacity(), received_ + kAssemblyStep));
    }
    return {frame_.data() + received_, frame_.size() - received_};
}

void FrameAssembly::commit(std::size_t n) {
    assert(n <= frame_.size() - received_);
    received_ += std::min(n, frame_.size() - received_);
}

std::vector<std::uint8_t> FrameAssembly::take() {
    assert(complete());
    frame_.resize(received_);
    active_ = false;
    length_ = received_ = 0;
    return std::exchange(frame_, {});
}

Status LengthPrefixCodec::encode_header(std::size_t payload_len, std::vector<std::uint8_t>& out) {
    const std::size_t k = header_length(payload_len);
    if (k == 0) {
        return codec_error(CodecErrc::overflow);
    }
    const std::uint32_t v = static_cast<std::uint32_t>((payload_len << 2) | (k - 1));
    for (std::size_t i = 0; i < k; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return success();
}

Status LengthPrefixCodec::encode(std::span<const std::uint8_t> payload,
                                 std::vector<std::uint8_t>& out) const {
    if (raw_) {
        out.insert(out.end(), payload.begin(), payload.end());
        return success();
    }
    if (auto header = encode_header(payload.size(), out); !header) {
        return header;
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return success();
}

Status LengthPrefixCodec::encode(std::span<const std::uint8_t> payload, ByteBuffer& out) const {
    std::uint8_t header[4];
    std::size_t k = 0;
    if (!raw_) {
        k = header_length(payload.size());
        if (k == 0) {
            return codec_error(CodecErrc::overflow);
        }
        const std::uint32_t v = static_cast<std::uint32_t>((payload.size() << 2) | (k - 1));
        for (std::size_t i = 0; i < k; ++i) {
            header[i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
    // One reservation, so a refused one leaves nothing of the frame behind.
    if (!out.reserve_free(k + payload.size())) {
        return codec_error(std::errc::not_enough_memory);
    }
    (void)out.append({header, k});
    (void)out.append(payload);
    return success();
}

}  // namespace qtx_common::bytes_codec
