#include "qtx_common/config/trusted_devices.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "held_records.hpp"
#include "qtx_common/clock.hpp"
#include "qtx_common/config/password_security.hpp"
#include "qtx_common/config/record_files.hpp"
#include "qtx_common/json.hpp"
#include "qtx_common/json_struct.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/process_state.hpp"

// ---- JSON form: an object with all five members, in any order, or an array of exactly
// five values ------------------------------------------------------------------------

namespace qtx_common::config {
namespace {

// A byte array, or a string taken as its bytes.
struct HwidCodec {
    template <class Reader>
    static bool read(Reader& r, Bytes& out) {
        if (r.peek() == json::Type::String) {
            std::string text;
            if (!r.read_string_bytes(text, "a sequence")) return false;
            out.assign(text.begin(), text.end());
            return true;
        }
        return json::read_bytes(r, out);
    }
    static void write(std::string& out, const Bytes& hwid) { json::write_bytes(out, hwid); }
};

using json::field;

const json::Field<TrustedDevice> kDeviceFields[] = {
    field<&TrustedDevice::hwid, HwidCodec>("hwid"),
    field<&TrustedDevice::time>("time"),
    field<&TrustedDevice::id>("id"),
    field<&TrustedDevice::name>("name"),
    field<&TrustedDevice::platform>("platform"),
};

}  // namespace
}  // namespace qtx_common::config

template <>
struct qtx_common::json::StructInfo<qtx_common::config::TrustedDevice> {
    static constexpr std::string_view expected = "struct TrustedDevice";
    static constexpr Policy policy = {.array = ArrayForm::Exactly,
                                      .expected_array = "struct TrustedDevice with 5 elements"};
    static std::span<const Field<config::TrustedDevice>> fields() { return config::kDeviceFields; }
};

namespace qtx_common::config {

namespace ps = password_security;
using detail::CONFIG2;
using detail::Held;

namespace {

constexpr std::string_view kTarget = "qtx_common::config";

using Devices = std::vector<TrustedDevice>;

// ---- Clock ---------------------------------------------------------------------------

std::int64_t system_now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  clock::system_now().time_since_epoch())
                  .count();
    return static_cast<std::int64_t>(ms);
}

// Keeps the unexpired devices in their order, reading the clock afresh for each; returns
// how many were dropped.
std::size_t drop_expired(Devices& devices) {
    return std::erase_if(devices, [&](const TrustedDevice& device) {
        // A clock before the epoch counts as 0, so now - lifetime cannot overflow; the
        // strict test keeps a device exactly 90 days old.
        std::int64_t now = std::max<std::int64_t>(0, system_now_ms());
        return device.time < now - kTrustedDeviceLifetimeMs;
    });
}

// ---- Cache ---------------------------------------------------------------------------

struct Cache {
    std::shared_mutex lock;
    Devices list;
    bool loaded = false;
    // Raised, under CONFIG2's write lock, by every change of the stored list: a read that
    // began before a change never caches or stores what it read.
    std::uint64_t generation = 0;
};

constinit process_state::Global<Cache> g_trusted_devices_cache;

Cache& TRUSTED_DEVICES_CACHE() {
    return g_trusted_devices_cache.get();
}

bool generation_is(std::uint64_t generation) {
    auto& cache = TRUSTED_DEVICES_CACHE();
    std::shared_lock guard(cache.lock);
    return cache.generation == generation;
}

// The list a stored text holds: none when it does not open here (it is left alone and not
// cached), an empty list when it opens to anything but a list.
std::optional<Devices> open_devices(std::string_view stored) {
    auto opened = ps::open_stored_string(stored);
    if (!opened.unsealed) return std::nullopt;
    return trusted_devices_from_json(opened.text).value_or(Devices{});
}

// ---- Storing -------------------------------------------------------------------------

struct Prepared {
    Devices kept;
    std::string sealed;
};

