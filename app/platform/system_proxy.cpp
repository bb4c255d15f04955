#include "platform/system_proxy.h"

#include "platform/system_proxy_backend.h"
#include "runtime/async.h"
#include "runtime/child_process.h"
#include "runtime/logging.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroSignal>
#include <QFuture>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
SystemProxy *g_proxy = nullptr;
ClashPluginChannel *g_channel = nullptr;
constexpr auto kGoodbye = "bye\n";
constexpr auto kJournalFile = "system_proxy_journal.json";

std::unique_ptr<SystemProxy> makeRunningDesktopProxy()
{
    QString desktop;
    const QString backendName = runningDesktopBackend(&desktop);
    QString reason;
    auto backend = backendName.isEmpty() ? nullptr : makeSystemProxyBackend(backendName, &reason);
    if (!backend && reason.isEmpty())
        reason = u"this desktop ("_s + (desktop.isEmpty() ? u"unknown"_s : desktop) +
                 u") has no system proxy setting"_s;
    return std::make_unique<JournaledSystemProxy>(std::move(backend), reason);
}

// Mobile builds get theirs from the platform side; anywhere else the channel is absent.
class MissingChannel final : public ClashPluginChannel {
public:
    QCoro::Task<QVariant> invokeMethod(QString method, QVariantMap arguments) override
    {
        Q_UNUSED(arguments);
        throw std::runtime_error("the native channel ClashPlugin is not available for " +
                                 method.toStdString());
        co_return QVariant();
    }
};
} // namespace

QString proxyKindName(ProxyKind kind)
{
    switch (kind) {
    case ProxyKind::http:
        return u"http"_s;
    case ProxyKind::https:
        return u"https"_s;
    case ProxyKind::socks:
        return u"socks"_s;
    }
    return {};
}

ProxyEndpoints defaultOwnEndpoints()
{
    return {{ProxyKind::http, {u"127.0.0.1"_s, 7896}}, {ProxyKind::https, {u"127.0.0.1"_s, 7896}}};
}

SystemProxy &SystemProxy::instance()
{
    if (g_proxy)
        return *g_proxy;
    static const std::unique_ptr<SystemProxy> running = makeRunningDesktopProxy();
    return *running;
}

void SystemProxy::setInstance(SystemProxy *proxy)
{
    g_proxy = proxy;
}

SystemProxy &proxyManager()
{
    return SystemProxy::instance();
}

ClashPluginChannel &ClashPluginChannel::instance()
{
    if (g_channel)
        return *g_channel;
    static MissingChannel missing;
    return missing;
}

void ClashPluginChannel::setInstance(ClashPluginChannel *channel)
{
    g_channel = channel;
}

// ---- journal ----

QString SystemProxyJournal::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + u'/' +
           QLatin1String(kJournalFile);
}

std::optional<SystemProxyJournal> SystemProxyJournal::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    SystemProxyJournal journal;
    journal.backend = root.value(u"backend"_s).toString();
    journal.previous = root.value(u"previous"_s).toObject();
    const QJsonObject ours = root.value(u"ours"_s).toObject();
    for (ProxyKind kind : {ProxyKind::http, ProxyKind::https, ProxyKind::socks}) {
        const QJsonObject entry = ours.value(proxyKindName(kind)).toObject();
        if (entry.isEmpty())
            continue;
        const ProxyEndpoint endpoint{entry.value(u"host"_s).toString(), entry.value(u"port"_s).toInt()};
        if (proxyEndpointAcceptable(endpoint))
            journal.ours.insert(kind, endpoint);
        else
            qCWarning(lcRuntime).noquote() << u"system proxy journal: refused the saved "_s + proxyKindName(kind) +
                                                  u" endpoint of ours"_s;
    }
    // A damaged journal still says that something of ours may be set; "previous" then is empty
    // and settling only switches our proxy off.
    return journal;
}

void SystemProxyJournal::save(const QString &path) const
{
    QJsonObject ours;
    for (auto it = this->ours.cbegin(); it != this->ours.cend(); ++it)
        ours.insert(proxyKindName(it.key()), QJsonObject{{u"host"_s, it->host}, {u"port"_s, it->port}});
    const QJsonObject root{{u"backend"_s, backend}, {u"previous"_s, previous}, {u"ours"_s, ours}};

    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw SystemProxyError("cannot write the proxy journal " + path.toStdString() + ": " +
                               file.errorString().toStdString());
    // The user's own proxy may carry a user name: only the user may read it.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    if (!file.commit())
        throw SystemProxyError("cannot write the proxy journal " + path.toStdString() + ": " +
                               file.errorString().toStdString());
}

void SystemProxyJournal::remove(const QString &path)
{
    QFile::remove(path);
}

