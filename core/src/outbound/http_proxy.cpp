// An upstream HTTP proxy (plain or over TLS): one CONNECT, then the tunnel.
#include "errors.h"
#include "outbound/protocols.h"

#include <cstdlib>

namespace clash {

awaitable<Dialed> httpProxyLayer(StreamPtr lower, const Proxy &proxy, const Target &target)
{
    const std::string authority = target.display();
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    // Either field alone is enough to send credentials; the missing one is encoded as empty.
    if (!proxy.username.empty() || !proxy.password.empty())
        request += "Proxy-Authorization: Basic " + base64(proxy.username + ":" + proxy.password) + "\r\n";
    request += "\r\n";
    auto writeError = co_await lower->writeAll(asio::buffer(request));
    if (writeError)
        co_return Dialed::fail(writeError, "sending CONNECT");
    std::string reply;
    char chunk[2048];
    size_t headEnd = std::string::npos;
    // The search covers the whole reply after each read, so a blank line split between two reads
    // is still found.
    while ((headEnd = reply.find("\r\n\r\n")) == std::string::npos) {
        // Checked before reading, so the reply may grow to 16384 + 2048 = 18432 bytes before it is
        // given up.
        if (reply.size() > 16384)
            co_return Dialed::fail(make_error_code(DialError::UpstreamBadReply), "answer head too long");
        auto [ec, n] = co_await lower->readSome(asio::buffer(chunk));
        if (ec == asio::error::eof)
            co_return Dialed::fail(make_error_code(DialError::UpstreamBadReply), "closed before answering CONNECT");
        if (ec)
            co_return Dialed::fail(ec);
        reply.append(chunk, n);
    }
    const int status = parseConnectReply(std::string_view(reply).substr(0, headEnd));
    if (status == 0)
        co_return Dialed::fail(make_error_code(DialError::UpstreamBadReply));
    if (status == 407)
        co_return Dialed::fail(make_error_code(DialError::UpstreamAuth), "HTTP 407");
    // Any 2xx status opens the tunnel, not just 200.
    if (status < 200 || status > 299)
        co_return Dialed::fail(make_error_code(DialError::UpstreamRefused), "HTTP " + std::to_string(status));
    // A read may run past the head into the tunnel's first bytes, which must reach the reader. For
    // a head of 35 bytes the blank line ends at 39, and everything from there is put in front of
    // the stream.
    std::vector<uint8_t> leftover(reply.begin() + long(headEnd) + 4, reply.end());
    co_return Dialed{withPrefix(std::move(lower), std::move(leftover)), {}, {}};
}

} // namespace clash
