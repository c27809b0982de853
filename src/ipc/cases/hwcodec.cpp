#include "halvoran/ipc/cases/hwcodec.hpp"

#include <optional>
#include <string>

#include "reply.hpp"
#include "vidrel/common/hwcodec.hpp"

namespace libhalvoran::ipc {

namespace hwcodec = vidrel::common::hwcodec;

void handle_check_hwcodec(data::CheckHwcodec) {
    hwcodec::start_check_hwcodec();
}

asio::awaitable<void> handle_hwcodec_config(IpcConnection& connection,
                                            data::HwCodecConfig message) {
    if (message.value) {
        hwcodec::set_hwcodec_config(*message.value);
        co_return;
    }
    std::optional<std::string> text;
    if (const auto config = hwcodec::get_hwcodec_config())
        text = hwcodec::hwcodec_config_to_json(*config);
    HALVORAN_REPLY(connection, Data(data::HwCodecConfig{std::move(text)}));
}

}  // namespace libhalvoran::ipc