QString settleSystemProxy(const QString &path, SystemProxyBackend *fallback)
{
    const auto journal = SystemProxyJournal::load(path);
    if (!journal) {
        if (fallback && fallback->pointsAt(defaultOwnEndpoints())) {
            fallback->switchOff();
            return u"system proxy switched off"_s;
        }
        return u"system proxy not ours, left alone"_s;
    }
    // The journal names the store it was written for (the desktop may differ now).
    std::unique_ptr<SystemProxyBackend> own;
    SystemProxyBackend *backend = fallback;
    if (!backend || backend->name() != journal->backend) {
        own = makeSystemProxyBackend(journal->backend);
        backend = own.get();
    }
    if (!backend) {
        SystemProxyJournal::remove(path);
        return u"system proxy journal for an unknown store dropped"_s;
    }
    if (journal->ours.isEmpty() || !backend->pointsAt(journal->ours)) {
        // Someone else changed the settings since: theirs win.
        SystemProxyJournal::remove(path);
        return u"system proxy changed by someone else, left alone"_s;
    }
    QString refused;
    if (!savedSettingsAcceptable(journal->backend, journal->previous, &refused)) {
        // Not written back: our proxy goes off rather than leave the store pointing at us.
        backend->switchOff();
        SystemProxyJournal::remove(path);
        return u"system proxy journal refused (unusable saved value: "_s + refused +
               u"); our proxy switched off"_s;
    }
    if (journal->previous.isEmpty())
        backend->switchOff();
    else
        backend->restore(journal->previous);
    SystemProxyJournal::remove(path);
    return u"system proxy settings restored"_s;
}

QString settleSystemProxyUnlessOwned(const QString &path, SystemProxyBackend *fallback, int waitMilliseconds)
{
    // A running copy of the client holds this lock while its proxy is on; the lock of one that
    // was killed is stale and taken over.
    QLockFile lock(path + u".lock"_s);
    lock.setStaleLockTime(0);
    if (!lock.tryLock(waitMilliseconds))
        return u"system proxy in use by a running copy of the client, left alone"_s;
    return settleSystemProxy(path, fallback);
}

// ---- the facility ----

JournaledSystemProxy::JournaledSystemProxy(std::unique_ptr<SystemProxyBackend> backend,
                                           QString unsupportedReason, QString journalPath)
    : m_backend(std::move(backend)), m_unsupportedReason(std::move(unsupportedReason)),
      m_journalPath(std::move(journalPath))
{
    m_worker.setMaxThreadCount(1);
}

JournaledSystemProxy::~JournaledSystemProxy()
{
    // The guardian process object is left alive on purpose: deleting it would kill the
    // guardian, which must outlive a client that ends without clearing.
}

namespace {

// Runs `work` on the facility's own worker thread and waits without blocking the caller's
// event loop; what `work` throws is thrown here.
template <class Work> QCoro::Task<> onWorker(QThreadPool &pool, Work work)
{
    QFuture<std::exception_ptr> job = QtConcurrent::run(&pool, [work = std::move(work)]() mutable {
        try {
            work();
            return std::exception_ptr();
        } catch (...) {
            return std::current_exception();
        }
    });
    const std::exception_ptr failure = co_await job;
    if (failure)
        std::rethrow_exception(failure);
}

// Marks the end of one operation for the one waiting behind it, however it ends.
struct TurnDone {
    QPromise<void> promise;
    TurnDone() { promise.start(); }
    ~TurnDone() { promise.finish(); }
};

} // namespace

QCoro::Task<> JournaledSystemProxy::setProxy(ProxyKind kind, QString host, int port)
{
    // One operation at a time, in the order asked: a clear never overtakes a set.
    TurnDone turn;
    QFuture<void> before = std::exchange(m_lastTurn, turn.promise.future());
    if (!before.isFinished())
        co_await before;
    // The journal is on disk before the first change to the user's settings; the files, the
    // store and the other desktops' tools all may take long, so they run off this thread.
    ProxyEndpoints next;
    auto prepare = [this, kind, host, port, &next] { next = prepareSet(kind, host, port); };
    co_await onWorker(m_worker, std::move(prepare));
    co_await startGuardianAsync();
    auto apply = [this, next] { applySet(next); };
    co_await onWorker(m_worker, std::move(apply));
}

QCoro::Task<> JournaledSystemProxy::clearProxy()
{
    TurnDone turn;
    QFuture<void> before = std::exchange(m_lastTurn, turn.promise.future());
    if (!before.isFinished())
        co_await before;
    auto settle = [this] { settleForClear(); };
    co_await onWorker(m_worker, std::move(settle));
    co_await dismissGuardianAsync();
}

