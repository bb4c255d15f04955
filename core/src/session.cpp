// The inbound side: one client connection on the mixed, HTTP or SOCKS port, from its handshake
// through the chosen node to the relay of bytes in both directions.
#include "engine.h"
#include "errors.h"
#include "log.h"
#include "text.h"

#include <algorithm>

namespace clash {

namespace {

constexpr size_t kMaxHttpHead = 64 * 1024;
constexpr size_t kFirstRelayBuffer = 16 * 1024;
constexpr size_t kMaxRelayBuffer = 256 * 1024;

bool parsePort(const std::string &text, uint16_t &port)
{
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return false;
    const int value = std::stoi(text);
    if (value < 1 || value > 65535)
        return false;
    port = uint16_t(value);
    return true;
}

// "host:port" or "[v6]:port"; `defaultPort` 0 means the port is required.
bool parseAuthority(const std::string &text, uint16_t defaultPort, Target &out)
{
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return false;
            port = text.substr(close + 2);
        }
    } else {
        const auto colon = text.rfind(':');
        if (colon != std::string::npos && text.find(':') != colon)
            return false; // an IPv6 address must be in brackets
        host = text.substr(0, colon);
        if (colon != std::string::npos)
            port = text.substr(colon + 1);
    }
    if (host.empty())
        return false;
    uint16_t value = defaultPort;
    if (!port.empty() || defaultPort == 0) {
        if (!parsePort(port, value))
            return false;
    }
    out = Target::make(host, value);
    return true;
}

bool checkBasic(const std::vector<Credentials> &accounts, const std::string &header)
{
    const auto space = header.find(' ');
    if (space == std::string::npos || lower(header.substr(0, space)) != "basic")
        return false;
    std::string token = header.substr(space + 1);
    token.erase(0, token.find_first_not_of(' '));
    return std::any_of(accounts.begin(), accounts.end(),
                       [&](const Credentials &c) { return base64(c.user + ":" + c.password) == token; });
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Engine &engine, tcp::socket client, InboundKind kind)
        : m_engine(engine), m_client(std::move(client)), m_upstream(m_client.get_executor()),
          m_timer(m_client.get_executor()), m_kind(kind)
    {
    }

    static awaitable<void> run(std::shared_ptr<Session> self) { co_await self->serve(); }

