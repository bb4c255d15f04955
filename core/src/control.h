// The HTTP control interface, served on loopback from its own thread and event loop.
#pragma once

#include "net.h"

#include <cstdint>
#include <string>
#include <thread>

namespace clash {

class Engine;
struct ControlRequest;

class ControlServer {
public:
    explicit ControlServer(Engine &engine);
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Binds 127.0.0.1:port and starts serving; false (with `error`) when it cannot bind.
    bool start(uint16_t port, std::string &error);
    uint16_t port() const { return m_port; }

    struct Reply {
        int status = 200;
        std::string body;
    };
    // The caller check, then handle(); never throws.
    Reply answer(const ControlRequest &request);
    Reply handle(const std::string &method, const std::string &target, const std::string &body);

private:
    awaitable<void> acceptLoop();
    awaitable<void> serve(tcp::socket socket);

    Engine &m_engine;
    asio::io_context m_io{1};
    tcp::acceptor m_acceptor{m_io};
    std::thread m_thread;
    uint16_t m_port = 0;
};

} // namespace clash
