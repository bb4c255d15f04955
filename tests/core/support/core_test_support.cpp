/*
 * Lets tests drive a proxy core loaded at run time as a shared library and talk to it over real
 * loopback sockets. CoreApi loads the library once per process and hands it a callback table; text
 * the library posts through that table is filed by number in one shared inbox, where a test waits
 * for it. The socket, echo server and port helpers supply the client and upstream ends of a
 * connection, and the handshake functions speak HTTP CONNECT, SOCKS5 and plain HTTP over them.
 * Failures come back as empty, zero, negative or false results, so a test has to check what it
 * received.
 */
#include "core_test_support.h"

#include "country_db_writer.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace coretest {

namespace {

using Clock = std::chrono::steady_clock;

// Turns a fixed deadline into the timeout for the next poll. It clamps at zero because poll takes
// a negative timeout as "wait forever", so a deadline passed 5 ms ago must give 0, not -5.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// Appends to the error instead of replacing it, so one run reports all missing exports together.
template <typename F> void resolve(void *handle, const char *name, F &target, std::string &error)
{
    target = reinterpret_cast<F>(dlsym(handle, name));
    if (!target)
        error += std::string(" missing export ") + name;
}

// The mutex guards messages and total. nextPort is atomic and is used without the lock. The ports
// here are message keys, not TCP ports.
struct InboxState {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int64_t, std::vector<std::string>> messages;
    std::atomic<int64_t> nextPort{1000};
    size_t total = 0;
};

InboxState &inbox()
{
    // Never destroyed: the core's loop thread may still post while the process exits.
    static InboxState *state = new InboxState;
    return *state;
}

// Runs on whichever thread the library calls from, so it only stores a copy and wakes the waiters.
// A null text is stored as an empty message and still counts.
int postText(int64_t port, const char *text)
{
    auto &state = inbox();
    {
        std::lock_guard lock(state.mutex);
        state.messages[port].emplace_back(text ? text : "");
        ++state.total;
    }
    // Waiters for different ports share this one condition variable, so all of them are woken and
    // each checks its own port again. Waking just one could pick a waiter for another port.
    state.changed.notify_all();
    return 1;
}

// Has static lifetime, so the pointer given to the library stays valid after initialisation.
const ClashBridgeApi kBridge = {CLASH_BRIDGE_VERSION, &postText};

} // namespace

// TAVREN_CORE_LIBRARY wins when set. Otherwise the path is built from TAVREN_BINARY_DIR, and with
// neither set it is ./bin/data/libclash.so, relative to the working directory.
std::string CoreApi::libraryPath()
{
    if (const char *explicitPath = std::getenv("TAVREN_CORE_LIBRARY"))
        return explicitPath;
    const char *binary = std::getenv("TAVREN_BINARY_DIR");
    return std::string(binary ? binary : ".") + "/bin/data/libclash.so";
}

// The library is loaded by the first call, and later calls get the same object, including a failed
// load. Check that handle is not null before using other members; error holds the reason when it
// is null.
CoreApi &CoreApi::get()
{
    static CoreApi api = [] {
        CoreApi a;
        // RTLD_NOW makes unresolved symbols inside the library fail here, with a message in
        // dlerror, rather than at some later call.
        a.handle = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!a.handle) {
            a.error = dlerror();
            return a;
        }
        resolve(a.handle, "init_native_api_bridge", a.init_native_api_bridge, a.error);
        resolve(a.handle, "set_home_dir", a.set_home_dir, a.error);
        resolve(a.handle, "clash_init", a.clash_init, a.error);
        resolve(a.handle, "set_config", a.set_config, a.error);
        resolve(a.handle, "set_ext_controller", a.set_ext_controller, a.error);
        resolve(a.handle, "parse_options", a.parse_options, a.error);
        resolve(a.handle, "is_config_valid", a.is_config_valid, a.error);
        resolve(a.handle, "get_configs", a.get_configs, a.error);
        resolve(a.handle, "change_config_field", a.change_config_field, a.error);
        resolve(a.handle, "get_proxies", a.get_proxies, a.error);
        resolve(a.handle, "change_proxy", a.change_proxy, a.error);
        resolve(a.handle, "get_traffic", a.get_traffic, a.error);
        resolve(a.handle, "async_test_delay", a.async_test_delay, a.error);
        // A single missing export makes the whole API count as unavailable. The callback table is
        // registered only when every symbol was found, before a caller can reach the object.
        if (!a.error.empty())
            a.handle = nullptr;
        else
            a.init_native_api_bridge(const_cast<ClashBridgeApi *>(Inbox::bridge()));
        return a;
    }();
    return api;
}

