/*
 * Keeps the settings in m_values: getters read this map, while setters change it first and then go
 * through refuse() and changed(), which hands the whole map to a SettingsWriter. A long text has a
 * file of its own and is represented by a Large, holding either the text itself or just the file
 * name and size. readLarge() loads such a file on each request without keeping the text. If the
 * store file exists but cannot be read, values live in memory for that run and setters return
 * false.
 */
#include "runtime/settings_store.h"

#include "runtime/logging.h"
#include "runtime/settings_files.h"
#include "runtime/settings_writer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>

#include <map>
#include <set>
#include <utility>

using namespace Qt::StringLiterals;

namespace tavren {

using namespace settings_files;

// ---- the store ----------------------------------------------------------------------------

SettingsStore &SettingsStore::instance()
{
    // Starts without a path: until open(), setters keep values in memory and return false. The
    // destructor at process end closes the store, which flushes the writer.
    static SettingsStore store;
    return store;
}

QString SettingsStore::defaultPath()
{
    // The folder depends on the application and organisation names, so these have to be set before
    // the call.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + u"/settings.json"_s;
}

SettingsStore::SettingsStore() = default;

SettingsStore::~SettingsStore()
{
    close();
}

void SettingsStore::close()
{
    // Flushed before it is dropped, so that submitted changes still get written. A writer is tied
    // to one path; dropping it lets changed() make a new one for the next file.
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
        // Moving the file aside keeps its contents; left in place, it would be replaced by the
        // next save. The store stays writable, unlike in the refused case.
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
        // An entry that is not an object becomes an empty one here, matches no type letter below
        // and is skipped, while the rest still load.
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
                // The size is kept as text; a missing or malformed one becomes 0, and readLarge()
                // then treats a non-empty file as damaged.
                large->bytes = entry.value(QLatin1String(kSizeKey)).toString().toLongLong();
                // After "settings.json.token.12.value" the next generation is at least 13, so a
                // new value for a key does not reuse the name of the file already saved for it.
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
    // The key becomes part of a file name, so only short plain ones are used as they are.
    // "user/name" holds a slash and becomes "x" with 16 hex digits, the first 8 bytes of its
    // SHA-1.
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
    // Set by a refused read, so later calls give up at once and the error is logged once; a newly
    // set value gets a fresh Large.
    if (large.failed)
        return std::nullopt;

    const QString file = QFileInfo(m_path).absolutePath() + u"/"_s + large.fileName;
    QByteArray bytes;
    QString why;
    switch (readRegularFile(file, &bytes, &why)) {
    case ReadOutcome::Read: {
        QStringDecoder decoder(QStringDecoder::Utf8);
        // decode() does its work on conversion to QString, so hasError() tells something only
        // after this assignment.
        QString text = decoder.decode(bytes);
        // The size counts UTF-8 bytes, not characters ("é" is 2). It catches a file cut short
        // between two characters, which would decode without error.
        if (qint64(bytes.size()) == large.bytes && !decoder.hasError())
            return text;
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
    // As in the other getters, a value stored with another type counts as absent; nothing is
    // converted.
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
    // As a double, 9007199254740993 would come back as 9007199254740992; text keeps the last digit
    // for getInt().
    return set(key, Type::Int, QString::number(value));
}
bool SettingsStore::setDouble(const QString &key, double value)
{
    return set(key, Type::Double, value);
}
bool SettingsStore::setString(const QString &key, const QString &value)
{
    if (value.size() > kLargeValueChars) {
        // Shared, not copied: a JSON value would copy the whole text twice.
        m_values.insert(key, Value{Type::String, {}, makeLarge(key, value)});
        if (refuse())
            return false;
        changed();
        return true;
    }
    return set(key, Type::String, value);
}
bool SettingsStore::setStringList(const QString &key, const QStringList &value)
{
    return set(key, Type::StringList, QJsonArray::fromStringList(value));
}

bool SettingsStore::remove(const QString &key)
{
    // Nothing to remove means nothing to save, so the result only tells whether this store can
    // save at all.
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
    // Changes apply in list order, so a later one for the same key wins, and the whole list leads
    // to a single changed().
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
            // JSON has one number type, so the value decides: 3.0 is stored as Int "3" and read
            // with getInt(), 2.5 stays a Double.
            if (number == double(qint64(number)))
                m_values.insert(key, Value{Type::Int, QString::number(qint64(number)), {}});
            else
                m_values.insert(key, Value{Type::Double, *value, {}});
            break;
        }
        case QJsonValue::Array:
            m_values.insert(key, Value{Type::StringList, *value, {}});
            break;
        // Null and objects land here too and are stored as empty text; only an absent optional
        // removes the key.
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
    // The value is already in the map: on a refusal the caller gets false, yet getters return the
    // new value for this run. True means accepted for saving, not yet on disk.
    if (refuse())
        return false;
    changed();
    return true;
}

bool SettingsStore::refuse() const
{
    // Without a path there is no log line and m_unsaved stays as it was; for an unreadable file
    // m_unsaved is set, which makes flush() report false.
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

// Callers must have checked refuse() or m_writable, since nothing here stops a writer from being
// made for a file that is to be kept as it is.
void SettingsStore::changed()
{
    if (m_batchDepth > 0) {
        m_batchChanged = true;
        return;
    }
    if (!m_writer) {
        if (!m_context)
            m_context = std::make_unique<QObject>();
        QObject *context = m_context.get();
        // The queued call runs forgetSavedTexts() from the event loop of the thread that created
        // m_context, not inside the writer's callback, so m_values is not changed from there.
        // Until that loop runs, the texts stay in memory.
        m_writer = std::make_unique<SettingsWriter>(m_path, m_commitDelay, [this, context] {
            QMetaObject::invokeMethod(context, [this] { forgetSavedTexts(); }, Qt::QueuedConnection);
        });
    }
    m_writer->submit(m_values);
}

void SettingsStore::forgetSavedTexts()
{
    // close() may have dropped the writer between the queued call and now.
    if (!m_writer)
        return;
    const std::map<QString, qint64> saved = m_writer->savedLarge();
    for (auto it = m_values.begin(); it != m_values.end(); ++it) {
        if (!it->large || !it->large->text)
            continue;
        const auto found = saved.find(it->large->fileName);
        if (found == saved.end())
            continue; // a newer value than the save's, still to be written
        // A new object takes the place of the old Large, which other copies of the value may share
        // and still need with its text.
        auto onDisk = std::make_shared<Large>();
        onDisk->fileName = it->large->fileName;
        onDisk->bytes = found->second;
        it->large = std::move(onDisk);
    }
}

qsizetype SettingsStore::largeTextsInMemory() const
{
    qsizetype chars = 0;
    for (const Value &value : m_values) {
        if (value.large && value.large->text)
            chars += value.large->text->size();
    }
    return chars;
}

void SettingsStore::endBatch()
{
    // With nested batches only the outermost end submits: going from depth 2 to 1 leaves the flag
    // set, going from 1 to 0 clears it and submits once.
    if (--m_batchDepth == 0 && std::exchange(m_batchChanged, false))
        changed();
}

bool SettingsStore::flush()
{
    if (!m_writable && m_unsaved)
        return false;
    // No writer means nothing was submitted since open(). Changes of a batch still open have not
    // reached the writer and are not covered.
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
    // Counts the current writer's saves only, so it is back to 0 after close().
    return m_writer ? m_writer->saves() : 0;
}

} // namespace tavren
