// The rendezvous-server latency test: how long a message stream to each listed server takes
// to open; the fastest becomes the stored rendezvous server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "qtx_common/clock.hpp"

namespace libhalvoran::common {

// Thread body: runs test_rendezvous_servers on a single-threaded runtime of its own.
void rendezvous_latency_thread();

// With two or more servers listed, measures all of them at once, records each result and
// then empties the latency map; with fewer, does nothing.
boost::asio::awaitable<void> test_rendezvous_servers();

// Opens a stream to the server (port 21116 when it names none) and records, under the text
// as listed, the time taken in microseconds, or -1 when the open failed.
boost::asio::awaitable<void> measure_server_latency(std::string server);

// Whole microseconds from start to end; 0 when end lies before start.
std::int64_t latency_micros(qtx_common::clock::MonotonicTime start,
                            qtx_common::clock::MonotonicTime end);

}  // namespace libhalvoran::common
