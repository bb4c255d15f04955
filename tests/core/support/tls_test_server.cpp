/*
 * Creates a P-256 certificate that signs itself and serves it over TLS from a single loopback
 * thread. The identity travels as PEM text: makeSelfSigned() writes it and TlsServer::start()
 * parses it back into OpenSSL objects. For each connection the thread does the handshake, reads a
 * request head, sends a fixed 204 and closes. A wake pipe ends the loop, and stop() joins the
 * thread before it frees the context that the thread creates its sessions from.
 */
#include "tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace coretest {

namespace {

// The writer is a plain function pointer, so lambdas without captures fit and one helper serves
// certificate and key. The memory BIO owns the text, hence the copy before it is freed.
std::string pemOf(int (*write)(BIO *, void *), void *object)
{
    BIO *bio = BIO_new(BIO_s_mem());
    write(bio, object);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, size_t(length));
    BIO_free(bio);
    return pem;
}

} // namespace

TlsIdentity makeSelfSigned(const std::string &dnsName)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
    // below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), long(::getpid()) ^ long(::time(nullptr)));
    // Valid from an hour ago, so a clock running slightly behind still accepts it, until a day
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(dnsName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::string san = "DNS:" + dnsName;
    // Host name checks look at the subject alternative name, and CA:TRUE lets the certificate
    // stand as its own trust anchor. X509_add_ext stores a copy, so the extension is freed each
    // time round.
    for (const auto &[nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                                     {NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(cert, key, EVP_sha256());
    TlsIdentity identity;
    identity.certificatePem = pemOf(
        [](BIO *bio, void *object) { return PEM_write_bio_X509(bio, static_cast<X509 *>(object)); }, cert);
    identity.keyPem = pemOf(
        [](BIO *bio, void *object) {
            return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY *>(object), nullptr, nullptr, 0,
                                            nullptr, nullptr);
        },
        key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return identity;
}

TlsServer::~TlsServer()
{
    stop();
}

bool TlsServer::start(const TlsIdentity &identity)
{
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    BIO *certBio = BIO_new_mem_buf(identity.certificatePem.data(), int(identity.certificatePem.size()));
    BIO *keyBio = BIO_new_mem_buf(identity.keyPem.data(), int(identity.keyPem.size()));
    X509 *cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    // Loading the key after the certificate also checks that the two belong together. The context
    // takes its own references, so the local objects are freed on either outcome.
    const bool loaded = cert && key && SSL_CTX_use_certificate(context, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(context, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!loaded) {
        SSL_CTX_free(context);
        return false;
    }
    m_context = context;

    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 64) != 0 || ::pipe(m_wake) != 0)
        return false;
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this, context] {
        for (;;) {
            pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
                return;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            // Bounds each read to two seconds; a silent client would otherwise hold the only
            // thread, and with it stop(), which joins that thread.
            timeval timeout{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            SSL *ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            // A client that rejects the certificate makes the handshake fail here; the connection
            // is cleaned up and the loop waits for the next one.
            if (SSL_accept(ssl) == 1) {
                char buffer[4096];
                std::string request;
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    request.append(buffer, size_t(n));
                }
                const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
                // The size without 1 leaves out the string's closing NUL.
                SSL_write(ssl, reply, sizeof reply - 1);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
            // OpenSSL keeps its error queue per thread, so leftovers of a failed handshake must
            // not reach the next connection's calls.
            ERR_clear_error();
        }
    });
    return true;
}

void TlsServer::stop()
{
    // A second call finds the listener at -1 and the context null, and does nothing.
    if (m_listen >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(m_wake[1], &byte, 1);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
        m_listen = -1;
    }
    if (m_context)
        SSL_CTX_free(static_cast<SSL_CTX *>(m_context));
    m_context = nullptr;
}

} // namespace coretest
