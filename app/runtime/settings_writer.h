#pragma once

#include "runtime/settings_store.h"

#include <QHash>
#include <QRegularExpression>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace tavren {

// Saves snapshots of the store on a thread of its own. A snapshot handed in while another waits
// replaces it, so a burst of writes ends in one save of the newest state.
class SettingsWriter {
public:
    using Values = QHash<QString, SettingsStore::Value>;

    // `saved` runs on the writer's thread after each successful save, once the saved snapshot
    // is let go.
    SettingsWriter(QString path, std::chrono::milliseconds delay, std::function<void()> saved = {});
    ~SettingsWriter();

    void submit(const Values &values);
    // Waits until everything submitted is on disk; false when a save failed since the last flush.
    bool flush();
    void setDelay(std::chrono::milliseconds delay);
    quint64 saves() const { return m_saves.load(); }
    // The large files the last successful save left named by the small file, with their UTF-8
    // sizes: their texts can be read back from disk.
    std::map<QString, qint64> savedLarge() const;

private:
    struct Snapshot {
        quint64 sequence = 0;
        Values values;
    };

    void run();
    // `named`: the large texts of `values` now on disk, with their sizes.
    bool save(const Values &values, std::map<QString, qint64> &named);

    const QString m_path;
    QString m_dir;
    QRegularExpression m_pattern;
    std::map<QString, qint64> m_written; // large files this writer saved, with their sizes
    std::atomic<quint64> m_saves{0};

    std::function<void()> m_savedCallback;
    std::map<QString, qint64> m_savedLarge; // guarded by m_mutex

    mutable std::mutex m_mutex;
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

} // namespace tavren
