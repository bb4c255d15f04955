// The bottom of every outbound chain: one TCP connection.
#pragma once

#include "outbound/stream.h"

namespace clash {

class TcpStream final : public Stream {
public:
    explicit TcpStream(std::shared_ptr<tcp::socket> socket) : m_socket(std::move(socket)) {}

    awaitable<std::pair<asio::error_code, size_t>> readSome(asio::mutable_buffer buffer) override;
    awaitable<asio::error_code> writeAll(asio::const_buffer buffer) override;
    awaitable<void> shutdownSend() override;
    void close() override;
    tcp::endpoint localEndpoint() const override;
    asio::any_io_executor executor() const override { return m_socket->get_executor(); }

    // Shared so that a dial's deadline can close it without owning the chain above.
    std::weak_ptr<tcp::socket> handle() const { return m_socket; }

private:
    std::shared_ptr<tcp::socket> m_socket;
};

} // namespace clash
