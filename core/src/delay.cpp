// Delay tests: the time for one HEAD request to the test address through a node.
#include "engine.h"
#include "groups.h"
#include "log.h"
#include "outbound/dial.h"
#include "outbound/tls_stream.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

namespace clash {

namespace {

// The pieces of a test address that measure() needs. hostHeader keeps the authority as it was
// written, port included, while target holds the host and port apart for dialing.
struct TestUrl {
    bool https = false;
    std::string hostHeader;
    Target target;
    std::string path;
};

bool parseUrl(const std::string &url, TestUrl &out)
{
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return false;
    std::string scheme = url.substr(0, schemeEnd);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (scheme != "http" && scheme != "https")
        return false;
    out.https = scheme == "https";
    const std::string rest = url.substr(schemeEnd + 3);
    const auto pathStart = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, pathStart);
    // Addresses with user info are refused. The search covers the authority alone, so an "@" in
    // the path or query is fine.
    if (authority.find('@') != std::string::npos)
        return false;
    out.path = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
    if (out.path.front() != '/')
        out.path = "/" + out.path;
    if (const auto hash = out.path.find('#'); hash != std::string::npos)
        out.path.erase(hash);
    uint16_t port = out.https ? 443 : 80;
    std::string host = authority;
    const auto close = authority.find(']');
    const auto colon = authority.rfind(':');
    // A colon starts a port only after the closing bracket of an IPv6 literal: "[::1]:8080" splits
    // into "[::1]" and 8080, while the last colon of "[::1]" lies inside the brackets and the
    // default port stays.
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        host = authority.substr(0, colon);
        const std::string digits = authority.substr(colon + 1);
        // Five digits at most keep stoi from overflowing; a value such as 99999 gets through here
        // and fails the range check below.
        if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
            return false;
        const int value = std::stoi(digits);
        if (value < 1 || value > 65535)
            return false;
        port = uint16_t(value);
    }
    if (host.empty() || host == "[]")
        return false;
    out.hostHeader = authority;
    out.target = Target::make(host, port);
    return true;
}

// One running test. The timer handler and the coroutine each hold a shared_ptr to it, so the
// object must be owned by one before start() and lives until both have ended.
class DelayTest : public std::enable_shared_from_this<DelayTest> {
public:
    DelayTest(Engine &engine, std::string name, std::string url, int timeoutMs, std::function<void(int)> done)
        : m_engine(engine), m_name(std::move(name)), m_url(std::move(url)), m_timeoutMs(timeoutMs),
          m_report(std::move(done)), m_timer(engine.io())
    {
    }

    // Starts a race between the time limit and the measurement; both end in finish(). A timer that
    // finish() cancels arrives with an error code and reports nothing.
    void start()
    {
        m_timer.expires_after(std::chrono::milliseconds(m_timeoutMs));
        m_timer.async_wait([self = shared_from_this()](asio::error_code ec) {
            if (!ec)
                self->finish(-1);
        });
        asio::co_spawn(m_engine.io(), run(shared_from_this()), asio::detached);
    }

private:
    // The one place a result leaves: the first call wins, later ones change nothing.
    void finish(int delay)
    {
        if (m_done)
            return;
        // Set before the cancel and close calls, so that whatever they wake finds the test already
        // over and neither logs nor reports a second failure.
        m_done = true;
        m_timer.cancel();
        m_cancel->cancel();
        if (m_abort)
            m_abort();
        m_engine.recordDelay(m_name, delay);
        m_report(delay);
    }

    // Static with the pointer taken by value: the coroutine frame then owns the object for as long
    // as measure() uses it.
    static awaitable<void> run(std::shared_ptr<DelayTest> self)
    {
        const int delay = co_await self->measure();
        self->finish(delay);
    }

