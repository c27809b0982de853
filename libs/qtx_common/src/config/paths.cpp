#include "qtx_common/config/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "qtx_common/process_state.hpp"
#include "qtx_common/utf8.hpp"

#ifndef HALVORAN_ORG_ID
#define HALVORAN_ORG_ID "com.halvoran"
#endif

namespace qtx_common::config {

namespace {

struct GuardedName {
    std::shared_mutex lock;
    std::string value;
};

GuardedName default_app_name() {
    return {{}, "Halvoran"};
}
GuardedName default_org_id() {
    return {{}, HALVORAN_ORG_ID};
}

// Set once at start from the customisation file; tests that rename the application put the
// old name back themselves, so the reset leaves both alone.
constinit process_state::Global<GuardedName> g_app_name{default_app_name,
                                                        process_state::Reset::never};
constinit process_state::Global<GuardedName> g_org_id{default_org_id, process_state::Reset::never};

GuardedName& app_name_cell() {
    return g_app_name.get();
}

GuardedName& org_id_cell() {
    return g_org_id.get();
}

// b alone when it is absolute, else a and b with one "/" between them.
std::string join(std::string_view a, std::string_view b) {
    if (b.starts_with('/')) return std::string(b);
    std::string out(a);
    if (!out.empty() && !out.ends_with('/')) out += '/';
    out += b;
    return out;
}

std::string dashed(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == ' ') c = '-';
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string user_db_home() {
    long reported = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(reported > 0 ? static_cast<std::size_t>(reported) : 512);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
        return {};
    return found->pw_dir;
}

}  // namespace

std::string app_name() {
    auto& cell = app_name_cell();
    std::shared_lock lock(cell.lock);
    return cell.value;
}

void set_app_name(std::string name) {
    auto& cell = app_name_cell();
    std::unique_lock lock(cell.lock);
    cell.value = std::move(name);
}

std::string org_id() {
    auto& cell = org_id_cell();
    std::shared_lock lock(cell.lock);
    return cell.value;
}

std::string home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    return user_db_home();
}

std::string config_path(std::string_view name) {
    const std::string org = org_id();
    auto& app = app_name_cell();
    // Held to the end so that one path never mixes two application names.
    std::shared_lock lock(app.lock);

    const std::string home = home_dir();
    if (home.empty()) return {};

    std::string dir_name = dashed(org);
    if (!app.value.empty()) {
        if (!dir_name.empty()) dir_name += '.';
        dir_name += dashed(app.value);
    }
    std::string dir = join(join(home, "Library/Application Support"), dir_name);
    if (is_valid_utf8(dir)) replace_all(dir, "Application Support", "Preferences");
    return join(dir, name);
}

std::string config_file_path(std::string_view suffix) {
    std::string name = app_name();
    name += suffix;
    return set_toml_extension(config_path(name));
}

std::optional<FinalName> final_name(std::string_view path) {
    std::size_t end = path.size();
    for (;;) {
        while (end > 0 && path[end - 1] == '/')
            --end;
        if (end == 0) return std::nullopt;
        std::size_t slash = path.rfind('/', end - 1);
        std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        if (path.substr(start, end - start) != ".") return FinalName{start, end};
        end = start;
    }
}

std::string set_toml_extension(std::string_view path) {
    auto name = final_name(path);
    if (!name || path.substr(name->start, name->end - name->start) == "..")
        return std::string(path);
    std::string out(path.substr(0, name->end));
    out += ".toml";
    return out;
}

std::string log_dir_path() {
    // Without a home the settings path is empty and so has no parent to put "log" in.
    const std::string home = home_dir();
    if (home.empty()) return {};
    return join(home, "Library/Logs/" + app_name());
}

bool is_protected_postfix(std::string_view postfix) {
    if (postfix.size() == 8) return postfix == "_service" || postfix == "_uinput_";
    return postfix.size() > 8 && postfix.starts_with("_uinput_");
}

std::string ipc_dir(std::uint32_t uid, std::string_view postfix) {
    const std::string app = app_name();
    if (is_protected_postfix(postfix)) return "/tmp/" + app + "-service";
    return "/tmp/" + app + "-" + std::to_string(uid);
}

std::string ipc_path(std::string_view postfix) {
    std::string name = "ipc";
    name += postfix;
    return join(ipc_dir(static_cast<std::uint32_t>(geteuid()), postfix), name);
}

}  // namespace qtx_common::config
