#include "runtime/settings_store.h"

#include <QDir>
#include <QFile>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace tavren;
using namespace Qt::StringLiterals;

class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void typedValuesSurviveRestart()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"sub/settings.json"_s);
        {
            SettingsStore store;
            store.open(path);
            QVERIFY(store.setBool(u"system_proxy"_s, true));
            QVERIFY(store.setInt(u"http-port"_s, 12346));
            QVERIFY(store.setInt(u"cached_last_update"_s, 1765432109876543LL));
            QVERIFY(store.setDouble(u"ratio"_s, 0.5));
            QVERIFY(store.setString(u"token"_s, u"令牌"_s));
            QVERIFY(store.setStringList(u"list"_s, {u"a"_s, u"b"_s}));
            QVERIFY(store.setString(u"we\"ird\\键"_s, u"line\nbreak \"quoted\""_s));
            QVERIFY(store.setInt(u"gone"_s, 1));
            QVERIFY(store.remove(u"gone"_s));
        }
        SettingsStore store;
        store.open(path);
        QCOMPARE(store.getBool(u"system_proxy"_s), std::optional<bool>(true));
        QCOMPARE(store.getInt(u"http-port"_s), std::optional<qint64>(12346));
        QCOMPARE(store.getInt(u"cached_last_update"_s), std::optional<qint64>(1765432109876543LL));
        QCOMPARE(store.getDouble(u"ratio"_s), std::optional<double>(0.5));
        QCOMPARE(store.getString(u"token"_s), std::optional<QString>(u"令牌"_s));
        QCOMPARE(store.getStringList(u"list"_s), std::optional<QStringList>(QStringList{u"a"_s, u"b"_s}));
        QVERIFY(!store.contains(u"gone"_s));
        QCOMPARE(store.getString(u"we\"ird\\键"_s), std::optional<QString>(u"line\nbreak \"quoted\""_s));
        // A value keeps its type: reading it as another type gives nothing.
        QCOMPARE(store.getString(u"http-port"_s), std::nullopt);
        QCOMPARE(store.getInt(u"system_proxy"_s), std::nullopt);
        QCOMPARE(store.getString(u"missing"_s).value_or(QString()), QString());

        QCOMPARE(QFile::permissions(path) &
                     (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
    }

    void corruptFileIsQuarantinedAndKept()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"settings.json"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"token\": {\"t\": \"s\", \"v\": \"abc\"");
        file.close();

        SettingsStore store;
        store.open(path);
        QVERIFY(store.keys().isEmpty());
        QVERIFY(QFile::exists(path + u".bad"_s));
        QVERIFY(store.setBool(u"dark_theme"_s, true));
        QVERIFY(store.flush());

        // A second damaged file never overwrites the first quarantined copy.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not json");
        file.close();
        SettingsStore again;
        again.open(path);
        QVERIFY(again.setBool(u"dark_theme"_s, false));
        QFile first(path + u".bad"_s);
        QVERIFY(first.open(QIODevice::ReadOnly));
        QVERIFY(first.readAll().startsWith("{\"token\""));
        QVERIFY(QFile::exists(path + u".bad.1"_s));
    }

    // Killing a writer at any moment leaves the old or the new state, never a partial file nor a
    // small file naming a large value of another round.
    void killedWriterNeverLeavesPartialFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"settings.json"_s);
        const QString writer = QCoreApplication::applicationDirPath() + u"/settings_writer"_s;
        QVERIFY(QFile::exists(writer));
        int parsed = 0;
        for (int round = 0; round < 200; ++round) {
            QProcess process;
            process.start(writer, {path});
            QVERIFY(process.waitForStarted());
            // The first round lets a save complete, however slow the machine; the others are
            // cut at any moment.
            if (round == 0)
                QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path), 20000);
            QTest::qSleep(3 + (round * 7) % 25);
            ::kill(pid_t(process.processId()), SIGKILL);
            process.waitForFinished();
            if (!QFile::exists(path))
                continue;
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QJsonParseError error{};
            QJsonDocument::fromJson(file.readAll(), &error);
            QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
            SettingsStore store;
            store.open(path);
            const auto counter = store.getInt(u"counter"_s);
            QVERIFY(counter);
            QCOMPARE(store.getString(u"big"_s), QString(200000, u'x') + QString::number(*counter));
            ++parsed;
        }
        QVERIFY(parsed > 0);
        QVERIFY(QDir(dir.path()).entryList({u"*.bad*"_s}).isEmpty());
        // Large values of writes cut short do not pile up: the next save removes them.
        SettingsStore store;
        store.open(path);
        QVERIFY(store.setInt(u"counter"_s, 0));
        QVERIFY(store.flush());
        QVERIFY(QDir(dir.path()).entryList({u"*.value"_s}).size() <= 1);
    }

    // Large texts live in files of their own; writing a small value leaves them alone, and the
    // small file stays small.
    void largeValuesInFilesOfTheirOwn()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"settings.json"_s);
        const QString large = QString(100000, u'香') + u"end"_s;
        {
            SettingsStore store;
            store.open(path);
            QVERIFY(store.setString(u"cached_config_content"_s, large));
            QVERIFY(store.setString(u"cached_current_proxy"_s, u"node 1"_s));
            QCOMPARE(store.getString(u"cached_config_content"_s), large); // from memory at once
            QVERIFY(store.flush());
            // Once on disk the text is let go, and read back from its file when asked for.
            QTRY_COMPARE(store.largeTextsInMemory(), 0);
            QCOMPARE(store.getString(u"cached_config_content"_s), large);
            QCOMPARE(store.largeTextsInMemory(), 0);
        }
        const QStringList files = QDir(dir.path()).entryList({u"settings.json.*.value"_s}, QDir::Files);
        QCOMPARE(files.size(), 1);
        QVERIFY(QFileInfo(path).size() < 1024);
        QCOMPARE(QFile::permissions(dir.filePath(files.first())) &
                     (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        const QDateTime largeWritten = QFileInfo(dir.filePath(files.first())).lastModified();

        SettingsStore store;
        store.open(path);
        QVERIFY(store.contains(u"cached_config_content"_s));
        QVERIFY(store.setString(u"cached_current_proxy"_s, u"node 2"_s));
        QVERIFY(store.flush());
        QCOMPARE(QDir(dir.path()).entryList({u"settings.json.*.value"_s}, QDir::Files), files);
        QCOMPARE(QFileInfo(dir.filePath(files.first())).lastModified(), largeWritten);
        QCOMPARE(store.getString(u"cached_config_content"_s), large);

        // A new large value replaces the file; the old one goes once nothing names it.
        QVERIFY(store.setString(u"cached_config_content"_s, u"short now"_s));
        QVERIFY(store.flush());
        QVERIFY(QDir(dir.path()).entryList({u"settings.json.*.value"_s}, QDir::Files).isEmpty());
        SettingsStore again;
        again.open(path);
        QCOMPARE(again.getString(u"cached_config_content"_s), u"short now"_s);
    }

    // A store of the older form (everything in one file) is read and moved to the new form once.
    void oldOneFileStoreIsMigrated()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"settings.json"_s);
        const QString large = QString(80000, u'a') + u"尾"_s;
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{
                                     {u"cached_config_content"_s, QJsonObject{{u"t"_s, u"s"_s}, {u"v"_s, large}}},
                                     {u"cached_last_update"_s, QJsonObject{{u"t"_s, u"i"_s}, {u"v"_s, u"17"_s}}},
                                     {u"token"_s, QJsonObject{{u"t"_s, u"s"_s}, {u"v"_s, u"abc"_s}}},
                                 })
                       .toJson());
        file.close();
        {
            SettingsStore store;
            store.open(path);
            QCOMPARE(store.getString(u"cached_config_content"_s), large);
            QVERIFY(store.flush());
        }
        QVERIFY(QFileInfo(path).size() < 1024);
        QCOMPARE(QDir(dir.path()).entryList({u"settings.json.*.value"_s}, QDir::Files).size(), 1);
        SettingsStore store;
        store.open(path);
        QCOMPARE(store.getString(u"cached_config_content"_s), large);
        QCOMPARE(store.getInt(u"cached_last_update"_s), std::optional<qint64>(17));
        QCOMPARE(store.getString(u"token"_s), u"abc"_s);
        QCOMPARE(store.saveCount(), quint64(0)); // already in the new form: nothing rewritten
    }

    // A damaged large file goes to .bad, reads as missing and is never overwritten.
    void damagedLargeFileIsQuarantined()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"settings.json"_s);
        {
            SettingsStore store;
            store.open(path);
            QVERIFY(store.setString(u"cached_proxies_data"_s, QString(50000, u'p')));
            QVERIFY(store.setString(u"token"_s, u"t"_s));
        }
        const QString largeFile =
            dir.filePath(QDir(dir.path()).entryList({u"settings.json.*.value"_s}, QDir::Files).value(0));
        QVERIFY(QFile::resize(largeFile, 1000)); // cut short
        SettingsStore store;
        store.open(path);
        QCOMPARE(store.getString(u"cached_proxies_data"_s), std::nullopt);
        QVERIFY(!store.contains(u"cached_proxies_data"_s));
        QCOMPARE(store.getString(u"token"_s), u"t"_s);
        QVERIFY(QFile::exists(largeFile + u".bad"_s));
        QCOMPARE(QFileInfo(largeFile + u".bad"_s).size(), qint64(1000));
        QVERIFY(store.flush());
        SettingsStore again;
        again.open(path);
        QVERIFY(!again.contains(u"cached_proxies_data"_s));
        QCOMPARE(again.getString(u"token"_s), u"t"_s);
    }

    // A burst of writes ends in a few saves of the newest state, and reads never wait.
    void burstIsCoalesced()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"settings.json"_s);
        SettingsStore store;
        store.open(path);
        store.setCommitDelay(std::chrono::milliseconds(200));
        for (int i = 0; i < 500; ++i) {
            QVERIFY(store.setInt(u"round"_s, i));
            QCOMPARE(store.getInt(u"round"_s), std::optional<qint64>(i));
        }
        QVERIFY(store.flush());
        QVERIFY2(store.saveCount() < 500, qPrintable(QString::number(store.saveCount())));
        SettingsStore again;
        again.open(path);
        QCOMPARE(again.getInt(u"round"_s), std::optional<qint64>(499));
    }

    // A store file that exists but cannot be read, or that is not a regular file, is kept as it
    // is: the store opens empty at once, refuses writes for the run and says why.
    void unreadableStoreIsKept_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << u"fifo"_s;
        QTest::newRow("folder") << u"folder"_s;
        QTest::newRow("I/O error") << u"io"_s;
        QTest::newRow("no read permission") << u"mode"_s;
    }
    void unreadableStoreIsKept()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath(u"settings.json"_s);
        const QByteArray name = QFile::encodeName(path);
        if (kind == u"fifo"_s) {
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        } else if (kind == u"folder"_s) {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == u"io"_s) {
            // Reading this process's memory at offset 0 fails with EIO.
            QVERIFY(QFile::link(u"/proc/self/mem"_s, path));
        } else {
            if (::geteuid() == 0)
                QSKIP("access rights do not stop root");
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("{\"token\":{\"t\":\"s\",\"v\":\"keep me\"}}");
            file.close();
            QVERIFY(file.setPermissions(QFileDevice::Permissions()));
        }
        const QFileInfo before(path);

        SettingsStore store;
        store.open(path); // must return: a FIFO without a writer would block a plain open
        QVERIFY(store.isOpen());
        QVERIFY(!store.isWritable());
        QVERIFY(store.keys().isEmpty());
        QVERIFY(!store.setBool(u"dark_theme"_s, true));
        QCOMPARE(store.getBool(u"dark_theme"_s), std::optional<bool>(true)); // kept for this run
        QVERIFY(!store.flush());
        store.close();

        const QFileInfo after(path);
        QCOMPARE(after.isSymLink(), before.isSymLink());
        QCOMPARE(after.isDir(), before.isDir());
        QCOMPARE(after.isFile(), before.isFile());
        QVERIFY(QDir(dir.path()).entryList({u"*.bad*"_s}).isEmpty());
        if (kind == u"fifo"_s) {
            struct stat info {};
            QCOMPARE(::lstat(name.constData(), &info), 0);
            QVERIFY(S_ISFIFO(info.st_mode));
        }
        if (kind == u"mode"_s) {
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY(file.readAll().contains("keep me"));
        }
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