std::string CoreApi::configs() const
{
    return get_configs();
}

std::string CoreApi::proxies() const
{
    return get_proxies();
}

std::string CoreApi::traffic() const
{
    return get_traffic();
}

// The exported function returns 0 for a valid file, hence the comparison that turns it into true.
bool CoreApi::validate(const std::string &path) const
{
    return is_config_valid(const_cast<char *>(path.c_str())) == 0;
}

// The path has to be set before parse_options, which takes no argument. Zero from the parse means
// success.
bool CoreApi::load(const std::string &path) const
{
    set_config(const_cast<char *>(path.c_str()));
    return parse_options() == 0;
}

long CoreApi::changeField(const std::string &json) const
{
    return change_config_field(const_cast<char *>(json.c_str()));
}

long CoreApi::select(const std::string &group, const std::string &proxy) const
{
    return change_proxy(const_cast<char *>(group.c_str()), const_cast<char *>(proxy.c_str()));
}

// Gives no result itself. Take port from Inbox::newPort, pass it here, then call Inbox::waitFor
// with the same number to collect what the library posts under it.
void CoreApi::testDelay(const std::string &name, const std::string &url, long timeoutMs, int64_t port) const
{
    async_test_delay(const_cast<char *>(name.c_str()), const_cast<char *>(url.c_str()), timeoutMs,
                     long(port));
}

const ClashBridgeApi *Inbox::bridge()
{
    return &kBridge;
}

// Numbers start at 1000 and are not reused, so late messages for one request cannot mix with those
// of another.
int64_t Inbox::newPort()
{
    return inbox().nextPort.fetch_add(1);
}

// Returns when the port holds at least count messages or the time is up, so the result can be
// shorter than count. Messages are copied, not removed: to wait for a second message on the same
// port, ask for 2, not 1.
std::vector<std::string> Inbox::waitFor(int64_t port, size_t count, int timeoutMs)
{
    auto &state = inbox();
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return state.messages[port].size() >= count; });
    return state.messages[port];
}

std::vector<std::string> Inbox::messages(int64_t port)
{
    auto &state = inbox();
    std::lock_guard lock(state.mutex);
    // Uses find so that just looking at a port does not add an empty entry for it.
    const auto it = state.messages.find(port);
    return it == state.messages.end() ? std::vector<std::string>{} : it->second;
}

size_t Inbox::total()
{
    auto &state = inbox();
    std::lock_guard lock(state.mutex);
    return state.total;
}

// Binds to port 0 so the kernel picks a free port, then closes the socket and returns the number.
// The port is not reserved afterwards. Returns 0 if the bind fails.
int freePort()
{
    // The kernel may hand the same port out again once the probe is closed; a test that asks
    // for several ports before anything listens on them must get different ones.
    static std::mutex mutex;
    static std::set<int> given;
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            socklen_t len = sizeof addr;
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
            port = ntohs(addr.sin_port);
        }
        ::close(fd);
        std::lock_guard lock(mutex);
        // insert reports false for a number already handed out, and the loop then probes again.
        // Zero is returned at once, since it marks a failure and would otherwise be retried as a
        // duplicate.
        if (port == 0 || given.insert(port).second)
            return port;
    }
}

// mkdtemp replaces the XXXXXX in the string itself, so it needs a writable buffer. If it fails,
// m_path stays empty and the destructor removes nothing.
TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tavren-core-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()))
        m_path = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ec);
}

// Replaces an existing file of that name. The stream is closed on return, so the content is
// flushed before the caller passes the path on.
std::string TempDir::write(const std::string &name, const std::string &content) const
{
    const std::string path = m_path + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    return path;
}

Socket::~Socket()
{
    close();
}

// Takes over the descriptor and leaves -1 behind, so only one object closes it.
Socket::Socket(Socket &&other) noexcept : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

