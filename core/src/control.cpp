/*
 * Answers HTTP requests that read the running configuration and proxies or switch to another
 * configuration file. start() binds the loopback port and launches one thread that runs the event
 * loop, where acceptLoop() spawns a serve() coroutine per connection. serve() collects bytes until
 * parseControlRequest() reports a complete or refused request, and answer() checks the caller and
 * the secret before handle() picks the reply. All coroutines share that one thread, so they need
 * no locks among themselves, but a slow handler holds up the other connections.
 */
#include "control.h"

#include "cloexec.h"
#include "engine.h"
#include "log.h"
#include "protocol.h"
#include "text.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>

namespace clash {

namespace {

// Counted from the start of each pass in serve(), not from the last byte received.
constexpr auto kIdleTimeout = std::chrono::seconds(10);

const char *reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    default:
        return "Error";
    }
}

// The replace handler matters: with nlohmann's default, dump() throws on text that is not valid
// UTF-8, and serve() calls this outside the try block in answer().
std::string message(const std::string &text)
{
    return nlohmann::json{{"message", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The configuration's secret as "Authorization: Bearer <secret>", exactly one such header.
bool authorized(const HttpHead &head, const std::string &secret)
{
    // An empty secret turns the check off, so requests need no Authorization header.
    if (secret.empty())
        return true;
    const std::string *value = nullptr;
    for (const auto &h : head.headers) {
        if (lower(h.first) != "authorization")
            continue;
        // A second Authorization header is refused even if it repeats the first, so there is no
        // question of which one counts.
        if (value)
            return false;
        value = &h.second;
    }
    constexpr std::string_view scheme = "bearer ";
    // The exact length is required before any bytes are compared: for the secret "abc" the value
    // must have 7 + 3 = 10 characters. The scheme matches in either case, the secret only as
    // written.
    if (!value || value->size() != scheme.size() + secret.size() ||
        lower(value->substr(0, scheme.size())) != scheme)
        return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a guess was right. It reads secret.size() bytes from both sides, which the length
    // check above guarantees.
    return CRYPTO_memcmp(value->data() + scheme.size(), secret.data(), secret.size()) == 0;
}

} // namespace

ControlServer::ControlServer(Engine &engine) : m_engine(engine) {}

ControlServer::~ControlServer()
{
    // stop() may be called from another thread and makes run() return. The join must come before
    // the members go, because the thread uses m_io and destroying a joinable std::thread ends the
    // process.
    m_io.stop();
    if (m_thread.joinable())
        m_thread.join();
}

bool ControlServer::start(uint16_t port, std::string &error)
{
    asio::error_code ec;
    // Loopback only: whoever reaches this interface can switch the core's configuration.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    m_acceptor.open(endpoint.protocol(), ec);
    closeOnExec(m_acceptor);
    // Later steps run only while ec is clear, so the first failure is the one reported. The reuse
    // option has to be set before bind() to have an effect on it.
    if (!ec)
        m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        m_acceptor.bind(endpoint, ec);
    if (!ec)
        m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error =
            "cannot serve the control interface on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
        // Done after the text is built, because close() overwrites ec.
        m_acceptor.close(ec);
        return false;
    }
    // Read back from the socket, so port 0 yields the port the system picked. It is set before the
    // thread starts, since answer() reads it there without a lock.
    m_port = m_acceptor.local_endpoint(ec).port();
    // Spawned before run() begins: an io_context without work returns from run() at once, which
    // would end the thread.
    asio::co_spawn(m_io, acceptLoop(), asio::detached);
    m_thread = std::thread([this] { m_io.run(); });
    return true;
}

awaitable<void> ControlServer::acceptLoop()
{
    for (;;) {
        auto [ec, socket] = co_await m_acceptor.async_accept(use_nothrow);
        if (ec) {
            // A closed acceptor ends the loop. Other errors, such as running out of descriptors,
            // may persist, so the pause keeps the loop from spinning on them.
            if (ec == asio::error::operation_aborted || !m_acceptor.is_open())
                co_return;
            asio::steady_timer pause(m_io, std::chrono::milliseconds(50));
            co_await pause.async_wait(use_nothrow);
            continue;
        }
        closeOnExec(socket);
        asio::co_spawn(m_io, serve(std::move(socket)), asio::detached);
    }
}

awaitable<void> ControlServer::serve(tcp::socket accepted)
{
    // Shared with the idle timer, whose expiry may already be queued when this coroutine ends.
    auto connection = std::make_shared<tcp::socket>(std::move(accepted));
    tcp::socket &socket = *connection;
    // Closes the connection once it has been idle, so a silent peer cannot pin it.
    auto timer = std::make_shared<asio::steady_timer>(m_io);
    // Setting a new expiry cancels the wait still pending, whose handler then sees an error and
    // leaves the socket open. The handler holds its own reference to the connection, so the socket
    // outlives the coroutine if need be.
    auto arm = [&] {
        timer->expires_after(kIdleTimeout);
        timer->async_wait([connection](asio::error_code ec) {
            if (!ec) {
                asio::error_code ignored;
                connection->close(ignored);
            }
        });
    };
    // Kept across requests: bytes that arrived behind one request are parsed in the next pass
    // before the socket is read again.
    std::string buffer;
    char chunk[4096];
    for (;;) {
        // Armed once per request, not per read, so a peer that trickles single bytes still has
        // only ten seconds to complete the request and take the reply.
        arm();
        ControlRequest request = parseControlRequest(buffer);
        while (request.state == ControlRequest::State::Incomplete) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_nothrow);
            // Covers the peer closing as well as the timer closing the socket under this read.
            if (ec) {
                timer->cancel();
                co_return;
            }
            buffer.append(chunk, n);
            request = parseControlRequest(buffer);
        }
        Reply reply;
        const bool close = request.close;
        if (request.state == ControlRequest::State::Refused) {
            reply = {request.status, message(request.message)};
        } else {
            buffer.erase(0, request.consumed);
            reply = answer(request);
        }
        std::string response =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        // A 204 reply has no body by definition, so the type, the length and the body are all left
        // out; other replies carry a length so that the client can find the end on a kept
        // connection.
        if (reply.status != 204) {
            response +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                "\r\n";
        }
        if (close)
            response += "Connection: close\r\n";
        response += "\r\n";
        if (reply.status != 204)
            response += reply.body;
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(response), use_nothrow);
        if (ec || close)
            break;
    }
    timer->cancel();
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

