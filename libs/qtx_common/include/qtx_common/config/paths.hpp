// The process-wide application and organisation names and the paths made from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qtx_common::config {

std::string app_name();               // APP_NAME, default "Halvoran"
void set_app_name(std::string name);  // only the customisation file calls it, at start
std::string org_id();                 // ORG_ID, a build setting

// "HOME" when set and not empty, else the user database's home of the real uid; empty when none.
std::string home_dir();

std::string config_path(std::string_view name);
std::string config_file_path(std::string_view suffix);
std::string set_toml_extension(std::string_view path);

// Where the final name of a path stands (trailing "/" and "." components do not count);
// none for the empty path and the root.
struct FinalName {
    std::size_t start;
    std::size_t end;
};
std::optional<FinalName> final_name(std::string_view path);
std::string log_dir_path();

bool is_protected_postfix(std::string_view postfix);
std::string ipc_dir(std::uint32_t uid, std::string_view postfix);
std::string ipc_path(std::string_view postfix);

}  // namespace qtx_common::config
