#include "halvoran/server/audio_service/state.hpp"

#include <utility>

#include "qtx_common/log.hpp"
#include "qtx_common/process_state.hpp"

namespace libhalvoran::server::audio_service {

namespace {
constinit qtx_common::process_state::Global<std::atomic<bool>> g_audio_restart_flag;
constinit qtx_common::process_state::Global<VoiceCallInput> g_voice_call_input;
}  // namespace

std::atomic<bool>& AUDIO_RESTART_FLAG() {
    return g_audio_restart_flag.get();
}

VoiceCallInput& VOICE_CALL_INPUT() {
    return g_voice_call_input.get();
}

void restart_audio_service() {
    LOG_INFO("libhalvoran::server::audio_service", "restart the audio service, freezing now...");
    if (!AUDIO_RESTART_FLAG().load()) AUDIO_RESTART_FLAG().exchange(true);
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
