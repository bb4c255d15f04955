/*
 * Prepares the core's folder, guards it with a file lock and passes configurations to the loaded
 * library. prepare() has to come first: it sets m_directory, from which the paths, the lock and
 * start() all work. start() reads the configuration that prepare() wrote, and load() later swaps
 * in another file. File problems in prepare() throw, whereas a failed lock is only logged.
 */
#include "service/clash/core_process.h"

#include "generated_bindings/native_library.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "service/clash/local_core_access.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#if defined(Q_OS_WIN)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
QByteArray readAsset(const QString &path)
{
    // Paths beginning with ":/" are read from the resources built into the program.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error((u"missing asset "_s + path + u": "_s + file.errorString()).toStdString());
    return file.readAll();
}
} // namespace

CoreProcess::CoreProcess(const QString &libraryFile) : m_ffi(loadClashFFI(libraryFile)) {}

CoreProcess::~CoreProcess()
{
    releaseLock();
}

QString CoreProcess::configPath() const
{
    return QDir(m_directory).filePath(u"config.yaml"_s);
}

QString CoreProcess::profilePath(const QString &name) const
{
    return QDir(m_directory).filePath(name + u".yaml"_s);
}

void CoreProcess::prepare(const QString &supportDirectory)
{
    m_directory = QDir(supportDirectory).filePath(u"clash"_s);
    if (!makePrivateDirectory(m_directory))
        throw std::runtime_error((u"cannot create "_s + m_directory).toStdString());
    const QString databasePath = QDir(m_directory).filePath(u"Country.mmdb"_s);

    // The database only when none is there (read only then: unpacking its megabytes from the
    // resources costs tens of ms at every start); the start-up configuration always.
    if (!QFile::exists(databasePath))
        writePrivateFile(databasePath, readAsset(u":/assets/tp/clash/Country.mmdb"_s));
    const QString startConfig = QString::fromUtf8(readAsset(u":/assets/tp/clash/config.yaml"_s));
    // Rewritten on each call, so edits to config.yaml in the folder do not last. The bundled text
    // first passes through restrictToLocalUse() with the control secret.
    writePrivateFile(configPath(), restrictToLocalUse(startConfig, controlSecret()).toUtf8());
}

void CoreProcess::start(int controlPort)
{
    // The folder and the configuration path are set before parse_options(), which works on what
    // was set.
    m_ffi.set_home_dir(m_directory);
    m_ffi.clash_init(m_directory);
    m_ffi.set_config(configPath());
    m_ffi.set_ext_controller(static_cast<unsigned long long>(controlPort));
    if (m_ffi.parse_options() == 0)
        qCDebug(lcClash) << "parse ok";
}

bool CoreProcess::load(const QString &path) const
{
    m_ffi.set_config(path);
    // The library answers 0 for success, which becomes true here.
    return m_ffi.parse_options() == 0;
}

void CoreProcess::acquireLock()
{
    const QString path = QDir(m_directory).filePath(u"clash.lock"_s);
    try {
        // A new handle every time: a repeated init takes the lock again.
        releaseLock();
#if defined(Q_OS_WIN)
        // The sharing flags let a second instance open the file too, so it is the lock below that
        // decides which one holds the folder.
        HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot open " + path.toStdString());
        OVERLAPPED whole{};
        if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                        &whole)) {
            // m_lockFd is not set yet, so releaseLock() could not close this handle.
            CloseHandle(handle);
            throw std::runtime_error("lock held by another instance");
        }
        // The descriptor takes over the handle, so closing it later closes both, and m_lockFd can
        // be an int on every platform.
        m_lockFd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
#else
        const QByteArray native = QFile::encodeName(path);
        // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a program started
        // from here that inherited the descriptor could keep it held after this process ends.
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path.toStdString() + ": " + std::strerror(errno));
        ::fchmod(fd, 0600); // one left by an earlier version may be open to others
        // LOCK_NB makes a held lock fail at once instead of stalling the start.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved first because close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw std::runtime_error(std::string("flock: ") + std::strerror(error));
        }
        m_lockFd = fd;
#endif
    } catch (...) {
        // The exception stops here; callers learn the outcome from holdsLock(), which is false
        // because the old lock was released first.
        qCCritical(lcClash).noquote()
            << u"acquire lock error: "_s + describeException(std::current_exception());
    }
}

void CoreProcess::releaseLock()
{
    // Makes a repeated release harmless, including the one in the destructor.
    if (m_lockFd < 0)
        return;
#if defined(Q_OS_WIN)
    _close(m_lockFd); // closing the handle drops the lock
#else
    ::flock(m_lockFd, LOCK_UN);
    ::close(m_lockFd);
#endif
    m_lockFd = -1;
}

} // namespace tavren
