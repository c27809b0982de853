// The handler's cases as product processes reach them: a real IPC server on the empty
// postfix, on a thread of its own, and one client connection to it.
#pragma once

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "halvoran/ipc/client.hpp"
#include "halvoran/ipc/server.hpp"
#include "support/ipc_settings.hpp"

namespace ipc_settings_test {

class IpcCaseServerTest : public IpcSettingsTest {
protected:
    void SetUp() override {
        IpcSettingsTest::SetUp();
        if (HasFatalFailure()) return;
        use_own_app_name("hvcase");
        server_ = std::thread([this] {
            asio::co_spawn(server_io_, ipc::ipc_server_loop(""),
                           [](std::exception_ptr e, const ipc::Error&) {
                               if (e) std::rethrow_exception(e);
                           });
            server_io_.run();
        });
        // The listener comes up on the server's thread.
        for (int i = 0; i < 200 && !client_; ++i) {
            auto c = ipc_test::run(io_, ipc::connect(1000, ""));
            if (c)
                client_.emplace(std::move(c.value()));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(client_) << "the server never listened";
    }

    void TearDown() override {
        client_.reset();
        server_io_.stop();
        if (server_.joinable()) server_.join();
        IpcSettingsTest::TearDown();
    }

    void send(const ipc::Data& request) {
        auto sent = ipc_test::run(io_, client_->send(request));
        ASSERT_TRUE(sent) << sent.error().message;
    }

    // The next message from the server; none when nothing came within the wait.
    std::optional<ipc::Data> next(std::uint64_t wait_ms = 2000) {
        auto reply = ipc_test::run(io_, client_->next_timeout(wait_ms));
        if (!reply || !reply.value()) return std::nullopt;
        return std::move(*reply.value());
    }

    // The reply to a request, of the request's kind; none when nothing came within the wait.
    template <class T>
    std::optional<T> ask(T request, std::uint64_t wait_ms = 2000) {
        send(ipc::Data(std::move(request)));
        auto reply = next(wait_ms);
        if (!reply) return std::nullopt;
        const T* typed = reply->get<T>();
        EXPECT_NE(typed, nullptr) << "a reply of another kind: " << reply->kind_name();
        if (!typed) return std::nullopt;
        return *typed;
    }

    // A request that gets no reply; the answer to a read sent after it shows that the server
    // handled it first, and that it wrote nothing of its own.
    template <class T>
    void tell(T request) {
        send(ipc::Data(std::move(request)));
        auto reply = ask(data::NatType{});
        EXPECT_TRUE(reply) << "no answer to the read that follows";
    }

    asio::io_context server_io_;
    std::thread server_;
    std::optional<ipc::IpcConnection> client_;
};

}  // namespace ipc_settings_test
