#include "runtime/settings_store.h"

#include "runtime/logging.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace tavren {

// On disk each entry is {"t": type letter, "v": value}, so a value keeps its type across runs
// (an integer stays an integer even when it would fit a real, a text list stays a list). A
// large text is {"t": "s", "f": file name, "n": UTF-8 size} instead.
namespace {
constexpr auto kTypeKey = "t";
constexpr auto kValueKey = "v";
constexpr auto kFileKey = "f";
constexpr auto kSizeKey = "n";

QString typeLetter(SettingsStore::Type type)
{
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
    QString candidate = path + u".bad"_s;
    for (int i = 1; QFile::exists(candidate); ++i)
        candidate = path + u".bad."_s + QString::number(i);
    return candidate;
}

// Names of large-value files: "<store file>.<key or its hash>.<generation>.value".
QRegularExpression largeFilePattern(const QString &storeName)
{
    return QRegularExpression(u"^"_s + QRegularExpression::escape(storeName) +
                              u"\\.[A-Za-z0-9_-]+\\.([0-9]+)\\.value$"_s);
}

bool atomicWrite(const QString &path, const QByteArray &bytes, QString *why)
{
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

enum class ReadOutcome { Read, Missing, Refused };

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
    if (file.error() != QFileDevice::NoError) {
        *why = file.errorString();
        return ReadOutcome::Refused;
    }
    return ReadOutcome::Read;
#endif
}
} // namespace

// ---- the background writer ----------------------------------------------------------------

// Saves snapshots of the store on a thread of its own. A snapshot handed in while another waits
// replaces it, so a burst of writes ends in one save of the newest state.
class SettingsWriter {
public:
    using Values = QHash<QString, SettingsStore::Value>;

    SettingsWriter(QString path, std::chrono::milliseconds delay) : m_path(std::move(path)), m_delay(delay)
    {
        const QFileInfo info(m_path);
        m_dir = info.absolutePath();
        m_pattern = largeFilePattern(info.fileName());
        m_thread = std::thread([this] { run(); });
    }

    ~SettingsWriter()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void submit(const Values &values)
    {
        {
            std::lock_guard lock(m_mutex);
            m_pending = Snapshot{++m_submitted, values};
        }
        m_wake.notify_all();
    }

    bool flush()
    {
        std::unique_lock lock(m_mutex);
        if (m_pending)
            m_flushNow = true;
        m_wake.notify_all();
        m_done.wait(lock, [&] { return m_completed >= m_submitted; });
        const bool ok = !m_failed;
        m_failed = false;
        return ok;
    }

    void setDelay(std::chrono::milliseconds delay)
    {
        std::lock_guard lock(m_mutex);
        m_delay = delay;
    }

