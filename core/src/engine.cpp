/*
 * Runs the proxy core around one event-loop thread: it loads configurations, opens the listening
 * ports, hands accepted sockets to sessions and answers its callers with return codes or JSON.
 * What readers need sits in a Snapshot that isn't altered once published; a change builds a new
 * one and swaps the pointer under m_stateMutex. Applying a file goes from loading through
 * applyListeners() to publish(), so an error on the way leaves the previous snapshot in force.
 * Changes are serialized by m_applyMutex, which is taken before m_stateMutex, and listeners are
 * touched on the loop thread through runOnLoop().
 */
#include "engine.h"

#include "cloexec.h"
#include "control.h"
#include "groups.h"
#include "log.h"

#include <asio/ssl/error.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>

namespace clash {

namespace {

// Together with the length of the traffic ring this sets the period trafficJson() measures over;
// changing one without the other changes its figures.
constexpr auto kTrafficTick = std::chrono::milliseconds(100);
constexpr size_t kHistoryLength = 10;

// Formats Unix seconds as UTC, so 0 gives "1970-01-01T00:00:00Z". gmtime_r fills a local buffer,
// where gmtime would share one between threads.
std::string isoTime(int64_t seconds)
{
    const std::time_t t = std::time_t(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The address the listeners really bind to. bindAddress counts only while allowLan is on, and "*"
// stands for all IPv4 interfaces.
std::string listenAddress(const General &general)
{
    if (!general.allowLan)
        return "127.0.0.1";
    return general.bindAddress == "*" ? "0.0.0.0" : general.bindAddress;
}

// Compares the effective addresses, not the settings: with allowLan off on both sides, two
// different bindAddress values are still the same listeners.
bool sameListeners(const General &a, const General &b)
{
    return a.port == b.port && a.socksPort == b.socksPort && a.mixedPort == b.mixedPort &&
           listenAddress(a) == listenAddress(b);
}

} // namespace

// Built on the first call and destroyed at process exit, which is why the constructor has to care
// about what must outlive it.
Engine &Engine::instance()
{
    static Engine engine;
    return engine;
}

// The work guard keeps m_io.run() from returning while nothing is pending; the destructor releases
// it.
Engine::Engine() : m_work(asio::make_work_guard(m_io)), m_trafficTimer(m_io)
{
    // A proxy holds two descriptors per connection; the usual soft limit of 1024 would cap it
    // near 500 connections, so take what the hard limit allows.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // Capped at 1048576: a hard limit of 524288 is taken whole, an unlimited one is cut to the
        // cap.
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, rlim_t(1) << 20);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // OpenSSL registers its own exit clean-up at first use: doing that now makes it run after
    // this object is gone, so the loop thread can still release its per-thread state.
    OPENSSL_init_ssl(0, nullptr);
    // Error categories are function statics: create them before this object so they outlive it.
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)asio::error::get_ssl_category();
    (void)asio::ssl::error::get_stream_category();

    // An empty configuration is in place before the loop thread starts, so snapshot() has
    // something to return from the first call on. It has no autoGroups, hence the null checks
    // where those are used.
    auto snapshot = std::make_shared<Snapshot>();
    auto empty = parseConfigText({});
    snapshot->config = empty.config;
    snapshot->general = empty.config->general;
    m_snapshot = std::move(snapshot);

