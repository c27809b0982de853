// Restart signals after a settings change, and the state they live in.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace libhalvoran {

namespace rendezvous_mediator {
// Raised together for the product's rendezvous service; nothing here clears them.
struct RestartFlags {
    std::atomic<bool> first{false};
    std::atomic<bool> second{false};
};
extern RestartFlags RENDEZVOUS_RESTART_FLAGS;
void restart_rendezvous();
}  // namespace rendezvous_mediator

namespace server::audio_service {
extern std::atomic<bool> AUDIO_RESTART_FLAG;
struct VoiceCallInput {
    std::mutex lock;
    std::optional<std::string> name;
};
VoiceCallInput& VOICE_CALL_INPUT();
void restart_audio_service();
void set_voice_call_input(std::optional<std::string> value, bool force);
}  // namespace server::audio_service

namespace ipc {

// The values the restart check compares, taken before a change. Releasing it runs the
// check, also when the change's reply was never written.
class RestartOptionsSnapshot {
public:
    RestartOptionsSnapshot();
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
};

}  // namespace ipc
}  // namespace libhalvoran
