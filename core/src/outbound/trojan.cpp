// Trojan: inside TLS (and optionally WebSocket), one request head, then the target's bytes.
// A wrong password is not answered as such: the server hands the stream to its fallback site.
#include "errors.h"
#include "outbound/address.h"
#include "outbound/protocols.h"

#include <openssl/evp.h>

namespace clash {

bool trojanHeader(const std::string &password, const Target &target, std::vector<uint8_t> &out)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha224(), nullptr) != 1)
        return false;
    static const char hex[] = "0123456789abcdef";
    out.clear();
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(uint8_t(hex[digest[i] >> 4]));
        out.push_back(uint8_t(hex[digest[i] & 15]));
    }
    out.push_back('\r');
    out.push_back('\n');
    out.push_back(1); // CONNECT
    if (!appendSocksAddress(out, target))
        return false;
    out.push_back('\r');
    out.push_back('\n');
    return true;
}

awaitable<Dialed> trojanLayer(StreamPtr lower, const Proxy &proxy, const Target &target)
{
    std::vector<uint8_t> header;
    if (!trojanHeader(proxy.password, target, header))
        co_return Dialed::fail(make_error_code(asio::error::host_not_found), "target not expressible");
    // Sent on its own: servers accept a head without payload, and the target may speak first.
    const auto ec = co_await lower->writeAll(asio::buffer(header));
    if (ec)
        co_return Dialed::fail(ec, "sending the trojan request");
    co_return Dialed{std::move(lower), {}, {}};
}

} // namespace clash
