// One TLS client connection driven by hand: OpenSSL on memory buffers, no I/O and no
// coroutines of its own (so that a fuzz target can drive it with made-up server bytes).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace clash {

struct TlsOptions {
    std::string serverName;        // SNI (for a DNS name) and the name the certificate must match
    bool verify = true;            // against the system's trust store
    std::vector<std::string> alpn; // offered in this order; empty: none
};

// The client side of one TLS connection with no I/O of its own: what the peer sent goes in
// with feed(), what to send comes out of takeOutput(). The stream drives it; a fuzz target
// can drive it with made-up server bytes.
class TlsSession {
public:
    enum class Result { Done, WantRead, Closed, Failed };

    explicit TlsSession(const TlsOptions &options);
    ~TlsSession();
    TlsSession(const TlsSession &) = delete;
    TlsSession &operator=(const TlsSession &) = delete;

    bool valid() const { return m_ssl != nullptr; }
    Result handshake();
    // Done with `got` > 0, WantRead, Closed (close_notify) or Failed.
    Result read(uint8_t *data, size_t size, size_t &got);
    Result write(const uint8_t *data, size_t size);
    void shutdown();
    void feed(const uint8_t *data, size_t size);
    // Room for at least `size` more bytes from the peer, for a read straight into it; then
    // commitInput() with what arrived. Saves feed()'s copy on bulk transfers.
    uint8_t *inputSpace(size_t size);
    void commitInput(size_t size) { m_input.end += size; }
    size_t pendingOutput() const;
    std::vector<uint8_t> takeOutput();
    // The same into `out` (replacing its contents), reusing its storage.
    void takeOutput(std::vector<uint8_t> &out);
    // After Failed: why, in words (the certificate's fault when it was that).
    std::string failure() const { return m_failure; }
    bool certificateFailure() const { return m_certificateFailure; }
    std::string alpnSelected() const;

private:
    Result classify(int ret);

public:
    // What the peer sent and OpenSSL has not read yet; the input BIO reads from it.
    struct Input {
        std::unique_ptr<uint8_t[]> data; // not zero-filled
        size_t capacity = 0;
        size_t start = 0;
        size_t end = 0;
    };

private:
    SSL *m_ssl = nullptr;
    Input m_input;
    BIO *m_in = nullptr;  // owned by m_ssl; reads m_input
    BIO *m_out = nullptr; // owned by m_ssl
    std::string m_failure;
    bool m_certificateFailure = false;
};

} // namespace clash
