/*
 * Checks how frames are sealed and opened under a session key that carries a send and a receive
 * counter. Sealing steps the send counter and uses the new value for the nonce; opening steps the
 * receive counter in the same way and rewrites the frame in place. The counter is not sent, so two
 * SessionKey objects stand for the two sides and must stay level with each other. The tests cover
 * round trips, short and damaged frames, counter wrap, allocations and wiping of the key, then
 * compare the results with PyNaCl's secret box.
 */
#include "qtx_common/rendezvous/sealing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "support/allocation_counter.hpp"
#include "support/child_process.hpp"
#include "support/hex.hpp"

namespace {

namespace rz = qtx_common::rendezvous;
using Bytes = std::vector<std::uint8_t>;
using test_support::hex;
using test_support::unhex;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Every byte differs and none is zero (A0, A1 and so on up), so a wiped, shifted or reordered key
// is told apart.
std::array<std::uint8_t, rz::kSessionKeyBytes> test_key() {
    std::array<std::uint8_t, rz::kSessionKeyBytes> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0xA0 + i);
    return key;
}

// Gives 1, 8, 15 and so on modulo 256. As 7 is odd, values repeat only after 256 bytes, so
// misplaced data is noticed.
Bytes counting(std::size_t n) {
    Bytes bytes;
    for (std::size_t i = 0; i < n; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return bytes;
}

void expect_decryption_error(const qtx_common::Status& status) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "decryption error");
    EXPECT_EQ(status.error().code, rz::SealingErrc::decryption_error);
}

TEST(Sealing, SealedFramesOpenOnTheOtherSide) {
    // The sizes lie around the 16-byte tag; an empty plaintext gives a frame that is the tag
    // alone.
    for (std::size_t n : {0u, 1u, 2u, 15u, 16u, 17u, 1024u}) {
        rz::SessionKey sender(test_key());
        rz::SessionKey receiver(test_key());
        const Bytes plain = counting(n);
        Bytes frame = rz::seal_frame(sender, plain);
        EXPECT_EQ(frame.size(), n + rz::kSealOverhead) << n;
        EXPECT_EQ(sender.send_seq(), 1u);
        EXPECT_EQ(sender.recv_seq(), 0u);
        ASSERT_TRUE(rz::open_frame(receiver, frame).ok()) << n;
        EXPECT_EQ(frame, plain) << n;
        EXPECT_EQ(receiver.recv_seq(), 1u);
        EXPECT_EQ(receiver.send_seq(), 0u);
    }
}

TEST(Sealing, ShortFramesPassOrFail) {
    // 0 and 1 bytes are handed on as they are and not counted.
    for (const Bytes& tiny : {Bytes{}, Bytes{0x42}}) {
        rz::SessionKey key(test_key(), 0, 9);
        Bytes frame = tiny;
        ASSERT_TRUE(rz::open_frame(key, frame).ok());
        EXPECT_EQ(frame, tiny);
        EXPECT_EQ(key.recv_seq(), 9u);
    }
    // 2 to 15 bytes cannot hold a tag, but they count.
    for (std::size_t n = 2; n < rz::kSealOverhead; ++n) {
        rz::SessionKey key(test_key(), 0, 9);
        Bytes frame = counting(n);
        expect_decryption_error(rz::open_frame(key, frame));
        EXPECT_EQ(frame, counting(n));
        EXPECT_EQ(key.recv_seq(), 10u) << n;
    }
}

TEST(Sealing, ADamagedFrameCountsAndLeavesTheNextOnesInStep) {
    // With the send counter at 4, the three frames are sealed with 5, 6 and 7.
    rz::SessionKey sender(test_key(), 4, 0);
    rz::SessionKey receiver(test_key(), 0, 4);
    std::vector<Bytes> frames;
    for (int i = 0; i < 3; ++i)
        frames.push_back(rz::seal_frame(sender, counting(20 + i)));
    // Every position of the frame is covered by the tag.
    for (std::size_t at : {0u, 15u, 16u, 22u}) {
        // frames[1] was sealed with 6, so the receiver starts at 5: the counter is right and the
        // damage is the one cause of failure. The frame is 21 + 16 = 37 bytes, with 0 and 15 the
        // ends of the tag and 16 the first byte after it.
        rz::SessionKey r(test_key(), 0, 5);
        Bytes damaged = frames[1];
        damaged[at] ^= 0x01;
        const Bytes before = damaged;
        expect_decryption_error(rz::open_frame(r, damaged));
        EXPECT_EQ(damaged, before) << at;
        EXPECT_EQ(r.recv_seq(), 6u);
    }
    frames[1][3] ^= 0x80;

    ASSERT_TRUE(rz::open_frame(receiver, frames[0]).ok());
    EXPECT_EQ(frames[0], counting(20));
    expect_decryption_error(rz::open_frame(receiver, frames[1]));
    // Opens because the failed frame still moved the counter from 5 to 6. Without that step the
    // receiver would try 6 on a frame sealed with 7 and stay out of step from then on.
    ASSERT_TRUE(rz::open_frame(receiver, frames[2]).ok());
    EXPECT_EQ(frames[2], counting(22));
    EXPECT_EQ(receiver.recv_seq(), 7u);
}

