#include "outbound/tls_session.h"

#include <asio/ip/address.hpp>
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

} // namespace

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
            return classify(ret) == Result::Closed ? Result::Closed : Result::Failed;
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
    std::vector<uint8_t> out;
    takeOutput(out);
    return out;
}

void TlsSession::takeOutput(std::vector<uint8_t> &out)
{
    out.resize(pendingOutput());
    if (!out.empty()) {
        const int n = BIO_read(m_out, out.data(), int(out.size()));
        out.resize(n > 0 ? size_t(n) : 0);
    }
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

} // namespace clash
