// A root document that fails to load ends start-up: no window is shown and no tray icon is set,
// so nothing invisible is left behind.
#include "support/test_environment.h"
#include "shell/main.h"
#include "platform/desktop.h"
#include "platform/testing/fake_platform.h"
#include "runtime/async.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace tavren;
using tavren::test::environment;
using namespace Qt::StringLiterals;

class TestRootFailure : public QObject {
    Q_OBJECT
    FakeWindowManager m_window;
    FakeTray m_tray;

private slots:
    void brokenRootSetsUpNoWindowOrTray()
    {
        QStandardPaths::setTestModeEnabled(true);
        environment().desktop = true;
        WindowManager::setInstance(&m_window);
        Tray::setInstance(&m_tray);
        QTemporaryDir dir;
        const QString path = dir.filePath(u"Broken.qml"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("import QtQuick\nItem { this is not QML\n");
        file.close();
        environment().rootUrl = QUrl::fromLocalFile(path);

        // Caught inside: waiting on a task that throws would never end.
        auto start = []() -> QCoro::Task<QString> {
            try {
                co_await appMain({});
            } catch (...) {
                co_return describeException(std::current_exception());
            }
            co_return QString();
        };
        const QString error = QCoro::waitFor(start());
        QVERIFY2(error.contains(u"root"_s), qPrintable(error));
        QTest::qWait(100); // window and tray set-up would have run by now
        QVERIFY(m_tray.calls.isEmpty());
        QVERIFY(!m_window.visible);
        for (const QString &call : m_window.calls)
            QVERIFY2(!call.startsWith(u"waitUntilReadyToShow"_s), qPrintable(call));
        shutdownRoot();
    }
};

QTEST_MAIN(TestRootFailure)
#include "test_root_failure.moc"
