/*
 * Submitted snapshots are turned into files on a thread of their own. submit() puts the newest
 * snapshot in the one pending slot, run() takes it after the delay and save() writes it out with
 * the lock released. m_mutex guards the pending slot, the counters and the flags, while m_written
 * is touched by the writer's thread alone and needs no lock. flush() learns of progress by
 * comparing the submitted and completed sequence numbers.
 */
#include "runtime/settings_writer.h"

#include "runtime/logging.h"
#include "runtime/settings_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <set>

using namespace Qt::StringLiterals;

namespace tavren {

using namespace settings_files;

SettingsWriter::SettingsWriter(QString path, std::chrono::milliseconds delay, std::function<void()> saved)
    : m_path(std::move(path)), m_savedCallback(std::move(saved)), m_delay(delay)
{
    const QFileInfo info(m_path);
    m_dir = info.absolutePath();
    m_pattern = largeFilePattern(info.fileName());
    // Started last, because save() reads m_dir and m_pattern without the lock and they must be set
    // before the thread can use them.
    m_thread = std::thread([this] { run(); });
}

// A snapshot still pending is saved before the join returns: m_stopping cuts the delay short, but
// run() leaves its loop only when nothing is pending. The callback can therefore still run during
// destruction, so whatever it uses must outlive the writer.
SettingsWriter::~SettingsWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void SettingsWriter::submit(const Values &values)
{
    {
        std::lock_guard lock(m_mutex);
        m_pending = Snapshot{++m_submitted, values};
    }
    m_wake.notify_all();
}

bool SettingsWriter::flush()
{
    std::unique_lock lock(m_mutex);
    // Set only when a snapshot waits. With nothing pending the flag would stay up and make the
    // next submission skip its delay; a save already running needs no hurrying, only waiting for.
    if (m_pending)
        m_flushNow = true;
    m_wake.notify_all();
    // Replaced snapshots never complete by themselves, hence the comparison by order: if 1, 2 and
    // 3 arrive in a burst, only 3 is saved and m_completed jumps from 0 to 3.
    m_done.wait(lock, [&] { return m_completed >= m_submitted; });
    const bool ok = !m_failed;
    // Reading the failure clears it, so it is reported by one flush() only. A later successful
    // save does not clear it.
    m_failed = false;
    return ok;
}

void SettingsWriter::setDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    // A delay wait already under way keeps its old length; the new one counts from the next wait.
    m_delay = delay;
}

void SettingsWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_pending || m_stopping; });
        if (!m_pending)
            return;
        // Let the rest of a burst arrive; a flush or the end does not wait.
        if (!m_flushNow && !m_stopping)
            m_wake.wait_for(lock, m_delay, [&] { return m_flushNow || m_stopping; });
        // Taken after the delay, so this is the newest state. A submission does not restart the
        // wait: with 50 ms, snapshots at 0, 20 and 40 ms give one save at about 50 ms, holding the
        // last.
        Snapshot snapshot = std::move(*m_pending);
        m_pending.reset();
        m_flushNow = false;
        lock.unlock();
        std::map<QString, qint64> named;
        const bool ok = save(snapshot.values, named);
        snapshot.values.clear(); // drop large texts outside the lock
        lock.lock();
        if (ok)
            m_savedLarge = std::move(named);
        else
            m_failed = true;
        // Advanced after a failed save too, otherwise flush() would wait forever; m_failed carries
        // the bad news.
        m_completed = snapshot.sequence;
        m_done.notify_all();
        if (ok && m_savedCallback) {
            // The callback runs unlocked because it may call savedLarge(), which takes the same
            // non-recursive mutex. Waiters were notified before this, so flush() can return before
            // the callback has run.
            lock.unlock();
            m_savedCallback();
            lock.lock();
        }
    }
}

std::map<QString, qint64> SettingsWriter::savedLarge() const
{
    std::lock_guard lock(m_mutex);
    return m_savedLarge;
}

bool SettingsWriter::save(const Values &values, std::map<QString, qint64> &named)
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
                // A file name stands for one unchanging text, so a file already written is not
                // written again, for example when the small file failed last time and the same
                // value comes back in the next snapshot.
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
                named.emplace(large.fileName, bytes);
            }
            root.insert(it.key(), QJsonObject{{QLatin1String(kTypeKey), typeLetter(value.type)},
                                              {QLatin1String(kFileKey), large.fileName},
                                              {QLatin1String(kSizeKey), QString::number(bytes)}});
        } else {
            root.insert(it.key(), QJsonObject{{QLatin1String(kTypeKey), typeLetter(value.type)},
                                              {QLatin1String(kValueKey), value.data}});
        }
    }
    // Replacing the small file is what makes the new state count. Returning early here or above
    // deletes nothing, so the files named by the previous small file are still there.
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
        // The pattern keeps the small file and unrelated files in the folder out of the clean-up.
        // A removal that fails does not fail the save; the name simply matches again next time.
        if (!referenced.count(name) && m_pattern.match(name).hasMatch()) {
            QFile::remove(m_dir + u"/"_s + name);
            m_written.erase(name);
        }
    }
    return true;
}

} // namespace tavren
