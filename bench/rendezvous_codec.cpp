// The rendezvous codec against libprotobuf's generated code for the same messages: a NAT
// probe response with a 10-server list, and a connect-request-sized packet with every field
// set. Before timing anything both sides must write the same bytes and read the same values.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qtx_common/rendezvous/codec.hpp"
#include "qtx_common/rendezvous/message_set.hpp"
#include "ratio_reporter.hpp"
#include "rendezvous.pb.h"
#include "support/allocation_counter.hpp"

namespace {

namespace rz = qtx_common::rendezvous;
using Wire = std::vector<std::uint8_t>;

// ---- The two samples, on both sides ----------------------------------------------------

constexpr const char* kServers[] = {
    "rs-ny.halvoran.com",        "rs-sg.halvoran.com",  "rs-fra.halvoran.com",
    "rs-syd.halvoran.com",       "rs-sao.halvoran.com", "rs-tokyo-2.halvoran.com",
    "rs-lon.halvoran.com",       "203.0.113.45:21116",  "[2001:db8::17]:21116",
    "relay-chicago.example.net",
};

std::string sample_id() {
    return "1 492 837 105";
}
std::string sample_name() {
    return "design-studio-mac-mini.local";
}
std::string sample_version() {
    return "1.4.2-nightly+20261229";
}
std::string sample_token() {
    return "d5f0a1c7e3b94a6f8c2d7e1b0a9f4c3d";
}
std::string sample_key_bytes() {
    std::string key;
    for (int i = 0; i < 32; ++i)
        key.push_back(static_cast<char>(i * 29 + 3));
    return key;
}

rz::RendezvousPacket ours_nat_probe_response() {
    rz::RendezvousPacket packet;
    auto& response = packet.set_member<rz::kNatProbeResponseField>();
    response.port = 51234;
    auto& update = response.server_update.emplace();
    update.serial = 17;
    for (const char* server : kServers)
        update.servers.emplace_back(server);
    return packet;
}

bench::pb::RendezvousPacket theirs_nat_probe_response() {
    bench::pb::RendezvousPacket packet;
    auto* response = packet.mutable_nat_probe_response();
    response->set_port(51234);
    auto* update = response->mutable_server_update();
    update->set_serial(17);
    for (const char* server : kServers)
        update->add_servers(server);
    return packet;
}

rz::RendezvousPacket ours_connect_request() {
    rz::RendezvousPacket packet;
    auto& body = packet.set_member<8>();
    body.f1 = sample_id();
    body.f2 = 21118;
    body.f3 = sample_name();
    body.f4 = -7;
    body.f5 = sample_version();
    body.f6 = sample_token();
    body.f7 = 3;
    body.f8 = true;
    body.f9 = 1400;
    body.f10 = rz::Bytes(sample_key_bytes());
    return packet;
}

bench::pb::RendezvousPacket theirs_connect_request() {
    bench::pb::RendezvousPacket packet;
    auto* body = packet.mutable_packet_body8();
    body->set_f1(sample_id());
    body->set_f2(21118);
    body->set_f3(sample_name());
    body->set_f4(-7);
    body->set_f5(sample_version());
    body->set_f6(sample_token());
    body->set_f7(3);
    body->set_f8(true);
    body->set_f9(1400);
    body->set_f10(sample_key_bytes());
    return packet;
}

// ---- Both sides agree --------------------------------------------------------------------

std::string as_string(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool same_values(const rz::RendezvousPacket& ours, const bench::pb::RendezvousPacket& theirs) {
    if (const auto* r = ours.member<rz::kNatProbeResponseField>()) {
        if (!theirs.has_nat_probe_response()) return false;
        const auto& t = theirs.nat_probe_response();
        if (r->port != t.port() || r->server_update.has_value() != t.has_server_update())
            return false;
        if (!r->server_update) return true;
        const auto& u = *r->server_update;
        if (u.serial != t.server_update().serial()) return false;
        if (static_cast<int>(u.servers.size()) != t.server_update().servers_size()) return false;
        for (std::size_t i = 0; i < u.servers.size(); ++i)
            if (u.servers[i] != t.server_update().servers(static_cast<int>(i))) return false;
        return r->unknown.empty() && u.unknown.empty();
    }
    if (const auto* b = ours.member<8>()) {
        if (!theirs.has_packet_body8()) return false;
        const auto& t = theirs.packet_body8();
        return b->f1 == t.f1() && b->f2 == t.f2() && b->f3 == t.f3() && b->f4 == t.f4() &&
               b->f5 == t.f5() && b->f6 == t.f6() && b->f7 == t.f7() && b->f8 == t.f8() &&
               b->f9 == t.f9() && as_string(b->f10.view()) == t.f10() && b->unknown.empty();
    }
    return false;
}

bool sides_agree(const char* name, const rz::RendezvousPacket& ours,
                 const bench::pb::RendezvousPacket& theirs) {
    const Wire our_bytes = rz::encode_rendezvous_packet(ours);
    const std::string their_bytes = theirs.SerializeAsString();
    bool ok = as_string(our_bytes) == their_bytes;
    if (!ok) std::fprintf(stderr, "%s: the two encoders wrote different bytes\n", name);

    auto decoded = rz::decode_rendezvous_packet(
        {reinterpret_cast<const std::uint8_t*>(their_bytes.data()), their_bytes.size()});
    if (!decoded.ok() || !(decoded.value() == ours) || !same_values(decoded.value(), theirs)) {
        std::fprintf(stderr, "%s: libprotobuf's bytes read differently here\n", name);
        ok = false;
    }
    bench::pb::RendezvousPacket parsed;
    if (!parsed.ParseFromArray(our_bytes.data(), static_cast<int>(our_bytes.size())) ||
        !same_values(ours, parsed)) {
        std::fprintf(stderr, "%s: our bytes read differently in libprotobuf\n", name);
        ok = false;
    }
    return ok;
}

// ---- Benchmarks --------------------------------------------------------------------------

void count_allocations(benchmark::State& state, const test_support::AllocationScope& scope) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(scope.made().count),
                                                  benchmark::Counter::kAvgIterations);
}

