/*
 * Runs a ClashService on a loadable core whose answers come from a JSON object. Setters that
 * change those answers edit m_script and send all of it again; setGroups and setMode then also
 * bring the service's own state in line. setHasProxies and setProxyEnabled act on the service
 * alone. setHasProxies(true) reuses the document that setGroups stored, so setGroups has to come
 * first.
 */
#include "support/scripted_clash_service.h"

#include "runtime/async.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "service/subscription_cache_service.h"

#include <QLibrary>

using namespace Qt::StringLiterals;

namespace tavren::test {

namespace {
QLibrary &fakeCore()
{
    // One static library serves script() and calls(). Its path is fixed at the first use, so
    // changing the environment variable later has no effect here.
    static QLibrary library(ScriptedCore::libraryPath());
    if (!library.isLoaded() && !library.load())
        qFatal("stand-in core not loaded: %s", qPrintable(library.errorString()));
    return library;
}

SubscriptionCacheService &cacheFor(SubscriptionCacheService *cache)
{
    if (cache)
        return *cache;
    auto &registry = ServiceRegistry::instance();
    // Checked first, so that a cache a test registered earlier is the one used.
    if (!registry.isRegistered<SubscriptionCacheService>())
        registry.put(std::make_unique<SubscriptionCacheService>(SettingsStore::instance()));
    return registry.find<SubscriptionCacheService>();
}

ClashServiceOptions scriptedOptions(const QString &supportDirectory)
{
    ClashServiceOptions options;
    options.libraryFile = ScriptedCore::libraryPath();
    options.supportDirectory = supportDirectory;
    options.runDaemon = false;
    options.desktop = true;
    return options;
}
} // namespace

QString ScriptedCore::libraryPath()
{
    const QString fromEnvironment = qEnvironmentVariable("TAVREN_FAKE_CORE");
    return fromEnvironment.isEmpty() ? QStringLiteral(TAVREN_FAKE_CORE_PATH) : fromEnvironment;
}

void ScriptedCore::script(const nlohmann::ordered_json &values)
{
    using ScriptFn = void (*)(const char *);
    auto fn = reinterpret_cast<ScriptFn>(fakeCore().resolve("fake_core_script"));
    // A core without this export is left unscripted, with no error. The dumped text lives only for
    // the duration of the call.
    if (fn)
        fn(values.dump().c_str());
}

QStringList ScriptedCore::calls()
{
    using CallsFn = const char *(*)();
    auto fn = reinterpret_cast<CallsFn>(fakeCore().resolve("fake_core_calls"));
    // The core returns one string with entries separated by semicolons. A missing export gives a
    // telling entry instead of an empty list, which would look like a core that was never asked.
    return fn ? QString::fromUtf8(fn()).split(u';', Qt::SkipEmptyParts) : QStringList{u"no stand-in core"_s};
}

ScriptedClashService::ScriptedClashService(SubscriptionCacheService *cache)
    : ScriptedClashService(cacheFor(cache), std::make_unique<QTemporaryDir>())
{
}

// The directory arrives as an argument because the base class needs its path before any member of
// this class exists; m_dir takes ownership afterwards.
ScriptedClashService::ScriptedClashService(SubscriptionCacheService &cache, std::unique_ptr<QTemporaryDir> dir)
    : ClashService(cache, scriptedOptions(dir->path())), m_dir(std::move(dir))
{
    m_script["stateful"] = true;
    sendScript();
}

ScriptedClashService::~ScriptedClashService() = default;

// Sending a script also forgets the recorded calls, so read calls() before using a setter that
// ends up here.
void ScriptedClashService::sendScript()
{
    ScriptedCore::script(m_script);
}

void ScriptedClashService::setGroups(std::vector<Group> groups)
{
    nlohmann::ordered_json table = nlohmann::ordered_json::object();
    for (const auto &[name, nodes] : groups) {
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        for (const auto &node : nodes) {
            all.push_back(node.first.toStdString());
            // A node in several groups gets one entry. If the name is that of an earlier group,
            // its Selector entry is kept, so a group can list another group.
            if (!table.contains(node.first.toStdString()))
                table[node.first.toStdString()] = {{"name", node.first.toStdString()}, {"type", "Shadowsocks"}};
        }
        // Assigned without a check, so a group that an earlier group listed as a node replaces
        // that placeholder. A group with no nodes has an empty "now".
        table[name.toStdString()] = {{"name", name.toStdString()},
                                     {"type", "Selector"},
                                     {"now", nodes.empty() ? std::string() : nodes.front().first.toStdString()},
                                     {"all", all}};
    }
    m_proxiesDocument = {{"proxies", table}};
    // The answer is stored as JSON text inside a string, not as a nested object.
    m_script["get_proxies"] = m_proxiesDocument.dump();
    sendScript();
    // Gives the service a configuration before the proxies are set, but keeps a mode the test
    // already chose.
    if (!configEntity())
        setMode(u"rule"_s);
    for (const auto &[name, nodes] : groups) {
        for (const auto &[node, delay] : nodes)
            setDelay(node, delay);
    }
    setProxies(m_proxiesDocument);
    if (!groups.empty() && !groups.front().second.empty())
        setNowProxyName(groups.front().second.front().first);
}

void ScriptedClashService::setMode(const QString &mode)
{
    m_script["get_configs"] = nlohmann::ordered_json{{"mixed-port", 7896}, {"mode", mode.toStdString()}}.dump();
    // Sent before the read-back, which would otherwise get the old mode.
    sendScript();
    getCurrentClashConfig();
}

void ScriptedClashService::setHasProxies(bool has)
{
    // The script stays as it was, so the core itself still answers get_proxies with the groups.
    setProxies(has ? m_proxiesDocument : nlohmann::ordered_json::object());
}

void ScriptedClashService::setProxyEnabled(bool enabled)
{
    // Only the flag the screens draw; the system's settings are not touched.
    startDetached(setIsSystemProxy(enabled), "proxy flag");
}

void ScriptedClashService::setRefuseChange(bool refuse)
{
    m_script["change_proxy"] = refuse ? 1 : 0;
    sendScript();
}

void ScriptedClashService::setDelayAnswer(std::optional<int> delay, int afterMs)
{
    if (delay) {
        m_script["delay_answer"] = nlohmann::ordered_json{{"delay", *delay}}.dump();
        m_script["delay_after_ms"] = afterMs;
    } else {
        // Removing the key is what stands for no answer; afterMs is then ignored.
        m_script.erase("delay_answer");
    }
    sendScript();
}

void ScriptedClashService::setTraffic(qint64 up, qint64 down)
{
    m_script["get_traffic"] = nlohmann::ordered_json{{"Up", up}, {"Down", down}}.dump();
    sendScript();
}

QString ScriptedClashService::nowOf(const QString &group) const
{
    // Roles are looked up by name, so the test does not depend on their numbers.
    const int nowRole = groups()->roleNames().key("now", -1);
    const int nameRole = groups()->roleNames().key("name", -1);
    for (int row = 0; row < groups()->rowCount(); ++row) {
        const QModelIndex index = groups()->index(row, 0);
        if (groups()->data(index, nameRole).toString() == group)
            return groups()->data(index, nowRole).toString();
    }
    // An unknown group and a group without a current node both give an empty string.
    return QString();
}

} // namespace tavren::test
