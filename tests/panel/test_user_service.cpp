/*
 * Checks UserService: sign-in and how the token is kept, whether a user counts as signed in, the
 * user and subscription records with their caches, and the loads scheduled at start. A FakePanel
 * answers the requests, while settings, cache and DataProtection are real and rebuilt for each
 * test. The slots depend on their order: the first ones need a private bus without a Secret
 * Service, then startSecretService starts one and sets m_secretService, which later tests require.
 * A second UserService over the same store plays a later run of the program.
 */
#include "fake_panel.h"
#include "log_capture.h"
#include "platform/data_protection.h"
#include "private_session.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "constant/constant.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"
#include "support/coro_test.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using namespace tavren;
using tavren::test::awaitTask;
using tavren::test::FakePanel;
using tavren::test::LogCapture;
using tavren::test::Reply;

namespace {
// The login reply carries this token, and tests then look for it in the settings file and in the
// log, plain and in Base64.
const QString kSecretToken = u"tok-7Hq2xZ9pLm4Rv8Kw"_s;
const QString kPassword = u"pw-Xy7-secret"_s;

// The panel's user record as a test expects it back, whether it came from a request or from the
// cache.
const Json kUser = {{"email", "user@example.com"}, {"plan_id", 1}, {"uuid", "u-1"}};
const Json kSubscription = {
    {"plan_id", 1}, {"subscribe_url", "https://sub.example/s?token=abc"}, {"token", "abc"}};

// Owns the Secret Service's name on the private bus and never answers: a keyring that hangs.
class SilentSecretService : public QDBusVirtualObject {
public:
    // SubPath makes this object receive the calls for the paths below the root as well. If another
    // process owns the name, registerService fails, m_registered stays false and the test is
    // skipped.
    SilentSecretService()
    {
        auto bus = QDBusConnection::sessionBus();
        m_registered = bus.registerService(u"org.freedesktop.secrets"_s) &&
                       bus.registerVirtualObject(u"/org/freedesktop/secrets"_s, this, QDBusConnection::SubPath);
    }
    // Gives the name back, so that the daemon started by a later slot can take it.
    ~SilentSecretService() override
    {
        auto bus = QDBusConnection::sessionBus();
        bus.unregisterObject(u"/org/freedesktop/secrets"_s, QDBusConnection::UnregisterTree);
        bus.unregisterService(u"org.freedesktop.secrets"_s);
    }
    bool registered() const { return m_registered; }
    int messages() const { return m_messages; }
    QString introspect(const QString &) const override { return {}; }
    // Returning true tells Qt that the message was handled, so Qt sends no error reply and the
    // caller waits until its own limit. With false the caller would get an error at once and
    // nothing would hang.
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override
    {
        ++m_messages;
        return true; // taken, never answered
    }

private:
    bool m_registered = false;
    int m_messages = 0;
};

// QSKIP returns from the function it is written in, so this stays a macro.
#define REQUIRE_SECRET_SERVICE()                                                                             \
    do {                                                                                                     \
        if (!m_secretService)                                                                                \
            QSKIP("no Secret Service on the private bus");                                                   \
    } while (false)
} // namespace

class UserServiceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { TAVREN_REQUIRE_PRIVATE_SESSION(); }

    void init()
    {
        QVERIFY(m_dir.isValid());
        m_settings.reset(); // the last test's pending writes land before the file goes
        // Without the file a test starts with no stored token and no cached records from the one
        // before.
        QFile::remove(settingsPath());
        m_settings = std::make_unique<SettingsStore>();
        m_settings->open(settingsPath());
        m_cache = std::make_unique<SubscriptionCacheService>(*m_settings);
        m_protection = std::make_unique<DataProtection>();
        m_fake = std::make_unique<FakePanel>();
        // Sign-in works by default; a test sets up other replies itself.
        m_fake->answer(test::kLoginPath,
                       Reply::json(200, {{"data", {{"auth_data", kSecretToken.toStdString()}}}}));
    }
    void cleanup()
    {
        // The registry owns the service a test put there, and that service was built on the cache,
        // settings and protection that the next init replaces, so it has to go first.
        ServiceRegistry::instance().reset();
        m_fake.reset();
        // The address is kept behind static calls and would carry over into the next test.
        Constant::forgetSubUrl();
    }

    // Runs first, while the private bus has no Secret Service.
    void withoutSecretServiceTheTokenStaysInMemory()
    {
        LogCapture logs;
        {
            auto users = service();
            // Sign-in succeeds although the token cannot be protected; only storing it is given
            // up.
            const LoginResult result = awaitTask(users->login(u"user@example.com"_s, kPassword));
            QVERIFY(result.isSuccess);
            QCOMPARE(users->getToken(), kSecretToken); // usable for this run
            // Said once, at this sign-in: the login page shows it in a toast.
            QCOMPARE(users->keyringNotice(), QString::fromUtf8(UserService::kKeyringNoticeText));
            // Reading keyringNotice leaves the text in place, while takeKeyringNotice hands it out
            // and clears it.
            QCOMPARE(users->takeKeyringNotice(), QString::fromUtf8(UserService::kKeyringNoticeText));
            QVERIFY(users->keyringNotice().isEmpty());
            // A second service on the same DataProtection signs in without a notice, so "once"
            // holds across services and not only within one.
            auto again = service();
            QVERIFY(awaitTask(again->login(u"user@example.com"_s, kPassword)).isSuccess);
            QVERIFY(again->keyringNotice().isEmpty()); // once per run
        }
        QVERIFY(!settingsFileHas(kSecretToken));
        // The setting is the empty text, so neither the token nor a protected form of it was
        // written.
        QCOMPARE(m_settings->getString(u"token"_s), QString(u""_s));
        QVERIFY(!logs.linesWith(u"kept in memory for this run only"_s).isEmpty());
        assertNoSecretIn(logs);
        // Nothing survives the run.
        QVERIFY(!service()->getToken());
    }

    void withoutSecretServiceALegacyTokenStays()
    {
        // A plain token from the settings is still accepted. With no key to protect it, rewriting
        // is impossible and dropping it would sign the user out.
        m_settings->setString(u"token"_s, u"legacy-plain-token"_s);
        QCOMPARE(awaitTask(service()->loadToken()), u"legacy-plain-token"_s);
        QCOMPARE(m_settings->getString(u"token"_s), u"legacy-plain-token"_s); // not dropped, not rewritten
    }

    // A keyring that does not answer is given up after the limit, once for the run: sign-in
    // goes on with the token in memory and no later call asks again.
    void silentKeyringIsAskedOnce()
    {
        SilentSecretService silent;
        if (!silent.registered())
            QSKIP("the Secret Service's name is taken on this bus");
        // A short limit keeps the test quick; the keyring here will not answer however long it is
        // given.
        m_protection->setKeyStoreLimit(300ms);
        auto users = service();
        // The event loop keeps turning while the keyring is asked.
        int ticks = 0;
        // Fires every 10 ms while the login waits. A blocking call to the keyring would stop the
        // event loop and leave the count at 0.
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start(10);
        QVERIFY(awaitTask(users->login(u"user@example.com"_s, kPassword)).isSuccess);
        QVERIFY(ticks > 0);
        QCOMPARE(users->getToken(), kSecretToken);
        QVERIFY(m_protection->keyStoreFailed());
        QCOMPARE(m_settings->getString(u"token"_s), QString(u""_s));
        // The baseline for the end of the test: the keyring was asked during sign-in, and this
        // number must not grow afterwards.
        const int asked = silent.messages();
        QVERIFY(asked > 0);

        // Remembered for the run: neither storing nor reading asks the keyring again.
        QCOMPARE(awaitTask(m_protection->protectAsync(u"x"_s)), std::nullopt);
        // The value has the protected form, so loadToken would need the key. As the keyring has
        // been given up, it returns absent without asking.
        m_settings->setString(u"token"_s, u"tavren-protected:1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"_s);
        QCOMPARE(awaitTask(service()->loadToken()), std::nullopt);
        QTest::qWait(50); // a request, had one been sent, would have arrived by now
        QCOMPARE(silent.messages(), asked);
    }

    // A slot and not a helper: QtTest runs slots in the order they are declared, so the tests
    // above see no service and those below do. If this one is left out or the daemon does not
    // start, the tests that need it are skipped.
    void startSecretService()
    {
        QString reason;
        if (!m_daemon.start(&reason))
            QSKIP(qPrintable(reason));
        m_secretService = true;
    }

    void signInStoresTheTokenProtected()
    {
        REQUIRE_SECRET_SERVICE();
        LogCapture logs;
        auto users = service();
        QSignalSpy tokenChanged(users.get(), &UserService::tokenChanged);
        QCOMPARE(awaitTask(users->login(u"user@example.com"_s, kPassword)),
                 LoginResult::success(kSecretToken));
        QCOMPARE(users->getToken(), kSecretToken);
        QCOMPARE(tokenChanged.count(), 1);
        // cachedIsLogin holds an answer only after isLogin has worked one out.
        QVERIFY(users->cachedIsLogin() == std::nullopt); // sign-in leaves the remembered answer alone

        const QString stored = m_settings->getString(u"token"_s).value_or(QString());
        // Two checks that belong together: the setting has the protected form, and the file on
        // disk does not contain the token.
        QVERIFY(DataProtection::isProtected(stored));
        QVERIFY(!settingsFileHas(kSecretToken));
        assertNoSecretIn(logs);

        // Another run (no key in memory) reads it back through the Secret Service.
        m_protection = std::make_unique<DataProtection>();
        QCOMPARE(awaitTask(service()->loadToken()), kSecretToken);
        // init is run as well because it uses the token for its requests, another place where it
        // could slip into the log.
        awaitTask(service()->init()); // a start with the token logs nothing of it either
        assertNoSecretIn(logs);
    }

    void legacyPlainTokenIsAcceptedAndProtected()
    {
        REQUIRE_SECRET_SERVICE();
        m_settings->setString(u"token"_s, u"legacy-plain-token"_s);
        // Loading has a side effect here: the plain token is returned and also written back in
        // protected form, which the next lines check.
        QCOMPARE(awaitTask(service()->loadToken()), u"legacy-plain-token"_s);
        QVERIFY(DataProtection::isProtected(m_settings->getString(u"token"_s).value_or(QString())));
        QVERIFY(!settingsFileHas(u"legacy-plain-token"_s));
        // The second load reads the protected form and must give the same text, so the rewrite
        // lost nothing.
        QCOMPARE(awaitTask(service()->loadToken()), u"legacy-plain-token"_s);
    }

    void clearTokenGivesAbsent()
    {
        REQUIRE_SECRET_SERVICE();
        auto users = service();
        // Nothing is awaited between the two calls, so clearToken runs while the protection
        // started by setToken may still be at work.
        users->setToken(kSecretToken);
        users->clearToken();
        QCOMPARE(users->getToken(), std::nullopt); // absent, not the empty text
        QCOMPARE(m_settings->getString(u"token"_s), QString(u""_s));
        QVERIFY(!awaitTask(service()->loadToken()));
        // Sign-out waits for the disk: a protection still under way does not bring it back.
        QTest::qWait(100);
        // Had the late protection written its result, the setting would hold a protected token
        // again.
        QCOMPARE(m_settings->getString(u"token"_s), QString(u""_s));
    }

    void unreadableTokenCountsAsNone()
    {
        REQUIRE_SECRET_SERVICE();
        m_settings->setString(u"token"_s, u"tavren-protected:1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"_s);
        // The text has the right prefix but cannot be unprotected. The user simply has to sign in
        // again; nothing is raised.
        QVERIFY(!awaitTask(service()->loadToken()));
    }

    // The subscription address follows the registered service: a splash retry builds a second
    // one that the registry discards, and that must not take the address away.
    void subUrlFollowsTheRegisteredService()
    {
        auto &registry = ServiceRegistry::instance();
        // put takes ownership and returns the service that is in the registry, which need not be
        // the one passed in.
        UserService *registered = registry.put(service());
        registered->setSubscribe(Subscribe::fromJson(kSubscription));
        // The second service is destroyed inside put, and its end must leave the first one's
        // address alone.
        QCOMPARE(registry.put(service()), registered); // the retry's service is discarded
        QCOMPARE(Constant::getSubUrl(), u"https://sub.example/s?token=abc"_s);
        // Drops the remembered address first, so the last check shows that an empty registry
        // provides none.
        Constant::forgetSubUrl();
        registry.reset();
        QVERIFY(!Constant::getSubUrl());
    }

    // QML sees each record as a map made once per change: 64-bit numbers stay whole, and an
    // absent member has no key while an empty text is there.
    void recordsReachQmlAsTheyAre()
    {
        auto users = service();
        QVERIFY(users->property("userInfo").isNull());
        UserInfo info;
        // A double would round this to 9007199254740992, and the comparison below would fail.
        info.transfer_enable = 9007199254740993LL; // 2^53 + 1: not a double
        info.email = QString(u""_s);
        users->setUserInfo(info);
        const QVariantMap map = users->property("userInfo").toMap();
        // The type is checked as well as the value, because a double would also convert to a
        // number here.
        QCOMPARE(map.value(u"transfer_enable"_s).typeId(), QMetaType::LongLong);
        QCOMPARE(map.value(u"transfer_enable"_s).toLongLong(), 9007199254740993LL);
        QVERIFY(map.contains(u"email"_s));
        QCOMPARE(map.value(u"email"_s).toString(), QString());
        QVERIFY(!map.contains(u"uuid"_s));
        // Without a record the property is null, not an empty map, so QML can tell the two apart.
        users->setUserInfo(std::nullopt);
        QVERIFY(users->property("userInfo").isNull());
    }

    void isLogin_data()
    {
        QTest::addColumn<bool>("token");
        QTest::addColumn<bool>("cachedUser");
        QTest::addColumn<QString>("panel"); // "ok", "401", "down"
        QTest::addColumn<bool>("cachedSubscription");
        QTest::addColumn<bool>("expected");
        // The number of user record requests that the fake panel has seen after the first isLogin.
        QTest::addColumn<int>("requests");

        // A missing token settles the question, even with both records cached and a panel that
        // would confirm.
        QTest::newRow("no token") << false << true << u"ok"_s << true << false << 0;
        // The cached record is enough and the panel is not asked, so its 401 goes unnoticed.
        QTest::newRow("cached user, no request even if expired")
            << true << true << u"401"_s << false << true << 0;
        QTest::newRow("panel confirms") << true << false << u"ok"_s << false << true << 1;
        // A refusal does not sign the user out while a subscription is cached; the next row shows
        // the same 401 without one.
        QTest::newRow("panel refuses, cached subscription") << true << false << u"401"_s << true << true << 1;
        QTest::newRow("panel refuses, nothing cached") << true << false << u"401"_s << false << false << 1;
        // The count is 0 because the base points at a closed port, so a request that was tried did
        // not reach the fake panel.
        QTest::newRow("offline, cached subscription") << true << false << u"down"_s << true << true << 0;
        QTest::newRow("offline, nothing cached") << true << false << u"down"_s << false << false << 0;
    }
    void isLogin()
    {
        REQUIRE_SECRET_SERVICE();
        QFETCH(bool, token);
        QFETCH(bool, cachedUser);
        QFETCH(QString, panel);
        QFETCH(bool, cachedSubscription);
        QFETCH(bool, expected);
        QFETCH(int, requests);

        auto users = service();
        // Without this step the service has no token: the new service starts empty and init
        // removed the settings file.
        if (token)
            users->setToken(kSecretToken);
        if (cachedUser)
            awaitTask(m_cache->cacheUserInfo(*UserInfo::fromJson(kUser)));
        if (cachedSubscription)
            awaitTask(m_cache->cacheSubscribeInfo(*Subscribe::fromJson(kSubscription)));
        if (panel == u"ok"_s)
            m_fake->answerData(test::kUserInfoPath, kUser);
        else if (panel == u"401"_s)
            m_fake->answer(test::kUserInfoPath, Reply::json(401, {{"message", "expired"}}));
        else
            m_fake->pointAt(u"http://127.0.0.1:"_s + QString::number(test::closedPort()));

        // The answer, the request count and the remembered value are read together, since the next
        // call must not change the last two.
        QCOMPARE(awaitTask(users->isLogin()), expected);
        QCOMPARE(m_fake->count(test::kUserInfoPath), requests);
        QCOMPARE(users->cachedIsLogin(), expected);
        // The only case in which isLogin gets a record from the panel. It goes to the cache, and
        // userInfo stays empty until getUserInfo sets it.
        if (panel == u"ok"_s && token && !cachedUser) {
            QVERIFY(m_cache->isUserInfoCacheValid()); // written to the cache...
            QVERIFY(!users->userInfo());              // ...but not taken as the current record
        }
        // constFirst needs a request, so the header is checked only in the rows that expect one.
        if (requests)
            QCOMPARE(m_fake->panel.requests(QString::fromLatin1(test::kUserInfoPath))
                         .constFirst()
                         .header("Authorization"),
                     kSecretToken.toUtf8());

        // Remembered: no work at all until cleared.
        users->clearToken();
        // Although the token is gone, the remembered answer is given again. After
        // clearCachedIsLogin the question is worked out afresh, and without a token the result is
        // false.
        QCOMPARE(awaitTask(users->isLogin()), expected);
        QCOMPARE(m_fake->count(test::kUserInfoPath), requests);
        users->clearCachedIsLogin();
        QCOMPARE(awaitTask(users->isLogin()), false);
    }

    // A panel that answers the user record after more than 5 s counts as no answer.
    void userRecordTimeLimit()
    {
        REQUIRE_SECRET_SERVICE();
        m_fake->answer(test::kUserInfoPath, Reply::json(200, {{"data", kUser}}).after(6500ms));
        // The other tests pass shorter times; here the default ones are used, because the 5 s
        // limit is what is measured.
        auto users = service(UserService::Timing{}); // the real limit
        users->setToken(kSecretToken);
        LogCapture logs;
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(awaitTask(users->getUserInfo(), 20s), std::nullopt);
        // The lower limit shows that the call did wait. The upper one lies below the 6500 ms of
        // the reply, so it was the limit and not the answer that ended the wait.
        QVERIFY2(clock.elapsed() >= 4900 && clock.elapsed() < 6400,
                 qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!logs.linesWith(u"获取用户信息超时"_s).isEmpty());
        // The late answer is dropped.
        QTest::qWait(2000);
        // About 5 s of waiting and 2 s more go past the 6.5 s at which the panel answers, so a
        // late record would have been stored by now.
        QVERIFY(!users->userInfo());
        QVERIFY(!m_cache->isUserInfoCacheValid());
    }

    void getUserInfo()
    {
        REQUIRE_SECRET_SERVICE();
        auto users = service();
        QCOMPARE(awaitTask(users->getUserInfo()), std::nullopt); // no token: nothing asked
        QCOMPARE(m_fake->count(test::kUserInfoPath), 0);

        users->setToken(kSecretToken);
        m_fake->answerData(test::kUserInfoPath, kUser);
        const auto fetched = awaitTask(users->getUserInfo());
        QCOMPARE(fetched, UserInfo::fromJson(kUser));
        // Unlike isLogin, this call makes the fetched record the current one and also writes it to
        // the cache.
        QCOMPARE(users->userInfo(), fetched);
        QCOMPARE(awaitTask(m_cache->getCachedUserInfo()), fetched);

        // In memory now: no second request.
        QCOMPARE(awaitTask(users->getUserInfo()), fetched);
        // Still one request after two calls: the second was served from memory.
        QCOMPARE(m_fake->count(test::kUserInfoPath), 1);
    }

    void getUserInfoFromCacheRefreshesInTheBackground()
    {
        REQUIRE_SECRET_SERVICE();
        // Cached before the service exists, so its first getUserInfo finds a record there and does
        // not wait for the panel.
        awaitTask(m_cache->cacheUserInfo(*UserInfo::fromJson(kUser)));
        Json newer = kUser;
        // The changed plan tells the panel's record from the cached one.
        newer["plan_id"] = 2;
        m_fake->answerData(test::kUserInfoPath, newer);
        auto users = service();
        users->setToken(kSecretToken);
        QCOMPARE(awaitTask(users->getUserInfo()), UserInfo::fromJson(kUser)); // the cached one at once
        // The refresh runs after getUserInfo has returned, so this and the next check keep the
        // event loop turning until the new record shows up.
        QTRY_COMPARE(users->userInfo(), UserInfo::fromJson(newer));
        QTRY_COMPARE(awaitTask(m_cache->getCachedUserInfo()), UserInfo::fromJson(newer));
    }

    void getUserInfoWithoutBaseIsAbsent()
    {
        REQUIRE_SECRET_SERVICE();
        m_fake->withoutBase(); // the client raises; taken as a network failure
        auto users = service();
        users->setToken(kSecretToken);
        QCOMPARE(awaitTask(users->getUserInfo()), std::nullopt);
    }

    void start_data()
    {
        QTest::addColumn<QString>("panel"); // "ok", "absent", "nobase"
        QTest::addColumn<bool>("cachedSubscription");
        QTest::addColumn<bool>("expectSubscription");
        QTest::newRow("from the panel") << u"ok"_s << false << true;
        // A failed request and a missing base lead to the same place: the cached subscription, if
        // there is one.
        QTest::newRow("panel gives nothing, cache") << u"absent"_s << true << true;
        QTest::newRow("no base, cache") << u"nobase"_s << true << true;
        QTest::newRow("no base, no cache") << u"nobase"_s << false << false;
    }
    void start()
    {
        REQUIRE_SECRET_SERVICE();
        QFETCH(QString, panel);
        QFETCH(bool, cachedSubscription);
        QFETCH(bool, expectSubscription);
        if (cachedSubscription)
            awaitTask(m_cache->cacheSubscribeInfo(*Subscribe::fromJson(kSubscription)));
        if (panel == u"ok"_s)
            m_fake->answerData(test::kGetSubPath, kSubscription);
        else if (panel == u"absent"_s)
            m_fake->answer(test::kGetSubPath, Reply::json(500, Json::object()));
        else
            m_fake->withoutBase();
        // Set in all rows, but without a base the request cannot be made, so the record stays
        // absent in those.
        m_fake->answerData(test::kUserInfoPath, kUser);

        // Registered, as start-up does: the subscription address is read from there.
        UserService *users = ServiceRegistry::instance().put(service());
        users->setToken(kSecretToken);
        // The spy is connected before init, because the loads that init schedules may run as soon
        // as the event loop turns.
        QSignalSpy trafficUrl(users, &UserService::trafficUrlChanged);
        QCOMPARE(awaitTask(users->init()), users);
        QCOMPARE(users->subscribe().has_value(), expectSubscription);
        // A subscription from the panel is also written to the cache, which the rows without a
        // panel answer fall back on.
        if (panel == u"ok"_s)
            QCOMPARE(awaitTask(m_cache->getCachedSubscribeInfo()), Subscribe::fromJson(kSubscription));
        // The address follows from the subscription, no matter whether that came from the panel or
        // from the cache.
        if (expectSubscription)
            QCOMPARE(Constant::getSubUrl(), u"https://sub.example/s?token=abc"_s);
        else
            QVERIFY(!Constant::getSubUrl());

        // The scheduled loads: the user record, then the five page addresses.
        QTRY_VERIFY(trafficUrl.count() == 1);
        // The signal above comes even without a base, so it marks the end of the loads and not
        // their success; the values have to be checked separately.
        if (panel == u"nobase"_s) {
            QVERIFY(!users->userInfo());
            QVERIFY(!users->orderUrl());
        } else {
            QCOMPARE(users->userInfo(), UserInfo::fromJson(kUser));
            // The page addresses are built on the base that the panel answers under.
            const QString base = m_fake->panel.baseUrl();
            QCOMPARE(users->orderUrl(), base + u"/#/order"_s);
            QCOMPARE(users->ticketUrl(), base + u"/#/ticket"_s);
            QCOMPARE(users->walletUrl(), base + u"/#/profile"_s);
            QCOMPARE(users->inviteUrl(), base + u"/#/invite"_s);
            QCOMPARE(users->trafficUrl(), base + u"/#/traffic"_s);
            // The same values read through the property system, as QML does.
            QCOMPARE(users->property("orderUrl").toString(), base + u"/#/order"_s);
            QCOMPARE(users->property("userInfo").toMap().value(u"email"_s).toString(), u"user@example.com"_s);
        }
    }

    // The scheduled loads hold no ownership: a service that goes away must stop them cleanly.
    void serviceGoesAwayDuringScheduledLoads_data()
    {
        QTest::addColumn<int>("goneAfterMs");
        QTest::newRow("before the loads start") << 0;
        // After 150 ms the request has been sent, and its answer, held back for 400 ms, is still
        // missing.
        QTest::newRow("while the user record is asked") << 150;
    }
    void serviceGoesAwayDuringScheduledLoads()
    {
        REQUIRE_SECRET_SERVICE();
        QFETCH(int, goneAfterMs);
        m_fake->answer(test::kUserInfoPath, Reply::json(200, {{"data", kUser}}).after(400ms));
        // Longer than the usual test times, so that a wait of 0 ms ends before the first load
        // starts.
        auto users = service(UserService::Timing{50ms, 50ms, 1000ms});
        users->setToken(kSecretToken);
        awaitTask(users->init());
        QTest::qWait(goneAfterMs);
        // Destroys the service while its scheduled work is still pending. A step that used the
        // service afterwards would touch freed memory.
        users.reset();
        QTest::qWait(1200); // the request ends and every scheduled step notices
        // One request if it was already under way, none if the service went first: no scheduled
        // load may start on its own later.
        QCOMPARE(m_fake->count(test::kUserInfoPath), goneAfterMs ? 1 : 0);
    }

