#include "platform/single_instance.h"
#include "platform/system_proxy_backend.h"

#include "shell/main.h"
#include "platform/desktop.h"
#include "platform/window_manager.h"
#include "runtime/async.h"
#include "runtime/logging.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#ifdef Q_OS_WIN
#include <QLockFile>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <memory>
#include <utility>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {

constexpr auto kShowRequest = "show\n";
constexpr auto kShowAnswer = "shown\n";
// A connection that has not sent its one line by then is dropped.
constexpr int kRequestTimeoutMs = 3000;

std::function<void()> g_showHandler;
QLocalServer *g_server = nullptr;
#ifdef Q_OS_WIN
std::unique_ptr<QLockFile> g_lock;
#else
int g_lockFd = -1;
#endif

QString baseName()
{
    const QString app = QCoreApplication::applicationName();
    return app.isEmpty() ? u"tavrenpro"_s : app;
}

QString lockPath()
{
    return SingleInstance::runtimeFolder() + u"/"_s + baseName() + u".lock"_s;
}

QString socketPath()
{
    return SingleInstance::runtimeFolder() + u"/"_s + baseName() + u".sock"_s;
}

// The lock is what decides; the socket only carries the request. The lock goes with the process,
// however it ends, so a crashed instance never blocks the next start.
bool takeLock()
{
    if (SingleInstance::runtimeFolder().isEmpty())
        return true; // run unclaimed rather than use a folder others can write to
#ifdef Q_OS_WIN
    g_lock = std::make_unique<QLockFile>(lockPath());
    g_lock->setStaleLockTime(0);
    if (g_lock->tryLock(0))
        return true;
    g_lock.reset();
    return false;
#else
    const QByteArray path = QFile::encodeName(lockPath());
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // No usable runtime folder: run rather than refuse to start.
        consoleLine(u"single instance: cannot open "_s + lockPath());
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    g_lockFd = fd;
    return true;
#endif
}

void showWindow()
{
    if (g_showHandler) {
        g_showHandler();
        return;
    }
    if (!isDesktop())
        return;
    startDetached(
        []() -> QCoro::Task<> {
            co_await WindowManager::instance().show();
            co_await WindowManager::instance().focus();
        }(),
        "show window on request");
}

void listen()
{
    if (SingleInstance::runtimeFolder().isEmpty())
        return;
    const QString path = socketPath();
    // Whatever is left there belongs to an instance that is gone: the lock says so.
    QLocalServer::removeServer(path);
    g_server = new QLocalServer(qApp);
    g_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!g_server->listen(path)) {
        consoleLine(u"single instance: cannot listen on "_s + path + u": "_s + g_server->errorString());
        return;
    }
    QObject::connect(g_server, &QLocalServer::newConnection, g_server, [] {
        while (QLocalSocket *socket = g_server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(kRequestTimeoutMs, socket, [socket] { socket->abort(); });
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                // One short line; anything longer is not a client of ours.
                if (socket->bytesAvailable() > 64) {
                    socket->abort();
                    return;
                }
                if (!socket->canReadLine())
                    return;
                const QByteArray line = socket->readLine();
                if (line == kShowRequest) {
                    socket->write(kShowAnswer);
                    socket->flush();
                    showWindow();
                }
                socket->disconnectFromServer();
            });
        }
    });
}

// Asks the running instance to show itself. It may still be starting (lock taken, socket not
// yet listening), so connecting is retried for a few seconds.
bool askRunningToShow()
{
    const QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(500)) {
            socket.write(kShowRequest);
            socket.waitForBytesWritten(1000);
            while (!socket.canReadLine() && socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
                ;
            if (socket.readLine() == kShowAnswer)
                return true;
        }
        QThread::msleep(100);
    }
    return false;
}

} // namespace

#ifndef Q_OS_WIN
namespace {
// A real directory (no link), owned by this user, that nobody else may enter.
bool privateFolder(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}
} // namespace
#endif

QString SingleInstance::runtimeFolder()
{
#ifdef Q_OS_WIN
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder;
#else
    // Without a session's runtime folder, one of our own in the temporary folder. A folder another
    // user could write to would let them claim the lock and keep every start from running.
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty()) {
        folder = QDir::tempPath() + u"/"_s + baseName() + u"-"_s + QString::number(::geteuid());
        ::mkdir(QFile::encodeName(folder).constData(), 0700);
    }
    if (!privateFolder(folder)) {
        static bool told = false;
        if (!std::exchange(told, true))
            consoleLine(u"single instance: not using "_s + folder +
                        u": not a folder of this user's alone (mode 0700)"_s);
        return {};
    }
    return folder;
#endif
}

bool SingleInstance::isHelperProcess(const QStringList &arguments)
{
    if (arguments.isEmpty())
        return false;
    const QString &first = arguments.constFirst();
    return first == QLatin1String(kWebViewArgument) || first == QLatin1String(kSystemProxyGuardianArgument);
}

bool SingleInstance::handOverToRunning(const QStringList &arguments)
{
    if (isHelperProcess(arguments))
        return false;
    if (takeLock()) {
        listen();
        return false;
    }
    if (askRunningToShow())
        consoleLine(u"already running: its window was shown"_s);
    else
        consoleLine(u"already running, but it did not answer"_s);
    return true;
}

void SingleInstance::setShowRequestHandler(std::function<void()> handler)
{
    g_showHandler = std::move(handler);
}

void SingleInstance::release()
{
    delete g_server;
    g_server = nullptr;
#ifdef Q_OS_WIN
    g_lock.reset();
#else
    if (g_lockFd >= 0) {
        ::close(g_lockFd);
        g_lockFd = -1;
    }
#endif
}

} // namespace tavren