    // Returns the milliseconds, at least 1, or -1 on failure. Each failure logs its reason unless
    // m_done is set, because the time limit has then already delivered the result.
    awaitable<int> measure()
    {
        TestUrl url;
        if (!parseUrl(m_url, url)) {
            logLine(LogLevel::Warning, "delay test of " + m_name + ": not an http(s) address: " + m_url);
            co_return -1;
        }
        // Held across every co_await below: proxy points into this snapshot, and a reload
        // meanwhile may replace the engine's own.
        const auto snapshot = m_engine.snapshot();
        const Proxy *proxy = snapshot->resolve(m_name);
        if (!proxy) {
            logLine(LogLevel::Warning, "delay test: no usable node named " + m_name);
            co_return -1;
        }
        // The clock starts before the dial, so the figure covers the connection, the TLS handshake
        // if there is one, and the wait for the first reply line.
        const auto start = std::chrono::steady_clock::now();
        DialOptions options;
        options.ipv6 = snapshot->general.ipv6;
        options.cancel = m_cancel;
        Dialed dialed = co_await dial(*proxy, url.target, options);
        if (dialed.error || !dialed.stream || m_done) {
            if (!m_done)
                logLine(LogLevel::Warning, "delay test of " + m_name + " failed: " + dialed.reason());
            co_return -1;
        }
        StreamPtr stream = std::move(dialed.stream);
        // From here on the test's own time limit closes whatever stream is on top.
        Stream *top = stream.get();
        m_abort = [top] { top->close(); };
        if (url.https) {
            TlsOptions tls;
            tls.serverName = url.target.host;
            // Only HTTP/1.1 is offered, because the request below is written as HTTP/1.1 text.
            tls.alpn = {"http/1.1"};
            Dialed secured = co_await tlsLayer(std::move(stream), tls);
            // top points at the stream handed to tlsLayer, so the closure is dropped before either
            // way out and set anew for the TLS stream.
            m_abort = nullptr;
            if (secured.error || !secured.stream || m_done) {
                if (!m_done)
                    logLine(LogLevel::Warning, "delay test of " + m_name + ": TLS to " + url.target.display() +
                                                   " failed: " + secured.reason());
                co_return -1;
            }
            stream = std::move(secured.stream);
            top = stream.get();
            m_abort = [top] { top->close(); };
        }
        const std::string request = "HEAD " + url.path + " HTTP/1.1\r\nHost: " + url.hostHeader +
                                    "\r\nUser-Agent: clash\r\nConnection: close\r\n\r\n";
        std::string reply;
        char chunk[1024];
        const auto writeError = co_await stream->writeAll(asio::buffer(request));
        asio::error_code readError;
        // The first line is enough. The size is checked before a read, so an endless line stops at
        // 4095 + 1024 = 5119 bytes at most.
        while (!writeError && reply.find("\r\n") == std::string::npos && reply.size() < 4096) {
            auto [ec, n] = co_await stream->readSome(asio::buffer(chunk));
            // Appended before ec is looked at, so bytes that arrive together with an error still
            // count.
            reply.append(chunk, n);
            if (ec) {
                readError = ec;
                break;
            }
        }
        // The stream ends with this coroutine, and finish() runs after that; a closure left here
        // would close a stream that is gone.
        m_abort = nullptr;
        if (!m_done && (writeError || reply.find("\r\n") == std::string::npos)) {
            const auto ec = writeError ? writeError : readError;
            logLine(LogLevel::Warning, "delay test of " + m_name + " failed: " +
                                           (ec ? ec.message() : std::string("no HTTP answer")));
        }
        // The status code doesn't matter: a 404 proves the node works as well as a 204 does.
        if (m_done || reply.rfind("HTTP/1.", 0) != 0 || reply.find("\r\n") == std::string::npos)
            co_return -1;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // 0 would read as "not tested" to many clients; loopback answers that fast.
        co_return int(std::max<int64_t>(1, elapsed));
    }

    Engine &m_engine;
    std::string m_name;
    std::string m_url;
    int m_timeoutMs;
    std::function<void(int)> m_report;
    std::shared_ptr<DialCancel> m_cancel = std::make_shared<DialCancel>();
    // Closes the stream in use once the dial is done (the dial has m_cancel).
    std::function<void()> m_abort;
    asio::steady_timer m_timer;
    // Needs no lock: the timer handler and the coroutine both run on the engine's single loop
    // thread.
    bool m_done = false;
};

} // namespace

void startDelayTest(Engine &engine, std::string name, std::string url, int timeoutMs, int64_t port)
{
    // The name is copied, not moved, since the callback captures it too and the order in which
    // arguments are evaluated is unspecified. A failure reaches the port as {"delay":-1}.
    std::make_shared<DelayTest>(engine, name, std::move(url), timeoutMs, [&engine, port, name](int delay) {
        engine.postToPort(port, nlohmann::json{{"delay", delay}}.dump());
        // What the user just saw fail (or pass) counts for the groups at once.
        if (const auto groups = engine.snapshot()->autoGroups)
            groups->noteResult(name, delay);
    })->start();
}

// The same test without a port or a note to the groups: the result goes to done, though finish()
// still records it in the history.
void startDelayProbe(Engine &engine, std::string name, std::string url, int timeoutMs,
                     std::function<void(int)> done)
{
    std::make_shared<DelayTest>(engine, std::move(name), std::move(url), timeoutMs, std::move(done))->start();
}

} // namespace clash
