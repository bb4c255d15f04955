/*
 * Runs appMain(), initAppTray() and shutdownRoot() against a fake window manager and tray, then
 * checks what the fakes recorded. init() renews the fakes, the registry and the root counter
 * before each test. The settings store is shared by the whole process and init() leaves it alone,
 * so order matters: Qt Test runs the slots as declared, and the hand-over test, which expects a
 * closed store, comes before desktopStart(), which leaves it open. The last tests use a login page
 * and a real window to follow tray clicks and close requests.
 */
#include "support/test_environment.h"
#include "shell/main.h"
#include "platform/desktop.h"
#include "platform/qt_window_manager.h"
#include "platform/testing/fake_platform.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "screen/page/user/login_page.h"
#include "screen/controller/theme_controller.h"

#include <QQuickWindow>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace tavren;
using tavren::test::environment;
using namespace Qt::StringLiterals;

namespace {
// Records its close in a shared list; one type per number, as the registry keys by type.
template <int N> struct ClosingProbe : ControllerBase {
    explicit ClosingProbe(QStringList *closed) : closed(closed) {}
    void onClose() override { closed->append(QString::number(N)); }
    // Borrowed: onClose() writes through it, so the list must outlive the probe's registration.
    QStringList *closed;
};
} // namespace

class TestEntry : public QObject {
    Q_OBJECT
    FakeWindowManager m_window;
    FakeTray m_tray;
    // Counts calls of the root shower that init() installs, so a test sees whether start-up got as
    // far as the root.
    int m_rootShown = 0;

private slots:
    void initTestCase()
    {
        // From here QStandardPaths answers with test locations, away from the user's own files.
        QStandardPaths::setTestModeEnabled(true);
        WindowManager::setInstance(&m_window);
        Tray::setInstance(&m_tray);
    }

    void init()
    {
        // Assigning over the member keeps its address, so the pointer given to setInstance() in
        // initTestCase() still holds.
        m_window = FakeWindowManager();
        m_tray.calls.clear();
        m_tray.menu.clear();
        m_rootShown = 0;
        ServiceRegistry::instance().reset();
        environment().rootShower = [this] { ++m_rootShown; };
    }

    // A true result from appMain() means the arguments were handed to the web view handler; a
    // normal start gives false. The checks after it prove that nothing else of the start-up ran.
    void webViewArgumentsHandOver()
    {
        QStringList handed;
        setWebViewWindowHandler([&handed](const QStringList &arguments) { handed = arguments; });
        const QStringList arguments{QLatin1String(kWebViewArgument), u"7"_s, u"{\"url\":\"x\"}"_s};
        QVERIFY(QCoro::waitFor(appMain(arguments)));
        // The handler captures a local list by reference, so it is taken out before that list
        // goes.
        setWebViewWindowHandler(nullptr);
        QCOMPARE(handed, arguments);
        QVERIFY(!SettingsStore::instance().isOpen());
        QCOMPARE(m_rootShown, 0);
        QVERIFY(m_window.calls.isEmpty());
        QVERIFY(!ServiceRegistry::instance().isRegistered<ThemeController>());
    }