TEST(Sealing, TheFirstFrameUsesTheStartValuePlusOne) {
    struct Case {
        std::uint64_t start;
        std::uint64_t first;  // the counter the first frame is sealed with
    };
    // The counter wraps: after 2^64 - 1 comes 0. The receivers' first - 1 and first - 2 wrap by
    // the same unsigned arithmetic.
    for (const auto& [start, first] : {Case{0, 1}, Case{41, 42}, Case{kMax, 0}}) {
        rz::SessionKey sender(test_key(), start, 0);
        const Bytes sealed = rz::seal_frame(sender, counting(5));
        EXPECT_EQ(sender.send_seq(), first);
        // Only a receiver one step behind the same counter opens it.
        for (std::uint64_t recv : {first - 2, first - 1, first}) {
            rz::SessionKey receiver(test_key(), 0, recv);
            Bytes frame = sealed;
            EXPECT_EQ(rz::open_frame(receiver, frame).ok(), recv == first - 1)
                << start << " " << recv;
        }
    }
    // Another key does not open it either.
    rz::SessionKey sender(test_key());
    // Sender and receiver both begin at 0 here, so the changed key byte is the one difference.
    Bytes frame = rz::seal_frame(sender, counting(5));
    auto other = test_key();
    other[31] ^= 1;
    rz::SessionKey receiver(other);
    expect_decryption_error(rz::open_frame(receiver, frame));
}

TEST(Sealing, ASealedFrameIsOneAllocationOfItsFinalSize) {
    rz::SessionKey key(test_key());
    (void)rz::seal_frame(key, counting(3));  // libsodium's set-up is not the frame's
    for (std::size_t n : {0u, 1u, 100u, 1024u}) {
        // Built before the scope begins, so its own allocations are not counted.
        const Bytes plain = counting(n);
        const test_support::AllocationScope scope;
        const Bytes sealed = rz::seal_frame(key, plain);
        // Read before the checks, which could allocate.
        const auto made = scope.made();
        EXPECT_EQ(made.count, 1u) << n;
        EXPECT_EQ(made.bytes, n + rz::kSealOverhead) << n;
        EXPECT_EQ(sealed.capacity(), n + rz::kSealOverhead);
    }
    // Opening works in the frame's own buffer.
    rz::SessionKey receiver(test_key(), 0, key.send_seq());
    // The receiver took the send counter before this call: five frames so far, so it stands at 5
    // and opens the frame sealed with 6.
    Bytes frame = rz::seal_frame(key, counting(64));
    const test_support::AllocationScope scope;
    ASSERT_TRUE(rz::open_frame(receiver, frame).ok());
    EXPECT_EQ(scope.made().count, 0u);
}

