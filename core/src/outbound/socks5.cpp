// An upstream SOCKS5 proxy (plain or over TLS): greeting, optional password, CONNECT.
#include "errors.h"
#include "outbound/address.h"
#include "outbound/protocols.h"

namespace clash {

namespace {

// A peer that hangs up in the middle of the handshake counts as a bad answer; other errors keep
// their own code, with the step as detail.
Dialed badReply(asio::error_code ec, const char *step)
{
    if (ec == asio::error::eof)
        return Dialed::fail(make_error_code(DialError::UpstreamBadReply), std::string("closed during ") + step);
    return Dialed::fail(ec, step);
}

} // namespace

// SOCKS adds no framing after its handshake, so the lower stream itself is returned. Replies are
// read to their exact length, which leaves the tunnel's first bytes unread.
awaitable<Dialed> socks5Layer(StreamPtr lower, const Proxy &proxy, const Target &target)
{
    const bool withAuth = !proxy.username.empty() || !proxy.password.empty();
    // Version 5, the number of methods, then the methods: 0 is no authentication, 2 is user and
    // password. The password method is offered only when there are credentials to send.
    std::vector<uint8_t> hello = withAuth ? std::vector<uint8_t>{5, 2, 0, 2} : std::vector<uint8_t>{5, 1, 0};
    auto ec = co_await lower->writeAll(asio::buffer(hello));
    if (ec)
        co_return Dialed::fail(ec, "greeting");
    uint8_t choice[2];
    ec = co_await readExactly(*lower, asio::buffer(choice));
    if (ec)
        co_return badReply(ec, "greeting");
    if (choice[0] != 5)
        co_return Dialed::fail(make_error_code(DialError::UpstreamBadReply));
    if (choice[1] == 2 && withAuth) {
        // Each length travels in a single byte, where 256 would turn into 0.
        if (proxy.username.size() > 255 || proxy.password.size() > 255)
            co_return Dialed::fail(make_error_code(DialError::UpstreamAuth), "user or password too long");
        std::vector<uint8_t> auth{1, uint8_t(proxy.username.size())};
        auth.insert(auth.end(), proxy.username.begin(), proxy.username.end());
        auth.push_back(uint8_t(proxy.password.size()));
        auth.insert(auth.end(), proxy.password.begin(), proxy.password.end());
        ec = co_await lower->writeAll(asio::buffer(auth));
        if (ec)
            co_return Dialed::fail(ec, "authentication");
        uint8_t status[2];
        ec = co_await readExactly(*lower, asio::buffer(status));
        // A server that closes the connection instead of answering is taken to have refused the
        // credentials.
        if (ec == asio::error::eof || (!ec && status[1] != 0))
            co_return Dialed::fail(make_error_code(DialError::UpstreamAuth));
        if (ec)
            co_return Dialed::fail(ec, "authentication");
    } else if (choice[1] == 0xff || (choice[1] == 2 && !withAuth)) {
        // Either the server accepts none of the offered methods (0xff), or it wants a password and
        // none is configured.
        co_return Dialed::fail(make_error_code(DialError::UpstreamAuth));
    } else if (choice[1] != 0) {
        co_return Dialed::fail(make_error_code(DialError::UpstreamBadReply));
    }

    // Version 5, command CONNECT and a reserved zero; the target's address is appended behind
    // them.
    std::vector<uint8_t> request{5, 1, 0};
    if (!appendSocksAddress(request, target))
        co_return Dialed::fail(make_error_code(asio::error::host_not_found));
    ec = co_await lower->writeAll(asio::buffer(request));
    if (ec)
        co_return Dialed::fail(ec, "request");
    // Only the fixed part is read first, as its last byte, the address type, decides how much
    // follows.
    uint8_t head[4];
    ec = co_await readExactly(*lower, asio::buffer(head));
    if (ec)
        co_return badReply(ec, "request");
    if (head[0] != 5)
        co_return Dialed::fail(make_error_code(DialError::UpstreamBadReply));
    if (head[1] != 0)
        co_return Dialed::fail(make_error_code(DialError::UpstreamRefused), "SOCKS reply " + std::to_string(head[1]));
    // Then the bound address (4 or 16 bytes, or a name after its length byte) and port.
    size_t rest = 0;
    switch (head[3]) {
    case 1:
        rest = 4 + 2;
        break;
    case 4:
        rest = 16 + 2;
        break;
    case 3: {
        uint8_t length = 0;
        ec = co_await readExactly(*lower, asio::buffer(&length, 1));
        if (ec)
            co_return badReply(ec, "request");
        // For a name of 11 bytes, 13 are left: the name and a two-byte port.
        rest = size_t(length) + 2;
        break;
    }
    default:
        co_return Dialed::fail(make_error_code(DialError::UpstreamBadReply));
    }
    // The bound address is not used, but it has to be read off the stream, or it would appear as
    // the first bytes from the target.
    std::vector<uint8_t> bound(rest);
    ec = co_await readExactly(*lower, asio::buffer(bound));
    if (ec)
        co_return badReply(ec, "request");
    co_return Dialed{std::move(lower), {}, {}};
}

} // namespace clash
