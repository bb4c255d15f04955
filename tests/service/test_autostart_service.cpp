// Start with the system on Linux: the XDG autostart entry, in a temporary config folder.
#include "support/test_environment.h"
#include "support/coro_test.h"

#include "platform/desktop.h"
#include "service/autostart_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using tavren::AutostartService;
using tavren::test::awaitTask;

// Each row writes an entry file, or none, and lets a newly made service read it, so no state
// passes from one service to the next.
class TestAutostartService : public QObject {
    Q_OBJECT

    QTemporaryDir m_config;

    QString entryPath() const { return m_config.path() + u"/autostart/tavrenpro.desktop"_s; }
    // Replaces any earlier entry. The file is closed, and with that flushed, when the function
    // returns, so the service reads the full text. A failed check ends only this helper, though
    // the test is still marked as failed.
    void writeEntry(const QByteArray &text)
    {
        QDir().mkpath(m_config.path() + u"/autostart"_s);
        QFile file(entryPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        // Set before the first service is made, so that the user's real autostart folder is not
        // touched.
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
    }
    void cleanup() { QFile::remove(entryPath()); }

    void entries_data()
    {
        QTest::addColumn<QByteArray>("entry"); // "<exe>" is replaced by this executable's path
        QTest::addColumn<bool>("enabled");
        const QByteArray head = "[Desktop Entry]\nType=Application\nName=tavren pro\n";
        // An empty entry means that no file is written at all.
        QTest::newRow("absent") << QByteArray() << false;
        QTest::newRow("this executable") << head + "Exec=<exe>\n" << true;
        QTest::newRow("quoted by the format") << head + "Exec=\"<exe>\"\n" << true;
        // The command must be this executable and nothing more: added arguments make it count as
        // not enabled.
        QTest::newRow("with arguments") << head + "Exec=<exe> --minimized\n" << false;
        QTest::newRow("another path") << head + "Exec=/opt/other/tavren-pro\n" << false;
        // In the autostart standard Hidden=true means the entry is to be treated as deleted, even
        // though its Exec line matches.
        QTest::newRow("hidden") << head + "Exec=<exe>\nHidden=true\n" << false;
        QTest::newRow("switched off in GNOME") << head + "Exec=<exe>\nX-GNOME-Autostart-enabled=false\n"
                                               << false;
        // Exec counts only inside the [Desktop Entry] group; here that group follows without one.
        QTest::newRow("Exec in another group") << "[Desktop Action x]\nExec=<exe>\n" + head << false;
    }
    void entries()
    {
        QFETCH(QByteArray, entry);
        QFETCH(bool, enabled);
        if (!entry.isEmpty())
            writeEntry(QByteArray(entry).replace("<exe>", QCoreApplication::applicationFilePath().toUtf8()));

        AutostartService service;
        QSignalSpy changed(&service, &AutostartService::enabledChanged);
        QCOMPARE(awaitTask(service.init()), &service);
        QCOMPARE(service.enabled(), enabled);
        // The signal comes once even when the result is false and so equals the starting value,
        // which tells listeners that reading has finished.
        QCOMPARE(changed.count(), 1);
    }

    void notDesktopReadsNothing()
    {
        writeEntry("[Desktop Entry]\nExec=" + QCoreApplication::applicationFilePath().toUtf8() + "\n");
        tavren::test::environment().desktop = false;
        AutostartService service;
        awaitTask(service.init());
        // Restored before the comparison, because a failing QCOMPARE returns at once and would
        // leave the override in force for later code.
        tavren::test::environment().desktop = std::nullopt;
        QCOMPARE(service.enabled(), false);
    }
};

QTEST_GUILESS_MAIN(TestAutostartService)
#include "test_autostart_service.moc"
