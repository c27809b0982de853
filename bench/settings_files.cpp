// Load and store of both settings records in a scratch HOME (stores include the fsyncs).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "qtx_common/config/record_files.hpp"
#include "sample_records.hpp"

namespace {

using namespace qtx_common::config;

struct ScratchHome {
    std::filesystem::path dir;
    ScratchHome() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "settings-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        setenv("HOME", dir.c_str(), 1);
    }
    ~ScratchHome() { std::filesystem::remove_all(dir); }
};

Config sample_config() {
    Config c;
    c.id = "123456789";
    c.password = "a-legacy-password";
    c.salt = "yqhKb3Ww2r8nW5mJcT4xF7pZ9dA1sE6g";
    c.key_pair = bench::sample_key_pair();
    c.key_confirmed = true;
    c.keys_confirmed = {{"rs-ny.example.com", true}};
    return c;
}

Config2 sample_config2() {
    Config2 c;
    c.rendezvous_server = "rs-ny.example.com:21116";
    c.nat_type = 1;
    c.serial = 3;
    c.unlock_pin = "4821";
    c.socks = Socks5Server{"socks5://127.0.0.1:1080", "proxy-user", "pr0xy-pa55"};
    c.options = {{"allow-websocket", "Y"},
                 {"approve-mode", "password"},
                 {"direct-server", "Y"},
                 {"enable-hwcodec", "N"},
                 {"verification-method", "use-permanent-password"}};
    return c;
}

void BM_StoreConfig(benchmark::State& state) {
    ScratchHome home;
    Config c = sample_config();
    for (auto _ : state)
        store_config(c);
}
BENCHMARK(BM_StoreConfig)->Unit(benchmark::kMicrosecond);

void BM_LoadConfig(benchmark::State& state) {
    ScratchHome home;
    store_config(sample_config());
    for (auto _ : state)
        benchmark::DoNotOptimize(load_config());
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMicrosecond);

void BM_StoreConfig2(benchmark::State& state) {
    ScratchHome home;
    Config2 c = sample_config2();
    for (auto _ : state)
        store_config2(c);
}
BENCHMARK(BM_StoreConfig2)->Unit(benchmark::kMicrosecond);

void BM_LoadConfig2(benchmark::State& state) {
    ScratchHome home;
    store_config2(sample_config2());
    for (auto _ : state)
        benchmark::DoNotOptimize(load_config2());
}
BENCHMARK(BM_LoadConfig2)->Unit(benchmark::kMicrosecond);

}  // namespace
