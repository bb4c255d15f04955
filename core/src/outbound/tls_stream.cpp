#include "outbound/tls_stream.h"

#include "errors.h"
#include "text.h"

namespace clash {

namespace {

class TlsStream final : public LayeredStream {
public:
    TlsStream(StreamPtr lower, std::unique_ptr<TlsSession> session)
        : LayeredStream(std::move(lower)), m_session(std::move(session)), m_writeLock(m_lower->executor())
    {
    }

    // Runs the handshake; empty on success, otherwise the failure.
    awaitable<Dialed> handshake()
    {
        for (;;) {
            const auto result = m_session->handshake();
            auto ec = co_await flush();
            if (ec)
                co_return Dialed::fail(ec, "TLS handshake");
            if (result == TlsSession::Result::Done)
                co_return Dialed{};
            if (result == TlsSession::Result::Failed) {
                co_return Dialed::fail(make_error_code(m_session->certificateFailure() ? DialError::Certificate
                                                                                       : DialError::TlsHandshake),
                                       m_session->failure());
            }
            if (result == TlsSession::Result::Closed)
                co_return Dialed::fail(make_error_code(DialError::TlsHandshake), "server closed the connection");
            ec = co_await fill();
            if (ec == asio::error::eof)
                co_return Dialed::fail(make_error_code(DialError::TlsHandshake), "server closed the connection");
            if (ec)
                co_return Dialed::fail(ec, "TLS handshake");
        }
    }

    // Hands up every record already decrypted or buffered, up to the buffer's size: one record
    // per call would mean one system call downstream per 16 KiB.
    awaitable<std::pair<asio::error_code, size_t>> readSome(asio::mutable_buffer buffer) override
    {
        using Out = std::pair<asio::error_code, size_t>;
        auto *data = static_cast<uint8_t *>(buffer.data());
        size_t total = 0;
        for (;;) {
            TlsSession::Result result = TlsSession::Result::Done;
            while (total < buffer.size()) {
                size_t got = 0;
                result = m_session->read(data + total, buffer.size() - total, got);
                if (result != TlsSession::Result::Done)
                    break;
                total += got;
            }
            // Reading may produce something to send (a key update's answer).
            if (m_session->pendingOutput() > 0) {
                const auto ec = co_await flush();
                if (ec)
                    co_return Out{ec, 0};
            }
            // Bytes in hand go up first; an end or error behind them shows at the next call.
            if (total > 0)
                co_return Out{asio::error_code{}, total};
            switch (result) {
            case TlsSession::Result::Done:
                co_return Out{asio::error_code{}, 0}; // an empty buffer
            case TlsSession::Result::Closed:
                co_return Out{make_error_code(asio::error::eof), 0};
            case TlsSession::Result::Failed:
                co_return Out{make_error_code(DialError::ProtocolError), 0};
            case TlsSession::Result::WantRead:
                break;
            }
            const auto ec = co_await fill();
            // Servers often close without close_notify; the data was complete as far as we know.
            if (ec)
                co_return Out{ec, 0};
        }
    }

    awaitable<asio::error_code> writeAll(asio::const_buffer buffer) override
    {
        const auto *data = static_cast<const uint8_t *>(buffer.data());
        size_t left = buffer.size();
        // Records of at most 16 KiB each; flushing every 64 KiB keeps the copy small.
        while (left > 0) {
            const size_t n = std::min<size_t>(left, 64 * 1024);
            if (m_session->write(data, n) != TlsSession::Result::Done)
                co_return make_error_code(DialError::ProtocolError);
            data += n;
            left -= n;
            const auto ec = co_await flush();
            if (ec)
                co_return ec;
        }
        co_return asio::error_code{};
    }

    awaitable<void> shutdownSend() override
    {
        m_session->shutdown();
        co_await flush();
        co_await m_lower->shutdownSend();
    }

private:
    // A full read means a bulk transfer: the buffer grows so that one read takes several
    // records. Quiet connections keep the small one.
    awaitable<asio::error_code> fill()
    {
        uint8_t *space = m_session->inputSpace(m_inSize);
        auto [ec, n] = co_await m_lower->readSome(asio::buffer(space, m_inSize));
        if (ec)
            co_return ec;
        m_session->commitInput(n);
        if (n == m_inSize)
            m_inSize = std::min(m_inSize * 4, kMaxFill);
        co_return asio::error_code{};
    }

    // Sends whatever the session has queued, in order across the read and write paths.
    awaitable<asio::error_code> flush()
    {
        co_await m_writeLock.lock();
        asio::error_code ec;
        while (!ec && m_session->pendingOutput() > 0) {
            m_session->takeOutput(m_out);
            ec = co_await m_lower->writeAll(asio::buffer(m_out));
        }
        m_writeLock.unlock();
        co_return ec;
    }

    std::unique_ptr<TlsSession> m_session;
    AsyncLock m_writeLock;
    static constexpr size_t kFirstFill = 16 * 1024 + 512; // one full record
    // No more than the relay's largest buffer: what one read brings fits in one write
    // downstream, rather than that write and a small one for the few records left over.
    static constexpr size_t kMaxFill = 256 * 1024;
    size_t m_inSize = kFirstFill;
    std::vector<uint8_t> m_out;
};

} // namespace

TlsOptions tlsOptionsFor(const Proxy &proxy)
{
    const TransportOptions &t = proxy.transport;
    TlsOptions options;
    options.serverName = t.serverName;
    if (options.serverName.empty() && t.websocket) {
        for (const auto &[name, value] : t.wsHeaders) {
            if (lower(name) == "host")
                options.serverName = value;
        }
    }
    if (options.serverName.empty())
        options.serverName = proxy.server;
    options.verify = !t.skipCertVerify;
    // Under WebSocket the upgrade is HTTP/1.1 whatever the entry lists: a server that picked h2
    // could not upgrade.
    if (t.websocket)
        options.alpn = {"http/1.1"};
    else if (!t.alpn.empty())
        options.alpn = t.alpn;
    else if (proxy.kind == ProxyKind::Http)
        options.alpn = {"http/1.1"};
    else if (proxy.kind != ProxyKind::Socks5)
        options.alpn = {"h2", "http/1.1"};
    return options;
}

awaitable<Dialed> tlsLayer(StreamPtr lower, TlsOptions options)
{
    auto session = std::make_unique<TlsSession>(options);
    if (!session->valid())
        co_return Dialed::fail(make_error_code(DialError::TlsHandshake), "no TLS context");
    auto stream = std::make_unique<TlsStream>(std::move(lower), std::move(session));
    Dialed result = co_await stream->handshake();
    if (result.error)
        co_return result;
    co_return Dialed{std::move(stream), {}, {}};
}

} // namespace clash