TEST(Sealing, TheKeyIsWipedOnReleaseAndOnMove) {
    const std::array<std::uint8_t, rz::kSessionKeyBytes> zero{};
    const auto key_bytes = [](const rz::SessionKey& k) {
        return std::vector<std::uint8_t>(k.key().begin(), k.key().end());
    };

    rz::SessionKey source(test_key(), 3, 4);
    rz::SessionKey moved(std::move(source));
    // Reading the moved-from key is intended: its storage must hold zeros.
    EXPECT_THAT(key_bytes(source), ::testing::ElementsAreArray(zero));
    EXPECT_THAT(key_bytes(moved), ::testing::ElementsAreArray(test_key()));
    EXPECT_EQ(moved.send_seq(), 3u);
    EXPECT_EQ(moved.recv_seq(), 4u);

    // Starts from a zero key, so finding the test key later proves that the move brought it.
    rz::SessionKey assigned(zero);
    assigned = std::move(moved);
    EXPECT_THAT(key_bytes(moved), ::testing::ElementsAreArray(zero));
    EXPECT_THAT(key_bytes(assigned), ::testing::ElementsAreArray(test_key()));

    // Released in storage of our own, which stays readable after the destructor ran.
    alignas(rz::SessionKey) std::array<std::uint8_t, sizeof(rz::SessionKey)> storage{};
    auto* placed = new (storage.data()) rz::SessionKey(test_key(), 1, 2);
    // Worked out while the object is alive, since key() may not be called after the destructor.
    // The check then covers just the key's bytes, not the counters.
    const auto offset = static_cast<std::size_t>(placed->key().data() - storage.data());
    placed->~SessionKey();
    EXPECT_TRUE(std::all_of(storage.begin() + static_cast<std::ptrdiff_t>(offset),
                            storage.begin() + static_cast<std::ptrdiff_t>(offset + zero.size()),
                            [](std::uint8_t b) { return b == 0; }));
}

// Each input line "open|seal KEY COUNTER HEX" gives one output line: "=" and the box opened
// with, or the plaintext sealed with, the nonce of COUNTER; "fail" when it does not open.
constexpr const char* kNaclPeer = R"(
import sys
import nacl.exceptions, nacl.secret
for line in sys.stdin:
    op, key, counter, data = (line.split() + [''])[:4]
    box = nacl.secret.SecretBox(bytes.fromhex(key))
    nonce = int(counter).to_bytes(8, 'little') + bytes(16)
    if op == 'seal':
        print('=' + box.encrypt(bytes.fromhex(data), nonce).ciphertext.hex())
    else:
        try:
            print('=' + box.decrypt(bytes.fromhex(data), nonce).hex())
        except nacl.exceptions.CryptoError:
            print('fail')
)";

TEST(SealingPeer, FramesMatchTheSecretBoxOfTheCounterNonce) {
    const std::string key = hex(test_key());
    struct Case {
        std::uint64_t start;  // our counter before the frame
        std::size_t size;
    };
    // The large start value has a different byte in each of its eight positions, so a wrong byte
    // order in the nonce cannot pass; kMax makes the counter wrap to 0.
    const Case cases[] = {{0, 0}, {0, 1}, {4, 33}, {0x0102030405060708, 1024}, {kMax, 7}};

    std::ostringstream script;
    std::vector<Bytes> sealed_here;
    for (const auto& c : cases) {
        rz::SessionKey sender(test_key(), c.start, 0);
        sealed_here.push_back(rz::seal_frame(sender, counting(c.size)));
        const std::uint64_t used = c.start + 1;
        script << "open " << key << ' ' << used << ' ' << hex(sealed_here.back()) << '\n';
        script << "seal " << key << ' ' << used << ' ' << hex(counting(c.size)) << '\n';
        // One counter off does not open.
        script << "open " << key << ' ' << used + 1 << ' ' << hex(sealed_here.back()) << '\n';
    }
    auto run =
        test_support::run_program({test_support::kSystemPython, "-c", kNaclPeer}, script.str());
    ASSERT_TRUE(run.ok()) << run.error().message;
    ASSERT_EQ(run->exit_status, 0) << run->err;

    std::istringstream lines(run->out);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        std::string opened;
        std::string sealed_there;
        std::string off_by_one;
        // The leading = keeps the reply for an empty plaintext from being a blank line, which >>
        // would skip, putting the later replies out of step.
        ASSERT_TRUE(lines >> opened);
        ASSERT_TRUE(lines >> sealed_there);
        ASSERT_TRUE(lines >> off_by_one);
        EXPECT_EQ(unhex(std::string_view(opened).substr(1)), counting(c.size)) << i;
        EXPECT_EQ(off_by_one, "fail") << i;
        Bytes frame = unhex(std::string_view(sealed_there).substr(1));
        EXPECT_EQ(frame, sealed_here[i]) << i;  // the secret box is deterministic
        rz::SessionKey receiver(test_key(), 0, c.start);
        ASSERT_TRUE(rz::open_frame(receiver, frame).ok()) << i;
        EXPECT_EQ(frame, counting(c.size)) << i;
    }
}

}  // namespace
