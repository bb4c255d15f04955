/*
 * Does the file work below the settings store: reads a file whole, replaces one in a single step,
 * picks names for damaged ones and recognises the store's own file names. Nothing is kept between
 * calls or logged; a failed read or write puts its reason in *why, which must not be null. A
 * missing file is told apart from an unreadable one, because the store may start afresh only on
 * the first.
 */
#include "runtime/settings_files.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace tavren::settings_files {

QString typeLetter(SettingsStore::Type type)
{
    // Indexed by the enum's number, so the order here must follow SettingsStore::Type. The letters
    // are part of saved files: if one changed, open() would skip the entries written with the old
    // letter.
    static const char *letters[] = {"b", "i", "d", "s", "l"};
    return QString::fromLatin1(letters[int(type)]);
}

void syncDirectory(const QString &dirPath)
{
#ifdef Q_OS_UNIX
    // Without this the rename itself may be lost on power failure.
    const QByteArray path = QFile::encodeName(dirPath);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(dirPath);
#endif
}

QString quarantinePath(const QString &path)
{
    // Gives "settings.json.bad", then "settings.json.bad.1", "settings.json.bad.2" and so on, so a
    // file set aside earlier keeps its name. Only the name is chosen here; the caller renames.
    QString candidate = path + u".bad"_s;
    for (int i = 1; QFile::exists(candidate); ++i)
        candidate = path + u".bad."_s + QString::number(i);
    return candidate;
}

// Names of large-value files: "<store file>.<key or its hash>.<generation>.value".
QRegularExpression largeFilePattern(const QString &storeName)
{
    // The store name is escaped because its dots would match any character.
    // "settings.json.token.12.value" matches and captures "12", the generation open() counts on
    // from; a name with a slash in the key part does not match.
    return QRegularExpression(u"^"_s + QRegularExpression::escape(storeName) +
                              u"\\.[A-Za-z0-9_-]+\\.([0-9]+)\\.value$"_s);
}

QRegularExpression quarantinedFilePattern(const QString &storeName)
{
    return QRegularExpression(u"^"_s + QRegularExpression::escape(storeName) +
                              u"(\\.[A-Za-z0-9_-]+\\.[0-9]+\\.value)?\\.bad(\\.[0-9]+)?$"_s);
}

bool atomicWrite(const QString &path, const QByteArray &bytes, QString *why)
{
    // QSaveFile writes to a temporary file and renames it over the target in commit(), so a
    // failure before that leaves the old file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *why = file.errorString();
        return false;
    }
    // Tokens and account records live here: only the user may read them.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size()) {
        *why = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *why = file.errorString();
        return false;
    }
    return true;
}


// Reads a whole file that must be a regular one. A FIFO or device is refused without opening
// it for blocking reads: opening a FIFO would wait for a writer for ever.
ReadOutcome readRegularFile(const QString &path, QByteArray *bytes, QString *why)
{
#ifdef Q_OS_UNIX
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return ReadOutcome::Missing;
        *why = QString::fromLocal8Bit(std::strerror(error));
        return ReadOutcome::Refused;
    }
    struct stat info {};
    // Checked on the open descriptor rather than the path, so the file tested is the very one read
    // below.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *why = u"not a regular file"_s;
        return ReadOutcome::Refused;
    }
    QByteArray data;
    data.reserve(qsizetype(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *why = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            return ReadOutcome::Refused;
        }
        data.append(buffer, qsizetype(n));
    }
    ::close(fd);
    *bytes = std::move(data);
    return ReadOutcome::Read;
#else
    const QFileInfo info(path);
    if (!info.exists())
        return ReadOutcome::Missing;
    if (!info.isFile()) {
        *why = u"not a regular file"_s;
        return ReadOutcome::Refused;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return ReadOutcome::Refused;
    }
    *bytes = file.readAll();
    // readAll() returns what it got without reporting a failure, so a read error would pass for a
    // short file without this check.
    if (file.error() != QFileDevice::NoError) {
        *why = file.errorString();
        return ReadOutcome::Refused;
    }
    return ReadOutcome::Read;
#endif
}

} // namespace tavren::settings_files
