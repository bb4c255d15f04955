#include "support/test_environment.h"
#include "shell/navigator.h"
#include "platform/desktop.h"
#include "platform/testing/fake_platform.h"
#include "platform/webview_window.h"
#include "platform/data_protection.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "screen/page/user/user_page.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"

#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace tavren;
using tavren::test::environment;
using namespace Qt::StringLiterals;

class TestUserPage : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    FakeWindowManager m_window;
    QList<QUrl> m_browser;
    // The cache is built on a reference to these settings. Members are destroyed in reverse order,
    // so declaring the settings first lets them outlive it.
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<SubscriptionCacheService> m_cache;
    std::unique_ptr<DataProtection> m_protection;

private slots:
    void initTestCase()
    {
        // Turns the standard paths to test folders, away from the user's own data.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
        WindowManager::setInstance(&m_window);
        qputenv("FAKE_WEBVIEW_DIR", m_dir.path().toUtf8());
        const QString fake = qEnvironmentVariable("TAVREN_SOURCE_DIR") + u"/tests/webview/fake_webview.sh"_s;
        WebViewWindows::instance().setProgram(fake);
        // An existing file is enough here to make the web view count as present; the browser test
        // below points this at a missing file to get the opposite.
        WebViewWindows::instance().setEngineLibrary(fake);
        WebViewWindows::instance().setBrowserOpener([this](const QUrl &url) { m_browser << url; });
        m_settings = std::make_unique<SettingsStore>();
        m_settings->open(m_dir.filePath(u"settings.json"_s));
        m_cache = std::make_unique<SubscriptionCacheService>(*m_settings);
        m_protection = std::make_unique<DataProtection>();
    }
    void init()
    {
        m_browser.clear();
        // Assigns a fresh value in place instead of making a new object, because the window
        // manager singleton keeps the address of m_window.
        m_window = FakeWindowManager();
        // Drops the user service a test has put there, so that no later test finds it.
        ServiceRegistry::instance().reset();
        environment().desktop = true;
    }

    void avatarAddress_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("address");
        QTest::newRow("plain") << u"demo@tavren.test"_s << u"https://a.test/demo%40tavren.test.png"_s;
        // The whole email has to stay one path segment. Left as they are, "/" would split it, "?"
        // would start a query and "#" a fragment.
        QTest::newRow("one path segment") << u"a/b?c#d@x.test"_s << u"https://a.test/a%2Fb%3Fc%23d%40x.test.png"_s;
        // Other characters are encoded as their UTF-8 bytes: 用 becomes E7 94 A8.
        QTest::newRow("non-ASCII") << u"用户@x.test"_s << u"https://a.test/%E7%94%A8%E6%88%B7%40x.test.png"_s;
        // Without an email the result is an empty URL, not the address of a file named ".png".
        QTest::newRow("not loaded yet") << QString() << QString();
    }
    void avatarAddress()
    {
        QFETCH(QString, email);
        QFETCH(QString, address);
        // FullyEncoded is needed because the default form of toString shows some escapes decoded,
        // such as the Chinese characters.
        QCOMPARE(avatarUrl(u"https://a.test/"_s, email).toString(QUrl::FullyEncoded), address);
    }

    void tiles_data()
    {
        QTest::addColumn<bool>("desktop");
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("windows");
        QTest::addColumn<int>("pages");
        QTest::newRow("absent address does nothing") << true << QString() << 0 << 0;
        QTest::newRow("desktop: web view window") << true << u"http://127.0.0.1:9/#/order"_s << 1 << 0;
        QTest::newRow("elsewhere: in-app page") << false << u"http://127.0.0.1:9/#/order"_s << 0 << 1;
        QTest::newRow("elsewhere, absent address") << false << QString() << 0 << 0;
    }
    void tiles()
    {
        QFETCH(bool, desktop);
        QFETCH(QString, url);
        QFETCH(int, windows);
        QFETCH(int, pages);
        environment().desktop = desktop;
        UserPageActions actions;
        // Both spies are connected before the launch, as a signal sent earlier would be missed.
        QSignalSpy shown(&WebViewWindows::instance(), &WebViewWindows::shown);
        QSignalSpy mobile(&actions, &UserPageActions::mobilePageRequested);
        actions.launchUrl(url);
        // Waiting makes sense only for a window that should come: a retrying comparison with 0
        // would succeed at once. The long limit leaves time for a separate process to start.
        if (windows)
            QTRY_COMPARE_WITH_TIMEOUT(shown.size(), windows, 20000);
        // In the in-app row nothing has waited up to here, so the request has to be emitted within
        // launchUrl.
        QCOMPARE(mobile.size(), pages);
        QCOMPARE(shown.size(), windows);
        // The windows belong to a process-wide object and would otherwise still be open in the
        // next row.
        WebViewWindows::instance().closeAll();
        QTRY_COMPARE_WITH_TIMEOUT(WebViewWindows::instance().openWindows(), 0, 20000);
        QVERIFY(m_browser.isEmpty());
    }

    void withoutWebViewTilesOpenTheBrowser()
    {
        WebViewWindows::instance().setEngineLibrary(m_dir.filePath(u"missing.so"_s));
        UserPageActions actions;
        actions.launchUrl(u"http://127.0.0.1:9/#/ticket"_s);
        QTRY_COMPARE(m_browser, QList<QUrl>{QUrl(u"http://127.0.0.1:9/#/ticket"_s)});
        // initTestCase does not run again, so the engine path has to be put back for the tests
        // that follow.
        WebViewWindows::instance().setEngineLibrary(qEnvironmentVariable("TAVREN_SOURCE_DIR") +
                                                    u"/tests/webview/fake_webview.sh"_s);
    }

    // Sign-out forgets the token, sizes the window for the login page and shows it, also when
    // the core service is not there (its error is logged by the account service).
    void signOutShowsTheLoginPage()
    {
        // The registry takes ownership; the returned pointer stays good until the reset before the
        // next test.
        auto *users = ServiceRegistry::instance().put(
            std::make_unique<UserService>(*m_cache, *m_settings, *m_protection));
        users->setToken(u"t0ken"_s);
        QCOMPARE(users->getToken(), std::optional<QString>(u"t0ken"_s));
        UserPageActions actions;
        QSignalSpy replaced(&Navigator::instance(), &Navigator::replaceAllRequested);
        actions.signOut();
        QTRY_COMPARE_WITH_TIMEOUT(replaced.size(), 1, 20000);
        QCOMPARE(replaced.first().at(0).toString(), u"LoginPage"_s);
        // Checked without waiting: the token must already be gone when the login page is
        // requested, or that page could start with the old session still in place.
        QCOMPARE(users->getToken(), std::nullopt);
        QTRY_VERIFY(m_window.calls.contains(u"setMinimumSize 400x600"_s));
        // No retry here, so the size has to be recorded by the time the minimum size is seen.
        QVERIFY(m_window.calls.contains(u"setSize 400x600"_s));
        QVERIFY(!actions.signingOut());
    }
};

QTEST_MAIN(TestUserPage)
#include "test_user_page.moc"