void BM_OursEncode(benchmark::State& state, rz::RendezvousPacket (*sample)()) {
    const rz::RendezvousPacket packet = sample();
    const test_support::AllocationScope scope;
    for (auto _ : state) {
        Wire wire = rz::encode_rendezvous_packet(packet);
        benchmark::DoNotOptimize(wire.data());
    }
    count_allocations(state, scope);
}

void BM_LibprotobufEncode(benchmark::State& state, bench::pb::RendezvousPacket (*sample)()) {
    const bench::pb::RendezvousPacket packet = sample();
    const test_support::AllocationScope scope;
    for (auto _ : state) {
        std::string wire = packet.SerializeAsString();
        benchmark::DoNotOptimize(wire.data());
    }
    count_allocations(state, scope);
}

// A fresh packet per frame on both sides, as a reader of frames gets it.
void BM_OursDecode(benchmark::State& state, rz::RendezvousPacket (*sample)()) {
    const Wire wire = rz::encode_rendezvous_packet(sample());
    const test_support::AllocationScope scope;
    for (auto _ : state) {
        auto packet = rz::decode_rendezvous_packet(wire);
        if (!packet.ok()) state.SkipWithError("did not decode");
        benchmark::DoNotOptimize(packet);
    }
    count_allocations(state, scope);
}

void BM_LibprotobufDecode(benchmark::State& state, bench::pb::RendezvousPacket (*sample)()) {
    const std::string wire = sample().SerializeAsString();
    const test_support::AllocationScope scope;
    for (auto _ : state) {
        bench::pb::RendezvousPacket packet;
        if (!packet.ParseFromArray(wire.data(), static_cast<int>(wire.size())))
            state.SkipWithError("did not parse");
        benchmark::DoNotOptimize(packet);
    }
    count_allocations(state, scope);
}

BENCHMARK_CAPTURE(BM_OursEncode, NatProbeResponse, ours_nat_probe_response);
BENCHMARK_CAPTURE(BM_LibprotobufEncode, NatProbeResponse, theirs_nat_probe_response);
BENCHMARK_CAPTURE(BM_OursDecode, NatProbeResponse, ours_nat_probe_response);
BENCHMARK_CAPTURE(BM_LibprotobufDecode, NatProbeResponse, theirs_nat_probe_response);
BENCHMARK_CAPTURE(BM_OursEncode, ConnectRequest, ours_connect_request);
BENCHMARK_CAPTURE(BM_LibprotobufEncode, ConnectRequest, theirs_connect_request);
BENCHMARK_CAPTURE(BM_OursDecode, ConnectRequest, ours_connect_request);
BENCHMARK_CAPTURE(BM_LibprotobufDecode, ConnectRequest, theirs_connect_request);

}  // namespace

int main(int argc, char** argv) {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const bool agree =
        sides_agree("NatProbeResponse", ours_nat_probe_response(), theirs_nat_probe_response()) &&
        sides_agree("ConnectRequest", ours_connect_request(), theirs_connect_request());
    if (!agree) return 1;
    std::vector<bench::RatioPair> pairs;
    for (const char* sample : {"NatProbeResponse", "ConnectRequest"})
        for (const char* way : {"Encode", "Decode"})
            pairs.push_back({std::string("BM_Ours") + way + "/" + sample,
                             std::string("BM_Libprotobuf") + way + "/" + sample, 1.0});
    bench::RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    google::protobuf::ShutdownProtobufLibrary();
    return 0;
}
