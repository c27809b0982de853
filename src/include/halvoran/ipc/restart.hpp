// The restart check after a settings change.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace libhalvoran::ipc {

// The values the restart check compares, taken before a change. Releasing it runs the
// check, also when the change's reply was never written.
class RestartOptionsSnapshot {
public:
    // Asks an options change to start the network probes too.
    struct WithProbeStart {};

    RestartOptionsSnapshot();
    // Also takes whether the connection is direct, after the values; the release first starts
    // the network probes when that changed, then runs the check.
    explicit RestartOptionsSnapshot(WithProbeStart);
    ~RestartOptionsSnapshot();
    RestartOptionsSnapshot(const RestartOptionsSnapshot&) = delete;
    RestartOptionsSnapshot& operator=(const RestartOptionsSnapshot&) = delete;

private:
    std::string stop_service_;
    std::vector<std::string> rendezvous_servers_;
    std::string audio_input_;
    std::string voice_call_input_;
    std::string allow_websocket_;
    std::string disable_udp_;
    std::string allow_insecure_tls_fallback_;
    std::string api_server_;
    std::optional<bool> was_direct_;
};

}  // namespace libhalvoran::ipc