    // Armed before the thread exists, so this first use of the timer can't run alongside the loop;
    // later ticks run on it.
    tickTraffic();
    m_loopThread = std::thread([this] {
        m_io.run();
        OPENSSL_thread_stop();
    });
}

// The order matters: the control interface goes first because it works on this engine, then the
// loop is stopped and joined, and only then is m_listeners cleared, when no handler can be using
// it.
Engine::~Engine()
{
    {
        std::lock_guard lock(m_controlMutex);
        m_control.reset();
    }
    m_work.reset();
    m_io.stop();
    if (m_loopThread.joinable())
        m_loopThread.join();
    // Acceptors and the connections' coroutines go with the loop's pending work.
    m_listeners.clear();
}

// Null, or a table with a version below 1, detaches the bridge. Only the pointer is kept, so the
// table must stay valid until another call replaces it.
void Engine::setBridge(const ClashBridgeApi *api)
{
    if (api && api->version < 1)
        api = nullptr;
    // Waits for a post in progress, so that after a detach the old table is never touched again.
    std::lock_guard lock(m_bridgeMutex);
    m_bridge = api;
}

// The lock is held during the callback, which therefore must not call back into setBridge() or
// postToPort(). The text pointer is good for the length of the call, so the receiver has to copy
// what it keeps.
void Engine::postToPort(int64_t port, const std::string &text)
{
    std::lock_guard lock(m_bridgeMutex);
    if (!m_bridge || !m_bridge->post_text) {
        logLine(LogLevel::Warning,
                "no messaging bridge: a result for port " + std::to_string(port) + " is lost");
        return;
    }
    m_bridge->post_text(port, text.c_str());
}

// The directory is stored even when it doesn't exist; -1 merely tells the caller so. The disk is
// looked at before the lock is taken, to keep readers from waiting on it.
int Engine::setHomeDir(const std::string &dir)
{
    std::error_code ec;
    const bool exists = std::filesystem::is_directory(dir, ec);
    std::lock_guard lock(m_stateMutex);
    m_homeDir = dir;
    return exists ? 0 : -1;
}

int Engine::init(const std::string &dir)
{
    return setHomeDir(dir);
}

// With home "/data", "a.yaml" becomes "/data/a.yaml"; an absolute or empty path, or any path
// before a home is set, comes back unchanged. It locks m_stateMutex itself, so callers must not
// hold it.
std::string Engine::resolvePath(const std::string &path) const
{
    std::lock_guard lock(m_stateMutex);
    if (path.empty() || std::filesystem::path(path).is_absolute() || m_homeDir.empty())
        return path;
    return (std::filesystem::path(m_homeDir) / path).string();
}

// The path is resolved now, so a later change of the home directory doesn't move it. Like the home
// directory it is stored even if the file is missing.
int Engine::setConfigPath(const std::string &path)
{
    const std::string resolved = resolvePath(path);
    std::error_code ec;
    const bool exists = std::filesystem::is_regular_file(resolved, ec);
    std::lock_guard lock(m_stateMutex);
    m_configPath = resolved;
    return exists ? 0 : -1;
}

// Returns 0 on success and -1 for a port above 65535 or one that can't be opened, in which case a
// running interface carries on. Asking for the port already in use does nothing.
int Engine::setExtController(uint64_t port)
{
    if (port > 65535)
        return -1;
    std::lock_guard lock(m_controlMutex);
    if (m_control && port != 0 && m_control->port() == port)
        return 0;
    if (port == 0) {
        m_control.reset(); // 0 turns the control interface off
        return 0;
    }
    // The running interface stays until the new one is up.
    auto server = std::make_unique<ControlServer>(*this);
    std::string error;
    if (!server->start(uint16_t(port), error)) {
        logLine(LogLevel::Error, error);
        return -1;
    }
    logLine(LogLevel::Info, "control interface on 127.0.0.1:" + std::to_string(port));
    m_control = std::move(server);
    return 0;
}

// The path is copied out under the lock and the lock released, because applyConfigFile() takes the
// same mutex further down.
int Engine::parseOptions()
{
    std::string path;
    {
        std::lock_guard lock(m_stateMutex);
        path = m_configPath;
    }
    return applyConfigFile(path).empty() ? 0 : 1;
}

// Loads the file as applying it would, then discards the result: neither the listeners nor the
// snapshot change.
int Engine::isConfigValid(const std::string &path) const
{
    const auto result = loadConfigFile(resolvePath(path));
    if (!result.config)
        logLine(LogLevel::Info, "configuration rejected: " + result.error);
    return result.config ? 0 : 1;
}

// Runs fn on the loop thread and returns when it is done, which is why fn and the lambda may refer
// to the caller's locals. On the loop thread itself it calls fn directly, since waiting there
// would block the very thread that has to run it. From other threads the loop must be running.
void Engine::runOnLoop(const std::function<void()> &fn)
{
    if (m_io.get_executor().running_in_this_thread()) {
        fn();
        return;
    }
    std::promise<void> done;
    asio::post(m_io, [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

// Returns the country database the rules need, or null when none does or it can't be opened. A
// GEOIP rule for "LAN" needs no database, so a configuration with only that one never looks for
// the file.
std::shared_ptr<const CountryDb> Engine::countriesFor(const Config &config)
{
    const bool needed = std::any_of(config.rules.begin(), config.rules.end(), [](const Rule &rule) {
        return rule.kind == RuleKind::GeoIp && rule.payload != "LAN";
    });
    if (!needed)
        return nullptr;
    const std::string path = resolvePath("Country.mmdb");
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        logLine(LogLevel::Warning, "GEOIP rules match nothing: no country database at " + path);
        return nullptr;
    }
    // Path, size and modification time to the nanosecond identify the file's content: a replaced
    // database gets a new key and is opened again, an unchanged one is shared with the previous
    // configuration.
    const std::string key = path + ":" + std::to_string(info.st_size) + ":" +
                            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    {
        std::lock_guard lock(m_stateMutex);
        if (key == m_countriesKey)
            return m_countries;
    }
    std::string error;
    auto db = CountryDb::open(path, &error);
    if (!db)
        logLine(LogLevel::Warning, "GEOIP rules match nothing: " + error);
    // A failed open is remembered too, as null under this key, so a broken file isn't opened again
    // until it changes.
    std::lock_guard lock(m_stateMutex);
    m_countriesKey = key;
    m_countries = db;
    return db;
}

// Builds the next snapshot and swaps it in. Both callers hold m_applyMutex, so the state they
// started from can't be replaced by another apply in between.
void Engine::publish(std::shared_ptr<const Config> config, const General &general,
                     std::shared_ptr<const CountryDb> countries)
{
    auto next = std::make_shared<Snapshot>();
    next->config = std::move(config);
    next->general = general;
    next->countries = std::move(countries);
    std::lock_guard lock(m_stateMutex);
    // Compared by pointer: changeConfigField() passes the current config again and keeps the
    // running groups, while a reload brings a new object, even from an unchanged file, and gets
    // new groups that inherit from the old ones.
    if (m_snapshot->config == next->config) {
        next->autoGroups = m_snapshot->autoGroups;
    } else {
        next->autoGroups = std::make_shared<AutoGroups>(*this, next->config);
        if (m_snapshot->autoGroups)
            next->autoGroups->inherit(*m_snapshot->autoGroups);
        // The handler owns both sets, so they live until it has run, and the old timers stop
        // before the new ones start.
        auto retired = m_snapshot->autoGroups;
        // Their timers live on the event loop.
        asio::post(m_io, [retired, fresh = next->autoGroups] {
            if (retired)
                retired->stop();
            fresh->start();
        });
    }
    // A user's choice survives a reload while its group is still a selector holding that member;
    // other groups start at their default.
    for (const auto &group : next->config->groups) {
        if (group.kind != GroupKind::Select)
            continue;
        // A choice that doesn't fit now stays in m_chosen, so it returns if a later configuration
        // has the member again.
        const auto chosen = m_chosen.find(group.name);
        if (chosen != m_chosen.end() &&
            std::find(group.members.begin(), group.members.end(), chosen->second) != group.members.end())
            next->selected[group.name] = chosen->second;
        else
            next->selected[group.name] = next->config->defaultSelection(group);
    }
    m_snapshot = std::move(next);
    setLogLevel(general.logLevel);
}

// Accepts an absolute path to an existing regular file below the home directory. canonical()
// resolves ".." and symbolic links first, so a link inside the home is judged by where it leads.
// resolved is written only when the result is true.
bool Engine::confinedPath(const std::string &path, std::string &resolved) const
{
    std::string home;
    {
        std::lock_guard lock(m_stateMutex);
        home = m_homeDir;
    }
    if (home.empty() || path.empty() || !std::filesystem::path(path).is_absolute())
        return false;
    std::error_code ec;
    const auto base = std::filesystem::canonical(home, ec);
    if (ec)
        return false;
    const auto target = std::filesystem::canonical(path, ec);
    if (ec)
        return false;
    // Whole components, so that "/home/a/clash-x" is not taken for inside "/home/a/clash".
    const auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    // The file is inside when all of base is matched and something remains: for "/data" and
    // "/data/p/c.yaml", b is at its end and t at "p". If t is at its end too, the path is the home
    // itself.
    if (b != base.end() || t == target.end())
        return false;
    if (!std::filesystem::is_regular_file(target, ec))
        return false;
    resolved = target.string();
    return true;
}

// Returns an empty string on success, otherwise the error, with its kind in failure if that is
// given. m_applyMutex is held from loading to publishing, so two applies can't mix one's listeners
// with the other's snapshot.
std::string Engine::applyConfigFile(const std::string &rawPath, ApplyFailure *failure)
{
    std::lock_guard apply(m_applyMutex);
    const std::string path = resolvePath(rawPath);
    auto result = loadConfigFile(path);
    if (!result.config) {
        logLine(LogLevel::Warning, "configuration not applied: " + result.error);
        if (failure)
            *failure = result.unreadable ? ApplyFailure::Unreadable : ApplyFailure::Invalid;
        return result.error;
    }
    std::string error;
    // The listeners come before publish() because they are the step that can still fail; the old
    // snapshot is untouched until they are up.
    runOnLoop([&] { error = applyListeners(result.config->general); });
    if (!error.empty()) {
        logLine(LogLevel::Warning, "configuration not applied: " + error);
        if (failure)
            *failure = ApplyFailure::Listeners;
        return error;
    }
    auto countries = countriesFor(*result.config);
    const General general = result.config->general;
    publish(result.config, general, std::move(countries));
    logLine(LogLevel::Info, "configuration in force: " + path);
    return {};
}

// Moves the listening sockets to what general asks for, or puts them back and returns the error.
// Must run on the loop thread, which the accept loops share. A port of 0 means that inbound is
// off.
std::string Engine::applyListeners(const General &general)
{
    struct Wanted {
        ListenerKey key;
        InboundKind kind;
    };
    const std::string address = listenAddress(general);
    std::vector<Wanted> wanted;
    if (general.mixedPort)
        wanted.push_back({{address, uint16_t(general.mixedPort)}, InboundKind::Mixed});
    if (general.port)
        wanted.push_back({{address, uint16_t(general.port)}, InboundKind::Http});
    if (general.socksPort)
        wanted.push_back({{address, uint16_t(general.socksPort)}, InboundKind::Socks});

    // next becomes the complete new m_listeners; the three after it record what was changed along
    // the way, for rollback() to undo.
    std::map<ListenerKey, std::shared_ptr<Listener>> next;
    std::map<ListenerKey, InboundKind> oldKinds;
    std::vector<std::shared_ptr<Listener>> opened;
    std::vector<ListenerKey> closedEarly;

    // Opens, binds and listens, skipping the remaining steps after the first error and closing a
    // half-opened acceptor, so a failed listener holds no port.
    auto open = [&](Listener &listener, const ListenerKey &key) {
        asio::error_code ec;
        const tcp::endpoint endpoint(asio::ip::make_address(key.first, ec), key.second);
        if (ec)
            return ec;
        listener.acceptor.open(endpoint.protocol(), ec);
        closeOnExec(listener.acceptor);
        // Has to precede bind() to have an effect. It lets a port be taken again while old
        // connections on it are still in TIME_WAIT.
        if (!ec)
            listener.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            listener.acceptor.bind(endpoint, ec);
        if (!ec)
            listener.acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            asio::error_code ignored;
            listener.acceptor.close(ignored);
        }
        return ec;
    };
    // The newly opened sockets are closed first, since they may hold the very ports the
    // early-closed listeners need back.
    auto rollback = [&] {
        asio::error_code ignored;
        for (auto &listener : opened)
            listener->acceptor.close(ignored);
        for (const auto &[key, kind] : oldKinds)
            m_listeners[key]->kind = kind;
        // These need a new Listener and accept loop, because the old loop ends once its acceptor
        // is closed. If a port can't be reopened, the closed entry stays in the map.
        for (const auto &key : closedEarly) {
            auto listener = m_listeners[key];
            auto fresh = std::make_shared<Listener>(m_io);
            fresh->kind = listener->kind;
            if (!open(*fresh, key)) {
                m_listeners[key] = fresh;
                asio::co_spawn(m_io, acceptLoop(fresh), asio::detached);
            }
        }
    };

    for (const auto &w : wanted) {
        const auto existing = m_listeners.find(w.key);
        // An entry whose acceptor is closed counts as absent and is opened anew.
        if (existing != m_listeners.end() && existing->second->acceptor.is_open()) {
            oldKinds.emplace(w.key, existing->second->kind);
            // Changed in place: acceptLoop() reads the kind for each new socket, so moving port
            // 7890 from mixed to HTTP needs no rebind and leaves existing connections alone.
            existing->second->kind = w.kind;
            next[w.key] = existing->second;
            continue;
        }
        auto listener = std::make_shared<Listener>(m_io);
        listener->kind = w.kind;
        auto ec = open(*listener, w.key);
        if (ec == asio::error::address_in_use) {
            // The port may be held by one of our own listeners on another address that is going away.
            for (auto &[key, old] : m_listeners) {
                const bool kept =
                    std::any_of(wanted.begin(), wanted.end(), [&](const Wanted &o) { return o.key == key; });
                if (key.second == w.key.second && !kept && old->acceptor.is_open()) {
                    asio::error_code ignored;
                    old->acceptor.close(ignored);
                    closedEarly.push_back(key);
                }
            }
            if (!closedEarly.empty())
                ec = open(*listener, w.key);
        }
        if (ec) {
            rollback();
            return "cannot listen on " + w.key.first + ":" + std::to_string(w.key.second) + ": " +
                   ec.message();
        }
        opened.push_back(listener);
        next[w.key] = listener;
    }
    // Reached only when every wanted port is open, so the listeners no longer wanted can go
    // without a way back.
    for (auto &[key, listener] : m_listeners) {
        if (!next.count(key)) {
            asio::error_code ignored;
            listener->acceptor.close(ignored);
        }
    }
    m_listeners = std::move(next);
    // Only new listeners get an accept loop; a reused one still has its own, and a second would
    // compete for the same acceptor. Until the loop runs, the kernel queues incoming connections.
    for (auto &listener : opened) {
        asio::co_spawn(m_io, acceptLoop(listener), asio::detached);
        logLine(LogLevel::Info, std::string(listener->kind == InboundKind::Mixed  ? "mixed"
                                            : listener->kind == InboundKind::Http ? "HTTP"
                                                                                  : "SOCKS") +
                                    " proxy listening on " +
                                    listener->acceptor.local_endpoint().address().to_string() + ":" +
                                    std::to_string(listener->acceptor.local_endpoint().port()));
    }
    return {};
}

// Serves one listener until its acceptor is closed. The coroutine holds the listener, so it
// outlives its removal from m_listeners.
awaitable<void> Engine::acceptLoop(std::shared_ptr<Listener> listener)
{
    for (;;) {
        auto [ec, socket] = co_await listener->acceptor.async_accept(use_nothrow);
        if (ec) {
            // Closing the acceptor is how applyListeners() ends this loop; other errors are taken
            // as passing ones.
            if (ec == asio::error::operation_aborted || !listener->acceptor.is_open())
                co_return;
            // Out of descriptors or buffers: back off instead of spinning.
            logLine(LogLevel::Warning, "accept failed: " + ec.message());
            asio::steady_timer pause(m_io, std::chrono::milliseconds(100));
            co_await pause.async_wait(use_nothrow);
            continue;
        }
        closeOnExec(socket);
        asio::error_code ignored;
        // Sends small writes at once instead of gathering them. A failure is ignored because the
        // connection works without it.
        socket.set_option(tcp::no_delay(true), ignored);
        startSession(*this, std::move(socket), listener->kind);
    }
}

// The lock covers just the copy of the pointer. The caller then reads one consistent state without
// a lock for as long as it keeps it, even after a newer one is published.
std::shared_ptr<const Snapshot> Engine::snapshot() const
{
    std::lock_guard lock(m_stateMutex);
    return m_snapshot;
}

std::string Engine::configsJson() const
{
    const auto s = snapshot();
    const General &g = s->general;
    nlohmann::ordered_json json;
    json["port"] = g.port;
    json["socks-port"] = g.socksPort;
    json["redir-port"] = 0;
    json["tproxy-port"] = 0;
    json["mixed-port"] = g.mixedPort;
    // Only the user names: the passwords stay in the file.
    auto users = nlohmann::ordered_json::array();
    for (const auto &account : g.authentication)
        users.push_back(account.user);
    json["authentication"] = users;
    json["allow-lan"] = g.allowLan;
    json["bind-address"] = g.bindAddress;
    json["mode"] = modeName(g.mode);
    json["log-level"] = logLevelName(g.logLevel);
    json["ipv6"] = g.ipv6;
    // Bytes that aren't valid UTF-8 are replaced; by default dump() would throw on them.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Applies a JSON object of settings, all or none: the fields go into a copy of General, and an
// unknown key or a bad value returns 1 before anything is used. {"allow-lan":true,"port":70000}
// therefore leaves allow-lan as it was.
int Engine::changeConfigField(const std::string &text)
{
    // The last argument turns exceptions off, so bad text yields a discarded value instead.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object() || json.empty())
        return 1;
    std::lock_guard apply(m_applyMutex);
    const auto current = snapshot();
    General general = current->general;
    auto portOf = [](const nlohmann::json &value, int &out) {
        if (!value.is_number_integer())
            return false;
        const auto port = value.get<int64_t>();
        if (port < 0 || port > 65535)
            return false;
        out = int(port);
        return true;
    };
    for (const auto &[key, value] : json.items()) {
        bool ok = false;
        // In the allow-lan case the comma yields true after the assignment, so that setting it to
        // false isn't mistaken for a failure.
        if (key == "mode")
            ok = value.is_string() && parseMode(value.get<std::string>(), general.mode);
        else if (key == "log-level")
            ok = value.is_string() && parseLogLevel(value.get<std::string>(), general.logLevel);
        else if (key == "port")
            ok = portOf(value, general.port);
        else if (key == "socks-port")
            ok = portOf(value, general.socksPort);
        else if (key == "mixed-port")
            ok = portOf(value, general.mixedPort);
        else if (key == "allow-lan")
            ok = value.is_boolean() && ((general.allowLan = value.get<bool>()), true);
        if (!ok) {
            logLine(LogLevel::Warning, "change_config_field: cannot set " + key);
            return 1;
        }
    }
    // Two inbounds can't share a port, but several may be 0, which is off: 7890, 0, 0 passes and
    // 7890, 7890, 0 doesn't. Checked after all fields are in, so the order of the keys doesn't
    // matter.
    const int ports[] = {general.port, general.socksPort, general.mixedPort};
    for (int i = 0; i < 3; ++i) {
        for (int j = i + 1; j < 3; ++j) {
            if (ports[i] != 0 && ports[i] == ports[j])
                return 1;
        }
    }
    // A change of mode or log level alone skips the trip to the loop thread.
    if (!sameListeners(general, current->general)) {
        std::string error;
        runOnLoop([&] { error = applyListeners(general); });
        if (!error.empty()) {
            logLine(LogLevel::Warning, "change_config_field: " + error);
            return 1;
        }
    }
    // The change lives in the snapshot's General, not in the config or its file, so the next
    // applied file overrides it.
    publish(current->config, general, current->countries);
    return 0;
}

std::string Engine::proxiesJson() const
{
    const auto s = snapshot();
    std::map<std::string, std::vector<std::pair<int64_t, int>>> history;
    {
        // Copied out so that building the document, which can be long, doesn't hold the lock.
        std::lock_guard lock(m_stateMutex);
        history = m_history;
    }
    auto historyOf = [&](const std::string &name) {
        auto list = nlohmann::ordered_json::array();
        const auto it = history.find(name);
        if (it != history.end()) {
            for (const auto &[time, delay] : it->second)
                list.push_back(nlohmann::ordered_json{{"time", isoTime(time)}, {"delay", delay}});
        }
        return list;
    };
    // Written entry by entry: inserting into one ordered object looks every key up again, which
    // made a large subscription's document quadratic. Names are unique (the loader checks).
    constexpr auto replace = nlohmann::ordered_json::error_handler_t::replace;
    std::string text = "{\"proxies\":{";
    bool first = true;
    auto add = [&](const std::string &name, const nlohmann::ordered_json &entry) {
        if (!first)
            text += ',';
        first = false;
        // The name goes through the JSON library as well, which quotes it and escapes what needs
        // escaping.
        text += nlohmann::ordered_json(name).dump(-1, ' ', false, replace);
        text += ':';
        text += entry.dump(-1, ' ', false, replace);
    };
    for (const auto &proxy : s->config->proxies) {
        nlohmann::ordered_json entry;
        entry["type"] = proxy.type;
        entry["name"] = proxy.name;
        entry["udp"] = false;
        entry["history"] = historyOf(proxy.name);
        add(proxy.name, entry);
    }
    for (const auto &group : s->config->groups) {
        nlohmann::ordered_json entry;
        entry["type"] = group.type;
        entry["name"] = group.name;
        std::string now;
        // A selector answers from the snapshot and an automatic group from its live state, or with
        // its first member while there are no autoGroups. A relay has no current member, so "now"
        // stays empty.
        if (group.kind == GroupKind::Select)
            now = s->selectionOf(group);
        else if (group.kind != GroupKind::Relay)
            now = s->autoGroups ? s->autoGroups->now(group) : group.members.front();
        entry["now"] = now;
        entry["all"] = group.members;
        entry["udp"] = false;
        entry["history"] = historyOf(group.name);
        add(group.name, entry);
    }
    text += "}}";
    return text;
}

// Returns 0 when switched, 1 for an unknown group, 2 for a group that isn't a selector and 3 for a
// proxy that isn't its member. m_chosen keeps the choice for later reloads, the new snapshot makes
// it count now.
int Engine::changeProxy(const std::string &groupName, const std::string &proxy)
{
    std::lock_guard apply(m_applyMutex);
    std::lock_guard lock(m_stateMutex);
    const Group *group = m_snapshot->config->findGroup(groupName);
    if (!group)
        return 1;
    if (group->kind != GroupKind::Select)
        return 2;
    if (std::find(group->members.begin(), group->members.end(), proxy) == group->members.end())
        return 3;
    m_chosen[groupName] = proxy;
    // Others may be reading the published snapshot without a lock, so a copy is changed and
    // swapped in.
    auto next = std::make_shared<Snapshot>(*m_snapshot);
    next->selected[groupName] = proxy;
    m_snapshot = std::move(next);
    return 0;
}

void Engine::recordDelay(const std::string &name, int delay)
{
    std::lock_guard lock(m_stateMutex);
    auto &list = m_history[name];
    // Room for the whole history at once: the automatic groups' rounds fill it within minutes, and
    // growing it then would make an idle client's memory creep.
    if (list.capacity() < kHistoryLength)
        list.reserve(kHistoryLength);
    // Leaves nine entries for the new one to join: with ten, exactly the oldest goes.
    if (list.size() >= kHistoryLength)
        list.erase(list.begin(), list.end() - (kHistoryLength - 1));
    // As Clash cores do, a failed test shows as 0 in the history.
    list.emplace_back(int64_t(std::time(nullptr)), delay < 0 ? 0 : delay);
}

// Stores the running totals, moves on to the oldest slot and arms itself again. An error on the
// timer ends the chain.
void Engine::tickTraffic()
{
    {
        std::lock_guard lock(m_trafficMutex);
        m_trafficRing[m_trafficPos] = {m_upTotal.load(std::memory_order_relaxed),
                                       m_downTotal.load(std::memory_order_relaxed)};
        m_trafficPos = (m_trafficPos + 1) % m_trafficRing.size();
    }
    m_trafficTimer.expires_after(kTrafficTick);
    m_trafficTimer.async_wait([this](asio::error_code ec) {
        if (!ec)
            tickTraffic();
    });
}

std::string Engine::trafficJson() const
{
    uint64_t up = 0;
    uint64_t down = 0;
    {
        std::lock_guard lock(m_trafficMutex);
        // The slot about to be overwritten holds the sample from one second ago.
        const auto &[oldUp, oldDown] = m_trafficRing[m_trafficPos];
        // The counters only hold totals, so the figure is a difference: 5000 bytes now against
        // 3000 in the old slot gives 2000.
        up = m_upTotal.load(std::memory_order_relaxed) - oldUp;
        down = m_downTotal.load(std::memory_order_relaxed) - oldDown;
    }
    return nlohmann::ordered_json{{"Up", up}, {"Down", down}}.dump();
}

// Returns at once; the result comes later through the port. The start is posted so that the test's
// timer and coroutine are set up on the loop thread.
void Engine::asyncTestDelay(std::string name, std::string url, long timeoutMs, int64_t port)
{
    // Zero or less means 5000 ms, and 120000 becomes 60000. The cap is applied before the cast, so
    // a large long can't overflow the int.
    const int timeout = timeoutMs <= 0 ? 5000 : int(std::min<long>(timeoutMs, 60000));
    asio::post(m_io, [this, name = std::move(name), url = std::move(url), timeout, port]() mutable {
        startDelayTest(*this, std::move(name), std::move(url), timeout, port);
    });
}

} // namespace clash
