#pragma once

#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace tavren {

class SettingsWriter;

// The persistent key-value store: typed values in one small JSON file, loaded once at start and
// read without waiting afterwards. Large texts (a cached subscription, the proxies document)
// live in files of their own beside it, referenced from the small file and read each time they
// are asked for (in memory only until saved), so opening the store and writing a small value
// never touch them.
//
// Writes change memory at once and reach the disk through a background writer that coalesces a
// burst into one save. Every file is replaced atomically and a large value gets a new file name
// each time, so a killed process leaves the whole store as it was before or after a save.
// flush() waits for the disk; the store flushes when it closes.
class SettingsStore {
public:
    // The process-wide store, opened by the start-up before anything reads settings.
    static SettingsStore &instance();

    // Default location: settings.json in the application data folder.
    static QString defaultPath();

    // Texts longer than this (in characters) are kept in a file of their own.
    static constexpr qsizetype kLargeValueChars = 32 * 1024;

    SettingsStore();
    ~SettingsStore(); // flushes
    SettingsStore(const SettingsStore &) = delete;
    SettingsStore &operator=(const SettingsStore &) = delete;

    // Loads the small file (creating nothing yet).
    // - A file that does not parse is moved aside to "<file>.bad" (an earlier quarantined copy
    //   is never overwritten) and the store starts empty.
    // - A file that exists but cannot be read (access rights, I/O error), or a path that is not
    //   a regular file (a FIFO, a device, a folder), is left alone: the store starts empty and
    //   refuses writes for this run, so nothing replaces it.
    // - A store of the older one-file form is moved to the current form once.
    void open(const QString &filePath = defaultPath());
    bool isOpen() const { return m_open; }
    QString filePath() const { return m_path; }
    // False when open() found a file it must not replace; every write then fails.
    bool isWritable() const { return m_open && m_writable; }

    bool contains(const QString &key) const { return m_values.contains(key); }
    QStringList keys() const { return m_values.keys(); }

    // Absent when the key is missing or holds another type. A large text is read from its file
    // the first time it is asked for.
    std::optional<bool> getBool(const QString &key) const;
    std::optional<qint64> getInt(const QString &key) const;
    std::optional<double> getDouble(const QString &key) const;
    std::optional<QString> getString(const QString &key) const;
    std::optional<QStringList> getStringList(const QString &key) const;

    // Each write changes memory at once and is saved in the background. False when the store
    // refuses writes (see open()); the value then lives in memory for this run.
    bool setBool(const QString &key, bool value);
    bool setInt(const QString &key, qint64 value);
    bool setDouble(const QString &key, double value);
    bool setString(const QString &key, const QString &value);
    bool setStringList(const QString &key, const QStringList &value);
    bool remove(const QString &key);
    bool clear();

    // Writes several values as one change: they reach the disk together or not at all.
    bool apply(const QList<QPair<QString, std::optional<QJsonValue>>> &changes);

    // While a Batch lives, writes are collected and handed to the writer as one change when it
    // ends, so they reach the disk together. Cheaper than apply() for large texts, which it
    // would copy into JSON values.
    class Batch {
    public:
        explicit Batch(SettingsStore &store) : m_store(store) { ++m_store.m_batchDepth; }
        ~Batch() { m_store.endBatch(); }
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        SettingsStore &m_store;
    };

    // Waits until every write made so far is on disk. False when a save failed since the last
    // flush, or when the store refuses writes and has changes that were not saved. Called at
    // exit, before sign-out completes and before handing over to another process.
    bool flush();
    // Flushes and stops the writer; the store reads as empty and closed afterwards.
    void close();

    // How long the writer waits after a change for more to come before saving (default 50 ms).
    void setCommitDelay(std::chrono::milliseconds delay);
    // Completed saves of the small file since open (tests and the benchmark).
    quint64 saveCount() const;
    // Characters of large texts held in memory, waiting to be saved (tests).
    qsizetype largeTextsInMemory() const;

    enum class Type { Bool, Int, Double, String, StringList };
    // A large text: the file it lives in and, until that file is saved, its content. Made once
    // per value and never changed afterwards except for `failed`, which only the reading thread
    // touches. Once saved, the text is read from its file when asked for, and not kept: a cached
    // subscription and proxies document are megabytes that are read at start only.
    struct Large {
        QString fileName;          // beside the small file
        qint64 bytes = 0;            // UTF-8 size of the file, checked when read
        std::optional<QString> text; // a value written in this run and not yet saved
        mutable bool failed = false;
    };
    struct Value {
        Type type;
        QJsonValue data; // unused for a large text
        std::shared_ptr<const Large> large;
    };

private:
    bool set(const QString &key, Type type, QJsonValue data);
    void changed();
    std::shared_ptr<const Large> makeLarge(const QString &key, const QString &text);
    std::optional<QString> readLarge(const QString &key, const Value &value) const;
    bool refuse() const;
    void endBatch();
    // Lets go of the texts of large values the writer has saved.
    void forgetSavedTexts();

    QString m_path;
    mutable QHash<QString, Value> m_values;
    bool m_open = false;
    bool m_writable = true;
    mutable bool m_refusalLogged = false;
    bool m_unsaved = false; // changes made while writes are refused
    quint64 m_nextGeneration = 1;
    std::chrono::milliseconds m_commitDelay{50};
    int m_batchDepth = 0;
    bool m_batchChanged = false;
    // Receives the writer's word that a save is done, on the store's thread; outlives the writer.
    std::unique_ptr<QObject> m_context;
    std::unique_ptr<SettingsWriter> m_writer;

    friend class SettingsStoreTest;
};

} // namespace tavren
