// The core's one instance: its threads, the configuration in force and what the exports do.
#pragma once

#include "clash_bridge.h"
#include "config.h"
#include "net.h"

#include <atomic>
#include <vector>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace clash {

class ControlServer;

enum class InboundKind { Mixed, Http, Socks };

// Why a configuration was not put in force.
enum class ApplyFailure { None, Unreadable, Invalid, Listeners };

// Starts serving one accepted connection on the event loop.
void startSession(class Engine &engine, tcp::socket socket, InboundKind kind);
// Starts one delay test on the event loop; posts its result exactly once.
void startDelayTest(class Engine &engine, std::string name, std::string url, int timeoutMs, int64_t port);
// The same measurement for the core's own use (groups testing their members): `done` gets the
// delay, or -1, exactly once on the event loop.
void startDelayProbe(class Engine &engine, std::string name, std::string url, int timeoutMs,
                     std::function<void(int)> done);

class Engine {
public:
    static Engine &instance();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    ~Engine();

    // The exports' work; safe from any thread.
    void setBridge(const ClashBridgeApi *api);
    int setHomeDir(const std::string &dir);
    int init(const std::string &dir);
    int setConfigPath(const std::string &path);
    int setExtController(uint64_t port);
    int parseOptions();
    int isConfigValid(const std::string &path) const;
    std::string configsJson() const;
    int changeConfigField(const std::string &json);
    std::string proxiesJson() const;
    int changeProxy(const std::string &group, const std::string &proxy);
    std::string trafficJson() const;
    void asyncTestDelay(std::string name, std::string url, long timeoutMs, int64_t port);

    // Loads a file and puts it in force; empty on success, otherwise why not.
    std::string applyConfigFile(const std::string &path, ApplyFailure *failure = nullptr);
    // True when `path` is absolute and resolves (links followed) to a regular file inside the
    // home directory; `resolved` is then that file's real path.
    bool confinedPath(const std::string &path, std::string &resolved) const;

    // For the data path.
    std::shared_ptr<const Snapshot> snapshot() const;
    void countUp(size_t bytes) { m_upTotal.fetch_add(bytes, std::memory_order_relaxed); }
    void countDown(size_t bytes) { m_downTotal.fetch_add(bytes, std::memory_order_relaxed); }
    void recordDelay(const std::string &name, int delay);
    void postToPort(int64_t port, const std::string &text);
    asio::io_context &io() { return m_io; }

private:
    Engine();

    struct Listener {
        explicit Listener(asio::io_context &io) : acceptor(io) {}
        tcp::acceptor acceptor;
        InboundKind kind = InboundKind::Mixed;
    };
    using ListenerKey = std::pair<std::string, uint16_t>;

    std::string resolvePath(const std::string &path) const;
    // Runs fn on the event loop and waits for it.
    void runOnLoop(const std::function<void()> &fn);
    // Event loop only: makes the listeners match `general`; all or nothing.
    std::string applyListeners(const General &general);
    awaitable<void> acceptLoop(std::shared_ptr<Listener> listener);
    void tickTraffic();
    std::shared_ptr<const CountryDb> countriesFor(const Config &config);
    // Puts a configuration in force for new connections, keeping the selections that still fit.
    void publish(std::shared_ptr<const Config> config, const General &general,
                 std::shared_ptr<const CountryDb> countries);

    asio::io_context m_io{1};
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    asio::steady_timer m_trafficTimer;
    std::thread m_loopThread;

    // Serialises whole configuration changes (exports and the control interface).
    std::mutex m_applyMutex;

    mutable std::mutex m_stateMutex;
    std::string m_homeDir;
    std::string m_configPath;
    std::shared_ptr<const Snapshot> m_snapshot;
    // Selections made through change_proxy, by group.
    std::map<std::string, std::string> m_chosen;
    // A vector, not a deque: a deque takes half a kilobyte per node for one or two entries.
    std::map<std::string, std::vector<std::pair<int64_t, int>>> m_history;
    std::shared_ptr<const CountryDb> m_countries;
    std::string m_countriesKey;

    std::mutex m_bridgeMutex;
    const ClashBridgeApi *m_bridge = nullptr;

    std::atomic<uint64_t> m_upTotal{0};
    std::atomic<uint64_t> m_downTotal{0};
    mutable std::mutex m_trafficMutex;
    std::array<std::pair<uint64_t, uint64_t>, 10> m_trafficRing{};
    size_t m_trafficPos = 0;

    std::mutex m_controlMutex;
    std::unique_ptr<ControlServer> m_control;

    // Event loop only.
    std::map<ListenerKey, std::shared_ptr<Listener>> m_listeners;
};

} // namespace clash
