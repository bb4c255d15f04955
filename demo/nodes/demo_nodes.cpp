/*
 * Runs four loopback servers on one background thread: an HTTP proxy, a SOCKS5 proxy, a listener
 * that never answers and a small web site that says which proxy carried the request. start() binds
 * them and launches the thread, stop() joins it before freeing anything. Each accepted socket
 * becomes a Link; for the proxies a coroutine takes it through the handshake, connectTarget() and
 * relay(). connectTarget() notes the local port of the outgoing connection in a shared map, where
 * the site looks up its caller's port. The YAML functions describe the same ports as a proxy
 * configuration.
 */
#include "demo_nodes.h"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace {

using asio::awaitable;
using asio::ip::tcp;
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// Counted from accept until relay() cancels the timer, so for the proxies it also covers resolving
// and connecting to the target.
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Shifts bytes in eight bits at a time and takes them out by six; older bits fall off the top of
// value unused. M (77) gives T from its upper six bits and leaves two, which shift up to 16, the
// letter Q; padding to a multiple of four makes TQ==.
std::string base64(const std::string &in)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t value = 0;
    int bits = 0;
    for (unsigned char c : in) {
        value = (value << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += table[(value >> bits) & 63];
        }
    }
    if (bits > 0)
        out += table[(value << (6 - bits)) & 63];
    while (out.size() % 4)
        out += '=';
    return out;
}

// Escapes nothing, so s must not contain a double quote or a backslash.
std::string yamlQuoted(const std::string &s)
{
    return "\"" + s + "\"";
}

// One accepted connection and the upstream it opens, closed together by the watchdog or an error.
struct Link : std::enable_shared_from_this<Link> {
    explicit Link(tcp::socket s)
        : client(std::move(s)), upstream(client.get_executor()), timer(client.get_executor())
    {
    }

    void arm(std::chrono::steady_clock::duration timeout)
    {
        timer.expires_after(timeout);
        timer.async_wait([weak = weak_from_this()](asio::error_code ec) {
            if (ec)
                return;
            if (auto self = weak.lock())
                self->close();
        });
    }
    void close()
    {
        asio::error_code ignored;
        client.close(ignored);
        upstream.close(ignored);
    }

    tcp::socket client;
    tcp::socket upstream;
    asio::steady_timer timer;
    std::string buffer; // read past the handshake, forwarded first
};

} // namespace

// The coroutines run on the one loop thread. Other threads may read the counters, which are atomic
// for that reason; ports and the credentials have no lock and must be settled before the thread
// starts. ioContext is declared before the acceptors so that it is destroyed after them.
struct DemoNodes::Impl {
    std::unique_ptr<asio::io_context> ioContext;
    std::unique_ptr<tcp::acceptor> site;
    std::unique_ptr<tcp::acceptor> http;
    std::unique_ptr<tcp::acceptor> socks;
    std::unique_ptr<tcp::acceptor> blackHole;
    std::thread thread;
    DemoNodesPorts ports;
    std::string httpUser;
    std::string httpPassword;
    mutable std::mutex mutex;
    std::string error;
    // Local port of a node's outgoing connection -> node name, so the site can tell who called.
    std::map<uint16_t, std::string> carriers;
    std::atomic<int> httpCount{0};
    std::atomic<int> socksCount{0};
    std::atomic<int> blackHoleCount{0};
    bool running = false;