ControlServer::Reply ControlServer::answer(const ControlRequest &request)
{
    // Comes first, so a caller refused here learns nothing about whether a secret is set or right.
    if (!controlCallerAllowed(request.head, m_port)) {
        const std::string *host = request.head.header("host");
        logLine(LogLevel::Warning, "control interface: refused a request with Host " +
                                       (host ? host->substr(0, 100) : std::string("(none)")) +
                                       (request.head.header("origin") ? " and an Origin" : ""));
        return {403, message("forbidden")};
    }
    // Taken anew for each request, so the secret is not cached for the life of a connection.
    const auto snapshot = m_engine.snapshot();
    if (!authorized(request.head, snapshot ? snapshot->general.secret : std::string())) {
        logLine(LogLevel::Warning, "control interface: refused a request without the right secret");
        return {401, message("unauthorized")};
    }
    // The exception text goes to the log only; the client gets a fixed message.
    try {
        return handle(request.head.method, request.head.target, request.body);
    } catch (const std::exception &e) {
        logLine(LogLevel::Error, std::string("control interface: ") + e.what());
        return {500, message("internal error")};
    }
}

ControlServer::Reply ControlServer::handle(const std::string &method, const std::string &target,
                                           const std::string &body)
{
    // Drops the query: "/configs?force=true" becomes "/configs". Without a question mark find()
    // gives npos and the whole target is kept.
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/configs") {
        if (method == "GET")
            return {200, m_engine.configsJson()};
        if (method != "PUT")
            return {405, message("method not allowed")};
        // "force" is accepted and changes nothing: every switch reloads the listeners anyway.
        const auto request = nlohmann::json::parse(body, nullptr, false);
        // parse() is told not to throw and marks bad input as discarded. contains() must precede
        // the indexing, because operator[] on a const object requires the key to exist.
        if (request.is_discarded() || !request.is_object() || !request.contains("path") ||
            !request["path"].is_string())
            return {400, message("the body must be a JSON object with a string \"path\"")};
        const std::string file = request["path"].get<std::string>();
        // Only the client's own files: anything else could point the core at someone else's nodes.
        // One answer for missing and foreign files, so the interface tells nothing about either.
        std::string resolved;
        if (!m_engine.confinedPath(file, resolved)) {
            logLine(LogLevel::Warning, "control interface: refused configuration path " + file.substr(0, 256));
            return {400, message("path must name a file in the core's home directory")};
        }
        // Details (which may quote the file) go to the log only.
        ApplyFailure failure = ApplyFailure::None;
        // Runs synchronously on the event loop thread, so no other control request is served until
        // it returns. The outcome is read from failure alone.
        m_engine.applyConfigFile(resolved, &failure);
        switch (failure) {
        case ApplyFailure::None:
            break;
        case ApplyFailure::Unreadable:
            return {400, message("cannot read the configuration file")};
        case ApplyFailure::Invalid:
            return {400, message("invalid configuration")};
        case ApplyFailure::Listeners:
            return {400, message("cannot open the configuration's listeners")};
        }
        return {204, {}};
    }
    if (path == "/proxies") {
        if (method != "GET")
            return {405, message("method not allowed")};
        return {200, m_engine.proxiesJson()};
    }
    if (path == "/version" && method == "GET")
        return {200, R"({"version":"1.0.0"})"};
    if (path == "/" && method == "GET")
        return {200, R"({"hello":"clash"})"};
    // Also reached by "/" and "/version" with a method other than GET, which get 404 here rather
    // than 405.
    return {404, message("resource not found")};
}

} // namespace clash
