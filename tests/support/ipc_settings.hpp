// The IPC tests that run against the settings fixture: its helpers, the IPC namespaces and
// an io_context for the client side.
#pragma once

#include <boost/asio/io_context.hpp>

#include "halvoran/ipc/data.hpp"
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

}  // namespace ipc_settings_test
