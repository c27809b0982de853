#include "qtx_common/net/tls/fall_back.hpp"

namespace qtx_common::tls {

Chain::Chain(TlsType first, bool from_cache, std::optional<bool> choice, SystemRetry retry) {
    add({first, choice});
    const bool system_retry = !choice && retry == SystemRetry::any_certificate;
    if (first == TlsType::BuiltinTls) {
        if (!choice) add({TlsType::BuiltinTls, true});
        if (from_cache) return;
        add({TlsType::NativeTls, choice});
        if (system_retry) add({TlsType::NativeTls, true});
    } else if (first == TlsType::NativeTls && system_retry) {
        add({TlsType::NativeTls, true});
    }
}

}  // namespace qtx_common::tls
