// The rendezvous server to use, the measured latencies that choose it, the NAT type and the
// serial of the probe's server list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qtx_common::config {

// The server to use: the custom server, else the one chosen by latency, else the first
// known one; ":21116" is added when the text holds no colon at all.
std::string get_rendezvous_server();
// The known servers, never empty and without ports added: the custom server alone, else
// the probe's list once its serial is above 3, else the built-in default list.
std::vector<std::string> get_rendezvous_servers();
// Forget every measured latency.
void reset_server_latency();
// Record a latency in microseconds (only positive ones are measurements); the fastest
// server recorded since the last reset becomes the stored rendezvous server.
void record_server_latency(std::string_view server, std::int64_t latency);
// The largest latency recorded since the last reset, failures included; 0 when none is.
std::int64_t largest_server_latency();
// The NAT type found by the probe (0 unknown, 1 asymmetric, 2 symmetric).
void set_nat_type(std::int32_t nat_type);
std::int32_t get_nat_type();
// Counts the NAT types stored since the process started: each set_nat_type that changes the
// value, and each set_config2 that stores a record with a type other than 0. A probe compares
// it with its value at its own start to tell a type found meanwhile from an older one.
std::uint64_t nat_type_store_count();
// The serial of the probe's server list; it reads as 3 while the stored one is below 4.
void set_serial(std::int32_t serial);
std::int32_t get_serial();

namespace testing {
// The measured latencies, in no particular order.
std::vector<std::pair<std::string, std::int64_t>> server_latency_entries();
}  // namespace testing

}  // namespace qtx_common::config