// The unexpired devices and their sealed JSON; none (logged) when the JSON is too large.
std::optional<Prepared> prepare(Devices devices) {
    drop_expired(devices);
    std::string text = trusted_devices_to_json(devices);
    if (text.size() > kTrustedDevicesMaxBytes) {
        LOG_ERROR(kTarget, "Trusted devices too large: {}", text.size());
        return std::nullopt;
    }
    std::string sealed = ps::seal_stored_string(text, ps::kTrustedDevicesMaxChars);
    return Prepared{std::move(devices), std::move(sealed)};
}

// Stores the list and caches it; the caller holds CONFIG2's write lock.
void commit(Held<Config2>& held, Prepared prepared) {
    held.value.trusted_devices = std::move(prepared.sealed);
    store_config2(held.value);
    auto& cache = TRUSTED_DEVICES_CACHE();
    std::unique_lock guard(cache.lock);
    cache.list = std::move(prepared.kept);
    cache.loaded = true;
    ++cache.generation;
}

}  // namespace

std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text) {
    json::TextReader r(text);
    Devices devices;
    if (!json::read_value(r, devices) || !r.finish()) return std::nullopt;
    return devices;
}

std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices) {
    std::string out;
    out.reserve(128);
    json::write_value(out, devices);
    return out;
}

void set_trusted_devices(std::vector<TrustedDevice> devices) {
    auto prepared = prepare(std::move(devices));
    if (!prepared) return;
    auto& held = CONFIG2();
    std::unique_lock guard(held.lock);
    commit(held, std::move(*prepared));
}

std::vector<TrustedDevice> get_trusted_devices() {
    auto& cache = TRUSTED_DEVICES_CACHE();
    std::uint64_t generation;
    {
        std::shared_lock guard(cache.lock);
        if (cache.loaded) {
            Devices copy = cache.list;
            guard.unlock();
            // Cached devices age too: one past its 90 days is never served.
            drop_expired(copy);
            return copy;
        }
        generation = cache.generation;
    }
    std::string stored;
    {
        auto& held = CONFIG2();
        std::shared_lock guard(held.lock);
        stored = held.value.trusted_devices;
    }
    auto opened = open_devices(stored);
    if (!opened) return {};
    Devices devices = std::move(*opened);
    if (drop_expired(devices) > 0) {
        if (auto prepared = prepare(devices)) {
            auto& held = CONFIG2();
            std::unique_lock guard(held.lock);
            // A list stored since this read began is newer: keep it.
            if (generation_is(generation)) {
                devices = prepared->kept;
                commit(held, std::move(*prepared));
            }
            return devices;
        }
    }
    std::unique_lock guard(cache.lock);
    if (!cache.loaded && cache.generation == generation) {
        cache.list = devices;
        cache.loaded = true;
    }
    return devices;
}

std::string get_trusted_devices_json() {
    return trusted_devices_to_json(get_trusted_devices());
}

void remove_trusted_devices(const std::vector<Bytes>& hwids) {
    auto& held = CONFIG2();
    // Read, filter and store under one write lock, so that a list synced in the meantime is
    // never replaced by an older one.
    std::unique_lock guard(held.lock);
    Devices devices;
    {
        auto& cache = TRUSTED_DEVICES_CACHE();
        std::shared_lock cache_guard(cache.lock);
        if (cache.loaded) {
            devices = cache.list;
        } else {
            cache_guard.unlock();
            devices = open_devices(held.value.trusted_devices).value_or(Devices{});
        }
    }
    std::erase_if(devices, [&](const TrustedDevice& device) {
        return std::find(hwids.begin(), hwids.end(), device.hwid) != hwids.end();
    });
    // Stored also when nothing matched, the same way set_trusted_devices stores.
    if (auto prepared = prepare(std::move(devices))) commit(held, std::move(*prepared));
}

void detail::trusted_devices_replaced() {
    auto& cache = TRUSTED_DEVICES_CACHE();
    std::unique_lock guard(cache.lock);
    cache.list.clear();
    cache.loaded = false;
    ++cache.generation;
}

void detail::reset_trusted_devices() {
    g_trusted_devices_cache.reset();
    // A fresh process reads the real clocks.
    clock::testing::reset();
}

}  // namespace qtx_common::config
