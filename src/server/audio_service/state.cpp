#include "halvoran/server/audio_service/state.hpp"

#include <utility>

#include "qtx_common/log.hpp"

namespace libhalvoran::server::audio_service {

std::atomic<bool> AUDIO_RESTART_FLAG{false};

VoiceCallInput& VOICE_CALL_INPUT() {
    static VoiceCallInput input;
    return input;
}

void restart_audio_service() {
    LOG_INFO("libhalvoran::server::audio_service", "restart the audio service, freezing now...");
    if (!AUDIO_RESTART_FLAG.load()) AUDIO_RESTART_FLAG.exchange(true);
}

void set_voice_call_input(std::optional<std::string> value, bool force) {
    auto& input = VOICE_CALL_INPUT();
    {
        std::lock_guard guard(input.lock);
        if (!force && input.name) return;
        if (input.name == value) return;
        input.name = std::move(value);
    }
    restart_audio_service();
}

}  // namespace libhalvoran::server::audio_service
