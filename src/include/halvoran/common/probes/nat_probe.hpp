// The NAT-type probe: two connections from one local address and port to two ports of the
// rendezvous server; the same public port twice is ASYMMETRIC, two ports SYMMETRIC.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <optional>

#include "qtx_common/net/stream/message_stream.hpp"
#include "qtx_common/rendezvous/message_set.hpp"
#include "qtx_common/result.hpp"

namespace libhalvoran::common {

// True while a NAT-probe thread runs; at most one runs at a time.
std::atomic<bool>& NAT_PROBE_RUNNING();

// Thread body: returns at once while another probe runs; with a proxy or WebSocket stores
// SYMMETRIC without connecting; otherwise retries, pausing 1, 3, 7, ... up to 300 s, until a
// type is found, a type is stored elsewhere after its start, or the mode stops being direct.
void nat_probe_thread();

// One attempt: true when a type was found and stored, false without a usable reply, an
// error when a connect or the send failed.
boost::asio::awaitable<qtx_common::Result<bool>> probe_nat_type();

// The next packet other than a DiscardedNotice, within at most two reads of timeout_ms each
// (probe_timeout_ms() when none); none on a time-out, the end, a read or decode error, or a
// second DiscardedNotice.
boost::asio::awaitable<std::optional<qtx_common::rendezvous::RendezvousPacket>>
next_rendezvous_message(qtx_common::stream::MessageStream& stream,
                        std::optional<std::uint64_t> timeout_ms);

}  // namespace libhalvoran::common
