#include "runtime/settings_store.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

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

    // Killing a writer at any moment leaves the old or the new file, never a partial one.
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
            ++parsed;
        }
        QVERIFY(parsed > 0);
        QVERIFY(!QFile::exists(path + u".bad"_s));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
