#include "qtx_common/config/trusted_devices.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "held_records.hpp"
#include "qtx_common/clock.hpp"
#include "qtx_common/config/password_security.hpp"
#include "qtx_common/config/record_files.hpp"
#include "qtx_common/json.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/process_state.hpp"

namespace qtx_common::config {

namespace ps = password_security;
using detail::CONFIG2;
using detail::Held;

namespace {

constexpr std::string_view kTarget = "qtx_common::config";
constexpr std::string_view kExpected = "struct TrustedDevice";
constexpr std::string_view kExpectedArray = "struct TrustedDevice with 5 elements";
constexpr std::array<std::string_view, 5> kFields = {"hwid", "time", "id", "name", "platform"};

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

// ---- JSON form -----------------------------------------------------------------------

bool read_hwid(json::TextReader& r, Bytes& out) {
    if (r.peek() == json::Type::String) {
        std::string text;
        if (!r.read_string_bytes(text, "a sequence")) return false;
        out.assign(text.begin(), text.end());
        return true;
    }
    return json::read_bytes(r, out);
}

bool read_field(json::TextReader& r, TrustedDevice& device, std::size_t index) {
    switch (index) {
        case 0:
            return read_hwid(r, device.hwid);
        case 1:
            return r.read_i64(device.time, "i64");
        case 2:
            return r.read_string(device.id, "a string");
        case 3:
            return r.read_string(device.name, "a string");
        default:
            return r.read_string(device.platform, "a string");
    }
}

// An object with all five members, in any order, or an array of exactly five values.
bool read_device(json::TextReader& r, TrustedDevice& device) {
    json::Container c;
    json::Type type = r.peek();
    if (type == json::Type::Object) {
        if (!r.begin_object(c, kExpected)) return false;
        unsigned seen = 0;
        for (;;) {
            std::string_view key;
            bool has;
            if (!r.next_key(c, key, has)) return false;
            if (!has) break;
            auto index = static_cast<std::size_t>(std::find(kFields.begin(), kFields.end(), key) -
                                                  kFields.begin());
            if (index == kFields.size()) {
                if (!r.skip_value()) return false;
                continue;
            }
            if (seen & (1u << index)) return json::fail_duplicate_field(r, kFields[index]);
            seen |= 1u << index;
            if (!read_field(r, device, index)) return false;
        }
        for (std::size_t i = 0; i < kFields.size(); ++i)
            if (!(seen & (1u << i))) return json::fail_missing_field(r, kFields[i]);
        return r.end_object(c);
    }
    if (type == json::Type::Array) {
        if (!r.begin_array(c, kExpectedArray)) return false;
        for (std::size_t i = 0; i < kFields.size(); ++i)
            if (!json::tuple_element(r, c, i, kExpectedArray) || !read_field(r, device, i))
                return false;
        return r.end_array(c);
    }
    return r.fail_invalid_type(kExpected);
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
    json::Container c;
    Devices devices;
    if (!r.begin_array(c, "a sequence")) return std::nullopt;
    for (;;) {
        bool has;
        if (!r.next_element(c, has)) return std::nullopt;
        if (!has) break;
        if (!read_device(r, devices.emplace_back())) return std::nullopt;
    }
    if (!r.end_array(c) || !r.finish()) return std::nullopt;
    return devices;
}

std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices) {
    std::string out;
    out.reserve(128);
    out.push_back('[');
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& device = devices[i];
        if (i) out.push_back(',');
        out.append("{\"hwid\":");
        json::write_bytes(out, device.hwid);
        out.append(",\"time\":");
        json::write_int(out, device.time);
        out.append(",\"id\":");
        json::write_string(out, device.id);
        out.append(",\"name\":");
        json::write_string(out, device.name);
        out.append(",\"platform\":");
        json::write_string(out, device.platform);
        out.push_back('}');
    }
    out.push_back(']');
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
