#include "outbound/tcp_stream.h"

namespace clash {

awaitable<std::pair<asio::error_code, size_t>> TcpStream::readSome(asio::mutable_buffer buffer)
{
    auto [ec, n] = co_await m_socket->async_read_some(buffer, use_nothrow);
    co_return std::pair<asio::error_code, size_t>{ec, n};
}

awaitable<asio::error_code> TcpStream::writeAll(asio::const_buffer buffer)
{
    auto [ec, n] = co_await asio::async_write(*m_socket, buffer, allAtOnce, use_nothrow);
    co_return ec;
}

awaitable<void> TcpStream::shutdownSend()
{
    asio::error_code ignored;
    m_socket->shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
}

void TcpStream::close()
{
    asio::error_code ignored;
    m_socket->close(ignored);
}

tcp::endpoint TcpStream::localEndpoint() const
{
    asio::error_code ec;
    auto endpoint = m_socket->local_endpoint(ec);
    return ec ? tcp::endpoint() : endpoint;
}

} // namespace clash
