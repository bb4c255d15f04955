// The profiles the core runs: the subscription downloaded into "vantle.yaml", each profile
// rewritten for this client (rule providers reduced, the mixed port forced, local use only),
// validated by the core and switched to through the control interface, the cached subscription
// as the configuration of the cache-first start, and the list of profile files. One switch runs
// at a time; files are replaced whole.
#pragma once

#include "service/clash/run_fence.h"

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace tavren {

class CoreProcess;
class HttpClient;
class SettingsStore;
class SubscriptionCacheService;

class ProfileManager : public QObject {
    Q_OBJECT
public:
    static constexpr auto kProfileName = "vantle";

    // Where the control interface is and how long it may take.
    struct Control {
        int port = 22345;
        std::chrono::milliseconds connectTimeout{3000};
        // Beyond the time the core took to validate the same profile, which it parses again
        // while it answers the switch.
        std::chrono::milliseconds requestTimeout{10000};
    };

    ProfileManager(CoreProcess &core, SubscriptionCacheService &cache, RunCounter runs, Control control,
                   QObject *parent = nullptr);
    ~ProfileManager() override;

    QString currentYaml() const { return m_currentYaml; }
    const QSet<QString> &profileFiles() const { return m_profileFiles; }
    // Sorted.
    QStringList profileFileList() const;
    // True while a rewrite that converts runs (the screens show the modal loading indicator).
    bool loading() const { return m_loading > 0; }
    // "<core folder>/vantle.yaml".
    QString profilePath() const;

    // Lists the ".yaml" files of the core folder.
    void scanFiles();

    QCoro::Task<bool> addProfileWithCache(QString address, SubscriptionCacheService &cache);
    QCoro::Task<bool> changeYaml(QString file);
    QCoro::Task<bool> changeYamlByName(QString name);
    QCoro::Task<bool> changeConfig(QString file);
    QCoro::Task<QString> convertConfig(QString text);
    QCoro::Task<> rewriteProfile(QString file);
    // The cached subscription, rewritten, as the core's configuration (off the GUI thread).
    QCoro::Task<> loadCachedConfigFile();

    static QString forcePort7896(const QString &text);
    static QString convertConfigText(const QString &text, QString *error = nullptr);

signals:
    void currentYamlChanged();
    void profileFilesChanged();
    void loadingChanged();
    void toastRequested(const QString &text);
    // A switch was tried (whatever its outcome): the core's state is read again.
    void switched();

private:
    std::function<void()> loadingHook(std::shared_ptr<std::atomic<bool>> shown);
    void endLoading(const std::shared_ptr<std::atomic<bool>> &shown);
    void setLoading(bool on);
    SettingsStore &settings() const;

    CoreProcess &m_core;
    SubscriptionCacheService &m_cache;
    RunCounter m_runs;
    int m_controlPort;
    std::chrono::milliseconds m_connectTimeout;
    std::chrono::milliseconds m_requestTimeout;
    AsyncLock m_switchLock;
    QString m_currentYaml = QStringLiteral("config.yaml");
    QSet<QString> m_profileFiles;
    int m_loading = 0;
};

} // namespace tavren
