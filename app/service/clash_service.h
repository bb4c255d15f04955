#pragma once

#include "bean/clash_config_entity.h"
#include "runtime/service_registry.h"
#include "service/clash/node_selection.h"
#include "service/clash/profile_manager.h"
#include "service/clash/proxy_group_model.h"
#include "service/clash/run_fence.h"

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace tavren {

class CoreProcess;
class HttpClient;
class NativeLibrary;
class SettingsStore;
class SubscriptionCacheService;
class SystemProxyControl;

// Values the service is built with; tests shorten the times and point it elsewhere.
struct ClashServiceOptions {
    // File name (or, in tests, full path) of the core library.
    QString libraryFile;
    // The application support directory; empty: the platform's.
    QString supportDirectory;
    // The HTTPS address the delay tests fetch through a node.
    QString delayTestUrl;
    // The core's control interface (tests move it to script the core's answers).
    int controlPort = 22345;
    // The core is local: a connection comes at once. A whole request includes the core's load
    // of a large profile on a switch.
    std::chrono::milliseconds controlConnectTimeout{3000};
    std::chrono::milliseconds controlRequestTimeout{10000};
    std::chrono::milliseconds delayGuard{6000};
    std::chrono::milliseconds trafficInterval{1000};
    std::chrono::milliseconds backgroundRefreshDelay{500};
    std::chrono::milliseconds runningNoticeDelay{3000};
    // Whether init schedules the daemon and the "Is running" notice (tests drive the steps themselves).
    bool runDaemon = true;
    // Whether this is a desktop platform (system proxy through the facility, else "ClashPlugin").
    bool desktop;
    // Whether a SOCKS proxy is set besides HTTP/HTTPS (not on Windows).
    bool setsSocksProxy;

    ClashServiceOptions();
};

// The proxy core for a signed-in user, as the screens and the other services see it. The work is
// done by the parts it owns: CoreProcess (the library, the core folder, the lock, the start),
// ProfileManager (the profiles and their switches), NodeSelection (the proxies document, the
// groups, the chosen node, delay tests) and SystemProxyControl (the system's proxy). It keeps
// the run itself: the cache-first start, the background refresh, the traffic samples, the
// configuration read from the core, and the close. Registered once per process; sign-out closes
// it with closeClashDaemon() and the next sign-in runs init() again on the same instance.
//
// QML (uncreatable; the screens reach it as Services.clashService): properties below with change
// signals; the groups model; the invokables in the "For the screens" block. Toasts and the modal
// loading indicator are asked for through toastRequested and `loading`.
class ClashService : public QObject, public ServiceBase {
    Q_OBJECT
    Q_PROPERTY(double uploadSpeed READ uploadSpeed NOTIFY uploadSpeedChanged)
    Q_PROPERTY(double downloadSpeed READ downloadSpeed NOTIFY downloadSpeedChanged)
    Q_PROPERTY(bool systemProxyEnabled READ systemProxyEnabled NOTIFY systemProxyEnabledChanged)
    Q_PROPERTY(QString nowProxyName READ nowProxyName WRITE setNowProxyName NOTIFY nowProxyNameChanged)
    Q_PROPERTY(QString currentYaml READ currentYaml NOTIFY currentYamlChanged)
    // configEntity's mode, "direct" when there is none.
    Q_PROPERTY(QString mode READ mode NOTIFY configEntityChanged)
    // null when none, else the record as a map with the core's JSON keys ("mixed-port", "mode", ...).
    Q_PROPERTY(QVariant configEntity READ configEntityVariant NOTIFY configEntityChanged)
    Q_PROPERTY(bool hasProxies READ hasProxies NOTIFY proxiesChanged)
    Q_PROPERTY(QStringList profileFiles READ profileFileList NOTIFY profileFilesChanged)
    // One row per selector group of the current mode (see ProxyGroupModel).
    Q_PROPERTY(tavren::ProxyGroupModel *groups READ groups CONSTANT)
    // True while the profile rewrite runs: the screens show the modal loading indicator.
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)

public:
    static constexpr int kMixedPort = 7896;
    static constexpr int kControlPort = 22345;
    static constexpr auto kProfileName = ProfileManager::kProfileName;

    // Loads the core library (once per process) and hands it the receive ports' table.
    // Throws NativeLibraryError when the library cannot be loaded.
    explicit ClashService(SubscriptionCacheService &cache, ClashServiceOptions options = {},
                          QObject *parent = nullptr);
    // Uses the registry's SubscriptionCacheService and the process-wide settings store.
    ClashService();
    ~ClashService() override;

    // Prepares the core directory and starts the core; completes with the service itself.
    QCoro::Task<ClashService *> init();

    // A process-wide client of the core's control interface, with the default time-outs.
    static HttpClient &controlClient();

    // --- state (observables)
    double uploadSpeed() const { return m_uploadSpeed; }
    double downloadSpeed() const { return m_downloadSpeed; }
    bool systemProxyEnabled() const;
    QString nowProxyName() const { return m_nodes->nowProxyName(); }
    void setNowProxyName(const QString &name);
    QString currentYaml() const { return m_profiles->currentYaml(); }
    QString mode() const;
    const std::optional<ClashConfigEntity> &configEntity() const { return m_configEntity; }
    const nlohmann::ordered_json &proxies() const { return m_nodes->proxies(); }
    bool hasProxies() const { return m_nodes->hasProxies(); }
    const QHash<QString, int> &delays() const { return m_nodes->delays(); }
    const QSet<QString> &profileFiles() const { return m_profiles->profileFiles(); }
    ProxyGroupModel *groups() const { return m_nodes->groups(); }
    bool loading() const { return m_profiles->loading(); }
    QString clashDirectory() const;
    bool holdsLock() const;
    const ClashServiceOptions &options() const { return m_options; }
    static int configuredHttpPort() { return s_configuredHttpPort; }
    static int configuredSocksPort() { return s_configuredSocksPort; }

    // --- start (state and start)
    void acquireLock();
    void releaseLock();

    // --- daemon
    QCoro::Task<> initDaemon();
    QCoro::Task<> loadProxiesFromCacheFirst();
    QCoro::Task<> loadCachedConfigFile();
    void startTrafficMonitoring();
    void updateProxiesInBackground();
    void initBackgroundTasks();
    // Ports the configuration reports as 0 are set; the core's work runs on a worker.
    QCoro::Task<> checkPort();
    // Ends the signed-in run: every scheduled or running step of it stops at its next wait and
    // touches neither the core, the store nor the screens; the lock is released.
    QCoro::Task<> closeClashDaemon();
    // Traffic timers started by init (one per sign-in; see startTrafficMonitoring).
    int trafficTimerCount() const;
    // The samples feed a screen only: none are taken while the window is hidden.
    void setTrafficSampling(bool on);

    // --- profiles and configuration
    // One at a time: a request while one runs joins it and gets its outcome.
    QCoro::Task<bool> reloadProxies();
    QCoro::Task<bool> addProfileWithCache(QString address, SubscriptionCacheService &cache);
    QCoro::Task<bool> changeYaml(QString file);
    QCoro::Task<bool> changeYamlByName(QString name);
    QCoro::Task<bool> changeConfig(QString file);
    static QString forcePort7896(const QString &text);
    // Runs off the GUI thread; the empty text means no conversion.
    QCoro::Task<QString> convertConfig(QString text);
    // Steps 1 and 2 of changeConfig: conversion and forced port, written back to the file, on a
    // worker thread (the loading indicator shows while a conversion runs). Throws when the file
    // cannot be read or written.
    QCoro::Task<> rewriteProfile(QString file);
    // The conversion itself (any thread). Empty: no "rule-providers", or a failure (in *error).
    static QString convertConfigText(const QString &text, QString *error = nullptr);

    // --- groups, selection and delay tests
    // Throws std::runtime_error on a malformed document.
    QStringList getSelectors() const;
    bool changeProxy(const QString &group, const QString &node);
    QCoro::Task<> updateNowProxyName();
    QCoro::Task<> testAllProxies(QStringList names);
    QCoro::Task<int> delay(QString name);

    // --- state reading
    void getConfigs();
    // Throws on a reply that is no JSON object.
    void getCurrentClashConfig();
    // A get_configs answer decoded into the configuration entity.
    void applyConfigText(const QString &text);
    bool changeConfigField(const QString &key, const nlohmann::ordered_json &value);
    QCoro::Task<> getProxiesWithCache();
    QCoro::Task<> reload();
    // Completes when no proxies document is on its way (a switch's reload has landed).
    QCoro::Task<> proxiesSettled();

    // --- system proxy
    QCoro::Task<> setSystemProxy();
    // Throws when the facility fails.
    QCoro::Task<> clearSystemProxy(bool permanent = true);
    QCoro::Task<> setIsSystemProxy(bool value);
    bool isSystemProxy() const;

    // --- For the screens (QML). Each *Qml invokable returns a promise-like QmlTask (use .then()).
    // setSystemProxyQml / clearSystemProxyQml(permanent): the power button; they never reject.
    Q_INVOKABLE QCoro::QmlTask setSystemProxyQml();
    Q_INVOKABLE QCoro::QmlTask clearSystemProxyQml(bool permanent = true);
    // Node selection on the proxy page; synchronous, true when switched.
    Q_INVOKABLE bool changeProxyQml(const QString &group, const QString &node)
    {
        return changeProxy(group, node);
    }
    // The mode switch: changeConfigField("mode", "global" | "rule"); true when applied.
    Q_INVOKABLE bool changeConfigFieldQml(const QString &key, const QVariant &value);
    // Started without waiting, resolves with nothing.
    Q_INVOKABLE QCoro::QmlTask updateNowProxyNameQml();
    // Measures every node of the list at once; resolves when all have answered (or timed out).
    Q_INVOKABLE QCoro::QmlTask testAllProxiesQml(const QStringList &names);
    // The proxy page's update button; resolves with a bool (nodes usable).
    Q_INVOKABLE QCoro::QmlTask reloadProxiesQml();
    // Current selector names (getSelectors), empty on a malformed document.
    Q_INVOKABLE QStringList selectors() const;
    // Last delay of a node: ms, -1 failed, ProxyNodeModel::kNotTested (-2) never tested.
    Q_INVOKABLE int delayOf(const QString &name) const
    {
        return delays().value(name, ProxyNodeModel::kNotTested);
    }

    // --- setters used by the operations (and tests)
    void setProxies(nlohmann::ordered_json proxies);
    // The groups' rows are built on a worker; dropped when the run ends or a newer document comes.
    QCoro::Task<> setProxiesAsync(nlohmann::ordered_json proxies);
    void setConfigEntity(std::optional<ClashConfigEntity> entity);
    void setDelay(const QString &name, int value);

signals:
    void uploadSpeedChanged();
    void downloadSpeedChanged();
    void systemProxyEnabledChanged();
    void nowProxyNameChanged();
    void currentYamlChanged();
    void configEntityChanged();
    void proxiesChanged();
    void delaysChanged();
    void delayUpdated(const QString &name, int delay);
    void profileFilesChanged();
    void loadingChanged();
    // A toast for the current screen, if one is showing.
    void toastRequested(const QString &text);

private:
    QCoro::Task<> runBackgroundRefresh(RunFence fence);
    QCoro::Task<bool> runReloadProxies(RunFence fence);
    QCoro::Task<bool> runRefresh(std::shared_ptr<JoinedStep> step);
    QCoro::Task<> runBackgroundClear();
    QCoro::Task<> showRunningNotice();
    QVariant configEntityVariant() const;
    QStringList profileFileList() const;
    SettingsStore &settings() const;

    SubscriptionCacheService &m_cache;
    ClashServiceOptions m_options;
    // Shared with the parts: ends with closeClashDaemon, the next init and this object.
    RunCounter m_runs;
    std::unique_ptr<CoreProcess> m_core;
    ProfileManager *m_profiles; // owned (children)
    NodeSelection *m_nodes;
    SystemProxyControl *m_systemProxy;

    double m_uploadSpeed = 0.0;
    double m_downloadSpeed = 0.0;
    std::optional<ClashConfigEntity> m_configEntity;
    QList<QTimer *> m_trafficTimers;
    bool m_trafficSampling = true;
    bool m_trafficClosed = false; // closeClashDaemon stopped the sampling until the next start
    // closeClashDaemon ran and no init since: steps the screens scheduled before sign-out find
    // nothing to do.
    bool m_closed = false;
    // The refresh that runs now; a second request joins it.
    std::shared_ptr<JoinedStep> m_refresh;

    static int s_configuredHttpPort;
    static int s_configuredSocksPort;
};

} // namespace tavren
