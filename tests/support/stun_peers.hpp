// STUN peers on [::1]: coturn, which answers XOR-MAPPED-ADDRESS only, and a scripted
// responder (stun_responder.py) for the answers coturn never gives. Each on a free port,
// stopped by its pid.
#pragma once

#include <string>
#include <vector>

#include "qtx_common/result.hpp"
#include "support/peer_process.hpp"

namespace test_support {

// turnserver in STUN-only mode on [::1] and a free port; its pid file goes into dir.
qtx_common::Result<PeerProcess> start_coturn(const std::string& dir);

// stun_responder.py with the given arguments ("--mode", "mapped", ...) on [::1].
qtx_common::Result<PeerProcess> start_stun_responder(const std::string& dir,
                                                     std::vector<std::string> args);

// The requests the responder has printed so far.
std::vector<std::string> responder_requests(const PeerProcess& responder);

}  // namespace test_support