void JournaledSystemProxy::setProxyNow(ProxyKind kind, const QString &host, int port)
{
    const ProxyEndpoints next = prepareSet(kind, host, port);
    startGuardian();
    applySet(next);
}

void JournaledSystemProxy::clearProxyNow()
{
    settleForClear();
    dismissGuardian();
}

ProxyEndpoints JournaledSystemProxy::prepareSet(ProxyKind kind, const QString &host, int port)
{
    if (!m_backend)
        throw SystemProxyError(
            (m_unsupportedReason + u"; set the proxy by hand to "_s + host + u':' + QString::number(port))
                .toStdString());
    if (port < 1 || port > 65535)
        throw SystemProxyError("invalid proxy port " + std::to_string(port));

    // The user's settings are saved before anything of theirs changes. A journal left from an
    // earlier set that still describes the current settings keeps its saved state.
    if (!m_lock) {
        QDir().mkpath(QFileInfo(m_journalPath).absolutePath());
        auto lock = std::make_unique<QLockFile>(m_journalPath + u".lock"_s);
        lock->setStaleLockTime(0);
        if (!lock->tryLock(0))
            throw SystemProxyError("the system proxy is held by another running copy of the client");
        m_lock = std::move(lock);
    }
    auto journal = SystemProxyJournal::load(m_journalPath);
    if (journal && journal->backend == m_backend->name() && !journal->ours.isEmpty() &&
        m_backend->pointsAt(journal->ours)) {
        if (m_ours.isEmpty())
            m_ours = journal->ours;
    } else {
        journal = SystemProxyJournal{m_backend->name(), m_backend->snapshot(), {}};
        m_ours.clear();
    }
    ProxyEndpoints next = m_ours;
    next.insert(kind, {host, port});
    journal->ours = next;
    journal->save(m_journalPath);
    return next;
}

void JournaledSystemProxy::applySet(const ProxyEndpoints &next)
{
    m_backend->apply(next);
    m_ours = next;
}

void JournaledSystemProxy::settleForClear()
{
    if (!m_backend && !QFile::exists(m_journalPath))
        return; // nothing of ours can be set on a desktop without a store
    const QString outcome = m_lock ? settleSystemProxy(m_journalPath, m_backend.get())
                                   : settleSystemProxyUnlessOwned(m_journalPath, m_backend.get(), 0);
    qCInfo(lcRuntime).noquote() << outcome;
    m_ours.clear();
    m_lock.reset(); // unlocks
}

QProcess *JournaledSystemProxy::makeGuardian() const
{
    const QString program =
        m_guardianProgram.isEmpty() ? QCoreApplication::applicationFilePath() : m_guardianProgram;
    auto *guardian = new QProcess; // never deleted while it runs: deleting would kill it
    guardian->setProgram(program);
    guardian->setArguments({QLatin1String(kSystemProxyGuardianArgument), m_journalPath});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The guardian opens no window; it must not need (or die with) the display.
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    guardian->setProcessEnvironment(environment);
    guardian->setStandardOutputFile(QProcess::nullDevice());
    guardian->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(guardian, &QProcess::finished, guardian, &QObject::deleteLater);
    passOnlyStandardStreams(*guardian);
    return guardian;
}

void JournaledSystemProxy::startGuardian()
{
    if (m_guardian && m_guardian->state() == QProcess::Running)
        return;
    QProcess *guardian = makeGuardian();
    guardian->start();
    if (!guardian->waitForStarted(10000)) {
        qCWarning(lcRuntime).noquote()
            << u"system proxy guardian did not start: "_s + guardian->errorString();
        guardian->deleteLater();
        return;
    }
    m_guardian = guardian;
}

QCoro::Task<> JournaledSystemProxy::startGuardianAsync()
{
    if (m_guardian && m_guardian->state() == QProcess::Running)
        co_return;
    QPointer<QProcess> guardian = makeGuardian();
    guardian->start();
    // QProcess reports the start through the event loop; nothing blocks this thread.
    if (guardian->state() == QProcess::Starting) {
        auto started = qCoro(guardian.data(), &QProcess::started, std::chrono::milliseconds(10000));
        co_await std::move(started);
    }
    if (!guardian)
        co_return;
    if (guardian->state() != QProcess::Running) {
        qCWarning(lcRuntime).noquote()
            << u"system proxy guardian did not start: "_s + guardian->errorString();
        guardian->deleteLater();
        co_return;
    }
    m_guardian = guardian.data();
}

void JournaledSystemProxy::dismissGuardian()
{
    if (!m_guardian)
        return;
    QProcess *guardian = m_guardian;
    m_guardian = nullptr;
    guardian->write(kGoodbye);
    guardian->waitForBytesWritten(2000);
    guardian->closeWriteChannel();
}

