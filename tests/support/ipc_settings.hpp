// The IPC tests that run against the settings fixture: its helpers, the IPC namespaces and
// an io_context for the client side.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <exception>
#include <string>
#include <utility>

#include "halvoran/ipc/data.hpp"
#include "halvoran/ipc/server.hpp"
#include "qtx_common/config/records.hpp"
#include "support/ipc.hpp"
#include "support/settings_fixture.hpp"

namespace ipc_settings_test {

using namespace settings_test;
namespace asio = boost::asio;
namespace ipc = libhalvoran::ipc;
namespace data = libhalvoran::ipc::data;
namespace cfg = qtx_common::config;

class IpcSettingsTest : public SettingsTest {
protected:
    asio::io_context io_;
};

// Connections served on the test's io_context over a socket pair, no listener.
class ServedConnectionTest : public IpcSettingsTest {
protected:
    // A served connection on postfix and the client end of it.
    ipc::IpcConnection serve(const std::string& postfix) {
        ipc::Stream server(io_), client(io_);
        asio::local::connect_pair(server, client);
        asio::co_spawn(io_, ipc::serve_connection(ipc::IpcConnection(std::move(server)), postfix),
                       [this](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                           ++ended_;
                       });
        return ipc::IpcConnection(std::move(client));
    }

    // Served connections that have ended.
    int ended_ = 0;
};

}  // namespace ipc_settings_test
