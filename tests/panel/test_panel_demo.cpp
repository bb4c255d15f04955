// The account flow against the demo panel run in-process: the same peer `./tavren run` starts.
#include "constant/constant.h"
#include "demo_panel.h"
#include "log_capture.h"
#include "platform/data_protection.h"
#include "private_session.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "service/panel/panel_service.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"
#include "support/coro_test.h"
#include "tools/version_utils.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tavren;
using tavren::demo::DemoPanel;
using tavren::demo::EndpointMode;
using tavren::test::awaitTask;

// Walks the account flow (sign-in, profile, plans, registration, version check) against a panel
// that runs inside the test process. The panel and the secret service daemon start once for the
// whole class, while init() points Constant at the panel's addresses and builds new settings,
// cache and user service for each test row. cleanup() then empties the registry and the bases, so
// the shared state in both is set up again for the next row. The declaration here lets the data
// tables carry an endpoint mode as a column.
Q_DECLARE_METATYPE(EndpointMode)

class PanelDemoTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TAVREN_REQUIRE_PRIVATE_SESSION();
        QString reason;
        // A skip here makes QtTest pass over every test function, so a machine that cannot run the
        // daemon reports a skip and not a failure.
        if (!m_daemon.start(&reason))
            QSKIP(qPrintable(reason));
        QVERIFY2(m_demo.start(demo::DemoPanelOptions::ephemeral()), m_demo.lastError().c_str());
    }

    void init()
    {
        m_demo.reset();
        QStringList discovery;
        QStringList version;
        // The panel counts its addresses from 1, so setDiscoveryMode(1, ...) in a test acts on the
        // first entry of this list.
        for (int i = 1; i <= 3; ++i) {
            discovery.append(QString::fromStdString(m_demo.discoveryBase(i)));
            version.append(QString::fromStdString(m_demo.versionBase(i)));
        }
        Constant::setBases(discovery, version);
        m_settings.reset(); // the last test's pending writes land before the file goes
        QFile::remove(m_dir.filePath(u"settings.json"_s));
        m_settings = std::make_unique<SettingsStore>();
        m_settings->open(m_dir.filePath(u"settings.json"_s));
        m_cache = std::make_unique<SubscriptionCacheService>(*m_settings);
        // Registered, as start-up does: the subscription address is read from there.
        m_users = ServiceRegistry::instance().put(std::make_unique<UserService>(
            *m_cache, *m_settings, m_protection, UserService::Timing{10ms, 10ms, 5000ms}));
    }
    void cleanup()
    {
        ServiceRegistry::instance().reset();
        // The registry owned the service; this plain pointer must not outlive it.
        m_users = nullptr;
        Constant::setBases({}, {});
    }

    void signInThenStart_data()
    {
        QTest::addColumn<EndpointMode>("first");
        QTest::addColumn<EndpointMode>("second");
        QTest::newRow("all discovery addresses up") << EndpointMode::Ok << EndpointMode::Ok;
        // This row and the next break addresses 1 and 2 in different ways and leave the third
        // alone, so sign-in has to succeed with just that one.
        QTest::newRow("first down, second an error page") << EndpointMode::Down << EndpointMode::Error;
        QTest::newRow("first not JSON, second 404") << EndpointMode::NotJson << EndpointMode::NotFound;
    }
    void signInThenStart()
    {
        QFETCH(EndpointMode, first);
        QFETCH(EndpointMode, second);
        m_demo.setDiscoveryMode(1, first);
        m_demo.setDiscoveryMode(2, second);

        // Installed before the login so that the lines written during sign-in are searched too.
        test::LogCapture logs;
        const LoginResult result = awaitTask(m_users->login(QString::fromLatin1(DemoPanel::demoEmail),
                                                            QString::fromLatin1(DemoPanel::demoPassword)));
        QVERIFY(result.isSuccess);
        const QString token = m_users->getToken().value_or(QString());
        // The searches at the end need a real token: an empty one is contained in any text.
        QVERIFY(!token.isEmpty());

        awaitTask(m_users->init());
        QVERIFY(m_users->subscribe());
        const auto subUrl = Constant::getSubUrl();
        QVERIFY(subUrl && subUrl->startsWith(u"http://127.0.0.1:"_s));
        QVERIFY(awaitTask(m_users->isLogin()));
        // The profile and order address may arrive after init() has returned, so this polls with
        // the event loop running. Both must be present before the lines below read them.
        QTRY_VERIFY(m_users->userInfo() && m_users->orderUrl());
        QCOMPARE(m_users->userInfo()->email, QString::fromLatin1(DemoPanel::demoEmail));
        QCOMPARE(m_users->orderUrl(), QString::fromStdString(m_demo.apiBase()) + u"/#/order"_s);

        PanelService panel(*m_users);
        awaitTask(panel.updatePlans());
        QVERIFY(!panel.plans().isEmpty());
        awaitTask(panel.updatePlans());
        QCOMPARE(panel.plans().size(), panel.planModel()->rowCount()); // replaced, not doubled

        // Neither the settings file nor any log line of all this holds the token.
        QVERIFY(m_settings->flush());
        // Opened only after the flush: a write still pending would be missing from the file, and
        // the search would prove nothing about it.
        QFile file(m_dir.filePath(u"settings.json"_s));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray settings = file.readAll();
        QVERIFY(!settings.contains(token.toUtf8()));
        // Base64 hides a token from a plain search without protecting it: "abc" would be stored as
        // "YWJj".
        QVERIFY(!settings.contains(token.toUtf8().toBase64()));
        const QString all = logs.lines().join(u'\n');
        QVERIFY(!all.contains(token));
        QVERIFY(!all.contains(QString::fromLatin1(token.toUtf8().toBase64())));
        QVERIFY(!all.contains(QString::fromLatin1(DemoPanel::demoPassword)));
        // The address is held by Constant, not by the service, and cleanup() does not call this
        // itself.
        Constant::forgetSubUrl();
    }

    void signInFailures_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<LoginErrorType>("kind");
        QTest::newRow("wrong password")
            << QString::fromLatin1(DemoPanel::demoEmail) << u"nope"_s << LoginErrorType::invalidCredentials;
        // The password is the right one, so the refusal must come from the state of the account.
        QTest::newRow("disabled account")
            << QString::fromLatin1(DemoPanel::disabledEmail) << QString::fromLatin1(DemoPanel::demoPassword)
            << LoginErrorType::accountDisabled;
    }
    void signInFailures()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(LoginErrorType, kind);
        const LoginResult result = awaitTask(m_users->login(email, password));
        QVERIFY(!result.isSuccess);
        QCOMPARE(result.errorType, kind);
        QVERIFY(result.message && !result.message->isEmpty());
        // A refused sign-in must leave no token behind.
        QVERIFY(!m_users->getToken());
    }

    void registerWithInvitationCode()
    {
        // The time in milliseconds keeps the address from repeating one registered earlier.
        const QString email = u"new-%1@tavren.test"_s.arg(QDateTime::currentMSecsSinceEpoch());
        QCOMPARE(awaitTask(m_users->registerUser(email, u"pass-123456"_s,
                                                 QString::fromLatin1(DemoPanel::inviteCode))),
                 std::nullopt);
        // Signing in with the new account proves that it exists, beyond registerUser() having
        // returned no value.
        QVERIFY(awaitTask(m_users->login(email, u"pass-123456"_s)).isSuccess);
    }

    void versionCheck()
    {
        m_demo.setNewestVersion("99.0.0");
        // With the first version address down, the answer has to come from another one.
        m_demo.setVersionMode(1, EndpointMode::Down);
        const auto newest = awaitTask(Constant::getNewestVersion());
        QCOMPARE(newest, u"99.0.0"_s);
        QVERIFY(VersionUtils::needsUpdate(QString::fromStdString(demo::DemoPanelOptions::buildAppVersion()),
                                          *newest));
        // A missing address becomes an empty text, which fails the search.
        QVERIFY(awaitTask(Constant::getDownloadUrl()).value_or(QString()).contains(u"?v="_s));
    }

    // QtTest calls this even after a skip in initTestCase(), so both stops can run on something
    // never started.
    void cleanupTestCase()
    {
        m_demo.stop();
        m_daemon.stop();
    }

private:
    QTemporaryDir m_dir;
    DemoPanel m_demo;
    DataProtection m_protection;
    std::unique_ptr<SettingsStore> m_settings;
    // Declared after the store it is built on, so it is destroyed first.
    std::unique_ptr<SubscriptionCacheService> m_cache;
    UserService *m_users = nullptr;
    tavren::test::SecretServiceDaemon m_daemon;
};

TAVREN_PRIVATE_SESSION_TEST_MAIN(PanelDemoTest)
#include "test_panel_demo.moc"
