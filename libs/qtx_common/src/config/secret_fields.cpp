#include "secret_fields.hpp"

#include <cstddef>

#include "qtx_common/config/password_security.hpp"
#include "qtx_common/log.hpp"

namespace qtx_common::config {

namespace ps = password_security;

namespace {
constexpr std::string_view kTarget = "qtx_common::config";
}  // namespace

bool detail::secret_fits(std::string_view secret, std::string_view what) {
    std::size_t n = ps::char_count(secret);
    if (n <= ps::kFieldMaxChars) return true;
    LOG_ERROR(kTarget, "The {} is too long to be stored ({} characters, at most {})", what, n,
              ps::kFieldMaxChars);
    return false;
}

bool detail::carried_secret_fits(std::string_view secret, std::string_view what) {
    return ps::looks_sealed(secret) || secret_fits(secret, what);
}

}  // namespace qtx_common::config