    void webViewArgumentForms_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("webView");
        QTest::newRow("none") << QStringList{} << false;
        // The flag needs at least one argument after it, and it counts only in first place.
        QTest::newRow("flag alone") << QStringList{QLatin1String(kWebViewArgument)} << false;
        QTest::newRow("flag later") << QStringList{u"x"_s, QLatin1String(kWebViewArgument), u"1"_s} << false;
        QTest::newRow("window") << QStringList{QLatin1String(kWebViewArgument), u"1"_s} << true;
    }
    void webViewArgumentForms()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, webView);
        QCOMPARE(isWebViewWindowArguments(arguments), webView);
    }

    void nonDesktopMakesNoWindowOrTrayCall()
    {
        environment().desktop = false;
        QVERIFY(!QCoro::waitFor(appMain({})));
        // Waited for directly, so the check for an empty call list comes after the tray set-up and
        // not before it.
        QCoro::waitFor(initAppTray());
        QCOMPARE(m_rootShown, 1);
        QVERIFY(m_window.calls.isEmpty());
        QVERIFY(m_tray.calls.isEmpty());
        QVERIFY(ServiceRegistry::instance().isRegistered<ThemeController>());
    }

    void desktopStart()
    {
        environment().desktop = true;
        QVERIFY(!QCoro::waitFor(appMain({})));
        // The tray may be set up after appMain() has returned, so this polls instead of checking
        // once.
        QTRY_VERIFY(m_tray.calls.size() == 2);
        QCOMPARE(m_rootShown, 1);
        QVERIFY(SettingsStore::instance().isOpen());
        // The order is fixed for the first two calls only: closing must be intercepted early. The
        // later ones are looked up anywhere in the list.
        QCOMPARE(m_window.calls.mid(0, 2), (QStringList{u"ensureInitialized"_s, u"setPreventClose true"_s}));
        QVERIFY(m_window.calls.contains(
            u"waitUntilReadyToShow size 400x600 center minimum 400x600 background #00000000"_s));
        QVERIFY(m_window.visible);
        QCOMPARE(m_tray.icon, u"assets/images/app_tray.png"_s);
        // Before sign-in: the window and the exit.
        QCOMPARE(m_tray.menu.size(), size_t(2));
        QCOMPARE(m_tray.menu.front().key, u"show"_s);
        QCOMPARE(m_tray.menu.front().label, u"显示窗口"_s);
        QCOMPARE(m_tray.menu.back().key, u"exit"_s);
        QCOMPARE(m_tray.menu.back().label, u"退出"_s);
        QVERIFY(m_tray.menu.back().enabled);
    }

    // At the end the services go before the process's statics do, newest first, and every
    // pending setting reaches the disk.
    void shutdownTearsDownServicesThenSettings()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"settings.json"_s);
        SettingsStore::instance().open(path);
        // With a delay of a minute the timed save cannot run during the test, so a value found on
        // disk was written by the shutdown.
        SettingsStore::instance().setCommitDelay(std::chrono::milliseconds(60000));
        QVERIFY(SettingsStore::instance().setString(u"lan"_s, u"en_US"_s));
        QStringList closed;
        auto &registry = ServiceRegistry::instance();
        // Three separate types, since a second put of the same type would keep the first instance.
        // Registered 1, 2, 3, they must close as 3, 2, 1.
        registry.put(std::make_unique<ClosingProbe<1>>(&closed));
        registry.put(std::make_unique<ClosingProbe<2>>(&closed));
        registry.put(std::make_unique<ClosingProbe<3>>(&closed));

        shutdownRoot();
        QCOMPARE(closed, (QStringList{u"3"_s, u"2"_s, u"1"_s}));
        QVERIFY(!registry.isRegistered<ClosingProbe<1>>());
        QVERIFY(!SettingsStore::instance().isOpen());
        // A second store reads the file itself, so the value cannot come from the first one's
        // memory.
        SettingsStore reopened;
        reopened.open(path);
        QCOMPARE(reopened.getString(u"lan"_s), u"en_US"_s);
        // The instance is shared with the tests that follow, so the long delay must not stay.
        SettingsStore::instance().setCommitDelay(std::chrono::milliseconds(50));
    }

    void failingPluginIsReportedAndSkipped()
    {
        QStringList ran;
        // The middle plugin throws; the list must then hold first and last, which shows the
        // exception stopped neither the loop nor the caller.
        registerPlugins({{"first", [&ran] { ran << u"first"_s; }},
                         {"broken", [] { throw std::runtime_error("no backend"); }},
                         {"last", [&ran] { ran << u"last"_s; }}});
        QCOMPARE(ran, (QStringList{u"first"_s, u"last"_s}));
    }

    // Before sign-in the tray's exit item ends the event loop with code 0; other keys do nothing.
    void trayExitEndsWithZero()
    {
        environment().desktop = true;
        LoginPageState page;
        // Called by hand, as no QML engine creates the page here; the tray clicks below rely on
        // it.
        page.componentComplete();
        QEventLoop loop;
        // A zero timer fires once loop.exec() is running; an exit requested before that would be
        // lost.
        QTimer::singleShot(0, this, [this] {
            m_tray.emitMenuItemClick(u"other"_s);
            m_tray.emitMenuItemClick(u"exit"_s);
        });
        // Guards against a hang: if the exit item does nothing, the loop ends with 7 and the
        // comparison with 0 fails.
        QTimer::singleShot(5000, &loop, [&loop] { loop.exit(7); });
        QCOMPARE(loop.exec(), 0);
    }

    // The close button only reports; the login page, shown before sign-in, hides the window.
    void closeButtonHidesRealWindow()
    {
        environment().desktop = true;
        QtWindowManager manager;
        // The real manager replaces the fake for this test. It is a local, so the fake is put back
        // at the end, before the manager is destroyed.
        WindowManager::setInstance(&manager);
        QQuickWindow window;
        manager.attach(&window);
        QCoro::waitFor(manager.setPreventClose(true));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        {
            // The block limits the page's life: once it is destroyed, nobody answers the close
            // request in the second half.
            LoginPageState page;
            page.componentComplete();
            QSignalSpy destroyed(&window, &QObject::destroyed);
            window.close();
            QTRY_VERIFY(!window.isVisible());
            QCOMPARE(destroyed.count(), 0);
        }
        // Without a listener the close request still changes nothing.
        window.show();
        window.close();
        // No change is expected, so there is nothing to poll for; the fixed wait gives a late hide
        // time to show up.
        QTest::qWait(50);
        QVERIFY(window.isVisible());
        WindowManager::setInstance(&m_window);
    }
};

QTEST_MAIN(TestEntry)
#include "test_entry.moc"
