#include "control.h"

#include "engine.h"
#include "log.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

namespace clash {

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;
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
    default:
        return "Error";
    }
}

std::string message(const std::string &text)
{
    return nlohmann::json{{"message", text}}.dump();
}

} // namespace

ControlServer::ControlServer(Engine &engine) : m_engine(engine) {}

ControlServer::~ControlServer()
{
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
    if (!ec)
        m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        m_acceptor.bind(endpoint, ec);
    if (!ec)
        m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error =
            "cannot serve the control interface on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
        m_acceptor.close(ec);
        return false;
    }
    m_port = m_acceptor.local_endpoint(ec).port();
    asio::co_spawn(m_io, acceptLoop(), asio::detached);
    m_thread = std::thread([this] { m_io.run(); });
    return true;
}

awaitable<void> ControlServer::acceptLoop()
{
    for (;;) {
        auto [ec, socket] = co_await m_acceptor.async_accept(use_nothrow);
        if (ec) {
            if (ec == asio::error::operation_aborted || !m_acceptor.is_open())
                co_return;
            asio::steady_timer pause(m_io, std::chrono::milliseconds(50));
            co_await pause.async_wait(use_nothrow);
            continue;
        }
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
    auto arm = [&] {
        timer->expires_after(kIdleTimeout);
        timer->async_wait([connection](asio::error_code ec) {
            if (!ec) {
                asio::error_code ignored;
                connection->close(ignored);
            }
        });
    };
    std::string buffer;
    char chunk[4096];
    for (;;) {
        arm();
        size_t headEnd = std::string::npos;
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHead)
                break;
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_nothrow);
            if (ec) {
                timer->cancel();
                co_return;
            }
            buffer.append(chunk, n);
        }
        Reply reply;
        bool close = false;
        std::string method;
        std::string target;
        std::string body;
        if (headEnd == std::string::npos || headEnd > kMaxHead) {
            reply = {431, message("request head too large")};
            close = true;
        } else {
            const std::string head = buffer.substr(0, headEnd);
            const auto lineEnd = head.find("\r\n");
            const std::string requestLine = head.substr(0, lineEnd);
            const auto sp1 = requestLine.find(' ');
            const auto sp2 = requestLine.rfind(' ');
            size_t contentLength = 0;
            bool badLength = false;
            bool chunked = false;
            std::string version;
            if (sp1 != std::string::npos && sp2 != sp1) {
                method = requestLine.substr(0, sp1);
                target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
                version = requestLine.substr(sp2 + 1);
            }
            close = version != "HTTP/1.1";
            size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
            for (const std::string &line : headLines(head, pos)) {
                const auto colon = line.find(':');
                if (colon == std::string::npos)
                    continue;
                const std::string name = lower(line.substr(0, colon));
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                if (name == "content-length") {
                    char *end = nullptr;
                    const unsigned long long length = std::strtoull(value.c_str(), &end, 10);
                    badLength = value.empty() || *end != '\0' || length > kMaxBody;
                    contentLength = badLength ? 0 : size_t(length);
                } else if (name == "transfer-encoding") {
                    chunked = true;
                } else if (name == "connection") {
                    const std::string v = lower(value);
                    if (v == "close")
                        close = true;
                    else if (v == "keep-alive")
                        close = false;
                }
            }
            if (method.empty()) {
                reply = {400, message("malformed request line")};
                close = true;
            } else if (badLength) {
                reply = {413, message("body too large")};
                close = true;
            } else if (chunked) {
                reply = {411, message("send the body with a Content-Length")};
                close = true;
            } else {
                const size_t need = headEnd + 4 + contentLength;
                while (buffer.size() < need) {
                    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_nothrow);
                    if (ec) {
                        timer->cancel();
                        co_return;
                    }
                    buffer.append(chunk, n);
                }
                body = buffer.substr(headEnd + 4, contentLength);
                buffer.erase(0, need);
                reply = handle(method, target, body);
            }
        }
        std::string response =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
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

ControlServer::Reply ControlServer::handle(const std::string &method, const std::string &target,
                                           const std::string &body)
{
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/configs") {
        if (method == "GET")
            return {200, m_engine.configsJson()};
        if (method != "PUT")
            return {405, message("method not allowed")};
        // "force" is accepted and changes nothing: every switch reloads the listeners anyway.
        const auto request = nlohmann::json::parse(body, nullptr, false);
        if (request.is_discarded() || !request.is_object() || !request.contains("path") ||
            !request["path"].is_string())
            return {400, message("the body must be a JSON object with a string \"path\"")};
        const std::string file = request["path"].get<std::string>();
        if (!std::filesystem::path(file).is_absolute())
            return {400, message("path must be absolute")};
        const std::string error = m_engine.applyConfigFile(file);
        if (!error.empty())
            return {400, message(error)};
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
    return {404, message("resource not found")};
}

} // namespace clash