    quint64 saves() const { return m_saves.load(); }

private:
    struct Snapshot {
        quint64 sequence = 0;
        Values values;
    };

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_pending || m_stopping; });
            if (!m_pending)
                return;
            // Let the rest of a burst arrive; a flush or the end does not wait.
            if (!m_flushNow && !m_stopping)
                m_wake.wait_for(lock, m_delay, [&] { return m_flushNow || m_stopping; });
            Snapshot snapshot = std::move(*m_pending);
            m_pending.reset();
            m_flushNow = false;
            lock.unlock();
            const bool ok = save(snapshot.values);
            snapshot.values.clear(); // drop large texts outside the lock
            lock.lock();
            if (!ok)
                m_failed = true;
            m_completed = snapshot.sequence;
            m_done.notify_all();
        }
    }

    bool save(const Values &values)
    {
        QDir().mkpath(m_dir);
        QString why;
        // Large values first, each under a new name: until the small file names them, the
        // previous ones stay in place and in use.
        std::set<QString> referenced;
        QJsonObject root;
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            const SettingsStore::Value &value = *it;
            if (value.large) {
                const SettingsStore::Large &large = *value.large;
                referenced.insert(large.fileName);
                qint64 bytes = large.bytes;
                if (large.text) {
                    // Encoded here, off the caller's thread; its size is known only now.
                    auto written = m_written.find(large.fileName);
                    if (written == m_written.end()) {
                        const QString file = m_dir + u"/"_s + large.fileName;
                        const QByteArray utf8 = large.text->toUtf8();
                        if (!atomicWrite(file, utf8, &why)) {
                            qCWarning(lcRuntime).noquote() << u"settings: cannot save "_s + file + u": "_s + why;
                            return false;
                        }
                        written = m_written.emplace(large.fileName, qint64(utf8.size())).first;
                    }
                    bytes = written->second;
                }
                root.insert(it.key(), QJsonObject{{QLatin1String(kTypeKey), typeLetter(value.type)},
                                                  {QLatin1String(kFileKey), large.fileName},
                                                  {QLatin1String(kSizeKey), QString::number(bytes)}});
            } else {
                root.insert(it.key(), QJsonObject{{QLatin1String(kTypeKey), typeLetter(value.type)},
                                                  {QLatin1String(kValueKey), value.data}});
            }
        }
        if (!atomicWrite(m_path, QJsonDocument(root).toJson(QJsonDocument::Compact), &why)) {
            qCWarning(lcRuntime).noquote() << u"settings: cannot save "_s + m_path + u": "_s + why;
            return false;
        }
        syncDirectory(m_dir);
        ++m_saves;

        // Files no longer named by the small file: replaced values, and leftovers of a process
        // killed between writing a large value and the small file.
        const QStringList names = QDir(m_dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : names) {
            if (!referenced.count(name) && m_pattern.match(name).hasMatch()) {
                QFile::remove(m_dir + u"/"_s + name);
                m_written.erase(name);
            }
        }
        return true;
    }

    const QString m_path;
    QString m_dir;
    QRegularExpression m_pattern;
    std::map<QString, qint64> m_written; // large files this writer saved, with their sizes
    std::atomic<quint64> m_saves{0};

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::optional<Snapshot> m_pending;
    quint64 m_submitted = 0;
    quint64 m_completed = 0;
    std::chrono::milliseconds m_delay;
    bool m_flushNow = false;
    bool m_stopping = false;
    bool m_failed = false;
    std::thread m_thread;
};

// ---- the store ----------------------------------------------------------------------------

SettingsStore &SettingsStore::instance()
{
    static SettingsStore store;
    return store;
}

QString SettingsStore::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + u"/settings.json"_s;
}

SettingsStore::SettingsStore() = default;

SettingsStore::~SettingsStore()
{
    close();
}

void SettingsStore::close()
{
    if (m_writer) {
        m_writer->flush();
        m_writer.reset();
    }
    m_values.clear();
    m_open = false;
}

void SettingsStore::open(const QString &filePath)
{
    close();
    m_path = filePath;
    m_open = true;
    m_writable = true;
    m_refusalLogged = false;
    m_unsaved = false;
    m_nextGeneration = 1;

    QByteArray bytes;
    QString why;
    switch (readRegularFile(filePath, &bytes, &why)) {
    case ReadOutcome::Missing:
        return;
    case ReadOutcome::Refused:
        // Opening it as empty would let the next write replace whatever it holds.
        m_writable = false;
        qCCritical(lcRuntime).noquote() << u"settings: cannot read "_s + filePath + u" ("_s + why +
                                               u"); it is kept as it is and settings are not saved in this run"_s;
        return;
    case ReadOutcome::Read:
        break;
    }

    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        const QString aside = quarantinePath(filePath);
        QFile::rename(filePath, aside);
        qCCritical(lcRuntime).noquote() << u"settings: "_s + filePath + u" is damaged ("_s +
                                               (error.error != QJsonParseError::NoError ? error.errorString()
                                                                                        : u"not an object"_s) +
                                               u"); moved to "_s + aside + u", starting empty"_s;
        return;
    }

    const QRegularExpression pattern = largeFilePattern(QFileInfo(filePath).fileName());
    bool migrate = false;
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        const QString letter = entry.value(QLatin1String(kTypeKey)).toString();
        for (int type = 0; type <= int(Type::StringList); ++type) {
            if (letter != typeLetter(Type(type)))
                continue;
            if (Type(type) == Type::String && entry.contains(QLatin1String(kFileKey))) {
                const QString fileName = entry.value(QLatin1String(kFileKey)).toString();
                const QRegularExpressionMatch match = pattern.match(fileName);
                if (!match.hasMatch())
                    break; // names only our own files beside the store, nothing else
                auto large = std::make_shared<Large>();
                large->fileName = fileName;
                large->bytes = entry.value(QLatin1String(kSizeKey)).toString().toLongLong();
                m_nextGeneration = std::max(m_nextGeneration, match.captured(1).toULongLong() + 1);
                m_values.insert(it.key(), Value{Type::String, {}, std::move(large)});
            } else {
                const QJsonValue data = entry.value(QLatin1String(kValueKey));
                // The older one-file form held large texts inline: move them out once.
                if (Type(type) == Type::String && data.toString().size() > kLargeValueChars) {
                    m_values.insert(it.key(), Value{Type::String, {}, makeLarge(it.key(), data.toString())});
                    migrate = true;
                } else {
                    m_values.insert(it.key(), Value{Type(type), data, {}});
                }
            }
            break;
        }
    }
    if (migrate) {
        qCInfo(lcRuntime).noquote() << u"settings: moving large values of "_s + filePath + u" to files of their own"_s;
        changed();
    }
}