QCoro::Task<> JournaledSystemProxy::dismissGuardianAsync()
{
    if (!m_guardian)
        co_return;
    QPointer<QProcess> guardian = m_guardian.data();
    m_guardian = nullptr;
    guardian->write(kGoodbye);
    // The goodbye must be out before the client may end; the event loop writes it.
    if (guardian && guardian->bytesToWrite() > 0) {
        auto written = qCoro(guardian.data(), &QProcess::bytesWritten, std::chrono::milliseconds(2000));
        co_await std::move(written);
    }
    if (guardian)
        guardian->closeWriteChannel();
}

qint64 JournaledSystemProxy::guardianProcessId() const
{
    return m_guardian ? m_guardian->processId() : 0;
}

// ---- entry steps ----

void restoreSystemProxyAtStart()
{
    const QString path = SystemProxyJournal::defaultPath();
    if (!QFile::exists(path))
        return;
    try {
        QString desktop;
        const QString name = runningDesktopBackend(&desktop);
        auto backend = name.isEmpty() ? nullptr : makeSystemProxyBackend(name);
        qCInfo(lcRuntime).noquote() << settleSystemProxyUnlessOwned(path, backend.get(), 0);
    } catch (...) {
        qCWarning(lcRuntime).noquote() << u"system proxy left from the last run not restored: "_s +
                                              describeException(std::current_exception());
    }
}

bool isSystemProxyGuardianArguments(const QStringList &arguments)
{
    return arguments.size() == 2 && arguments.constFirst() == QLatin1String(kSystemProxyGuardianArgument) &&
           !arguments.at(1).isEmpty();
}

void systemProxyGuardianCheck(const QStringList &arguments)
{
    if (!isSystemProxyGuardianArguments(arguments))
        return;
    const int code = runSystemProxyGuardian(arguments.at(1));
    std::fflush(nullptr);
    // Nothing of the client was set up here; leave without running its teardown.
    std::_Exit(code);
}

int runSystemProxyGuardian(const QString &journalPath)
{
#ifndef Q_OS_WIN
    // Its own session: a Ctrl+C or hang-up meant for the client must not end the guardian too.
    setsid();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
#endif
    QByteArray received;
    for (;;) {
        char buffer[64];
#ifdef Q_OS_WIN
        DWORD count = 0;
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) || count == 0)
            break;
        const qsizetype n = qsizetype(count);
#else
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
#endif
        received.append(buffer, n);
        if (received.contains(kGoodbye))
            return 0; // the client cleared or ended cleanly: touch nothing
    }
    // The client is gone without a goodbye.
    try {
        QString desktop;
        const QString name = runningDesktopBackend(&desktop);
        auto backend = name.isEmpty() ? nullptr : makeSystemProxyBackend(name);
        // The dead client may not have been reaped yet; until then its lock looks held.
        const QString outcome = settleSystemProxyUnlessOwned(journalPath, backend.get(), 10000);
        std::fprintf(stderr, "system proxy guardian: %s\n", outcome.toUtf8().constData());
        return 0;
    } catch (...) {
        std::fprintf(stderr, "system proxy guardian: %s\n",
                     describeException(std::current_exception()).toUtf8().constData());
        return 1;
    }
}

// ---- backends by desktop ----

QString runningDesktopBackend(QString *desktop)
{
#if defined(Q_OS_WIN)
    if (desktop)
        *desktop = u"Windows"_s;
    return u"windows"_s;
#elif defined(Q_OS_MACOS)
    if (desktop)
        *desktop = u"macOS"_s;
    return u"macos"_s;
#else
    QString current = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    if (current.isEmpty())
        current = qEnvironmentVariable("XDG_SESSION_DESKTOP");
    if (current.isEmpty())
        current = qEnvironmentVariable("DESKTOP_SESSION");
    if (desktop)
        *desktop = current;
    const QStringList names = current.toLower().split(u':', Qt::SkipEmptyParts);
    for (const QString &name : names) {
        if (name == u"kde"_s || name == u"plasma"_s)
            return u"kde"_s;
    }
    static const QStringList gnomeFamily{
        u"gnome"_s,      u"gnome-classic"_s, u"gnome-flashback"_s, u"unity"_s,    u"ubuntu"_s, u"cinnamon"_s,
        u"x-cinnamon"_s, u"budgie"_s,        u"budgie-desktop"_s,  u"pantheon"_s, u"mate"_s};
    for (const QString &name : names) {
        if (gnomeFamily.contains(name))
            return u"gnome"_s;
    }
    return {};
#endif
}

} // namespace tavren
