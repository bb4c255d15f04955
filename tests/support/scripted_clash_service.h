#pragma once

// The real core service over the scriptable stand-in core (tests/clash/fake_core.cpp): screens
// get the same object, properties and calls as in the client, and the test writes what the core
// answers and reads what it was asked.

#include "service/clash_service.h"

#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tavren {
class SubscriptionCacheService;
}

namespace tavren::test {

// The stand-in core's own two exports besides the core's.
class ScriptedCore {
public:
    static QString libraryPath();
    // Replaces what the core answers (see fake_core.cpp for the keys) and forgets its calls.
    static void script(const nlohmann::ordered_json &values);
    // What the core was asked since the last script, one entry per call ("change_proxy:G,N").
    static QStringList calls();
};

class ScriptedClashService : public ClashService {
    Q_OBJECT
public:
    // A node and its last delay (ProxyNodeModel::kNotTested when never measured).
    using Node = std::pair<QString, int>;
    using Group = std::pair<QString, std::vector<Node>>;

    // Builds on the registry's subscription cache service when `cache` is null (one is registered
    // when none is).
    explicit ScriptedClashService(SubscriptionCacheService *cache = nullptr);
    ~ScriptedClashService() override;

    // Selector groups as the core reports them, each using its first node; a group named "GLOBAL"
    // is the global mode's.
    void setGroups(std::vector<Group> groups);
    // The core's mode, read back as after a change.
    void setMode(const QString &mode);
    void setHasProxies(bool has);
    void setProxyEnabled(bool enabled);
    // A node's "now" in a group's row of the group model.
    QString nowOf(const QString &group) const;
    // Makes the core refuse node changes.
    void setRefuseChange(bool refuse);
    // What the core answers to each delay test, after `afterMs`; nullopt: it never answers.
    void setDelayAnswer(std::optional<int> delay, int afterMs = 0);
    // The core's traffic counters, in bytes a second.
    void setTraffic(qint64 up, qint64 down);

private:
    ScriptedClashService(SubscriptionCacheService &cache, std::unique_ptr<QTemporaryDir> dir);
    void sendScript();

    std::unique_ptr<QTemporaryDir> m_dir;
    nlohmann::ordered_json m_script = nlohmann::ordered_json::object();
    nlohmann::ordered_json m_proxiesDocument;
};

} // namespace tavren::test