private:
    // Gives a separate service over the current settings, cache and protection. The times are
    // short so that scheduled loads finish within a test.
    std::unique_ptr<UserService> service(UserService::Timing timing = {20ms, 20ms, 3000ms})
    {
        return std::make_unique<UserService>(*m_cache, *m_settings, *m_protection, timing);
    }
    QString settingsPath() const { return m_dir.filePath(u"settings.json"_s); }
    // Looks for the secret as it is, in Base64, and in the URL form without padding. The 20 bytes
    // of kSecretToken give 28 Base64 characters ending in one "=", or 27 without it.
    bool settingsFileHas(const QString &secret) const
    {
        // The store writes with a delay, so the file could still lack the latest value without
        // this.
        m_settings->flush();
        QFile file(settingsPath());
        // A file that was not written cannot hold the secret, so a failed open counts as not
        // found.
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray bytes = file.readAll();
        return bytes.contains(secret.toUtf8()) || bytes.contains(secret.toUtf8().toBase64()) ||
               bytes.contains(
                   secret.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    }
    // QVERIFY2 returns from this helper only: the test is marked as failed, but the calling
    // function goes on.
    void assertNoSecretIn(const LogCapture &logs)
    {
        const QString all = logs.lines().join(u'\n');
        for (const QString &secret :
             {kSecretToken, QString::fromLatin1(kSecretToken.toUtf8().toBase64()), kPassword})
            QVERIFY2(!all.contains(secret), qPrintable(u"a log line carries "_s + secret));
    }

    // Declared first and so destroyed last, which lets the settings store write its remaining
    // values before the directory is removed.
    QTemporaryDir m_dir;
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<SubscriptionCacheService> m_cache;
    std::unique_ptr<DataProtection> m_protection;
    std::unique_ptr<FakePanel> m_fake;
    tavren::test::SecretServiceDaemon m_daemon;
    // Set by startSecretService and read by REQUIRE_SECRET_SERVICE; it stays false when the daemon
    // could not be started.
    bool m_secretService = false;
};

TAVREN_PRIVATE_SESSION_TEST_MAIN(UserServiceTest)
#include "test_user_service.moc"