private:
    size_t available() const { return m_buf.size() - m_pos; }
    const uint8_t *at(size_t offset) const { return m_buf.data() + m_pos + offset; }

    // Reads until at least n unread bytes are buffered; false on end of stream or error.
    awaitable<bool> fill(size_t n)
    {
        while (available() < n) {
            const size_t old = m_buf.size();
            m_buf.resize(old + 4096);
            auto [ec, got] =
                co_await m_client.async_read_some(asio::buffer(m_buf.data() + old, 4096), use_nothrow);
            m_buf.resize(old + got);
            if (ec)
                co_return false;
        }
        co_return true;
    }

    awaitable<bool> writeClient(const void *data, size_t size)
    {
        auto [ec, n] = co_await asio::async_write(m_client, asio::buffer(data, size), use_nothrow);
        co_return !ec;
    }

    void arm(std::chrono::steady_clock::duration timeout, bool dialing)
    {
        m_dialing = dialing;
        m_timer.expires_after(timeout);
        m_timer.async_wait([weak = weak_from_this()](asio::error_code ec) {
            if (ec)
                return;
            if (auto self = weak.lock())
                self->onTimeout();
        });
    }

    void onTimeout()
    {
        m_timedOut = true;
        asio::error_code ignored;
        // While dialing, only the upstream side is cut, so the client still hears why.
        m_upstream.close(ignored);
        if (!m_dialing)
            m_client.close(ignored);
    }

    void closeAll()
    {
        asio::error_code ignored;
        m_client.close(ignored);
        m_upstream.close(ignored);
    }

    awaitable<void> serve()
    {
        arm(kHandshakeTimeout, false);
        if (m_kind == InboundKind::Socks) {
            co_await serveSocks();
        } else if (m_kind == InboundKind::Http) {
            co_await serveHttp();
        } else {
            // The mixed port tells SOCKS5 from HTTP by the first byte.
            // SOCKS4 (first byte 4) is not served; HTTP requests start with a letter.
            const bool any = co_await fill(1);
            if (any && *at(0) == 5)
                co_await serveSocks();
            else if (any && *at(0) != 4)
                co_await serveHttp();
        }
        m_timer.cancel();
    }

    // Routes and dials; on success the upstream socket is connected.
    awaitable<asio::error_code> open(Target &target, std::vector<uint8_t> &leftover)
    {
        m_snapshot = m_engine.snapshot();
        const RouteDecision decision = co_await decideRoute(*m_snapshot, target);
        if (!decision.proxy) {
            logLine(LogLevel::Warning,
                    "[TCP] " + target.display() + " has no usable node (" + decision.chain + ")");
            co_return make_error_code(DialError::NoRoute);
        }
        if (logEnabled(LogLevel::Debug)) {
            asio::error_code ignored;
            const auto peer = m_client.remote_endpoint(ignored);
            logLine(LogLevel::Debug, "[TCP] " + peer.address().to_string() + ":" +
                                         std::to_string(peer.port()) + " --> " + target.display() +
                                         " match " + decision.rule + " using " + decision.chain);
        }
        arm(kDialTimeout, true);
        auto ec =
            co_await dialThrough(*decision.proxy, target, m_snapshot->general.ipv6, m_upstream, leftover);
        if (m_timedOut)
            ec = make_error_code(asio::error::timed_out);
        m_timer.cancel();
        m_dialing = false;
        if (ec) {
            logLine(LogLevel::Warning,
                    "[TCP] dial " + decision.chain + " to " + target.display() + " failed: " + ec.message());
        } else {
            asio::error_code ignored;
            m_upstream.set_option(tcp::no_delay(true), ignored);
        }
        co_return ec;
    }

    awaitable<void> serveSocks()
    {
        // GCC 12 miscompiles co_await inside a condition, hence the named results.
        bool ok = co_await fill(2);
        if (!ok || *at(0) != 5)
            co_return;
        const size_t methodCount = *at(1);
        ok = co_await fill(2 + methodCount);
        if (!ok)
            co_return;
        const std::vector<uint8_t> methods(at(2), at(2 + methodCount));
        m_pos += 2 + methodCount;
        const auto snapshot = m_engine.snapshot();
        const auto &accounts = snapshot->general.authentication;
        const uint8_t wanted = accounts.empty() ? 0 : 2;
        if (std::find(methods.begin(), methods.end(), wanted) == methods.end()) {
            const uint8_t refuse[] = {5, 0xff};
            co_await writeClient(refuse, sizeof refuse);
            co_return;
        }
        const uint8_t accept[] = {5, wanted};
        ok = co_await writeClient(accept, sizeof accept);
        if (!ok)
            co_return;
        if (wanted == 2) {
            // RFC 1929: ver 1, user, password
            ok = co_await fill(2);
            if (!ok || *at(0) != 1)
                co_return;
            const size_t userLength = *at(1);
            ok = co_await fill(2 + userLength + 1);
            if (!ok)
                co_return;
            const size_t passwordLength = *at(2 + userLength);
            ok = co_await fill(3 + userLength + passwordLength);
            if (!ok)
                co_return;
            const std::string user(reinterpret_cast<const char *>(at(2)), userLength);
            const std::string password(reinterpret_cast<const char *>(at(3 + userLength)), passwordLength);
            m_pos += 3 + userLength + passwordLength;
            const bool known = std::any_of(accounts.begin(), accounts.end(), [&](const Credentials &c) {
                return c.user == user && c.password == password;
            });
            const uint8_t status[] = {1, uint8_t(known ? 0 : 1)};
            ok = co_await writeClient(status, sizeof status);
            if (!ok || !known)
                co_return;
        }

        ok = co_await fill(4);
        if (!ok || *at(0) != 5)
            co_return;
        const uint8_t command = *at(1);
        const uint8_t addressType = *at(3);
        auto reply = [this](uint8_t code) -> awaitable<bool> {
            uint8_t answer[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
            asio::error_code ec;
            const auto local = m_upstream.is_open() ? m_upstream.local_endpoint(ec) : tcp::endpoint();
            if (code == 0 && !ec && local.address().is_v4()) {
                const auto bytes = local.address().to_v4().to_bytes();
                std::copy(bytes.begin(), bytes.end(), answer + 4);
                answer[8] = uint8_t(local.port() >> 8);
                answer[9] = uint8_t(local.port() & 0xff);
            }
            co_return co_await writeClient(answer, sizeof answer);
        };
        if (command != 1) {
            co_await reply(7); // only CONNECT
            co_return;
        }
        Target target;
        size_t consumed = 0;
        if (addressType == 1) {
            ok = co_await fill(4 + 4 + 2);
            if (!ok)
                co_return;
            asio::ip::address_v4::bytes_type bytes;
            std::copy(at(4), at(8), bytes.begin());
            target = Target::make(asio::ip::address_v4(bytes).to_string(), uint16_t((*at(8) << 8) | *at(9)));
            consumed = 10;
        } else if (addressType == 4) {
            ok = co_await fill(4 + 16 + 2);
            if (!ok)
                co_return;
            asio::ip::address_v6::bytes_type bytes;
            std::copy(at(4), at(20), bytes.begin());
            target =
                Target::make(asio::ip::address_v6(bytes).to_string(), uint16_t((*at(20) << 8) | *at(21)));
            consumed = 22;
        } else if (addressType == 3) {
            ok = co_await fill(5);
            if (!ok)
                co_return;
            const size_t length = *at(4);
            ok = co_await fill(5 + length + 2);
            if (!ok)
                co_return;
            const std::string host(reinterpret_cast<const char *>(at(5)), length);
            target = Target::make(host, uint16_t((*at(5 + length) << 8) | *at(6 + length)));
            consumed = 7 + length;
            if (length == 0) {
                co_await reply(4);
                co_return;
            }
        } else {
            co_await reply(8); // address type not supported
            co_return;
        }
        m_pos += consumed;
        if (target.port == 0) {
            co_await reply(4);
            co_return;
        }

        std::vector<uint8_t> leftover;
        const auto ec = co_await open(target, leftover);
        if (ec) {
            uint8_t code = 1;
            if (ec == DialError::Rejected)
                code = 2;
            else if (ec == asio::error::connection_refused)
                code = 5;
            else if (ec == asio::error::network_unreachable)
                code = 3;
            else if (ec == asio::error::host_unreachable || ec == asio::error::host_not_found ||
                     ec == asio::error::host_not_found_try_again)
                code = 4;
            else if (ec == asio::error::timed_out)
                code = 6;
            co_await reply(code);
            co_return;
        }
        ok = co_await reply(0);
        if (!ok)
            co_return;
        co_await relay(std::move(leftover), {});
    }

    awaitable<void> respond(int status, const char *reason, const std::string &extra = {})
    {
        const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
                                 "Content-Length: 0\r\nConnection: close\r\n\r\n";
        co_await writeClient(text.data(), text.size());
    }

    awaitable<void> serveHttp()
    {
        size_t headEnd = std::string::npos;
        for (;;) {
            const std::string_view unread(reinterpret_cast<const char *>(at(0)), available());
            headEnd = unread.find("\r\n\r\n");
            if (headEnd != std::string::npos)
                break;
            if (available() > kMaxHttpHead) {
                co_await respond(431, "Request Header Fields Too Large");
                co_return;
            }
            const bool more = co_await fill(available() + 1);
            if (!more)
                co_return; // truncated: the peer went away mid-request
        }
        const std::string head(reinterpret_cast<const char *>(at(0)), headEnd);
        m_pos += headEnd + 4;

        const auto lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const auto sp1 = requestLine.find(' ');
        const auto sp2 = requestLine.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos ||
            requestLine.find(' ', sp2 + 1) != std::string::npos) {
            co_await respond(400, "Bad Request");
            co_return;
        }
        const std::string method = requestLine.substr(0, sp1);
        const std::string uri = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string version = requestLine.substr(sp2 + 1);
        if (method.empty() || uri.empty() || version.rfind("HTTP/1.", 0) != 0) {
            co_await respond(400, "Bad Request");
            co_return;
        }
        std::vector<std::pair<std::string, std::string>> headers;
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        for (const std::string &line : headLines(head, pos)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos || colon == 0) {
                co_await respond(400, "Bad Request");
                co_return;
            }
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            headers.emplace_back(line.substr(0, colon), value);
        }
        auto header = [&](const std::string &name) -> const std::string * {
            for (const auto &h : headers) {
                if (lower(h.first) == name)
                    return &h.second;
            }
            return nullptr;
        };

        const auto snapshot = m_engine.snapshot();
        if (!snapshot->general.authentication.empty()) {
            const std::string *credentials = header("proxy-authorization");
            if (!credentials || !checkBasic(snapshot->general.authentication, *credentials)) {
                co_await respond(407, "Proxy Authentication Required",
                                 "Proxy-Authenticate: Basic realm=\"clash\"\r\n");
                co_return;
            }
        }

        Target target;
        std::string forward;
        if (method == "CONNECT") {
            if (!parseAuthority(uri, 0, target)) {
                co_await respond(400, "Bad Request");
                co_return;
            }
        } else {
            // A forward proxy takes absolute-form requests only.
            if (lower(uri.substr(0, 7)) != "http://") {
                co_await respond(400, "Bad Request");
                co_return;
            }
            const std::string rest = uri.substr(7);
            const auto pathStart = rest.find_first_of("/?#");
            std::string hostPart = rest.substr(0, pathStart);
            hostPart = hostPart.substr(hostPart.find('@') == std::string::npos ? 0 : hostPart.find('@') + 1);
            std::string path = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
            if (path.front() != '/')
                path = "/" + path;
            if (!parseAuthority(hostPart, 80, target)) {
                co_await respond(400, "Bad Request");
                co_return;
            }
            forward = method + " " + path + " " + version + "\r\n";
            bool hasHost = false;
            for (const auto &h : headers) {
                const std::string name = lower(h.first);
                if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
                    name == "keep-alive")
                    continue;
                hasHost = hasHost || name == "host";
                forward += h.first + ": " + h.second + "\r\n";
            }
            if (!hasHost)
                forward += "Host: " + hostPart + "\r\n";
            // One request per upstream connection: the relay after it is byte for byte.
            forward += "Connection: close\r\n\r\n";
        }

        std::vector<uint8_t> leftover;
        const auto ec = co_await open(target, leftover);
        if (ec) {
            if (ec == DialError::Rejected)
                co_await respond(403, "Forbidden");
            else if (ec == asio::error::timed_out)
                co_await respond(504, "Gateway Timeout");
            else
                co_await respond(502, "Bad Gateway");
            co_return;
        }
        if (method == "CONNECT") {
            static const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
            const bool sent = co_await writeClient(established, sizeof established - 1);
            if (!sent)
                co_return;
            co_await relay(std::move(leftover), {});
        } else {
            co_await relay(std::move(leftover), std::vector<uint8_t>(forward.begin(), forward.end()));
        }
    }

    // Pumps bytes both ways until both sides are done. Unread client bytes go first upstream.
    awaitable<void> relay(std::vector<uint8_t> toClient, std::vector<uint8_t> toUpstream)
    {
        toUpstream.insert(toUpstream.end(), m_buf.begin() + long(m_pos), m_buf.end());
        m_buf.clear();
        m_buf.shrink_to_fit();
        m_pos = 0;
        if (!toUpstream.empty()) {
            auto [ec, n] = co_await asio::async_write(m_upstream, asio::buffer(toUpstream), use_nothrow);
            if (ec)
                co_return;
            m_engine.countUp(n);
        }
        if (!toClient.empty()) {
            auto [ec, n] = co_await asio::async_write(m_client, asio::buffer(toClient), use_nothrow);
            if (ec)
                co_return;
            m_engine.countDown(n);
        }
        asio::co_spawn(m_client.get_executor(), pipe(shared_from_this(), true), asio::detached);
        co_await pipe(shared_from_this(), false);
    }

    static awaitable<void> pipe(std::shared_ptr<Session> self, bool upload)
    {
        tcp::socket &from = upload ? self->m_client : self->m_upstream;
        tcp::socket &to = upload ? self->m_upstream : self->m_client;
        // Not zero-filled: with many short connections that would be most of the copying.
        size_t size = kFirstRelayBuffer;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer.get(), size), use_nothrow);
            if (ec) {
                asio::error_code ignored;
                if (ec == asio::error::eof)
                    to.shutdown(tcp::socket::shutdown_send, ignored); // pass the half-close on
                else
                    self->closeAll();
                co_return;
            }
            if (upload)
                self->m_engine.countUp(n);
            else
                self->m_engine.countDown(n);
            auto [writeError, written] =
                co_await asio::async_write(to, asio::buffer(buffer.get(), n), use_nothrow);
            if (writeError) {
                self->closeAll();
                co_return;
            }
            // A full read means a bulk stream: larger reads save system calls. Idle or chatty
            // connections keep the small buffer, so a thousand of them stay cheap.
            if (n == size && size < kMaxRelayBuffer) {
                size *= 2;
                buffer.reset(new uint8_t[size]);
            }
        }
    }

    Engine &m_engine;
    tcp::socket m_client;
    tcp::socket m_upstream;
    asio::steady_timer m_timer;
    InboundKind m_kind;
    std::shared_ptr<const Snapshot> m_snapshot;
    std::vector<uint8_t> m_buf;
    size_t m_pos = 0;
    bool m_dialing = false;
    bool m_timedOut = false;
};

} // namespace

void startSession(Engine &engine, tcp::socket socket, InboundKind kind)
{
    auto session = std::make_shared<Session>(engine, std::move(socket), kind);
    asio::co_spawn(engine.io(), Session::run(std::move(session)), asio::detached);
}

} // namespace clash
