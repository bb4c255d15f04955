/*
 * Each connection to this loopback CONNECT proxy passes from one accept thread to a worker thread
 * of its own, which records the target, waits out the delay, replies 200 and then plays the
 * destination itself. A wake pipe and the m_stopping flag end it all: stop() raises both, joins
 * the accept thread, then joins the workers. The mutex covers the target list and the worker list,
 * which several threads touch.
 */
#include "delayed_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace coretest {

DelayedProxy::~DelayedProxy()
{
    stop();
}

bool DelayedProxy::start(int port)
{
    // Starting a running proxy changes nothing and reports success; the given port is ignored
    // then.
    if (m_listen >= 0)
        return true;
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets a restart bind the same port again while connections of the previous run still linger
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    const int rc = ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
    if (rc != 0 || ::listen(m_listen, 256) != 0 || ::pipe(m_wake) != 0) {
        ::close(m_listen);
        m_listen = -1;
        return false;
    }
    m_port = ntohs(addr.sin_port);
    m_stopping = false;
    m_thread = std::thread([this] {
        for (;;) {
            pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
                return;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::lock_guard lock(m_mutex);
            m_workers.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    });
    return true;
}

void DelayedProxy::stop()
{
    if (m_listen < 0)
        return;
    m_stopping = true;
    const char byte = 1;
    // Nobody reads this byte, so the pipe stays readable and one write wakes the accept thread and
    // every worker, whenever each gets to its poll.
    [[maybe_unused]] const auto written = ::write(m_wake[1], &byte, 1);
    if (m_thread.joinable())
        m_thread.join();
    // The listener goes first, so that nothing new is accepted while the tunnels wind down.
    ::close(m_listen);
    m_listen = -1;
    // The threads are moved out under the lock but joined without it: a worker may still need
    // m_mutex to record its target, and joining while holding it would deadlock.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        workers.swap(m_workers);
    }
    // The pipe may close only after these joins, because the workers poll its read end.
    for (auto &worker : workers)
        worker.join();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::vector<std::string> DelayedProxy::targets() const
{
    std::lock_guard lock(m_mutex);
    return m_targets;
}

int DelayedProxy::countOf(const std::string &hostPort) const
{
    std::lock_guard lock(m_mutex);
    return int(std::count(m_targets.begin(), m_targets.end(), hostPort));
}

void DelayedProxy::serve(int fd)
{
    // Every wait is a poll that also watches the stop signal.
    auto readable = [&](int timeoutMs) {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        return ::poll(p, 2, timeoutMs) > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP));
    };
    auto sendAll = [&](const std::string &bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    };
    std::string buffer;
    char chunk[16384];
    size_t headEnd = std::string::npos;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        // The 10 seconds apply to each wait for more bytes, not to the whole head.
        if (buffer.size() > 16384 || !readable(10000))
            return;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        buffer.append(chunk, size_t(n));
    }
    if (buffer.rfind("CONNECT ", 0) != 0) {
        sendAll("HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n");
        return;
    }
    // The target starts behind the 8 characters of "CONNECT ". For "CONNECT a.test:443 HTTP/1.1"
    // the next space is at 18, so substr(8, 10) gives "a.test:443".
    const auto end = buffer.find(' ', 8);
    {
        std::lock_guard lock(m_mutex);
        m_targets.push_back(buffer.substr(8, end - 8));
    }
    // Bytes the client sent right behind the head stay in the buffer, and the tunnel loop handles
    // them before it receives more.
    buffer.erase(0, headEnd + 4);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_delayMs.load());
    // Sleeping in 2 ms steps lets stop() cut a long delay short.
    while (!m_stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (m_stopping || !sendAll("HTTP/1.1 200 Connection established\r\n\r\n"))
        return;
    // Behind the tunnel: a request head gets an empty answer, anything else comes back.
    bool first = true;
    for (;;) {
        if (buffer.empty()) {
            if (!readable(30000))
                return;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            buffer.append(chunk, size_t(n));
        }
        if (first && (buffer.rfind("HEAD ", 0) == 0 || buffer.rfind("GET ", 0) == 0)) {
            sendAll("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
            ::shutdown(fd, SHUT_WR);
            return;
        }
        first = false;
        if (!sendAll(buffer))
            return;
        buffer.clear();
    }
}

} // namespace coretest
