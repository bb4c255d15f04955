// The bottom of every outbound chain: one TCP connection.
#pragma once

#include "outbound/stream.h"

namespace clash {

class TcpStream final : public Stream {
public:
    explicit TcpStream(std::shared_ptr<tcp::socket> socket);
    ~TcpStream() override;

    awaitable<std::pair<asio::error_code, size_t>> readSome(asio::mutable_buffer buffer) override;
    awaitable<asio::error_code> writeAll(asio::const_buffer buffer) override;
    awaitable<void> shutdownSend() override;
    void close() override;
    tcp::endpoint localEndpoint() const override;
    asio::any_io_executor executor() const override { return m_socket->get_executor(); }

    // Shared so that a dial's deadline can close it without owning the chain above.
    std::weak_ptr<tcp::socket> handle() const { return m_socket; }

private:
    // How bulk reads are batched (see readSome()); shared with the batch timer's handler.
    struct Batching {
        int lowWater = 1;         // SO_RCVLOWAT as last set
        bool waitExpired = false; // the current wait for a batch gave up
        unsigned wait = 0;        // which wait the timer belongs to
    };

    void setLowWater(int bytes);

    std::shared_ptr<tcp::socket> m_socket;
    std::shared_ptr<Batching> m_batching;
    asio::steady_timer m_batchTimer;
    bool m_slow = false;        // a batch did not fill in time: eager reads until a big one
    bool m_lastFull = false;    // the last read filled its buffer: more is waiting
};

} // namespace clash
