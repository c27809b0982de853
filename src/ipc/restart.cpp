#include "halvoran/ipc/restart.hpp"

#include "halvoran/common/probes/probe_start.hpp"
#include "halvoran/rendezvous_mediator/restart.hpp"
#include "halvoran/server/audio_service/state.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "qtx_common/config/tls_cache.hpp"

namespace libhalvoran::ipc {

using qtx_common::config::get_option;

RestartOptionsSnapshot::RestartOptionsSnapshot()
    : stop_service_(get_option("stop-service")),
      rendezvous_servers_(qtx_common::config::get_rendezvous_servers()),
      audio_input_(get_option("audio-input")),
      voice_call_input_(get_option("voice-call-input")),
      allow_websocket_(get_option("allow-websocket")),
      disable_udp_(get_option("disable-udp")),
      allow_insecure_tls_fallback_(get_option("allow-insecure-tls-fallback")),
      api_server_(get_option("api-server")) {}

RestartOptionsSnapshot::RestartOptionsSnapshot(WithProbeStart) : RestartOptionsSnapshot() {
    was_direct_ = common::use_direct_connection();
}

// The options-change restart check.
RestartOptionsSnapshot::~RestartOptionsSnapshot() {
    if (was_direct_) common::start_network_probes_on_change(*was_direct_);
    bool restart = false;
    if (get_option("allow-insecure-tls-fallback") != allow_insecure_tls_fallback_) {
        qtx_common::tls::reset_tls_cache();
        restart = true;
    } else {
        restart = get_option("stop-service") != stop_service_ ||
                  qtx_common::config::get_rendezvous_servers() != rendezvous_servers_ ||
                  get_option("allow-websocket") != allow_websocket_ ||
                  get_option("disable-udp") != disable_udp_ ||
                  get_option("api-server") != api_server_;
    }
    if (restart) rendezvous_mediator::restart_rendezvous();
    if (get_option("audio-input") != audio_input_) server::audio_service::restart_audio_service();
    if (get_option("voice-call-input") != voice_call_input_)
        server::audio_service::set_voice_call_input(get_option("voice-call-input"), true);
}

}  // namespace libhalvoran::ipc
