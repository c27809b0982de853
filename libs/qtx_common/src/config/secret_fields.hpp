// The length rule for the secrets of the settings records, shared by their setters and
// their file form.
#pragma once

#include <string_view>

namespace qtx_common::config::detail {

// A secret too long to seal is refused (logged): the value stays as it was.
bool secret_fits(std::string_view secret, std::string_view what);
// A value that looks sealed (one that does not open here) is carried as it is, whatever
// its length; only a plain secret has to fit.
bool carried_secret_fits(std::string_view secret, std::string_view what);

}  // namespace qtx_common::config::detail