std::shared_ptr<const SettingsStore::Large> SettingsStore::makeLarge(const QString &key, const QString &text)
{
    static const QRegularExpression plain(u"^[A-Za-z0-9_-]{1,64}$"_s);
    const QString label =
        plain.match(key).hasMatch()
            ? key
            : u"x"_s + QString::fromLatin1(
                           QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
    auto large = std::make_shared<Large>();
    large->fileName = QFileInfo(m_path).fileName() + u"."_s + label + u"."_s +
                      QString::number(m_nextGeneration++) + u".value"_s;
    large->text = text;
    return large;
}

std::optional<QString> SettingsStore::readLarge(const QString &key, const Value &value) const
{
    const Large &large = *value.large;
    if (large.text)
        return large.text;
    if (large.loaded)
        return large.loaded;
    if (large.failed)
        return std::nullopt;

    const QString file = QFileInfo(m_path).absolutePath() + u"/"_s + large.fileName;
    QByteArray bytes;
    QString why;
    switch (readRegularFile(file, &bytes, &why)) {
    case ReadOutcome::Read: {
        QStringDecoder decoder(QStringDecoder::Utf8);
        QString text = decoder.decode(bytes);
        if (qint64(bytes.size()) == large.bytes && !decoder.hasError()) {
            large.loaded = std::move(text);
            return large.loaded;
        }
        const QString aside = quarantinePath(file);
        QFile::rename(file, aside);
        qCCritical(lcRuntime).noquote() << u"settings: "_s + file + u" is damaged; moved to "_s + aside +
                                               u", \""_s + key + u"\" reads as missing"_s;
        break;
    }
    case ReadOutcome::Missing:
        qCCritical(lcRuntime).noquote()
            << u"settings: "_s + file + u" is missing; \""_s + key + u"\" reads as missing"_s;
        break;
    case ReadOutcome::Refused:
        // Kept as it is: the value stays named by the store and reads as missing for this run.
        large.failed = true;
        qCCritical(lcRuntime).noquote() << u"settings: cannot read "_s + file + u" ("_s + why + u"); \""_s +
                                               key + u"\" reads as missing in this run"_s;
        return std::nullopt;
    }
    // Damaged or gone: drop the entry so the store no longer names the file.
    auto *self = const_cast<SettingsStore *>(this);
    self->m_values.remove(key);
    if (self->m_writable)
        self->changed();
    return std::nullopt;
}

std::optional<bool> SettingsStore::getBool(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.cend() || it->type != Type::Bool)
        return std::nullopt;
    return it->data.toBool();
}

std::optional<qint64> SettingsStore::getInt(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.cend() || it->type != Type::Int)
        return std::nullopt;
    // Integers are stored as text: JSON numbers lose precision past 2^53.
    bool ok = false;
    const qint64 value = it->data.toString().toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::optional<double> SettingsStore::getDouble(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.cend() || it->type != Type::Double)
        return std::nullopt;
    return it->data.toDouble();
}

