// The dial chain: node -> TCP -> [TLS] -> [WebSocket] -> protocol.
#include "outbound/dial.h"

#include "cloexec.h"
#include "errors.h"
#include "outbound/protocols.h"
#include "outbound/tcp_stream.h"
#include "outbound/tls_stream.h"
#include "outbound/ws_stream.h"

namespace clash {

namespace {

// The protocol spoken inside the transport, by node kind; null for kinds without one.
ProtocolLayer protocolLayer(ProxyKind kind)
{
    switch (kind) {
    case ProxyKind::Http:
        return httpProxyLayer;
    case ProxyKind::Socks5:
        return socks5Layer;
    case ProxyKind::Trojan:
        return trojanLayer;
    case ProxyKind::Vless:
        return vlessLayer;
    case ProxyKind::Shadowsocks:
        return shadowsocksLayer;
    case ProxyKind::Vmess:
        return vmessLayer;
    case ProxyKind::Direct:
    case ProxyKind::Reject:
    case ProxyKind::Unsupported:
        break;
    }
    return nullptr;
}

// Each layer takes ownership of the stream beneath it and hands back the one to use from then on,
// so the caller ends up holding only the top of the chain. A step that fails has its Dialed
// returned unchanged, which keeps that step's own error and detail.
awaitable<Dialed> dialChain(const Proxy &proxy, const Target &target, bool ipv6, DialCancel &cancel)
{
    switch (proxy.kind) {
    case ProxyKind::Direct:
        co_return co_await connectTcp(target, ipv6, cancel);
    case ProxyKind::Reject:
        co_return Dialed::fail(make_error_code(DialError::Rejected));
    case ProxyKind::Unsupported:
        co_return Dialed::fail(make_error_code(DialError::Unsupported), proxy.unsupportedReason);
    default:
        break;
    }
    // Looked up before connecting, so a kind without a layer fails without any network traffic.
    const ProtocolLayer layer = protocolLayer(proxy.kind);
    if (!layer)
        co_return Dialed::fail(make_error_code(DialError::Unsupported), "protocol not built in");

    // The server's own address may be IPv6 whatever the configuration says about targets.
    Dialed tcp = co_await connectTcp(Target::make(proxy.server, proxy.port), true, cancel);
    // A null stream is what marks failure between the steps; the error and detail travel along
    // with it.
    if (!tcp.stream)
        co_return tcp;
    StreamPtr stream = std::move(tcp.stream);
    if (proxy.transport.tls) {
        Dialed tls = co_await tlsLayer(std::move(stream), tlsOptionsFor(proxy));
        if (!tls.stream)
            co_return tls;
        stream = std::move(tls.stream);
    }
    // WebSocket comes after TLS because it runs inside it: with both set, the upgrade request is
    // already encrypted.
    if (proxy.transport.websocket) {
        Dialed ws = co_await wsLayer(std::move(stream), wsOptionsFor(proxy));
        if (!ws.stream)
            co_return ws;
        stream = std::move(ws.stream);
    }
    co_return co_await layer(std::move(stream), proxy, target);
}

} // namespace

// Two steps share one abort hook: it first cancels the resolver, then closes the socket. On
// success the socket hook stays installed for the handshakes that follow; on failure it is
// removed.
awaitable<Dialed> connectTcp(const Target &target, bool ipv6, DialCancel &cancel)
{
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<tcp::socket>(executor);
    std::vector<tcp::endpoint> endpoints;
    // An address literal skips the resolver and the `ipv6` filter, so an IPv6 literal is tried
    // even when `ipv6` is false.
    if (target.ip) {
        endpoints.emplace_back(*target.ip, target.port);
    } else {
        tcp::resolver resolver(executor);
        cancel.setAbort([&resolver] { resolver.cancel(); });
        auto [resolveError, results] =
            co_await resolver.async_resolve(target.host, std::to_string(target.port), use_nothrow);
        // The hook refers to a resolver that dies with this block, so it has to be gone before the
        // block ends.
        cancel.setAbort(nullptr);
        if (cancel.cancelled())
            co_return Dialed::fail(make_error_code(asio::error::operation_aborted));
        if (resolveError)
            co_return Dialed::fail(resolveError, "resolving " + target.host);
        for (const auto &entry : results) {
            if (entry.endpoint().address().is_v4())
                endpoints.push_back(entry.endpoint());
        }
        // IPv6 answers go after the IPv4 ones and so are tried last. With `ipv6` false and no IPv4
        // answer, the first IPv6 address makes the list non-empty and the others are passed over.
        for (const auto &entry : results) {
            if (entry.endpoint().address().is_v6() && (ipv6 || endpoints.empty()))
                endpoints.push_back(entry.endpoint());
        }
    }
    // This value stands when there is no endpoint to try, since the loop then never sets it.
    asio::error_code ec = make_error_code(asio::error::host_not_found);
    // The hook outlives this function on success. A weak handle keeps it from holding the socket
    // open, and it does nothing once the stream above has released the socket.
    std::weak_ptr<tcp::socket> handle = socket;
    cancel.setAbort([handle] {
        if (auto s = handle.lock()) {
            asio::error_code ignored;
            s->close(ignored);
        }
    });
    for (const auto &endpoint : endpoints) {
        // cancel() runs its hook once and does not run one installed later, so a dial cancelled
        // before this point has to be noticed here.
        if (cancel.cancelled())
            break;
        // Each attempt starts from a newly opened socket, because the next endpoint may belong to
        // the other address family.
        if (socket->is_open()) {
            asio::error_code ignored;
            socket->close(ignored);
        }
        openForDial(*socket, endpoint);
        std::tie(ec) = co_await socket->async_connect(endpoint, use_nothrow);
        if (!ec || ec == asio::error::operation_aborted)
            break;
    }
    // Overrides whatever the loop left behind: host_not_found if it stopped before the first
    // attempt, or success if the connection completed just as the cancel came.
    if (cancel.cancelled())
        ec = make_error_code(asio::error::operation_aborted);
    if (ec) {
        cancel.setAbort(nullptr);
        co_return Dialed::fail(ec, "connecting to " + target.display());
    }
    asio::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    // Later steps are cut short by closing this socket under the layers above it.
    co_return Dialed{std::make_unique<TcpStream>(std::move(socket)), {}, {}};
}

awaitable<Dialed> dial(const Proxy &proxy, const Target &target, DialOptions options)
{
    // Shared with the timer's handler, which may still run after this coroutine has returned.
    auto cancel = options.cancel ? options.cancel : std::make_shared<DialCancel>();
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(options.deadline);
    deadline.async_wait([cancel](asio::error_code ec) {
        // The wait ends with an error when the timer is cancelled below; only a real expiry counts
        // as a timeout.
        if (!ec)
            cancel->cancel(true);
    });
    Dialed result;
    // An exception thrown by a layer becomes an ordinary failed result, so it reaches the caller
    // in the same form as the others.
    try {
        result = co_await dialChain(proxy, target, options.ipv6, *cancel);
    } catch (const std::exception &e) {
        result = Dialed::fail(make_error_code(DialError::ProtocolError), e.what());
    }
    const bool timedOut = cancel->timedOut();
    const bool cancelled = cancel->cancelled();
    // From here on cancel() does nothing, so an expiry already queued or a late call from the
    // owner cannot close a socket that now belongs to the result.
    cancel->finish();
    deadline.cancel();
    if (cancelled) {
        // A layer may have completed just as the deadline struck; its socket is closed now.
        result.stream.reset();
        if (timedOut) {
            result.error = make_error_code(asio::error::timed_out);
            // The cast drops fractions: a deadline of 2500 ms is reported as 2 s.
            result.detail = "no answer within " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.deadline).count()) +
                            " s";
        } else {
            result.error = make_error_code(asio::error::operation_aborted);
            result.detail.clear();
        }
    }
    co_return result;
}

} // namespace clash
