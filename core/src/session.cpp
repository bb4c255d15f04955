// The inbound side: one client connection on the mixed, HTTP or SOCKS port, from its handshake
// through the chosen node to the relay of bytes in both directions.
#include "engine.h"
#include "errors.h"
#include "log.h"
#include "outbound/dial.h"
#include "protocol.h"
#include "text.h"

#include <algorithm>

namespace clash {

namespace {

// Tested only while no blank line has been found, and before a read of at most 4096 bytes. With
// exactly 65536 bytes buffered one more read is allowed, so up to 69632 can be held before the 431
// answer.
constexpr size_t kMaxHttpHead = 64 * 1024;
constexpr size_t kFirstRelayBuffer = 16 * 1024;
// Reached by doubling: a 16 KiB buffer needs four full reads, the 2 KiB one in download() seven. A
// starting size that is not this value divided by a power of two would overshoot it.
constexpr size_t kMaxRelayBuffer = 256 * 1024;

// Encodes each account and compares the result with the header's token, so nothing the client sent
// has to be decoded. For user u and password p the header must read Basic dTpw; the scheme word
// may be in any case, the token may not.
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

// One client connection from handshake to the end of its relay. The coroutines hold a shared_ptr
// to it and the timer handlers only a weak_ptr, so a pending timer does not keep a finished
// session, or its sockets, alive.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Engine &engine, tcp::socket client, InboundKind kind)
        : m_engine(engine), m_client(std::move(client)), m_timer(m_client.get_executor()), m_kind(kind)
    {
    }

    static awaitable<void> run(std::shared_ptr<Session> self) { co_await self->serve(); }

private:
    // m_pos is a read cursor into m_buf: parsed bytes stay in front of it until relay() clears the
    // buffer. Pointers from at() go stale at the next fill(), whose resize may move the storage.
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
            // Trimmed before ec is looked at, so that available() counts received bytes alone,
            // even after a failed read.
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
        asio::error_code ignored;
        // While dialing, only the upstream side is cut, so the client still hears why.
        if (m_upstream)
            m_upstream->close();
        if (!m_dialing)
            m_client.close(ignored);
    }

    // Pending reads and writes on both sockets then complete with an error, which ends the other
    // pipe too. m_upstream is closed but not reset, since that pipe may still be about to call it.
    void closeAll()
    {
        asio::error_code ignored;
        m_client.close(ignored);
        if (m_upstream)
            m_upstream->close();
    }

    awaitable<void> serve()
    {
        // One deadline for the whole handshake, not one per read, so a client sending a byte at a
        // time cannot stretch it. open() cancels it once it has a node to dial.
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
        // A relay keeps its idle watch until both of its pipes are done.
        if (!m_relaying)
            m_timer.cancel();
    }

    // Closes the tunnel once neither side has sent anything for the configured time, so
    // abandoned tunnels do not hold their two descriptors for ever.
    void watchIdle()
    {
        // The pipes just store a time in m_lastActivity and leave the timer alone. With a limit of
        // 300 s and the last bytes at 200 s, the wait that began at 0 s wakes at 300 s, finds 100
        // s of silence and waits again until 500 s.
        m_timer.expires_at(m_lastActivity + m_idleLimit);
        m_timer.async_wait([weak = weak_from_this()](asio::error_code ec) {
            if (ec)
                return;
            auto self = weak.lock();
            if (!self)
                return;
            if (std::chrono::steady_clock::now() >= self->m_lastActivity + self->m_idleLimit) {
                logLine(LogLevel::Debug, "[TCP] idle tunnel closed");
                self->closeAll();
            } else {
                self->watchIdle();
            }
        });
    }

