#include "qtx_common/bytes_codec.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

namespace qtx_common::bytes_codec {

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;  // memcpy must not see a null source
    }
    reserve_free(bytes.size());
    std::memcpy(storage_.data() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void ByteBuffer::consume(std::size_t n) {
    assert(n <= size());
    begin_ += std::min(n, size());
    // Restart at the front once drained so the next read needs no compaction.
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}

void ByteBuffer::reserve_free(std::size_t n) {
    if (free_space() >= n) {
        return;
    }
    const std::size_t live = size();
    if (begin_ != 0) {
        std::memmove(storage_.data(), storage_.data() + begin_, live);
        begin_ = 0;
        end_ = live;
        if (free_space() >= n) {
            return;
        }
    }
    if (n > storage_.max_size() - live) {
        throw std::length_error("ByteBuffer too large");
    }
    // Geometric growth keeps a stream of small appends amortised O(1).
    storage_.resize(std::max(live + n, storage_.size() * 2));
}

std::span<std::uint8_t> ByteBuffer::prepare(std::size_t n) {
    reserve_free(n);
    return {storage_.data() + end_, n};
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

bool fail(CodecError* error, ErrorKind kind, const char* message) {
    if (error != nullptr) {
        *error = {kind, message};
    }
    return false;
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
            r.error = {ErrorKind::InvalidData, "Too big packet"};
            return r;
        }
        buf.consume(k);
        const std::size_t buffered = buf.size();
        // A peer announcing a huge frame must not make us allocate it all up front.
        if (n > buffered) {
            buf.reserve_free(std::min(n - buffered, kReserveStep));
        }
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

bool LengthPrefixCodec::encode_header(std::size_t payload_len, std::vector<std::uint8_t>& out,
                                      CodecError* error) {
    const std::size_t k = header_length(payload_len);
    if (k == 0) {
        return fail(error, ErrorKind::InvalidInput, "Overflow");
    }
    const std::uint32_t v = static_cast<std::uint32_t>((payload_len << 2) | (k - 1));
    for (std::size_t i = 0; i < k; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return true;
}

bool LengthPrefixCodec::encode(std::span<const std::uint8_t> payload,
                               std::vector<std::uint8_t>& out, CodecError* error) const {
    if (raw_) {
        out.insert(out.end(), payload.begin(), payload.end());
        return true;
    }
    if (!encode_header(payload.size(), out, error)) {
        return false;
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

}  // namespace qtx_common::bytes_codec