    // port is both input and output: 0 lets the system choose, and the port really bound is
    // written back. Each step is skipped after a failure, so ec keeps the first error for the
    // message. A failed acceptor stays allocated; start() frees it.
    bool listen(std::unique_ptr<tcp::acceptor> &acceptor, int &port)
    {
        asio::error_code ec;
        acceptor = std::make_unique<tcp::acceptor>(*ioContext);
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), uint16_t(port));
        acceptor->open(endpoint.protocol(), ec);
        if (!ec)
            acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor->bind(endpoint, ec);
        if (!ec)
            acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
            return false;
        }
        port = acceptor->local_endpoint().port();
        return true;
    }

    // Each connection gets its own detached coroutine, so a slow one does not hold up the next
    // accept. The acceptor is used by reference and must stay valid while the loop runs; stop()
    // ends the thread before it frees the acceptors.
    template <typename Serve> awaitable<void> acceptLoop(tcp::acceptor &acceptor, Serve serve)
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open())
                    co_return;
                continue;
            }
            asio::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            asio::co_spawn(*ioContext, serve(std::make_shared<Link>(std::move(socket))), asio::detached);
        }
    }

    // Reads until `delimiter`; false on end of stream or when the head grows too large.
    static awaitable<bool> readUntil(Link &link, const std::string &delimiter, size_t &end)
    {
        char chunk[4096];
        for (;;) {
            // Searched from the start each time, so a delimiter split over two reads is found. end
            // is where it begins; it and whatever follows stay in the buffer for the caller to
            // remove.
            end = link.buffer.find(delimiter);
            if (end != std::string::npos)
                co_return true;
            if (link.buffer.size() > 64 * 1024)
                co_return false;
            auto [ec, n] = co_await link.client.async_read_some(asio::buffer(chunk), use_nothrow);
            if (ec)
                co_return false;
            link.buffer.append(chunk, n);
        }
    }

    // n counts from the start of the buffer, not from now: with 2 bytes buffered and n = 5, three
    // more are needed. More than n may end up buffered, so callers index from the front and erase
    // what they used.
    static awaitable<bool> readExactly(Link &link, size_t n)
    {
        char chunk[4096];
        while (link.buffer.size() < n) {
            auto [ec, got] = co_await link.client.async_read_some(asio::buffer(chunk), use_nothrow);
            if (ec)
                co_return false;
            link.buffer.append(chunk, got);
        }
        co_return true;
    }

    awaitable<bool> connectTarget(Link &link, const std::string &host, uint16_t port, const std::string &node)
    {
        tcp::resolver resolver(*ioContext);
        auto [resolveError, results] =
            co_await resolver.async_resolve(host, std::to_string(port), use_nothrow);
        if (resolveError)
            co_return false;
        asio::error_code ec = asio::error::host_not_found;
        for (const auto &entry : results) {
            asio::error_code ignored;
            // async_connect opens a closed socket for the endpoint's own address family. Without
            // this close, an IPv6 attempt that failed would leave an IPv6 socket behind for an
            // IPv4 one.
            link.upstream.close(ignored);
            std::tie(ec) = co_await link.upstream.async_connect(entry.endpoint(), use_nothrow);
            if (!ec || ec == asio::error::operation_aborted)
                break;
        }
        if (ec)
            co_return false;
        asio::error_code ignored;
        link.upstream.set_option(tcp::no_delay(true), ignored);
        // When the target is the demo site, the site sees this number as its peer's port. It must
        // be in the map before relay() forwards the request, as the site looks it up once the head
        // has arrived.
        const uint16_t local = link.upstream.local_endpoint(ignored).port();
        std::lock_guard lock(mutex);
        carriers[local] = node;
        co_return true;
    }

    void forget(Link &link)
    {
        asio::error_code ec;
        const auto local = link.upstream.local_endpoint(ec);
        if (ec)
            return;
        std::lock_guard lock(mutex);
        carriers.erase(local.port());
    }

    static awaitable<void> pipe(std::shared_ptr<Link> link, bool upload)
    {
        tcp::socket &from = upload ? link->client : link->upstream;
        tcp::socket &to = upload ? link->upstream : link->client;
        std::vector<char> buffer(32 * 1024);
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_nothrow);
            if (ec) {
                asio::error_code ignored;
                // End of stream closes just the sending half of the other side, so that the
                // opposite pipe can finish its transfer. Any other error closes both sockets and
                // so ends both pipes.
                if (ec == asio::error::eof)
                    to.shutdown(tcp::socket::shutdown_send, ignored);
                else
                    link->close();
                co_return;
            }
            auto [writeError, written] =
                co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_nothrow);
            if (writeError) {
                link->close();
                co_return;
            }
        }
    }

    awaitable<void> relay(std::shared_ptr<Link> link)
    {
        link->timer.cancel();
        // Must be sent before the upload pipe starts, or newer client bytes could get ahead of
        // these.
        if (!link->buffer.empty()) {
            auto [ec, n] =
                co_await asio::async_write(link->upstream, asio::buffer(link->buffer), use_nothrow);
            link->buffer.clear();
            if (ec) {
                forget(*link);
                co_return;
            }
        }
        asio::co_spawn(*ioContext, pipe(link, true), asio::detached);
        co_await pipe(link, false);
        forget(*link);
    }

    static awaitable<void> reply(Link &link, const std::string &text)
    {
        auto [ec, n] = co_await asio::async_write(link.client, asio::buffer(text), use_nothrow);
        (void)ec;
        (void)n;
    }

    awaitable<void> serveHttpNode(std::shared_ptr<Link> link)
    {
        ++httpCount;
        link->arm(kHandshakeTimeout);
        size_t headEnd = 0;
        const bool complete = co_await readUntil(*link, "\r\n\r\n", headEnd);
        if (!complete)
            co_return;
        const std::string head = link->buffer.substr(0, headEnd);
        link->buffer.erase(0, headEnd + 4);
        const std::string line = head.substr(0, head.find("\r\n"));
        // Split at the first and the last space. In GET /a HTTP/1.1 they are at 3 and 6, so the
        // address is 6 - 3 - 1 = 2 characters from position 4. With a single space both are the
        // same and the request is refused.
        const auto sp1 = line.find(' ');
        const auto sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) {
            co_await reply(*link,
                           "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            co_return;
        }
        const std::string method = line.substr(0, sp1);
        const std::string uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string version = line.substr(sp2 + 1);
        if (!httpUser.empty()) {
            const std::string expected =
                "proxy-authorization: basic " + lower(base64(httpUser + ":" + httpPassword));
            if (lower(head).find(expected) == std::string::npos) {
                co_await reply(*link,
                               "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                               "realm=\"demo\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                co_return;
            }
        }
        std::string authority;
        std::string forward;
        if (method == "CONNECT") {
            authority = uri;
        } else if (lower(uri.substr(0, 7)) == "http://") {
            const std::string rest = uri.substr(7);
            // For host:81/a the authority is host:81 and the path /a. Without a slash substr(0,
            // npos) takes everything and the path becomes /.
            const auto slash = rest.find('/');
            authority = rest.substr(0, slash);
            forward = method + " " + (slash == std::string::npos ? "/" : rest.substr(slash)) + " " + version +
                      "\r\n";
            // pos stands on the CRLF before a header. The head was cut at the blank line, so after
            // the last header next is npos, which ends the loop.
            size_t pos = head.find("\r\n");
            while (pos != std::string::npos && pos + 2 < head.size()) {
                const auto next = head.find("\r\n", pos + 2);
                const std::string header =
                    head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
                const std::string name = lower(header.substr(0, header.find(':')));
                if (name != "proxy-connection" && name != "proxy-authorization" && name != "connection")
                    forward += header + "\r\n";
                pos = next;
            }
            // Only this first head is rewritten; later bytes go through relay() as they are.
            // Asking the server to close after its answer keeps a second request off the same
            // connection.
            forward += "Connection: close\r\n\r\n";
        } else {
            co_await reply(*link,
                           "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            co_return;
        }
        std::string host = authority;
        // CONNECT has no default port; 0 is refused below, as is port text without a leading
        // number, for which atoi gives 0.
        uint16_t port = method == "CONNECT" ? 0 : 80;
        const auto colon = authority.rfind(':');
        // A bracketed IPv6 address without a port has its last colon inside the brackets; the ']'
        // after it shows that this is not a port separator.
        if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
            host = authority.substr(0, colon);
            port = uint16_t(std::atoi(authority.c_str() + colon + 1));
        }
        if (host.size() > 2 && host.front() == '[')
            host = host.substr(1, host.size() - 2);
        if (host.empty() || port == 0) {
            co_await reply(*link,
                           "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            co_return;
        }
        const bool connected = co_await connectTarget(*link, host, port, kDemoHttpNodeName);
        if (!connected) {
            co_await reply(*link,
                           "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            co_return;
        }
        if (method == "CONNECT") {
            auto [ec, n] = co_await asio::async_write(
                link->client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                use_nothrow);
            if (ec) {
                forget(*link);
                co_return;
            }
        } else {
            link->buffer.insert(0, forward);
        }
        co_await relay(link);
    }

    awaitable<void> serveSocksNode(std::shared_ptr<Link> link)
    {
        ++socksCount;
        link->arm(kHandshakeTimeout);
        // Each stage waits until its message is wholly in buf, reads it by offset from the front,
        // then erases it. Bytes the client sent ahead stay for the next stage and, in the end, for
        // relay().
        auto &buf = link->buffer;
        bool ok = co_await readExactly(*link, 2);
        if (!ok || buf[0] != 5)
            co_return;
        const size_t methodCount = uint8_t(buf[1]);
        ok = co_await readExactly(*link, 2 + methodCount);
        if (!ok)
            co_return;
        // 05 02 00 02 offers two methods, none and password. Only the password method is accepted
        // here, so a client offering just 00 gets ff.
        const bool offersPassword = buf.substr(2, methodCount).find('\x02') != std::string::npos;
        buf.erase(0, 2 + methodCount);
        if (!offersPassword) {
            co_await reply(*link, std::string("\x05\xff", 2));
            co_return;
        }
        co_await reply(*link, std::string("\x05\x02", 2));
        ok = co_await readExactly(*link, 2);
        if (!ok || buf[0] != 1)
            co_return;
        const size_t userLength = uint8_t(buf[1]);
        // Version, user length, user, password length, password. The extra byte asked for is the
        // password length: for a 4-letter user 7 bytes are needed and it is at index 6; a 6-letter
        // password makes 13 in all.
        ok = co_await readExactly(*link, 3 + userLength);
        if (!ok)
            co_return;
        const size_t passwordLength = uint8_t(buf[2 + userLength]);
        ok = co_await readExactly(*link, 3 + userLength + passwordLength);
        if (!ok)
            co_return;
        const std::string user = buf.substr(2, userLength);
        const std::string password = buf.substr(3 + userLength, passwordLength);
        buf.erase(0, 3 + userLength + passwordLength);
        const bool accepted = user == kDemoSocksUser && password == kDemoSocksPassword;
        co_await reply(*link, std::string(accepted ? "\x01\x00" : "\x01\x01", 2));
        if (!accepted)
            co_return;

        ok = co_await readExactly(*link, 5);
        if (!ok || buf[0] != 5)
            co_return;
        // Ten bytes: version, code, reserved, address type 1 and six zeros for address and port.
        // The explicit lengths keep the zero bytes, at which a plain C string would stop.
        const auto failure = [](char code) {
            return std::string("\x05", 1) + code + std::string("\x00\x01\0\0\0\0\0\0", 8);
        };
        if (buf[1] != 1) {
            co_await reply(*link, failure('\x07'));
            co_return;
        }
        std::string host;
        size_t consumed = 0;
        const char type = buf[3];
        if (type == 1) {
            ok = co_await readExactly(*link, 10);
            if (!ok)
                co_return;
            asio::ip::address_v4::bytes_type bytes;
            std::copy(buf.begin() + 4, buf.begin() + 8, bytes.begin());
            host = asio::ip::address_v4(bytes).to_string();
            consumed = 10;
        } else if (type == 4) {
            ok = co_await readExactly(*link, 22);
            if (!ok)
                co_return;
            asio::ip::address_v6::bytes_type bytes;
            std::copy(buf.begin() + 4, buf.begin() + 20, bytes.begin());
            host = asio::ip::address_v6(bytes).to_string();
            consumed = 22;
        } else if (type == 3) {
            const size_t length = uint8_t(buf[4]);
            // 5 bytes up to and including the length, then the name, then 2 for the port. A name
            // of 11 takes 18 bytes, with the port at 16 and 17.
            ok = co_await readExactly(*link, 7 + length);
            if (!ok)
                co_return;
            host = buf.substr(5, length);
            consumed = 7 + length;
        } else {
            co_await reply(*link, failure('\x08'));
            co_return;
        }
        // In each form the port is the last two bytes, high byte first: 01 and bb give 443.
        const uint16_t port = uint16_t((uint8_t(buf[consumed - 2]) << 8) | uint8_t(buf[consumed - 1]));
        buf.erase(0, consumed);
        const bool connected = co_await connectTarget(*link, host, port, kDemoSocksNodeName);
        if (!connected) {
            co_await reply(*link, failure('\x05'));
            co_return;
        }
        co_await reply(*link, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
        co_await relay(link);
    }

    // No watchdog is armed, unlike in the other servers: the connection lasts until the peer
    // closes it or stop() ends the loop.
    awaitable<void> serveBlackHole(std::shared_ptr<Link> link)
    {
        ++blackHoleCount;
        // Takes whatever comes and never says a word, until the peer gives up.
        char sink[4096];
        for (;;) {
            auto [ec, n] = co_await link->client.async_read_some(asio::buffer(sink), use_nothrow);
            if (ec)
                co_return;
        }
    }

    awaitable<void> serveSite(std::shared_ptr<Link> link)
    {
        link->arm(kHandshakeTimeout);
        size_t headEnd = 0;
        const bool complete = co_await readUntil(*link, "\r\n\r\n", headEnd);
        if (!complete)
            co_return;
        asio::error_code ec;
        const auto peer = link->client.remote_endpoint(ec);
        // Stands when the caller's port is not in the map, as for a client that connects without a
        // node, or when the peer address cannot be read.
        std::string carrier = kDemoDirectName;
        {
            std::lock_guard lock(mutex);
            const auto it = carriers.find(peer.port());
            if (!ec && it != carriers.end())
                carrier = it->second;
        }
        const std::string line = link->buffer.substr(0, link->buffer.find("\r\n"));
        const std::string body =
            "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Tavren demo site</title>"
            "</head>\n<body>\n<h1>Tavren demo site</h1>\n<p>Carried by: " +
            carrier + "</p>\n<p>Request: " + line.substr(0, 200) + "</p>\n</body></html>\n";
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nX-Demo-Node: " + carrier +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        co_await reply(*link, response);
        link->timer.cancel();
        link->client.shutdown(tcp::socket::shutdown_send, ec);
        link->close();
    }
};

DemoNodes::DemoNodes() : d(std::make_unique<Impl>()) {}

DemoNodes::~DemoNodes()
{
    stop();
}

// Read by the loop thread without a lock, so call it before start().
void DemoNodes::setHttpCredentials(const std::string &user, const std::string &password)
{
    d->httpUser = user;
    d->httpPassword = password;
}

bool DemoNodes::start(const DemoNodesPorts &requested)
{
    // A second call succeeds without looking at requested; stop() first to change ports.
    if (d->running)
        return true;
    d->ports = requested;
    d->ioContext = std::make_unique<asio::io_context>(1);
    // Stops at the first listener that fails, whose message stays in error. Those already bound
    // are released, and the context goes last because the acceptors belong to it.
    if (!d->listen(d->site, d->ports.site) || !d->listen(d->http, d->ports.httpNode) ||
        !d->listen(d->socks, d->ports.socksNode) || !d->listen(d->blackHole, d->ports.blackHole)) {
        d->site.reset();
        d->http.reset();
        d->socks.reset();
        d->blackHole.reset();
        d->ioContext.reset();
        return false;
    }
    Impl *impl = d.get();
    auto &io = *d->ioContext;
    // Queued before the thread starts: run() returns as soon as there is no work, so an empty
    // context would end the thread at once. The lambdas use a raw pointer, which holds because
    // stop() destroys the context, and the coroutines with it, before Impl goes.
    asio::co_spawn(io, d->acceptLoop(*d->site, [impl](auto link) { return impl->serveSite(link); }),
                   asio::detached);
    asio::co_spawn(io, d->acceptLoop(*d->http, [impl](auto link) { return impl->serveHttpNode(link); }),
                   asio::detached);
    asio::co_spawn(io, d->acceptLoop(*d->socks, [impl](auto link) { return impl->serveSocksNode(link); }),
                   asio::detached);
    asio::co_spawn(io, d->acceptLoop(*d->blackHole, [impl](auto link) { return impl->serveBlackHole(link); }),
                   asio::detached);
    d->running = true;
    d->thread = std::thread([impl] { impl->ioContext->run(); });
    return true;
}

void DemoNodes::stop()
{
    if (!d->running)
        return;
    // This may be called from another thread and makes run() return without finishing open
    // connections. After the join the loop runs nothing more, so the acceptors can be freed here
    // without a lock.
    d->ioContext->stop();
    if (d->thread.joinable())
        d->thread.join();
    d->site.reset();
    d->http.reset();
    d->socks.reset();
    d->blackHole.reset();
    // Open connections go with the loop's pending work.
    d->ioContext.reset();
    d->running = false;
}

bool DemoNodes::isRunning() const
{
    return d->running;
}

DemoNodesPorts DemoNodes::ports() const
{
    return d->ports;
}

std::string DemoNodes::proxiesYaml() const
{
    return demoProxiesYaml(d->ports);
}

std::string DemoNodes::lastError() const
{
    return d->error;
}

int DemoNodes::httpNodeConnections() const
{
    return d->httpCount.load();
}

int DemoNodes::socksNodeConnections() const
{
    return d->socksCount.load();
}

int DemoNodes::blackHoleConnections() const
{
    return d->blackHoleCount.load();
}

// The group in demoSubscriptionYaml() refers to proxies by these names, so they must match the
// entries of demoProxiesYaml().
std::vector<std::string> demoProxyNames()
{
    return {kDemoHttpNodeName, kDemoSocksNodeName, kDemoBlackHoleName, kDemoSsNodeName};
}

std::string demoProxiesYaml(const DemoNodesPorts &ports)
{
    auto node = [](const char *name, const char *type, int port, const std::string &extra = {}) {
        return "  - name: " + yamlQuoted(name) + "\n    type: " + type +
               "\n    server: 127.0.0.1\n    port: " + std::to_string(port) + "\n" + extra;
    };
    return "proxies:\n" + node(kDemoHttpNodeName, "http", ports.httpNode) +
           node(kDemoSocksNodeName, "socks5", ports.socksNode,
                std::string("    username: ") + kDemoSocksUser + "\n    password: " + kDemoSocksPassword +
                    "\n") +
           node(kDemoBlackHoleName, "http", ports.blackHole) +
           node(kDemoSsNodeName, "ss", ports.ssNode, "    cipher: aes-128-gcm\n    password: demo-ss-pass\n");
}

std::string demoSubscriptionYaml(const DemoNodesPorts &ports)
{
    // Six spaces put the names under the group's proxies key, where DIRECT follows them.
    std::string members;
    for (const auto &name : demoProxyNames())
        members += "      - " + yamlQuoted(name) + "\n";
    return "mixed-port: 7896\n"
           "allow-lan: false\n"
           "mode: rule\n"
           "log-level: info\n" +
           demoProxiesYaml(ports) +
           "proxy-groups:\n"
           "  - name: Proxy\n"
           "    type: select\n"
           "    proxies:\n" +
           members +
           "      - DIRECT\n"
           "rules:\n"
           "  - MATCH,Proxy\n";
}
