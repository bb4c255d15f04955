// Helpers for the core's tests: the library loaded by name as a client would load it, a receive
// inbox behind the messaging table, blocking loopback sockets with time-outs, an echo server and
// a writer of small country databases. Plain C++ (the thread-sanitizer tests use it without Qt).
#pragma once

#include "clash_exports.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace coretest {

// The 13 exports, resolved with dlopen/dlsym from the built libclash.so.
struct CoreApi {
    clash_init_native_api_bridge_fn init_native_api_bridge = nullptr;
    clash_set_home_dir_fn set_home_dir = nullptr;
    clash_clash_init_fn clash_init = nullptr;
    clash_set_config_fn set_config = nullptr;
    clash_set_ext_controller_fn set_ext_controller = nullptr;
    clash_parse_options_fn parse_options = nullptr;
    clash_is_config_valid_fn is_config_valid = nullptr;
    clash_get_configs_fn get_configs = nullptr;
    clash_change_config_field_fn change_config_field = nullptr;
    clash_get_proxies_fn get_proxies = nullptr;
    clash_change_proxy_fn change_proxy = nullptr;
    clash_get_traffic_fn get_traffic = nullptr;
    clash_async_test_delay_fn async_test_delay = nullptr;
    void *handle = nullptr;
    std::string error;

    // Loads once per process; check `handle` (and `error`).
    static CoreApi &get();
    static std::string libraryPath();

    // Conveniences over the raw calls (strings copied at once, as a client does).
    std::string configs() const;
    std::string proxies() const;
    std::string traffic() const;
    bool validate(const std::string &path) const;
    bool load(const std::string &path) const; // set_config + parse_options
    long changeField(const std::string &json) const;
    long select(const std::string &group, const std::string &proxy) const;
    void testDelay(const std::string &name, const std::string &url, long timeoutMs, int64_t port) const;
};

// Receive ports behind a ClashBridgeApi table: every post is kept per port.
class Inbox {
public:
    static const ClashBridgeApi *bridge();
    static int64_t newPort();
    // Waits until `port` holds at least `count` messages or `timeoutMs` passed; returns them.
    static std::vector<std::string> waitFor(int64_t port, size_t count, int timeoutMs);
    static std::vector<std::string> messages(int64_t port);
    static size_t total();
};

// A port the system just handed out and took back (the small window is fine for tests), never
// one this process was given before.
int freePort();

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }
    std::string write(const std::string &name, const std::string &content) const;

private:
    std::string m_path;
};

// A blocking client socket on loopback whose reads all time out.
class Socket {
public:
    Socket() = default;
    ~Socket();
    Socket(Socket &&other) noexcept;
    Socket &operator=(Socket &&other) noexcept;

    bool connect(int port, bool v6 = false);
    bool send(const std::string &bytes);
    // Appends what arrives within the time to `out`; false on end of stream, error or time-out.
    bool recvSome(std::string &out, int timeoutMs, size_t limit = 65536);
    // Reads exactly n bytes (never more), or what arrived before the time ran out.
    std::string recvExactly(size_t n, int timeoutMs);
    // Reads until `delimiter` arrived (or the time ran out); returns everything read.
    std::string recvUntil(const std::string &delimiter, int timeoutMs);
    // Reads until the peer closes; returns everything read.
    std::string recvAll(int timeoutMs);
    // True when the peer closed (or reset) the connection within the time.
    bool waitClosed(int timeoutMs);
    void shutdownWrite();
    void close();
    bool isOpen() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Echoes every byte back, on 127.0.0.1 or ::1, one thread per connection.
class EchoServer {
public:
    ~EchoServer();
    bool start(bool v6 = false);
    void stop();
    int port() const { return m_port; }
    int connections() const { return m_connections.load(); }

private:
    void serve(int fd);
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    std::atomic<int> m_connections{0};
    std::thread m_thread;
    std::vector<std::thread> m_workers;
    std::vector<int> m_open;
    std::atomic<bool> m_stopping{false};
};

// Holds a loopback port (bound and listening) so that nobody else can bind it.
class PortBlocker {
public:
    PortBlocker();
    ~PortBlocker();
    PortBlocker(const PortBlocker &) = delete;
    PortBlocker &operator=(const PortBlocker &) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Proxy handshakes as a client speaks them. Each returns the reply head it got.
std::string httpConnect(Socket &socket, const std::string &authority, const std::string &extraHeaders = {});
// The SOCKS5 reply code (0 success), or -1 when the exchange broke off.
int socks5Connect(Socket &socket, const std::string &host, int port, const std::string &user = {},
                  const std::string &password = {});

// One HTTP exchange with the control interface; returns {status, body}, status 0 on failure.
std::pair<int, std::string> controlRequest(int port, const std::string &method, const std::string &target,
                                           const std::string &body = {});

// A country database in the MaxMind DB format mapping IPv4 networks ("a.b.c.d/n") to ISO codes.
std::vector<uint8_t> buildCountryDb(const std::vector<std::pair<std::string, std::string>> &networks);

// Whether ::1 can be bound here.
bool ipv6LoopbackAvailable();

} // namespace coretest
