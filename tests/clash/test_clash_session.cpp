// The service start-up and sign-out around the proxy core service, in a private D-Bus session
// with a temporary home.
#include "support/test_environment.h"
#include "clash_fixture.h"
#include "constant/constant.h"
#include "generated_bindings/native_library.h"
#include "panel/log_capture.h"
#include "platform/data_protection.h"
#include "platform/desktop.h"
#include "private_session.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "service/autostart_service.h"
#include "service/notification_service.h"
#include "service/panel/panel_service.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"
#include "shell/startup.h"
#include "support/coro_test.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tavren;
using tavren::test::environment;
using tavren::test::awaitTask;
using tavren::test::LogCapture;

namespace {
// Answers both coroutines at once and keeps each shown body, so a test can count notifications
// without a desktop. Nothing empties the list between tests: a count includes whatever earlier
// tests caused.
class FakeNotifications : public NotificationFacility {
public:
    QStringList bodies;
    QCoro::Task<> initialize() override { co_return; }
    QCoro::Task<> show(NotificationRequest request) override
    {
        bodies.append(request.body);
        co_return;
    }
};

// Collects what is written to standard output (the console lines) while it lives.
class StdoutCapture {
public:
    // Points descriptor 1 at the temporary file, so the console lines are caught whether they come
    // through stdio or straight through the descriptor.
    StdoutCapture()
    {
        // Text still buffered from before the capture would otherwise be flushed later and end up
        // in the file.
        std::fflush(stdout);
        m_file.open();
        // The copy keeps the real output reachable; the dup2 that follows closes descriptor 1's
        // old target.
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_file.handle(), STDOUT_FILENO);
    }
    // Covers a test that returns early from a failed check; after text() it does nothing.
    ~StdoutCapture() { restore(); }
    // Ends the capture for good and returns what was caught. The file is read through a second
    // QFile, which starts at offset 0 while the writing handle stands at the end. Gives an empty
    // string when it cannot be opened.
    QString text()
    {
        restore();
        QFile file(m_file.fileName());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    void restore()
    {
        // Makes a second call harmless: text() and the destructor both come through here.
        if (m_saved < 0)
            return;
        // Moves the last buffered lines into the file while descriptor 1 still points there.
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    // The copy of the original standard output, or -1 when there is nothing to put back.
    int m_saved = -1;
};
} // namespace

// The tests work on process-wide singletons: the registry, the settings store, the remembered
// subscription address and the environment override. cleanup() puts these back after each test and
// each data row, so a test that changes another global has to restore it there too. The two fakes
// are members, installed once for the whole run.
class ClashSessionTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TAVREN_REQUIRE_PRIVATE_SESSION();
        QVERIFY(m_dir.isValid());
        SettingsStore::instance().open(m_dir.filePath(u"settings.json"_s));
        // The fakes are handed over as plain pointers to members, so cleanupTestCase() has to take
        // them out before this object goes.
        NotificationFacility::setInstance(&m_notifications);
        SystemProxy::setInstance(&m_systemProxy);
        environment().desktop = true;
        // Nothing answers on the build's discovery addresses here: the panel is unreachable.
    }
    void cleanupTestCase()
    {
        // Services go first, while the fakes they may still call are installed.
        ServiceRegistry::instance().reset();
        NotificationFacility::setInstance(nullptr);
        SystemProxy::setInstance(nullptr);
        // An empty value removes the override instead of forcing either answer.
        environment().desktop = std::nullopt;
    }
    void cleanup()
    {
        // The services were built on the settings store, so they are destroyed before its contents
        // are cleared.
        ServiceRegistry::instance().reset();
        // The address lives in Constant, not in a service, and would survive the registry reset.
        Constant::forgetSubUrl();
        SettingsStore::instance().clear();
        // The "not a desktop" row leaves this false.
        environment().desktop = true;
    }

    void startUpWithoutASignedInUser_data()
    {
        QTest::addColumn<bool>("desktop");
        QTest::newRow("desktop") << true;
        QTest::newRow("not a desktop") << false;
    }
    // With nobody signed in the answer is false, yet start-up runs to its end: the panel service
    // is there, the core service is left out, and autostart is registered on a desktop alone.
    void startUpWithoutASignedInUser()
    {
        QFETCH(bool, desktop);
        environment().desktop = desktop;
        auto &registry = ServiceRegistry::instance();
        QCOMPARE(awaitTask(initAppService()), false);
        QVERIFY(registry.isRegistered<SubscriptionCacheService>());
        QVERIFY(registry.isRegistered<NotificationService>());
        QVERIFY(registry.isRegistered<UserService>());
        QVERIFY(!registry.isRegistered<ClashService>());
        QVERIFY(registry.isRegistered<PanelService>());
        QCOMPARE(registry.isRegistered<AutostartService>(), desktop);
    }

    // Here false means a failure. Unlike the run without a user, what would come after the core
    // service, the panel and autostart services, is missing, while the three registered before it
    // stay.
    void aCoreServiceThatFailsEndsStartUp()
    {
        // A file where the core directory belongs: init cannot prepare it.
        const QString support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QVERIFY(QDir().mkpath(support));
        QFile blocker(support + u"/clash"_s);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        signedInUser();
        // Created after the preparation, so the text holds what start-up prints.
        StdoutCapture console;
        const bool answer = awaitTask(initAppService());
        // Read before the checks, because text() also gives standard output back; a failing check
        // then reports to the real console.
        const QString written = console.text();
        QCOMPARE(answer, false);
        QVERIFY2(written.contains(u"初始化服务失败: "_s), qPrintable(written));
        auto &registry = ServiceRegistry::instance();
        QVERIFY(registry.isRegistered<SubscriptionCacheService>());
        QVERIFY(registry.isRegistered<NotificationService>());
        QVERIFY(registry.isRegistered<UserService>());
        QVERIFY(!registry.isRegistered<ClashService>());
        QVERIFY(!registry.isRegistered<PanelService>());
        QVERIFY(!registry.isRegistered<AutostartService>());
        // The later tests need a directory at this path.
        QVERIFY(blocker.remove());
    }

    void aSignedInStartUpRunsTheCore()
    {
        signedInUser();
        QCOMPARE(awaitTask(initAppService()), true);
        auto &registry = ServiceRegistry::instance();
        QVERIFY(registry.isRegistered<ClashService>());
        QVERIFY(registry.isRegistered<PanelService>());
        QVERIFY(registry.isRegistered<AutostartService>());
        auto &clash = registry.find<ClashService>();
        QVERIFY(clash.holdsLock());
        QVERIFY(QFile::exists(QDir(clash.clashDirectory()).filePath(u"config.yaml"_s)));
        // The daemon clears the system proxy for good, and "Is running" follows.
        QTRY_VERIFY(m_systemProxy.clears >= 1);
        // Exactly one notification is expected, and the wait is longer than the default because it
        // comes from the running daemon, after start-up has already returned.
        QTRY_COMPARE_WITH_TIMEOUT(m_notifications.bodies.size(), 1, 10000);
        // The registry refuses to delete it.
        QVERIFY(!registry.remove<ClashService>());
    }

    // The splash screen runs the start-up again after a failure; the core service registered
    // by the earlier attempt keeps its configuration and its core.
    void aStartUpRetryLeavesTheRunningCoreAlone()
    {
        signedInUser();
        QCOMPARE(awaitTask(initAppService()), true);
        auto &clash = ServiceRegistry::instance().find<ClashService>();
        QTRY_VERIFY(m_systemProxy.clears >= 1); // the daemon is under way
        const QDir folder(clash.clashDirectory());
        QFile profile(folder.filePath(u"other.yaml"_s));
        QVERIFY(profile.open(QIODevice::WriteOnly));
        // The node name serves as a marker: finding it later shows which profile the core runs.
        profile.write("mode: rule\nproxies:\n  - {name: Other Node, type: http, server: 127.0.0.1, port: 9}\n"
                      "rules:\n  - MATCH,Other Node\n");
        profile.close();
        // The name is given without its extension, while currentYaml() reports "other.yaml".
        QVERIFY(awaitTask(clash.changeYamlByName(u"other"_s)));
        // A mark of our own: a rewrite from the assets would drop it.
        QFile start(folder.filePath(u"config.yaml"_s));
        QVERIFY(start.open(QIODevice::Append));
        start.write("# left as it was\n");
        start.close();
        QVERIFY(start.open(QIODevice::ReadOnly));
        const QByteArray startText = start.readAll();
        start.close();

        QCOMPARE(awaitTask(initAppService()), true);
        // Compares addresses: the second start-up must find the same object, not register an equal
        // new one.
        QCOMPARE(&ServiceRegistry::instance().find<ClashService>(), &clash);
        QVERIFY(start.open(QIODevice::ReadOnly));
        QCOMPARE(start.readAll(), startText);
        start.close();
        // Refreshes the list first, so the check below does not look at what was loaded before the
        // retry.
        awaitTask(clash.getProxiesWithCache());
        QVERIFY(clash.proxies().dump().find("Other Node") != std::string::npos);
        QCOMPARE(clash.currentYaml(), u"other.yaml"_s);
        QVERIFY(clash.holdsLock());
    }

    void logoutWithoutACoreService()
    {
        // Registers the cache but no core service, and the account service stays in the test's
        // hands. Sign-out logs the missing core as an error, still answers true and still drops
        // the token.
        auto users = userService();
        users->setToken(u"tok-1"_s);
        LogCapture logs;
        QCOMPARE(awaitTask(users->logout()), true);
        QVERIFY(!logs.linesWith(u"logout error"_s).isEmpty());
        QVERIFY(!users->getToken());
    }

    // Sign-out with a core present: the profile returns to config.yaml, the chosen node and the
    // account's records are cleared, and the service object itself stays registered for the next
    // sign-in.
    void logoutSwitchesTheCoreBackAndKeepsTheService()
    {
        auto &registry = ServiceRegistry::instance();
        auto *cache = registry.put(std::make_unique<SubscriptionCacheService>(SettingsStore::instance()));
        QTemporaryDir support;
        auto *clash =
            registry.put(std::make_unique<ClashService>(*cache, test::clashOptions(support.path())));
        awaitTask(clash->init());
        const QString other = QDir(clash->clashDirectory()).filePath(u"other.yaml"_s);
        QFile file(other);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("mode: rule\nrules:\n  - MATCH,DIRECT\n");
        file.close();
        QVERIFY(awaitTask(clash->changeYamlByName(u"other"_s)));
        QCOMPARE(clash->currentYaml(), u"other.yaml"_s);
        // Set so that the empty name after sign-out proves a reset.
        clash->setNowProxyName(u"Demo HTTP"_s);

        // The subscription address follows the registered account service.
        auto *users = registry.put(userService());
        users->setToken(u"tok-1"_s);
        Subscribe first;
        first.subscribe_url = u"http://sub.test/one"_s;
        users->setSubscribe(first);
        QCOMPARE(Constant::getSubUrl(), u"http://sub.test/one"_s);
        Subscribe second;
        second.subscribe_url = u"http://sub.test/two"_s;
        users->setSubscribe(second);
        QCOMPARE(Constant::getSubUrl(), u"http://sub.test/one"_s); // remembered until sign-out

        LogCapture logs;
        QCOMPARE(awaitTask(users->logout()), true);
        QVERIFY(logs.linesWith(u"logout error"_s).isEmpty());
        // Sign-out does ask the registry to delete the core service; the refusal is logged and
        // expected, which is why the same object is found below.
        QVERIFY(!logs.linesWith(u"delete cs rv: false"_s).isEmpty());
        QCOMPARE(clash->currentYaml(), u"config.yaml"_s);
        QCOMPARE(clash->nowProxyName(), QString());
        QVERIFY(registry.isRegistered<ClashService>());
        QCOMPARE(&registry.find<ClashService>(), clash);
        QVERIFY(!users->getToken());
        QVERIFY(!users->userInfo());
        // The signed-out user's subscription record goes too: the next user never falls back on it.
        QVERIFY(!users->subscribe());
        QCOMPARE(Constant::getSubUrl(), std::nullopt);
        QTRY_VERIFY(!clash->holdsLock()); // closeClashDaemon was started

        // The next sign-in runs init again on the same service.
        awaitTask(clash->init());
        QVERIFY(clash->holdsLock());
    }