    // Routes and dials; on success the upstream socket is connected.
    awaitable<asio::error_code> open(Target &target)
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
        // The dial keeps its own deadline; the client may stay quiet meanwhile.
        m_timer.cancel();
        // A timeout handler already queued when the timer was cancelled still arrives without an
        // error. With this flag set, onTimeout() spares the client, which can then be told how the
        // dial ended.
        m_dialing = true;
        DialOptions options;
        options.ipv6 = m_snapshot->general.ipv6;
        options.deadline = kDialTimeout;
        Dialed dialed = co_await dial(*decision.proxy, target, options);
        m_dialing = false;
        m_route = decision.chain + " to " + target.display();
        // A missing stream without an error also counts as failure and becomes NoRoute: relay()
        // uses m_upstream unchecked and relies on it being set whenever open() reports success.
        if (dialed.error || !dialed.stream) {
            logLine(LogLevel::Warning, "[TCP] dial " + m_route + " failed: " + dialed.reason());
            co_return dialed.error ? dialed.error : make_error_code(DialError::NoRoute);
        }
        m_upstream = std::move(dialed.stream);
        co_return asio::error_code{};
    }

    // Runs one parse step, reading more until it has what it needs; false when the peer is gone
    // or sent something else.
    template <typename Step> awaitable<bool> parseStep(Step step)
    {
        // Each round parses again from the first unread byte with a fresh pointer, since fill()
        // may have moved the buffer. A step must therefore bear being repeated, and must ask for
        // more than it was given, or fill() returns at once and the loop spins.
        for (;;) {
            size_t consumed = 0;
            const long need = step(at(0), available(), consumed);
            if (need < 0)
                co_return false;
            if (need == 0) {
                m_pos += consumed;
                co_return true;
            }
            const bool more = co_await fill(size_t(need));
            if (!more)
                co_return false;
        }
    }

    awaitable<void> serveSocks()
    {
        // GCC 12 miscompiles co_await inside a condition, hence the named results.
        std::vector<uint8_t> methods;
        bool ok = co_await parseStep([&](const uint8_t *data, size_t size, size_t &consumed) {
            return parseSocksGreeting(data, size, methods, consumed);
        });
        if (!ok)
            co_return;
        // accounts refers into this snapshot, so the local shared_ptr must live across the
        // co_awaits below.
        const auto snapshot = m_engine.snapshot();
        const auto &accounts = snapshot->general.authentication;
        // Method 0 is no authentication, 2 is user name and password. There is no fallback: with
        // accounts configured a client offering just 0 gets 0xff, no acceptable method, and
        // without accounts so does one offering just 2.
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
            std::string user;
            std::string password;
            ok = co_await parseStep([&](const uint8_t *data, size_t size, size_t &consumed) {
                return parseSocksAuth(data, size, user, password, consumed);
            });
            if (!ok)
                co_return;
            const bool known = std::any_of(accounts.begin(), accounts.end(), [&](const Credentials &c) {
                return c.user == user && c.password == password;
            });
            const uint8_t status[] = {1, uint8_t(known ? 0 : 1)};
            ok = co_await writeClient(status, sizeof status);
            if (!ok || !known)
                co_return;
        }

        SocksRequest request;
        ok = co_await parseStep([&](const uint8_t *data, size_t size, size_t &consumed) {
            return parseSocksRequest(data, size, request, consumed);
        });
        if (!ok)
            co_return;
        // Ten bytes: version, code, reserved, address type 1, IPv4 address, port with the high
        // byte first. Port 7896 becomes 30 and 216. Failures and non-IPv4 local ends keep zeros.
        // The captured this is read through the lambda object, so the returned coroutine must be
        // awaited while the lambda is alive.
        auto reply = [this](uint8_t code) -> awaitable<bool> {
            uint8_t answer[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
            asio::error_code ec;
            const auto local = m_upstream ? m_upstream->localEndpoint() : tcp::endpoint();
            if (code == 0 && !ec && local.address().is_v4()) {
                const auto bytes = local.address().to_v4().to_bytes();
                std::copy(bytes.begin(), bytes.end(), answer + 4);
                answer[8] = uint8_t(local.port() >> 8);
                answer[9] = uint8_t(local.port() & 0xff);
            }
            co_return co_await writeClient(answer, sizeof answer);
        };
        if (request.refusal != 0) {
            co_await reply(request.refusal);
            co_return;
        }
        Target target = request.target;

        const auto ec = co_await open(target);
        if (ec) {
            // SOCKS5 reply codes: 1 general failure, 2 not allowed by the rules, 3 network
            // unreachable, 4 host unreachable, 5 refused. 6 is TTL expired, used here for a
            // timeout. NoRoute has no branch and stays 1.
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
        // Must be written before relay() starts: the client reads these ten bytes as the answer
        // and whatever follows as tunnel data.
        ok = co_await reply(0);
        if (!ok)
            co_return;
        co_await relay({});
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
            // Rebuilt each round, as fill() may move the bytes. Searching from the start again
            // also finds a blank line whose four bytes came in two reads.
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
        const std::string_view headText(reinterpret_cast<const char *>(at(0)), headEnd);
        HttpHead head;
        const bool parsed = parseHttpHead(headText, head);
        // Skips the blank line as well. Body or tunnel bytes that came with the head stay unread,
        // and relay() sends them on.
        m_pos += headEnd + 4;
        if (!parsed) {
            co_await respond(400, "Bad Request");
            co_return;
        }

        const auto snapshot = m_engine.snapshot();
        if (!snapshot->general.authentication.empty()) {
            const std::string *credentials = head.header("proxy-authorization");
            if (!credentials || !checkBasic(snapshot->general.authentication, *credentials)) {
                co_await respond(407, "Proxy Authentication Required",
                                 "Proxy-Authenticate: Basic realm=\"clash\"\r\n");
                co_return;
            }
        }

        Target target;
        std::string forward;
        if (!parseProxyRequest(head, target, forward)) {
            co_await respond(400, "Bad Request");
            co_return;
        }
        const std::string method = head.method;

        const auto ec = co_await open(target);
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
            // The - 1 leaves out the literal's terminating zero, which the client would take for
            // the first byte from the far end.
            const bool sent = co_await writeClient(established, sizeof established - 1);
            if (!sent)
                co_return;
            co_await relay({});
        } else {
            co_await relay(std::vector<uint8_t>(forward.begin(), forward.end()));
        }
    }

    // Pumps bytes both ways until both sides are done. Unread client bytes go first upstream.
    awaitable<void> relay(std::vector<uint8_t> toUpstream)
    {
        // Keeps the byte order: the rewritten head, if there is one, then what was read past the
        // handshake. With a 300-byte head in a 4096-byte read, the 3796 bytes left over follow it.
        // The pipes start after this write, so nothing can overtake it.
        toUpstream.insert(toUpstream.end(), m_buf.begin() + long(m_pos), m_buf.end());
        m_buf.clear();
        m_buf.shrink_to_fit();
        m_pos = 0;
        if (!toUpstream.empty()) {
            const auto ec = co_await m_upstream->writeAll(asio::buffer(toUpstream));
            if (ec) {
                logLine(LogLevel::Warning, "[TCP] " + m_route + ": " + ec.message());
                closeAll();
                co_return;
            }
            m_engine.countUp(toUpstream.size());
        }
        m_relaying = true;
        m_idleLimit = std::chrono::seconds(m_snapshot ? m_snapshot->general.tunnelIdleSeconds : 300);
        // This and m_idleLimit must be set before watchIdle(), which adds them to get its
        // deadline; a start time left at zero could put that in the past and close the tunnel at
        // once.
        m_lastActivity = std::chrono::steady_clock::now();
        watchIdle();
        // upload() runs on its own while this coroutine goes on into download(). Either may end
        // first; each holds a shared_ptr, so the session lasts until the slower one is done.
        asio::co_spawn(m_client.get_executor(), upload(shared_from_this()), asio::detached);
        co_await download(shared_from_this());
    }

    // A full read means a bulk stream: larger reads save system calls. Idle or chatty
    // connections keep the small buffer, so a thousand of them stay cheap.
    struct RelayBuffer {
        explicit RelayBuffer(size_t first = kFirstRelayBuffer) : size(first), data(new uint8_t[first]) {}
        size_t size;
        size_t filled = 0; // by the last read
        // Not zero-filled: with many short connections that would be most of the copying.
        std::unique_ptr<uint8_t[]> data;
        void grownAfter(size_t n)
        {
            // An exactly full read of 16384 bytes gives a 32768-byte buffer; 16383 changes
            // nothing. The old contents are lost, so this may run only when no read or write still
            // uses data.
            if (n == size && size < kMaxRelayBuffer) {
                size *= 2;
                data.reset(new uint8_t[size]);
            }
        }
    };

    static awaitable<void> upload(std::shared_ptr<Session> self)
    {
        RelayBuffer buffer;
        for (;;) {
            auto [ec, n] = co_await self->m_client.async_read_some(asio::buffer(buffer.data.get(), buffer.size),
                                                                   use_nothrow);
            if (ec) {
                // End of stream is just the client's half-close: download() goes on, so the answer
                // can still arrive. Other errors end both directions.
                if (ec == asio::error::eof)
                    co_await self->m_upstream->shutdownSend(); // pass the half-close on
                else
                    self->closeAll();
                co_return;
            }
            self->m_lastActivity = std::chrono::steady_clock::now();
            self->m_engine.countUp(n);
            const auto writeError = co_await self->m_upstream->writeAll(asio::buffer(buffer.data.get(), n));
            if (writeError) {
                if (writeError != asio::error::operation_aborted)
                    logLine(LogLevel::Info, "[TCP] " + self->m_route + ": " + writeError.message());
                self->closeAll();
                co_return;
            }
            buffer.grownAfter(n);
        }
    }

    // Two buffers: the write of one to the client overlaps the read of the next from upstream,
    // so neither side waits for the other's turn.
    static awaitable<void> download(std::shared_ptr<Session> self)
    {
        // The second starts small: a quiet tunnel's read waits in it.
        RelayBuffer buffers[2] = {RelayBuffer(), RelayBuffer(kFirstRelayBuffer / 8)};
        // Say a read lands in buffer 0 and its write starts; the next read goes into buffer 1
        // meanwhile, and its write waits on the lock until the first has ended. Two overlapping
        // async_write calls on one socket could mix their bytes.
        int current = 0;
        // Held while a write to the client is in flight.
        AsyncLock writing(self->m_client.get_executor());
        auto writeError = std::make_shared<asio::error_code>();
        uint64_t received = 0;
        for (;;) {
            RelayBuffer &buffer = buffers[current];
            // Its last write is done: the lock was taken again since.
            buffer.grownAfter(buffer.filled);
            auto [ec, n] = co_await self->m_upstream->readSome(asio::buffer(buffer.data.get(), buffer.size));
            buffer.filled = n;
            // The write in flight ends first; it refers to this frame.
            co_await writing.lock();
            // Read only with the lock held, because the write handler stores its error before
            // unlocking. The exits below hold the lock too, so no write can still refer to this
            // frame's buffers or lock.
            if (*writeError) {
                self->closeAll();
                co_return;
            }
            if (ec) {
                asio::error_code ignored;
                if (ec == asio::error::eof) {
                    // Often the only sign of refused credentials (or a fallback site gone).
                    if (received == 0)
                        logLine(LogLevel::Warning, "[TCP] " + self->m_route + ": server closed without answering");
                    // The last write has ended by now, so the half-close follows the data already
                    // received; upload() may go on.
                    self->m_client.shutdown(tcp::socket::shutdown_send, ignored);
                } else {
                    if (ec != asio::error::operation_aborted)
                        logLine(LogLevel::Warning, "[TCP] " + self->m_route + ": " + ec.message());
                    self->closeAll();
                }
                co_return;
            }
            received += n;
            self->m_lastActivity = std::chrono::steady_clock::now();
            self->m_engine.countDown(n);
            // Started, not awaited: the loop goes straight on to the next read. The captured self
            // keeps the socket alive, and unlocking comes last because it lets the loop go on, or
            // leave.
            asio::async_write(self->m_client, asio::buffer(buffer.data.get(), n), allAtOnce,
                              [self, &writing, writeError](asio::error_code error, size_t) {
                                  *writeError = error;
                                  if (error)
                                      self->closeAll(); // ends the upstream read as well
                                  writing.unlock();
                              });
            current ^= 1;
        }
    }

    Engine &m_engine;
    tcp::socket m_client;
    // Null until open() succeeds, then set for the rest of the session, even when closed.
    StreamPtr m_upstream;
    std::string m_route; // "chain to target", for the log
    asio::steady_timer m_timer;
    InboundKind m_kind;
    std::shared_ptr<const Snapshot> m_snapshot;
    std::vector<uint8_t> m_buf;
    size_t m_pos = 0;
    bool m_dialing = false;
    bool m_relaying = false;
    std::chrono::steady_clock::duration m_idleLimit{};
    std::chrono::steady_clock::time_point m_lastActivity{};
};

} // namespace

void startSession(Engine &engine, tcp::socket socket, InboundKind kind)
{
    auto session = std::make_shared<Session>(engine, std::move(socket), kind);
    asio::co_spawn(engine.io(), Session::run(std::move(session)), asio::detached);
}

} // namespace clash