Socket &Socket::operator=(Socket &&other) noexcept
{
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

// Drops any earlier connection first, so one object can be used for several connects. After a
// failure the descriptor is -1 again.
bool Socket::connect(int port, bool v6)
{
    close();
    m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = -1;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(uint16_t(port));
        rc = ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        rc = ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    if (rc != 0) {
        close();
        return false;
    }
    return true;
}

// send may accept only part of the data, so the loop continues from the first unsent byte.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the test process.
bool Socket::send(const std::string &bytes)
{
    size_t sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return m_fd >= 0;
}

// Appends one chunk of at most limit bytes to out. False covers a closed socket, a timeout, end of
// stream and an error alike, so callers judge by what out contains.
bool Socket::recvSome(std::string &out, int timeoutMs, size_t limit)
{
    if (m_fd < 0)
        return false;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char buffer[65536];
    const ssize_t n = ::recv(m_fd, buffer, std::min(sizeof buffer, limit), 0);
    if (n <= 0)
        return false;
    out.append(buffer, size_t(n));
    return true;
}

std::string Socket::recvExactly(size_t n, int timeoutMs)
{
    std::string out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Passing the missing count as the limit leaves later bytes in the kernel for the next read.
    // With n = 4 and 3 bytes received, the next call asks for 1.
    while (out.size() < n && recvSome(out, remainingMs(deadline), n - out.size())) {
    }
    return out;
}

// Searches everything received so far, so a delimiter split across two reads is still found. The
// result may run past the delimiter, and lacks it after a timeout or close.
std::string Socket::recvUntil(const std::string &delimiter, int timeoutMs)
{
    std::string out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.find(delimiter) == std::string::npos && recvSome(out, remainingMs(deadline))) {
    }
    return out;
}

std::string Socket::recvAll(int timeoutMs)
{
    std::string out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (recvSome(out, remainingMs(deadline))) {
    }
    return out;
}

// Reads and discards data until the peer ends the connection; a receive error such as a reset
// counts as closed too. False means the time ran out first.
bool Socket::waitClosed(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (m_fd < 0)
            return true;
        pollfd p{m_fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, remainingMs(deadline));
        if (rc <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
    }
}

void Socket::shutdownWrite()
{
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_WR);
}

void Socket::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

EchoServer::~EchoServer()
{
    stop();
}

// Listens on a loopback port chosen by the kernel, since the address leaves the port at 0, and
// getsockname then reads the real number into m_port.
bool EchoServer::start(bool v6)
{
    m_listen = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = -1;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        rc = ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin6_port);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    // The pipe is created last, so on any failure here the listening socket is the only thing to
    // close.
    if (rc != 0 || ::listen(m_listen, 1024) != 0 || ::pipe(m_wake) != 0) {
        ::close(m_listen);
        m_listen = -1;
        return false;
    }
    // Until stop has joined this thread, it alone changes m_open and m_workers, which is why they
    // need no lock.
    m_thread = std::thread([this] {
        for (;;) {
            pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
                return;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++m_connections;
            m_open.push_back(fd);
            m_workers.emplace_back([this, fd] { serve(fd); });
        }
    });
    return true;
}

// Echoes until the peer finishes sending or stop is called. It does not close fd: the descriptor
// stays in m_open until stop, so its number cannot be reused by another connection meanwhile.
void EchoServer::serve(int fd)
{
    char buffer[65536];
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // The wake byte is never read, so the pipe stays readable and one write ends the accept
        // thread and every worker.
        if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        size_t sent = 0;
        while (sent < size_t(n)) {
            const ssize_t w = ::send(fd, buffer + sent, size_t(n) - sent, MSG_NOSIGNAL);
            if (w <= 0)
                return;
            sent += size_t(w);
        }
    }
    ::shutdown(fd, SHUT_WR);
}

// The order matters: joining the accept thread first means no new workers appear, then the workers
// are joined, and only then are the descriptors they poll closed. Setting m_listen to -1 makes a
// repeated call, such as the one from the destructor, return at once.
void EchoServer::stop()
{
    if (m_listen < 0)
        return;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(m_wake[1], &byte, 1);
    if (m_thread.joinable())
        m_thread.join();
    for (auto &worker : m_workers)
        worker.join();
    m_workers.clear();
    for (const int fd : m_open)
        ::close(fd);
    m_open.clear();
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    m_listen = -1;
}

