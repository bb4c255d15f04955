/*
 * Runs the client side of TLS on memory alone. Peer bytes land in m_input, where a custom BIO lets
 * OpenSSL read them; what OpenSSL wants to send collects in m_out until takeOutput(). Handshake,
 * read and write turn OpenSSL's failures into a Result through classify(). On WantRead the caller
 * sends the pending output, adds input and calls again; waiting for input first could leave both
 * ends waiting. All sessions share one SSL_CTX.
 */
#include "outbound/tls_session.h"

#include <asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

namespace clash {

namespace {

// Built on first use and kept for the life of the process; a setting changed here reaches every
// session.
SSL_CTX *clientContext()
{
    // Certificates are checked against the system's trust store; each connection decides
    // whether to check at all.
    static SSL_CTX *context = [] {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // Partial writes let SSL_write_ex return after one record, which is why write() loops; the
        // second mode allows a retry from a different address.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // Servers often send small records (2 KiB from some): take several per input read.
        SSL_CTX_set_read_ahead(ctx, 1);
        return ctx;
    }();
    return context;
}

// The input side: OpenSSL reads straight from the session's buffer. A memory BIO would
// zero-fill and copy every chunk once more before OpenSSL's own copy.
int inputRead(BIO *bio, char *out, size_t size, size_t *read)
{
    auto *input = static_cast<TlsSession::Input *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const size_t n = std::min(size, input->end - input->start);
    *read = n;
    if (n == 0) {
        // Empty means "not yet", not the end of the stream: the retry flag is what makes
        // SSL_get_error report WANT_READ, and so classify() return WantRead.
        BIO_set_retry_read(bio);
        return 0;
    }
    std::memcpy(out, input->data.get() + input->start, n);
    input->start += n;
    return 1;
}

long inputControl(BIO *bio, int command, long, void *)
{
    const auto *input = static_cast<const TlsSession::Input *>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_PENDING:
        return long(input->end - input->start);
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

BIO_METHOD *inputMethod()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls input");
        if (m) {
            BIO_meth_set_read_ex(m, inputRead);
            BIO_meth_set_ctrl(m, inputControl);
            BIO_meth_set_create(m, [](BIO *bio) {
                // OpenSSL refuses to read from a BIO that is not marked as initialised.
                BIO_set_init(bio, 1);
                return 1;
            });
        }
        return m;
    }();
    return method;
}

// The error queue must be empty before a call whose failure is classified; clearing it
// each time costs more than a record's decryption, so only when something is there.
void clearErrors()
{
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

bool isAddress(const std::string &host)
{
    asio::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Empties the queue, oldest error first, so a second call returns an empty string.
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
    BIO_METHOD *input = inputMethod();
    m_in = input ? BIO_new(input) : nullptr;
    m_out = BIO_new(BIO_s_mem());
    // Until SSL_set_bio() the two BIOs belong to this constructor, so both are freed here;
    // afterwards SSL_free() releases them. A null m_ssl is what valid() reports and the other
    // methods check.
    if (!m_in || !m_out) {
        BIO_free(m_in);
        BIO_free(m_out);
        m_in = m_out = nullptr;
        SSL_free(m_ssl);
        m_ssl = nullptr;
        return;
    }
    // The BIO keeps this address, so the session must stay where it was built; copying is deleted
    // for that reason too.
    BIO_set_data(m_in, &m_input);
    SSL_set_bio(m_ssl, m_in, m_out);
    SSL_set_connect_state(m_ssl);
    const std::string &name = options.serverName;
    const bool address = isAddress(name);
    // SNI carries DNS names only.
    if (!name.empty() && !address)
        SSL_set_tlsext_host_name(m_ssl, name.c_str());
    if (options.verify) {
        SSL_set_verify(m_ssl, SSL_VERIFY_PEER, nullptr);
        // Certificates list IP addresses apart from DNS names, so an address needs its own check.
        if (address)
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), name.c_str());
        else
            SSL_set1_host(m_ssl, name.c_str());
    } else {
        SSL_set_verify(m_ssl, SSL_VERIFY_NONE, nullptr);
    }
    // ALPN's wire form puts a length byte before each name: "h2" becomes 2, 'h', '2', and with
    // "http/1.1" the list takes 3 + 9 = 12 bytes. Names that one non-zero length byte cannot
    // describe are skipped.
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

// Must directly follow the failed call, because SSL_get_error() also looks at the thread's error
// queue. Each path leaves that queue empty for the next session on the thread.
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
        // The queue can be empty, for example on SSL_ERROR_SYSCALL, which gives "TLS error 5".
        if (m_failure.empty())
            m_failure = "TLS error " + std::to_string(error);
    }
    return Result::Failed;
}

TlsSession::Result TlsSession::handshake()
{
    if (!m_ssl)
        return Result::Failed;
    clearErrors();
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
    clearErrors();
    const int ret = SSL_read_ex(m_ssl, data, size, &got);
    return ret == 1 ? Result::Done : classify(ret);
}

TlsSession::Result TlsSession::write(const uint8_t *data, size_t size)
{
    if (!m_ssl)
        return Result::Failed;
    // 20 KiB goes out as a 16 KiB record and a 4 KiB one in two passes. The memory BIO grows as
    // needed, so a call that stops early is not a full output buffer and is not retried.
    size_t done = 0;
    while (done < size) {
        size_t n = 0;
        clearErrors();
        const int ret = SSL_write_ex(m_ssl, data + done, size - done, &n);
        if (ret != 1)
            return classify(ret) == Result::Closed ? Result::Closed : Result::Failed;
        done += n;
    }
    return Result::Done;
}

// Only queues close_notify in m_out; the caller still has to send it, and the peer's own is not
// awaited.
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
    if (size > 0) {
        std::memcpy(inputSpace(size), data, size);
        commitInput(size);
    }
}

// Makes room by the cheapest means that works. With capacity 100, start 60 and end 90, a request
// for 40 does not fit in the last 10 bytes, but 30 unread bytes leave 70, so they move to the
// front and the result is data + 30. A request for 80 grows the buffer to max(110, 200) = 200. The
// pointer holds until the next inputSpace() or feed(), and commitInput() must not exceed the room
// obtained.
uint8_t *TlsSession::inputSpace(size_t size)
{
    Input &in = m_input;
    if (in.start == in.end)
        in.start = in.end = 0;
    if (in.capacity - in.end < size) {
        const size_t unread = in.end - in.start;
        if (in.capacity - unread >= size) {
            // The old and new ranges may overlap, which memcpy does not allow.
            std::memmove(in.data.get(), in.data.get() + in.start, unread);
        } else {
            const size_t capacity = std::max(unread + size, in.capacity * 2);
            std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
            if (unread)
                std::memcpy(grown.get(), in.data.get() + in.start, unread);
            in.data = std::move(grown);
            in.capacity = capacity;
        }
        in.start = 0;
        in.end = unread;
    }
    return in.data.get() + in.end;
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
    // Sizing to the pending count lets one read drain the BIO; a vector passed in again keeps its
    // capacity.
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
    // The length stays 0, and the result empty, while no protocol has been agreed.
    const unsigned char *data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(m_ssl, &data, &length);
    return std::string(reinterpret_cast<const char *>(data), length);
}

} // namespace clash
