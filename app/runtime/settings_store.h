#pragma once

#include <QHash>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavren {

// The persistent key-value store: typed values in one JSON file, loaded once at start and read
// without waiting afterwards. Every write replaces the file atomically, so a crash mid-write
// leaves either the old or the new contents, never a mix.
class SettingsStore {
public:
    // The process-wide store, opened by the start-up before anything reads settings.
    static SettingsStore &instance();

    // Default location: settings.json in the application data folder.
    static QString defaultPath();

    // Loads the file (creating nothing yet). A file that does not parse is moved aside to
    // "<file>.bad" (an earlier quarantined copy is never overwritten) and the store starts empty.
    void open(const QString &filePath = defaultPath());
    bool isOpen() const { return m_open; }
    QString filePath() const { return m_path; }

    bool contains(const QString &key) const { return m_values.contains(key); }
    QStringList keys() const { return m_values.keys(); }

    // Absent when the key is missing or holds another type.
    std::optional<bool> getBool(const QString &key) const;
    std::optional<qint64> getInt(const QString &key) const;
    std::optional<double> getDouble(const QString &key) const;
    std::optional<QString> getString(const QString &key) const;
    std::optional<QStringList> getStringList(const QString &key) const;

    // Each write is saved before it returns; false when the file could not be written (the
    // value then stays in memory for this run).
    bool setBool(const QString &key, bool value);
    bool setInt(const QString &key, qint64 value);
    bool setDouble(const QString &key, double value);
    bool setString(const QString &key, const QString &value);
    bool setStringList(const QString &key, const QStringList &value);
    bool remove(const QString &key);
    bool clear();

    // Writes several values with one save of the file.
    bool apply(const QList<QPair<QString, std::optional<QJsonValue>>> &changes);

private:
    enum class Type { Bool, Int, Double, String, StringList };
    struct Value {
        Type type;
        QJsonValue data;
        // This entry as it stands in the file ("key":{...}), made once per value: a save then
        // only joins bytes instead of encoding every large value again.
        mutable QByteArray encoded;
    };
    bool set(const QString &key, Type type, QJsonValue data);
    bool save();
    static QByteArray encodeEntry(const QString &key, const Value &value);

    QString m_path;
    QHash<QString, Value> m_values;
    bool m_open = false;

    friend class SettingsStoreTest;
};

} // namespace tavren
