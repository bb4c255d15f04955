#include "outbound/tls_stream.h"

#include "errors.h"
#include "text.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace clash {

namespace {

SSL_CTX *clientContext()
{
    // Certificates are checked against the system's trust store; each connection decides
    // whether to check at all.
    static SSL_CTX *context = [] {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return ctx;
    }();
    return context;
}

bool isAddress(const std::string &host)
{
    asio::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

std::string opensslErrors()
{
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text;
}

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

    awaitable<std::pair<asio::error_code, size_t>> readSome(asio::mutable_buffer buffer) override
    {
        using Out = std::pair<asio::error_code, size_t>;
        for (;;) {
            size_t got = 0;
            const auto result = m_session->read(static_cast<uint8_t *>(buffer.data()), buffer.size(), got);
            // Reading may produce something to send (a key update's answer).
            if (m_session->pendingOutput() > 0) {
                const auto ec = co_await flush();
                if (ec)
                    co_return Out{ec, 0};
            }
            switch (result) {
            case TlsSession::Result::Done:
                co_return Out{asio::error_code{}, got};
            case TlsSession::Result::Closed:
                co_return Out{make_error_code(asio::error::eof), 0};
            case TlsSession::Result::Failed:
                co_return Out{make_error_code(DialError::ProtocolError), 0};
            case TlsSession::Result::WantRead:
                break;
            }
            if (buffer.size() == 0)
                co_return Out{asio::error_code{}, 0};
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
    awaitable<asio::error_code> fill()
    {
        auto [ec, n] = co_await m_lower->readSome(asio::buffer(m_in, sizeof m_in));
        if (ec)
            co_return ec;
        m_session->feed(m_in, n);
        co_return asio::error_code{};
    }

    // Sends whatever the session has queued, in order across the read and write paths.
    awaitable<asio::error_code> flush()
    {
        co_await m_writeLock.lock();
        asio::error_code ec;
        while (!ec && m_session->pendingOutput() > 0) {
            m_out = m_session->takeOutput();
            ec = co_await m_lower->writeAll(asio::buffer(m_out));
        }
        m_writeLock.unlock();
        co_return ec;
    }

    std::unique_ptr<TlsSession> m_session;
    AsyncLock m_writeLock;
    uint8_t m_in[16 * 1024 + 512];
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
    if (!t.alpn.empty())
        options.alpn = t.alpn;
    else if (t.websocket)
        options.alpn = {"http/1.1"};
    else if (proxy.kind == ProxyKind::Http)
        options.alpn = {"http/1.1"};
    else if (proxy.kind != ProxyKind::Socks5)
        options.alpn = {"h2", "http/1.1"};
    return options;
}

TlsSession::TlsSession(const TlsOptions &options)
{
    SSL_CTX *ctx = clientContext();
    if (!ctx)
        return;
    m_ssl = SSL_new(ctx);
    if (!m_ssl)
        return;
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(m_in, -1);
    SSL_set_bio(m_ssl, m_in, m_out);
    SSL_set_connect_state(m_ssl);
    const std::string &name = options.serverName;
    const bool address = isAddress(name);
    // SNI carries DNS names only.
    if (!name.empty() && !address)
        SSL_set_tlsext_host_name(m_ssl, name.c_str());
    if (options.verify) {
        SSL_set_verify(m_ssl, SSL_VERIFY_PEER, nullptr);
        if (address)
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), name.c_str());
        else
            SSL_set1_host(m_ssl, name.c_str());
    } else {
        SSL_set_verify(m_ssl, SSL_VERIFY_NONE, nullptr);
    }
    if (!options.alpn.empty()) {
        std::vector<uint8_t> wire;
        for (const auto &protocol : options.alpn) {
            if (protocol.empty() || protocol.size() > 255)
                continue;
            wire.push_back(uint8_t(protocol.size()));
            wire.insert(wire.end(), protocol.begin(), protocol.end());
        }
        if (!wire.empty())
            SSL_set_alpn_protos(m_ssl, wire.data(), unsigned(wire.size()));
    }
}

TlsSession::~TlsSession()
{
    if (m_ssl)
        SSL_free(m_ssl);
}

TlsSession::Result TlsSession::classify(int ret)
{
    const int error = SSL_get_error(m_ssl, ret);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        ERR_clear_error();
        return Result::WantRead;
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return Result::Closed;
    default:
        break;
    }
    const long verify = SSL_get_verify_result(m_ssl);
    if (verify != X509_V_OK) {
        m_certificateFailure = true;
        m_failure = X509_verify_cert_error_string(verify);
        ERR_clear_error();
    } else {
        m_failure = opensslErrors();
        if (m_failure.empty())
            m_failure = "TLS error " + std::to_string(error);
    }
    return Result::Failed;
}

TlsSession::Result TlsSession::handshake()
{
    if (!m_ssl)
        return Result::Failed;
    ERR_clear_error();
    const int ret = SSL_do_handshake(m_ssl);
    return ret == 1 ? Result::Done : classify(ret);
}

TlsSession::Result TlsSession::read(uint8_t *data, size_t size, size_t &got)
{
    got = 0;
    if (!m_ssl)
        return Result::Failed;
    if (size == 0)
        return Result::WantRead;
    ERR_clear_error();
    const int ret = SSL_read_ex(m_ssl, data, size, &got);
    return ret == 1 ? Result::Done : classify(ret);
}

TlsSession::Result TlsSession::write(const uint8_t *data, size_t size)
{
    if (!m_ssl)
        return Result::Failed;
    size_t done = 0;
    while (done < size) {
        size_t n = 0;
        ERR_clear_error();
        const int ret = SSL_write_ex(m_ssl, data + done, size - done, &n);
        if (ret != 1)
            return classify(ret) == Result::WantRead ? Result::Failed : Result::Failed;
        done += n;
    }
    return Result::Done;
}

void TlsSession::shutdown()
{
    if (m_ssl) {
        ERR_clear_error();
        SSL_shutdown(m_ssl);
        ERR_clear_error();
    }
}

void TlsSession::feed(const uint8_t *data, size_t size)
{
    if (m_in && size > 0)
        BIO_write(m_in, data, int(size));
}

size_t TlsSession::pendingOutput() const
{
    return m_out ? BIO_ctrl_pending(m_out) : 0;
}

std::vector<uint8_t> TlsSession::takeOutput()
{
    std::vector<uint8_t> out(pendingOutput());
    if (!out.empty()) {
        const int n = BIO_read(m_out, out.data(), int(out.size()));
        out.resize(n > 0 ? size_t(n) : 0);
    }
    return out;
}

std::string TlsSession::alpnSelected() const
{
    if (!m_ssl)
        return {};
    const unsigned char *data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(m_ssl, &data, &length);
    return std::string(reinterpret_cast<const char *>(data), length);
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
