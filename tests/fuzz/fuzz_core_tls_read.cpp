// What a node's server sends over TLS, as the core's TLS layer reads it: made-up server bytes
// into a client session (records, alerts, handshake messages), and the answers read inside the
// tunnel (an HTTP proxy's CONNECT answer, VLESS's answer header).
#include "outbound/replies.h"
#include "outbound/tls_session.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    clash::TlsOptions options;
    options.serverName = "proto.test";
    options.verify = (size & 1) != 0;
    options.alpn = {"http/1.1"};
    clash::TlsSession session(options);
    if (!session.valid())
        std::abort();
    (void)session.handshake();
    (void)session.takeOutput();
    // Fed in two pieces, as a stream would deliver them.
    const size_t half = size / 2;
    session.feed(data, half);
    auto result = session.handshake();
    session.feed(data + half, size - half);
    if (result == clash::TlsSession::Result::WantRead)
        result = session.handshake();
    if (result == clash::TlsSession::Result::Done) {
        uint8_t plain[4096];
        for (int i = 0; i < 64; ++i) {
            size_t got = 0;
            if (session.read(plain, sizeof plain, got) != clash::TlsSession::Result::Done)
                break;
            if (got == 0 || got > sizeof plain)
                std::abort();
        }
    }
    (void)session.takeOutput();
    (void)session.failure();

    std::string_view text(reinterpret_cast<const char *>(data), size);
    const int status = clash::parseConnectReply(text.substr(0, text.find("\r\n\r\n")));
    if (status != 0 && (status < 100 || status > 999))
        std::abort();
    const long answer = clash::vlessResponseLength(data, size);
    if (answer > 0 && (size_t(answer) > size || answer > 257))
        std::abort();
    return 0;
}
