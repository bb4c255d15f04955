// The nodes the user picks from: the core's proxies document, the selector groups of the current
// mode (and their list model), the node in use, the chosen node per group through the core, and
// the delay tests with their last results.
#pragma once

#include "service/clash/proxy_group_model.h"
#include "service/clash/run_fence.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace tavren {

class NativeLibrary;
class SubscriptionCacheService;

class NodeSelection : public QObject {
    Q_OBJECT
public:
    NodeSelection(NativeLibrary &ffi, SubscriptionCacheService &cache, RunCounter runs, QString delayTestUrl,
                  std::chrono::milliseconds delayGuard, QObject *parent = nullptr);
    ~NodeSelection() override;

    // The core's proxies document as far as the client shows it: each entry's type, name, now and
    // all (the core's delay history and other members are left out).
    const nlohmann::ordered_json &proxies() const { return *m_proxies; }
    bool hasProxies() const { return !m_proxies->empty(); }
    // Anything but an object counts as an empty document.
    void setProxies(nlohmann::ordered_json proxies);
    // The same, with the groups' rows built on a worker: the document, its groups and
    // proxiesChanged land together after the wait, unless the run ended or a newer document
    // came meanwhile (then this one is dropped).
    QCoro::Task<> setProxiesAsync(nlohmann::ordered_json proxies);
    // What readProxies() did with the core's document.
    struct CoreRead {
        enum Status {
            Landed,  // it is `proxies` now
            Dropped, // the run ended, or a later read or document was taken meanwhile
            Failed,  // the core gave no JSON object (see error)
        };
        Status status = Failed;
        QString error;
        // Landed: the document as the cache stores it.
        QString text;
        // The read's place among the documents taken (for setProxiesAsyncAfter).
        quint64 document = 0;
    };
    // Reads the core's proxies document (get_proxies), decodes it and builds its groups' rows on
    // a worker, then lands it in one step as setProxiesAsync does. Whatever was taken later wins:
    // a read that ends after a later one (a node switch's) is dropped.
    QCoro::Task<CoreRead> readProxies();
    // setProxiesAsync in place of the document a failed read was to give: dropped when anything
    // was taken after that read.
    QCoro::Task<> setProxiesAsyncAfter(nlohmann::ordered_json proxies, quint64 failedRead);
    // Completes when no document is on its way to `proxies` (at once when none is).
    QCoro::Task<> settled();
    QString nowProxyName() const { return m_nowProxyName; }
    void setNowProxyName(const QString &name);
    const QHash<QString, int> &delays() const { return m_delays; }
    void setDelay(const QString &name, int value);
    ProxyGroupModel *groups() const { return m_groups; }
    // The configuration's mode ("direct" when there is none): it chooses the groups shown.
    void setMode(const QString &mode);

    // Throws std::runtime_error on a malformed document.
    QStringList getSelectors() const;
    // Needs a document; true when the core switched (the caller checks the configuration).
    bool changeProxy(const QString &group, const QString &node);
    QCoro::Task<> updateNowProxyName();
    QCoro::Task<> testAllProxies(QStringList names);
    QCoro::Task<int> delay(QString name);

signals:
    void proxiesChanged();
    void nowProxyNameChanged();
    void delaysChanged();
    void delayUpdated(const QString &name, int delay);
    // The core took another node: its state is read again.
    void switched();

private:
    struct Built;
    // The next document's number; a worker skips its work once a later one is taken.
    quint64 takeDocument();
    static void buildRows(Built &built, const nlohmann::ordered_json &document, bool global);
    // On the GUI thread after a worker: lands the document unless the run ended or a later one
    // was taken. True when it landed.
    bool land(Built &built, quint64 document, const QString &mode);
    QCoro::Task<bool> buildAndLand(std::shared_ptr<nlohmann::ordered_json> taken, quint64 document);
    void beginPending();
    void endPending();
    void refreshGroups();
    // Throws std::runtime_error on a malformed document; safe on any thread.
    static QStringList selectorsOf(const nlohmann::ordered_json &document, bool global);
    // Keeps of every entry only what the client reads (see proxies()); safe on any thread.
    static void keepShownMembers(nlohmann::ordered_json &document);

    NativeLibrary &m_ffi;
    SubscriptionCacheService &m_cache;
    RunCounter m_runs;
    QString m_delayTestUrl;
    std::chrono::milliseconds m_delayGuard;
    QString m_mode = QStringLiteral("direct");
    // Shared with a worker reading it; never changed in place.
    std::shared_ptr<const nlohmann::ordered_json> m_proxies;
    // Counts the documents taken: a worker's result for an older one is dropped.
    quint64 m_documents = 0;
    // The same count for the workers.
    std::shared_ptr<std::atomic<quint64>> m_latest = std::make_shared<std::atomic<quint64>>(0);
    // Documents on their way (read, or rows being built), and what settled() waits on.
    int m_pending = 0;
    std::shared_ptr<JoinedStep> m_settled;
    QString m_nowProxyName;
    QHash<QString, int> m_delays;
    ProxyGroupModel *m_groups;
    // The core's document is read on one thread of its own that ends when idle: the core holds
    // its last large answer per calling thread until that thread's next call.
    QThreadPool m_coreReads;
};

} // namespace tavren
