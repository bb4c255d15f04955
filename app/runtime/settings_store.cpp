#include "runtime/settings_store.h"

#include "runtime/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace tavren {

// On disk each entry is {"t": type letter, "v": value}, so a value keeps its type across runs
// (an integer stays an integer even when it would fit a real, a text list stays a list).
namespace {
constexpr auto kTypeKey = "t";
constexpr auto kValueKey = "v";

QString typeLetter(int type)
{
    static const char *letters[] = {"b", "i", "d", "s", "l"};
    return QString::fromLatin1(letters[type]);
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
} // namespace

SettingsStore &SettingsStore::instance()
{
    static SettingsStore store;
    return store;
}

QString SettingsStore::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + u"/settings.json"_s;
}

void SettingsStore::open(const QString &filePath)
{
    m_path = filePath;
    m_values.clear();
    m_open = true;

    QFile file(filePath);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcRuntime).noquote()
            << u"settings: cannot read "_s + filePath + u": "_s + file.errorString();
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();

    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        const QString aside = quarantinePath(filePath);
        QFile::rename(filePath, aside);
        qCCritical(lcRuntime).noquote() << u"settings: "_s + filePath + u" is damaged ("_s +
                                               error.errorString() + u"); moved to "_s + aside +
                                               u", starting empty"_s;
        return;
    }

    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        const QString letter = entry.value(QLatin1String(kTypeKey)).toString();
        const QJsonValue data = entry.value(QLatin1String(kValueKey));
        for (int type = 0; type <= int(Type::StringList); ++type) {
            if (letter == typeLetter(type)) {
                m_values.insert(it.key(), Value{Type(type), data, {}});
                break;
            }
        }
    }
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
        return true;
    return save();
}

bool SettingsStore::clear()
{
    m_values.clear();
    return save();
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
        default:
            m_values.insert(key, Value{Type::String, value->toString(), {}});
            break;
        }
    }
    return save();
}

bool SettingsStore::set(const QString &key, Type type, QJsonValue data)
{
    m_values.insert(key, Value{type, std::move(data), {}});
    return save();
}

QByteArray SettingsStore::encodeEntry(const QString &key, const Value &value)
{
    const QJsonObject entry{{QLatin1String(kTypeKey), typeLetter(int(value.type))},
                            {QLatin1String(kValueKey), value.data}};
    const QByteArray object = QJsonDocument(QJsonObject{{key, entry}}).toJson(QJsonDocument::Compact);
    return object.mid(1, object.size() - 2); // without the braces around it
}

bool SettingsStore::save()
{
    if (m_path.isEmpty())
        return false;

    QByteArray bytes;
    bytes.reserve(1024);
    bytes.append('{');
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it) {
        if (it->encoded.isEmpty())
            it->encoded = encodeEntry(it.key(), *it);
        if (bytes.size() > 1)
            bytes.append(',');
        bytes.append(it->encoded);
    }
    bytes.append('}');

    const QFileInfo info(m_path);
    QDir().mkpath(info.absolutePath());
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcRuntime).noquote()
            << u"settings: cannot write "_s + m_path + u": "_s + file.errorString();
        return false;
    }
    // Tokens and account records live here: only the user may read it.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(bytes);
    if (!file.commit()) {
        qCWarning(lcRuntime).noquote() << u"settings: cannot save "_s + m_path + u": "_s + file.errorString();
        return false;
    }
    syncDirectory(info.absolutePath());
    return true;
}

} // namespace tavren
