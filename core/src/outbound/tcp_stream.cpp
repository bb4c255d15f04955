#include "outbound/tcp_stream.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include <tuple>

namespace clash {

namespace {

// A bulk read waits until this much has arrived rather than waking for each segment: a server
// that writes small TLS records (2 KiB from some) would otherwise cost a wake-up, a read and a
// write downstream every few KiB, three times the CPU of the same bytes in large pieces.
constexpr size_t kBatch = 64 * 1024;
// A read counts as bulk when its buffer holds this much; the layers above grow their buffers
// only after full reads, so quiet and interactive connections never batch.
constexpr size_t kBulkBuffer = 2 * kBatch;
// How long a bulk read waits for a whole batch. At the end of a burst (or on a slow link) it
// gives up, takes what came and reads eagerly again until a read brings a batch at once.
constexpr auto kBatchWait = std::chrono::milliseconds(1);

void applyLowWater(tcp::socket &socket, int bytes)
{
#if defined(_WIN32)
    // Winsock takes no receive low-water mark on TCP: there a bulk read wakes on what comes first.
    (void)socket;
    (void)bytes;
#else
    if (socket.is_open())
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
#endif
}

} // namespace

TcpStream::TcpStream(std::shared_ptr<tcp::socket> socket)
    : m_socket(std::move(socket)), m_batching(std::make_shared<Batching>()), m_batchTimer(m_socket->get_executor())
{
}

TcpStream::~TcpStream() = default;

void TcpStream::setLowWater(int bytes)
{
    if (m_batching->lowWater != bytes) {
        m_batching->lowWater = bytes;
        applyLowWater(*m_socket, bytes);
    }
}

awaitable<std::pair<asio::error_code, size_t>> TcpStream::readSome(asio::mutable_buffer buffer)
{
    using Out = std::pair<asio::error_code, size_t>;
    const bool bulk = buffer.size() >= kBulkBuffer && !m_slow;
    if (!bulk) {
        setLowWater(1);
        auto [ec, n] = co_await m_socket->async_read_some(buffer, use_nothrow);
        if (!ec && n >= kBatch)
            m_slow = false;
        m_lastFull = !ec && n == buffer.size();
        co_return Out{ec, n};
    }
    setLowWater(int(kBatch));
    if (m_lastFull) {
        // More is most likely waiting behind a full read: take it at once, without a wait.
        // A socket drained exactly by that read waits below like any other.
        asio::error_code ec;
        if (!m_socket->non_blocking())
            m_socket->non_blocking(true, ec);
        const size_t n = ec ? 0 : m_socket->read_some(buffer, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            m_lastFull = !ec && n == buffer.size();
            co_return Out{ec, n};
        }
        m_lastFull = false;
    }
    // A read on the high mark is watched: when the watch gives up it lowers the mark, which
    // wakes the wait on whatever has come; it lasts until the read is done, so a wake-up with
    // nothing to read cannot leave the read waiting on the high mark.
    const unsigned wait = ++m_batching->wait;
    m_batching->waitExpired = false;
    m_batchTimer.expires_after(kBatchWait);
    m_batchTimer.async_wait(
        [state = m_batching, weak = std::weak_ptr<tcp::socket>(m_socket), wait](asio::error_code ec) {
            if (ec || state->wait != wait)
                return;
            state->waitExpired = true;
            state->lowWater = 1;
            if (auto socket = weak.lock())
                applyLowWater(*socket, 1);
        });
    // The last read drained the socket: wait for a batch rather than take the first segment.
    auto [ec] = co_await m_socket->async_wait(tcp::socket::wait_read, use_nothrow);
    size_t n = 0;
    if (!ec)
        std::tie(ec, n) = co_await m_socket->async_read_some(buffer, use_nothrow);
    ++m_batching->wait; // a timer handler already queued does nothing now
    m_batchTimer.cancel();
    if (m_batching->waitExpired)
        m_slow = true;
    m_lastFull = !ec && n == buffer.size();
    co_return Out{ec, n};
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
    m_batchTimer.cancel();
    m_socket->close(ignored);
}

tcp::endpoint TcpStream::localEndpoint() const
{
    asio::error_code ec;
    auto endpoint = m_socket->local_endpoint(ec);
    return ec ? tcp::endpoint() : endpoint;
}

} // namespace clash