std::optional<QString> SettingsStore::getString(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.cend() || it->type != Type::String)
        return std::nullopt;
    if (it->large) {
        const Value value = *it; // the entry may go if its file turns out damaged
        return readLarge(key, value);
    }
    return it->data.toString();
}

std::optional<QStringList> SettingsStore::getStringList(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.cend() || it->type != Type::StringList)
        return std::nullopt;
    QStringList list;
    for (const auto &item : it->data.toArray())
        list.append(item.toString());
    return list;
}

bool SettingsStore::setBool(const QString &key, bool value)
{
    return set(key, Type::Bool, value);
}
bool SettingsStore::setInt(const QString &key, qint64 value)
{
    return set(key, Type::Int, QString::number(value));
}
bool SettingsStore::setDouble(const QString &key, double value)
{
    return set(key, Type::Double, value);
}
bool SettingsStore::setString(const QString &key, const QString &value)
{
    return set(key, Type::String, value);
}
bool SettingsStore::setStringList(const QString &key, const QStringList &value)
{
    return set(key, Type::StringList, QJsonArray::fromStringList(value));
}

bool SettingsStore::remove(const QString &key)
{
    if (!m_values.remove(key))
        return m_writable && !m_path.isEmpty();
    if (refuse())
        return false;
    changed();
    return true;
}

bool SettingsStore::clear()
{
    m_values.clear();
    if (refuse())
        return false;
    changed();
    return true;
}

bool SettingsStore::apply(const QList<QPair<QString, std::optional<QJsonValue>>> &changes)
{
    for (const auto &[key, value] : changes) {
        if (!value) {
            m_values.remove(key);
            continue;
        }
        switch (value->type()) {
        case QJsonValue::Bool:
            m_values.insert(key, Value{Type::Bool, *value, {}});
            break;
        case QJsonValue::Double: {
            const double number = value->toDouble();
            if (number == double(qint64(number)))
                m_values.insert(key, Value{Type::Int, QString::number(qint64(number)), {}});
            else
                m_values.insert(key, Value{Type::Double, *value, {}});
            break;
        }
        case QJsonValue::Array:
            m_values.insert(key, Value{Type::StringList, *value, {}});
            break;
        default: {
            const QString text = value->toString();
            if (text.size() > kLargeValueChars)
                m_values.insert(key, Value{Type::String, {}, makeLarge(key, text)});
            else
                m_values.insert(key, Value{Type::String, text, {}});
            break;
        }
        }
    }
    if (refuse())
        return false;
    changed();
    return true;
}

bool SettingsStore::set(const QString &key, Type type, QJsonValue data)
{
    if (type == Type::String && data.toString().size() > kLargeValueChars)
        m_values.insert(key, Value{type, {}, makeLarge(key, data.toString())});
    else
        m_values.insert(key, Value{type, std::move(data), {}});
    if (refuse())
        return false;
    changed();
    return true;
}

bool SettingsStore::refuse() const
{
    if (m_path.isEmpty())
        return true;
    if (m_writable)
        return false;
    const_cast<SettingsStore *>(this)->m_unsaved = true;
    if (!m_refusalLogged) {
        m_refusalLogged = true;
        qCWarning(lcRuntime).noquote()
            << u"settings: not saved, "_s + m_path + u" could not be read at start and is kept as it is"_s;
    }
    return true;
}

void SettingsStore::changed()
{
    if (!m_writer)
        m_writer = std::make_unique<SettingsWriter>(m_path, m_commitDelay);
    m_writer->submit(m_values);
}

bool SettingsStore::flush()
{
    if (!m_writable && m_unsaved)
        return false;
    return m_writer ? m_writer->flush() : true;
}

void SettingsStore::setCommitDelay(std::chrono::milliseconds delay)
{
    m_commitDelay = delay;
    if (m_writer)
        m_writer->setDelay(delay);
}

quint64 SettingsStore::saveCount() const
{
    return m_writer ? m_writer->saves() : 0;
}

} // namespace tavren
