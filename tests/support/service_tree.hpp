// A temporary tree in which the built service runs as it would when installed:
//   D/bin/service            the service
//   D/bin/<app>              a peer program; named after the application and beside the
//                            service, so that the service's peer check admits it
//   D/Resources/custom_.txt  renames the application to <app>, unique to this tree, so that
//                            the socket directory /tmp/<app>-service is the tree's alone
//   D/home                   HOME for the service and its peers
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "qtx_common/crypto.hpp"
#include "qtx_common/result.hpp"

namespace test_support {

class ServiceTree {
public:
    // Lays the tree out in a fresh directory "<prefix>-XXXXXX" of the temporary directory;
    // the application is app_prefix followed by the letters and digits of the XXXXXX. The
    // service and the peer are copies of the given programs.
    static qtx_common::Result<ServiceTree> make(std::string_view prefix,
                                                std::string_view app_prefix,
                                                const std::filesystem::path& service,
                                                const std::filesystem::path& peer) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const std::string lead = std::string(prefix) + "-";
        std::string pattern = (fs::temp_directory_path(ec) / (lead + "XXXXXX")).string();
        if (ec || !::mkdtemp(pattern.data()))
            return qtx_common::make_error("cannot create a temporary directory");
        ServiceTree tree(pattern, std::string(app_prefix));
        for (char c : tree.root_.filename().string().substr(lead.size()))
            if (std::isalnum(static_cast<unsigned char>(c))) tree.app_ += c;
        // Never take over, nor remove at the end, the directory of another run.
        if (fs::exists(tree.socket_dir(), ec) || ec) {
            std::string why = tree.socket_dir() + " is already there; not touching it";
            tree.app_.clear();
            return qtx_common::make_error(std::move(why));
        }

        const fs::path& d = tree.root_;
        fs::create_directories(d / "bin", ec);
        if (!ec) fs::create_directories(d / "Resources", ec);
        if (!ec) fs::create_directories(d / "home", ec);
        if (!ec) fs::copy_file(service, tree.service_exe(), ec);
        if (!ec) fs::copy_file(peer, tree.peer_exe(), ec);
        for (const auto& exe : {tree.service_exe(), tree.peer_exe()})
            if (!ec)
                fs::permissions(exe,
                                fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec,
                                ec);
        if (ec) return qtx_common::make_error("cannot lay out " + d.string() + ": " + ec.message());

        const std::string custom = R"({"app-name":")" + tree.app_ + R"("})";
        std::ofstream out(d / "Resources" / "custom_.txt", std::ios::binary | std::ios::trunc);
        out << qtx_common::crypto::base64_encode(
            {reinterpret_cast<const std::uint8_t*>(custom.data()), custom.size()});
        out.close();
        if (!out) return qtx_common::make_error("cannot write the customisation file");
        return tree;
    }

    ServiceTree(ServiceTree&& other) noexcept
        : root_(std::exchange(other.root_, {})), app_(std::exchange(other.app_, {})) {}
    ServiceTree& operator=(ServiceTree&&) = delete;

    // Removes the service's socket directory and the tree; whatever runs from the tree must
    // have been stopped before.
    ~ServiceTree() {
        std::error_code ec;
        if (!app_.empty()) std::filesystem::remove_all(socket_dir(), ec);
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }

    const std::filesystem::path& root() const { return root_; }
    const std::string& app() const { return app_; }
    std::filesystem::path service_exe() const { return root_ / "bin" / "service"; }
    std::filesystem::path peer_exe() const { return root_ / "bin" / app_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::string socket_dir() const { return "/tmp/" + app_ + "-service"; }
    std::string socket_path() const { return socket_dir() + "/ipc_service"; }

private:
    ServiceTree(std::filesystem::path root, std::string app)
        : root_(std::move(root)), app_(std::move(app)) {}

    std::filesystem::path root_;
    std::string app_;
};

}  // namespace test_support
