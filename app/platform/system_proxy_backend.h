#pragma once

// The pieces behind SystemProxy: one backend per desktop, the journal of the user's own
// settings, and the guardian process that restores them when the client is killed.

#include "platform/system_proxy.h"

#include <QJsonObject>
#include <QLockFile>
#include <QMap>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QFuture>
#include <QThreadPool>

#include <memory>

namespace tavren {

struct ProxyEndpoint {
    QString host;
    int port = 0;
    bool operator==(const ProxyEndpoint &) const = default;
};
using ProxyEndpoints = QMap<ProxyKind, ProxyEndpoint>;

QString proxyKindName(ProxyKind kind); // "http", "https", "socks"

// Reads and writes one desktop's own proxy settings. Every call is synchronous and short, so
// the guardian can use them without an event loop. Failures throw SystemProxyError.
class SystemProxyBackend {
public:
    virtual ~SystemProxyBackend() = default;
    virtual QString name() const = 0; // kept in the journal: "gnome", "kde", "windows", "macos"
    // Everything apply() may change, exactly as it is now.
    virtual QJsonObject snapshot() = 0;
    // Points the system at every endpoint given (all kinds set so far in this run).
    virtual void apply(const ProxyEndpoints &endpoints) = 0;
    // True while the settings still point at exactly these endpoints.
    virtual bool pointsAt(const ProxyEndpoints &endpoints) = 0;
    // Puts back what snapshot() returned.
    virtual void restore(const QJsonObject &snapshot) = 0;
    // Turns a proxy of ours off when no journal says what was there before.
    virtual void switchOff() = 0;
};

// The backend for a desktop: "gnome", "kde", "windows", "macos"; null for a desktop without a
// system proxy store (then `reason` says so).
std::unique_ptr<SystemProxyBackend> makeSystemProxyBackend(const QString &name, QString *reason = nullptr);
// The backend name for the running desktop, or empty when it has none.
QString runningDesktopBackend(QString *desktop = nullptr);

// What our proxy was pointed at when the journal has none: the mixed port on loopback.
ProxyEndpoints defaultOwnEndpoints();

// The user's settings before our first set, and what we set since. Written atomically and
// readable by the user only.
struct SystemProxyJournal {
    QString backend;
    QJsonObject previous;
    ProxyEndpoints ours;

    static QString defaultPath(); // in the application data folder
    static std::optional<SystemProxyJournal> load(const QString &path);
    void save(const QString &path) const; // throws SystemProxyError
    static void remove(const QString &path);
};

// Checks of what a journal holds, before any of it reaches a store: a host name or address
// without anything else, a port of 1 to 65535, and saved settings of the named store ("gnome",
// "kde", "windows", "macos") in the form its snapshot writes (`why` names the first refused one).
bool proxyHostAcceptable(const QString &host);
bool proxyEndpointAcceptable(const ProxyEndpoint &endpoint);
bool savedSettingsAcceptable(const QString &backend, const QJsonObject &previous, QString *why = nullptr);

// Restores from the journal at `path` when the settings still point at us, else leaves them;
// without a journal, switches a proxy still pointing at our port off. Throws SystemProxyError.
// Returns a line for the log saying what it did.
QString settleSystemProxy(const QString &path, SystemProxyBackend *fallback);
// The same, unless a running copy of the client holds the journal's lock (its proxy is on);
// waits up to `waitMilliseconds` for that lock.
QString settleSystemProxyUnlessOwned(const QString &path, SystemProxyBackend *fallback, int waitMilliseconds);

// The facility: journal first, then the backend; a guardian runs while the proxy is on.
class JournaledSystemProxy final : public SystemProxy {
public:
    // `backend` may be null: then setting fails with `unsupportedReason`.
    JournaledSystemProxy(std::unique_ptr<SystemProxyBackend> backend, QString unsupportedReason,
                         QString journalPath = SystemProxyJournal::defaultPath());
    ~JournaledSystemProxy() override;

    QCoro::Task<> setProxy(ProxyKind kind, QString host, int port) override;
    QCoro::Task<> clearProxy() override;

    // The guardian's program (default: this executable); tests use a driver.
    void setGuardianProgram(const QString &program) { m_guardianProgram = program; }
    qint64 guardianProcessId() const;
    const QString &journalPath() const { return m_journalPath; }

    // The synchronous steps behind the two operations.
    void setProxyNow(ProxyKind kind, const QString &host, int port);
    void clearProxyNow();

private:
    // The steps of a set and a clear that may take long (files, the store, the desktop's
    // tools); the asynchronous operations run them on m_worker, one at a time.
    ProxyEndpoints prepareSet(ProxyKind kind, const QString &host, int port);
    void applySet(const ProxyEndpoints &next);
    void settleForClear();
    // The guardian lives on the caller's thread.
    QProcess *makeGuardian() const;
    void startGuardian();
    QCoro::Task<> startGuardianAsync();
    void dismissGuardian();
    QCoro::Task<> dismissGuardianAsync();

    std::unique_ptr<SystemProxyBackend> m_backend;
    QString m_unsupportedReason;
    QString m_journalPath;
    QString m_guardianProgram;
    std::unique_ptr<QLockFile> m_lock; // held from the first set to the clear
    QPointer<QProcess> m_guardian;     // cleared when a finished guardian's object goes
    ProxyEndpoints m_ours;
    QThreadPool m_worker;    // one thread: the blocking steps in the order asked
    QFuture<void> m_lastTurn; // finishes when the operation asked last has ended
};

// The guardian's argument form: "--system-proxy-guardian" followed by the journal's path.
inline constexpr auto kSystemProxyGuardianArgument = "--system-proxy-guardian";
bool isSystemProxyGuardianArguments(const QStringList &arguments);
// Runs the guardian when the arguments are its own and ends the process; otherwise returns.
void systemProxyGuardianCheck(const QStringList &arguments);
// The guardian's body: waits for the client's goodbye or its end on standard input; restores
// the journal in the second case. Returns the exit code.
int runSystemProxyGuardian(const QString &journalPath);

} // namespace tavren
