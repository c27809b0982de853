// The audio service's restart request and the voice-call input it records.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace libhalvoran::server::audio_service {

std::atomic<bool>& AUDIO_RESTART_FLAG();
struct VoiceCallInput {
    std::mutex lock;
    std::optional<std::string> name;
};
VoiceCallInput& VOICE_CALL_INPUT();
void restart_audio_service();
void set_voice_call_input(std::optional<std::string> value, bool force);

}  // namespace libhalvoran::server::audio_service
