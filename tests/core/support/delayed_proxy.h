// An HTTP CONNECT node on loopback that answers each CONNECT after a delay of its own and never
// dials anywhere: behind the tunnel it answers an HTTP request itself (204) and echoes anything
// else. Records the target of every CONNECT, so tests see which node carried which destination.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace coretest {

class DelayedProxy {
public:
    DelayedProxy() = default;
    ~DelayedProxy();
    DelayedProxy(const DelayedProxy &) = delete;
    DelayedProxy &operator=(const DelayedProxy &) = delete;

    // Listens on 127.0.0.1 (`port` 0: the system chooses; else that port again after a stop).
    bool start(int port = 0);
    // Closes the listener and every open tunnel: later connections are refused.
    void stop();
    void setDelayMs(int ms) { m_delayMs = ms; }
    int port() const { return m_port; }
    // "host:port" of every CONNECT so far, in order.
    std::vector<std::string> targets() const;
    // How many CONNECTs went to `hostPort`.
    int countOf(const std::string &hostPort) const;

private:
    void serve(int fd);

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    std::atomic<int> m_delayMs{0};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::vector<std::string> m_targets;
};

} // namespace coretest