// Keeps a loopback port occupied for the lifetime of the object. m_port is set only when both bind
// and listen succeed.
PortBlocker::PortBlocker()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(m_fd, 1) == 0) {
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
}

PortBlocker::~PortBlocker()
{
    ::close(m_fd);
}

// Each line in extraHeaders must end with CRLF, because the blank line that closes the request
// follows directly. The result can include tunnel bytes that arrived together with the response
// head.
std::string httpConnect(Socket &socket, const std::string &authority, const std::string &extraHeaders)
{
    socket.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + extraHeaders + "\r\n");
    return socket.recvUntil("\r\n\r\n", 5000);
}

// Returns 0 once the tunnel is open, the server's own reply code (1 to 255) if it refuses, and -1
// for a short or unexpected answer. User, password and host are each sent behind a one-byte
// length, so they must not exceed 255 bytes.
int socks5Connect(Socket &socket, const std::string &host, int port, const std::string &user,
                  const std::string &password)
{
    const bool auth = !user.empty();
    // Offers exactly one method: 2 for user and password, or 0 for none. The explicit length keeps
    // the zero byte, which would otherwise end the string.
    socket.send(auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3));
    const std::string choice = socket.recvExactly(2, 5000);
    if (choice.size() != 2 || choice[0] != 5)
        return -1;
    if (choice[1] == '\x02') {
        std::string request("\x01", 1);
        request += char(user.size());
        request += user;
        request += char(password.size());
        request += password;
        socket.send(request);
        const std::string status = socket.recvExactly(2, 5000);
        if (status.size() != 2 || status[1] != 0)
            return -1;
    } else if (choice[1] != 0) {
        return -1;
    }
    std::string request("\x05\x01\x00", 3);
    in_addr v4{};
    in6_addr v6{};
    // Literal addresses go out in binary as type 1 or 4. Anything else is sent as a name, type 3,
    // for the proxy to resolve.
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        request += '\x01';
        request.append(reinterpret_cast<const char *>(&v4), 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        request += '\x04';
        request.append(reinterpret_cast<const char *>(&v6), 16);
    } else {
        request += '\x03';
        request += char(host.size());
        request += host;
    }
    // The port goes high byte first: 8080 is 0x1F90, so 0x1F and then 0x90.
    request += char((port >> 8) & 0xff);
    request += char(port & 0xff);
    socket.send(request);
    const std::string head = socket.recvExactly(4, 12000);
    if (head.size() != 4 || head[0] != 5)
        return -1;
    if (head[1] != 0)
        return uint8_t(head[1]);
    // The bound address and port must be consumed, or they would look like the first tunnel data.
    // That is 4 + 2 = 6 bytes for IPv4 and 16 + 2 = 18 for IPv6; other address types end in -1.
    const size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
    if (rest == 0 || socket.recvExactly(rest, 5000).size() != rest)
        return -1;
    return 0;
}

// Returns the status and the body as received. Status 0 means no connection, or a reply that does
// not start as HTTP/1.1, in which case the raw reply is returned for diagnosis.
std::pair<int, std::string> controlRequest(int port, const std::string &method, const std::string &target,
                                           const std::string &body)
{
    Socket socket;
    if (!socket.connect(port))
        return {0, {}};
    // Connection: close makes the server end the stream after its reply, which is what lets
    // recvAll finish before its timeout.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    // A PUT with an empty body still states Content-Length: 0.
    if (!body.empty() || method == "PUT")
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    socket.send(request);
    const std::string reply = socket.recvAll(20000);
    if (reply.rfind("HTTP/1.1 ", 0) != 0)
        return {0, reply};
    // The prefix "HTTP/1.1 " is 9 characters long, so for "HTTP/1.1 204 No Content" atoi starts at
    // 204 and stops at the space.
    const int status = std::atoi(reply.c_str() + 9);
    const auto headEnd = reply.find("\r\n\r\n");
    return {status, headEnd == std::string::npos ? std::string() : reply.substr(headEnd + 4)};
}

std::vector<uint8_t> buildCountryDb(const std::vector<std::pair<std::string, std::string>> &networks)
{
    return clash::mmdb::buildCountryDb(networks, "Test-Country");
}

bool ipv6LoopbackAvailable()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // Creating the socket is not enough: a kernel can support IPv6 while ::1 is not configured,
    // and only the bind shows that.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace coretest