private:
    // Puts a cache into the registry and returns the account service unregistered, so the caller
    // decides whether others can find it.
    std::unique_ptr<UserService> userService()
    {
        auto &registry = ServiceRegistry::instance();
        auto *cache = registry.put(std::make_unique<SubscriptionCacheService>(SettingsStore::instance()));
        return std::make_unique<UserService>(*cache, SettingsStore::instance(), m_protection);
    }

    // A user the registry counts as signed in: a token for this run and a cached user record.
    void signedInUser()
    {
        auto &registry = ServiceRegistry::instance();
        auto *cache = registry.put(std::make_unique<SubscriptionCacheService>(SettingsStore::instance()));
        UserInfo info;
        info.email = u"user@example.com"_s;
        // Awaited, so the record is in place before the account service is built on this cache.
        awaitTask(cache->cacheUserInfo(info));
        auto users = std::make_unique<UserService>(*cache, SettingsStore::instance(), m_protection);
        users->setToken(u"tok-1"_s);
        registry.put(std::move(users));
    }

    QTemporaryDir m_dir;
    DataProtection m_protection;
    FakeNotifications m_notifications;
    test::FakeSystemProxy m_systemProxy;
};

TAVREN_PRIVATE_SESSION_TEST_MAIN(ClashSessionTest)
#include "test_clash_session.moc"
