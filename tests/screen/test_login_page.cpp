// The login page's logic without its QML: texts per failure, the form's checks, what is sent,
// the time limit, the offline probe and recovery.
#include "support/test_environment.h"
#include "panel/fake_panel.h"
#include "platform/data_protection.h"
#include "platform/desktop.h"
#include "private_session.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "screen/page/user/login_page.h"
#include "screen/toast_center.h"
#include "screen/url_launcher.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"
#include "support/coro_test.h"
#include "translation/clash_translation.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tavren;
using tavren::test::environment;
using tavren::test::awaitTask;
using tavren::test::FakePanel;
using tavren::test::Reply;
using Json = nlohmann::ordered_json;

// QTest::addColumn and QFETCH carry values through the meta-type system, so the result column of
// errorTexts needs LoginResult declared here. The macro specialises a Qt template and therefore
// has to stand outside any namespace.
Q_DECLARE_METATYPE(tavren::LoginResult)

namespace {
constexpr auto kRegisterPath = "/api/v1/passport/auth/register";

// What the form hears from one handler (its signal's first argument); absent when the handler
// never answered, which leaves the form stuck.
std::optional<QString> heard(QSignalSpy &spy, int ms = 20000)
{
    // The wait runs the event loop, without which the page's coroutines would not advance. An
    // answer given inside the call itself is already in the spy and ends the wait at once. The 20
    // s default is longer than the 15 s sign-in limit set in init(), so the page's own timeout
    // text arrives before this gives up.
    if (!QTest::qWaitFor([&] { return !spy.isEmpty(); }, ms))
        return std::nullopt;
    // An empty string means success and is not the same as nullopt. Tests therefore compare whole
    // optionals, so a handler that stays silent cannot pass for one that succeeded.
    return spy.first().value(0).toString();
}

std::optional<QString> signIn(LoginPageState &page, const QString &name, const QString &password)
{
    // The spy must exist before the call, because a handler may emit before authUser returns and
    // that signal would otherwise be lost.
    QSignalSpy done(&page, &LoginPageState::authFinished);
    page.authUser(name, password);
    return heard(done);
}

std::optional<QString> signUp(LoginPageState &page, const QString &name, const QString &password,
                              const QVariantMap &additional = {})
{
    // signupFinished closes the whole chain: after an accepted registration the page also signs
    // in, so the text heard here can come from either step.
    QSignalSpy done(&page, &LoginPageState::signupFinished);
    page.signupUser(name, password, additional);
    return heard(done);
}
} // namespace

class TestLoginPage : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // The services are built on this store and on m_protection. Both stay alive past cleanup(),
    // which destroys the services first, and are replaced by the next init().
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<DataProtection> m_protection;
    std::unique_ptr<FakePanel> m_fake;
    // Borrowed pointers: the registry owns both services, so these are valid only from init()
    // until the reset in cleanup().
    UserService *m_users = nullptr;
    SubscriptionCacheService *m_cache = nullptr;
    QList<QUrl> m_opened;
    int m_case = 0;

private slots:
    void initTestCase()
    {
        TAVREN_REQUIRE_PRIVATE_SESSION();
    }

    // Qt Test calls this before each test function and also before each data row, so every row
    // starts with new services and a new fake panel. The default answers let registration and
    // sign-in succeed; a case replaces only the route it wants to fail.
    void init()
    {
        // A folder per case: the store keeps large values in files beside its own.
        const QString folder = m_dir.filePath(QString::number(++m_case));
        // QTemporaryDir creates only the top folder. For the first case the counter becomes 1, so
        // folder "1" is made here and the store opens 1/settings.json.
        QDir().mkpath(folder);
        m_settings = std::make_unique<SettingsStore>();
        m_settings->open(folder + u"/settings.json"_s);
        m_protection = std::make_unique<DataProtection>();
        m_fake = std::make_unique<FakePanel>();
        m_fake->answer(test::kLoginPath, Reply::json(200, {{"data", {{"auth_data", "tok-1"}}}}));
        m_fake->answer(kRegisterPath, Reply::json(200, {{"data", true}}));
        auto &registry = ServiceRegistry::instance();
        // The cache service goes first because the user service is constructed on it.
        m_cache = registry.put(std::make_unique<SubscriptionCacheService>(*m_settings));
        m_users = registry.put(std::make_unique<UserService>(*m_cache, *m_settings, *m_protection));
        m_opened.clear();
        // The toast centre is a process-wide singleton, so a message left by an earlier case would
        // disturb the text and pending checks in everyPathEndsUsable.
        ToastCenter::instance().clear();
        // Registered for this case: the registry's reset after it takes it along.
        environment().desktop = false;
        // Records the address instead of starting a browser, and returns true so that the page
        // sees the opening as successful.
        environment().openUrl = [this](const QUrl &url) {
            m_opened.append(url);
            return true;
        };
        environment().loginTimeLimit = 15s;
    }

    void cleanup()
    {
        // The registry destroys the services while the store, the protection object and the fake
        // panel they work with still exist; only then does the panel go.
        ServiceRegistry::instance().reset();
        m_fake.reset();
        // Constant keeps its addresses outside the registry, so the reset above does not cover
        // them and one case's address could reach the next.
        Constant::forgetSubUrl();
    }

    void errorTexts_data()
    {
        QTest::addColumn<LoginResult>("result");
        QTest::addColumn<QString>("text");
        // Sets the error type alone and leaves the message at its default, so that errorText has
        // to fall back to its text for that type.
        auto kind = [](LoginErrorType type) {
            LoginResult result;
            result.errorType = type;
            return result;
        };
        QTest::newRow("success") << LoginResult::success(u"t"_s) << QString();
        // The type says network error, yet the expected text is the message: a message from the
        // panel wins over the text for the type.
        QTest::newRow("message first") << LoginResult::failure(u"邮箱或密码错误"_s, LoginErrorType::networkError)
                                       << u"邮箱或密码错误"_s;
        QTest::newRow("invalid credentials") << kind(LoginErrorType::invalidCredentials)
                                             << u"用户名或密码错误，请检查后重试"_s;
        QTest::newRow("network") << kind(LoginErrorType::networkError) << u"网络连接失败，请检查网络设置"_s;
        QTest::newRow("server") << kind(LoginErrorType::serverError) << u"服务器暂时不可用，请稍后重试"_s;
        QTest::newRow("disabled") << kind(LoginErrorType::accountDisabled) << u"账户已被禁用，请联系客服"_s;
        QTest::newRow("timeout") << kind(LoginErrorType::timeout) << u"请求超时，请检查网络连接"_s;
        QTest::newRow("unknown") << kind(LoginErrorType::unknown) << u"登录失败，请稍后重试"_s;
        // A default-constructed result is not a success and reads the same as the unknown type.
        QTest::newRow("nothing") << LoginResult() << u"登录失败，请稍后重试"_s;
    }
    void errorTexts()
    {
        QFETCH(LoginResult, result);
        QFETCH(QString, text);
        QCOMPARE(LoginPageState::errorText(result), text);
    }

    // No row breaks more than one of the three fields, so the empty texts expected for the others
    // show that the checks do not influence each other.
    void formChecks_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<QString>("emailError");
        QTest::addColumn<QString>("passwordError");
        QTest::addColumn<QString>("confirmError");
        QTest::newRow("fine") << u"a@b.co"_s << u"abc"_s << u"abc"_s << QString() << QString() << QString();
        QTest::newRow("no at") << u"ab.co"_s << u"abc"_s << u"abc"_s << u"邮箱格式不正确"_s << QString() << QString();
        QTest::newRow("no dot") << u"a@bco"_s << u"abc"_s << u"abc"_s << u"邮箱格式不正确"_s << QString() << QString();
        QTest::newRow("space") << u"a b@c.co"_s << u"abc"_s << u"abc"_s << u"邮箱格式不正确"_s << QString()
                               << QString();
        // Two characters are refused while the three of "abc" in the first row pass, so this
        // check's minimum is 3. The confirmation repeats the short password and therefore raises
        // no error of its own.
        QTest::newRow("two characters") << u"a@b.co"_s << u"ab"_s << u"ab"_s << QString()
                                        << u"密码太短"_s << QString();
        QTest::newRow("mismatch") << u"a@b.co"_s << u"abcd"_s << u"abce"_s << QString() << QString()
                                  << u"两次输入的密码不一致"_s;
    }
    void formChecks()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, confirmation);
        // QTEST fetches the expected value from the named column itself, which is why the three
        // error columns have no QFETCH.
        QTEST(LoginPageState::validateEmail(email), "emailError");
        QTEST(LoginPageState::validatePassword(password), "passwordError");
        QTEST(LoginPageState::validateConfirm(password, confirmation), "confirmError");
    }

    // The form's texts are Chinese, with English entries.
    void formTextsTranslate_data()
    {
        QTest::addColumn<QString>("check");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("chinese");
        QTest::addColumn<QString>("english");
        QTest::newRow("e-mail") << u"email"_s << u"ab.co"_s << u"邮箱格式不正确"_s << u"Invalid email!"_s;
        QTest::newRow("too short") << u"password"_s << u"ab"_s << u"密码太短"_s << u"Password is too short!"_s;
        QTest::newRow("mismatch") << u"confirm"_s << u"abcd"_s << u"两次输入的密码不一致"_s
                                  << u"Passwords do not match!"_s;
        // The two sign-up rows sit on either side of the limit: 7 characters are refused, 8 give
        // an empty text in both languages.
        QTest::newRow("sign-up under 8") << u"signup"_s << u"1234567"_s << u"密码长度不能小于8位"_s
                                         << u"The password must be at least 8 characters"_s;
        QTest::newRow("sign-up 8") << u"signup"_s << u"12345678"_s << QString() << QString();
    }
    void formTextsTranslate()
    {
        QFETCH(QString, check);
        QFETCH(QString, value);
        LoginPageState page;
        // Run again after each locale change, because the text is looked up when the check is
        // called. The sign-up check goes through the meta-object, as a call from QML would, so it
        // has to stay invokable under that name; if the call fails, the marker text makes the
        // comparison fail.
        auto run = [&] {
            QString result;
            if (check == u"email"_s)
                result = LoginPageState::validateEmail(value);
            else if (check == u"password"_s)
                result = LoginPageState::validatePassword(value);
            else if (check == u"confirm"_s)
                result = LoginPageState::validateConfirm(value, value + u"x"_s);
            else if (!QMetaObject::invokeMethod(&page, "validateSignUpPassword", Q_RETURN_ARG(QString, result),
                                                Q_ARG(QString, value)))
                result = u"<no sign-up check>"_s; // the form cannot check it on its first step
            return result;
        };
        setCurrentLocale(QLocale(u"zh_CN"_s));
        QTEST(run(), "chinese");
        setCurrentLocale(QLocale(u"en_US"_s));
        QTEST(run(), "english");
        // The locale is shared by the whole process. Dropping the override keeps English out of
        // later cases, which compare Chinese texts.
        setCurrentLocale(std::nullopt);
    }

    void shortSignUpPasswordIsRefusedBeforeSending()
    {
        LoginPageState page;
        QCOMPARE(signUp(page, u"new@b.co"_s, u"1234567"_s), std::optional<QString>(u"密码长度不能小于8位"_s));
        // Zero requests on both routes show that the 7-character password was stopped in the page,
        // before registration and before the sign-in that would follow it.
        QCOMPARE(m_fake->count(kRegisterPath), 0);
        QCOMPARE(m_fake->count(test::kLoginPath), 0);
    }

    // The 8-character rule belongs to sign-up only: with three characters the sign-in still
    // reaches the panel, which decides whether the password is right.
    void shortSignInPasswordIsSent()
    {
        LoginPageState page;
        QCOMPARE(signIn(page, u"user@b.co"_s, u"abc"_s), std::optional<QString>(QString()));
        QCOMPARE(m_fake->count(test::kLoginPath), 1);
    }

    void emptyInviteCodeIsSentThenSignsIn()
    {
        LoginPageState page;
        QCOMPARE(signUp(page, u"new@b.co"_s, u"12345678"_s), std::optional<QString>(QString()));
        const auto sent = m_fake->panel.requests(QString::fromLatin1(kRegisterPath));
        QCOMPARE(sent.size(), 1);
        // No additional values were passed, yet the key has to be in the body with an empty
        // string; at() throws if it is missing.
        QCOMPARE(QString::fromStdString(sent.constFirst().json().at("invite_code").get<std::string>()), QString());
        // The test never calls authUser, so this one sign-in request comes from the sign-up
        // itself.
        QCOMPARE(m_fake->count(test::kLoginPath), 1);
    }

    void registrationErrorIsShown()
    {
        m_fake->answer(kRegisterPath, Reply::json(400, {{"message", "邮箱已被注册"}}));
        LoginPageState page;
        QCOMPARE(signUp(page, u"new@b.co"_s, u"12345678"_s, {{u"inviteCode"_s, u"X"_s}}),
                 std::optional<QString>(u"邮箱已被注册"_s));
        // A refused registration ends the chain: the panel's message is passed on unchanged and no
        // sign-in is tried.
        QCOMPARE(m_fake->count(test::kLoginPath), 0);
    }

    void slowSignInEndsAtTheLimit()
    {
        // The request is left open, so nothing but the page's own limit can end it. At 300 ms that
        // happens long before heard() gives up after 20 s.
        m_fake->answer(test::kLoginPath, Reply::never());
        environment().loginTimeLimit = 300ms;
        LoginPageState page;
        QCOMPARE(signIn(page, u"user@b.co"_s, u"abcdef"_s),
                 std::optional<QString>(u"网络连接超时，请检查网络设置或稍后重试"_s));
    }

    // Every path through sign-in, sign-up and recovery ends with an answer, one message and the
    // form usable again (not busy).
    void everyPathEndsUsable_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("panel");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::newRow("sign-in, no panel address") << u"signin"_s << u"no base"_s << u"abcdef"_s
                                                   << u"登录过程中发生错误，请稍后重试"_s;
        QTest::newRow("sign-in, wrong password") << u"signin"_s << u"refuses"_s << u"abcdef"_s
                                                 << u"邮箱或密码错误"_s;
        QTest::newRow("sign-up, no panel address") << u"signup"_s << u"no base"_s << u"12345678"_s
                                                   << u"注册过程中发生错误，请稍后重试"_s;
        QTest::newRow("sign-up, error answer not JSON") << u"signup"_s << u"html error"_s << u"12345678"_s
                                                        << u"注册过程中发生错误，请稍后重试"_s;
        QTest::newRow("sign-up, short password") << u"signup"_s << u"fine"_s << u"1234567"_s
                                                 << u"密码长度不能小于8位"_s;
        // "refuses" changes only the sign-in route. Registration still gets the success answer
        // from init(), so this message comes from the second step and has to arrive through
        // signupFinished.
        QTest::newRow("sign-up, then sign-in fails") << u"signup"_s << u"refuses"_s << u"12345678"_s
                                                     << u"邮箱或密码错误"_s;
        QTest::newRow("recovery, no web address") << u"recover"_s << u"no base"_s << QString()
                                                  << u"无法获取官网地址，请稍后重试"_s;
    }
    void everyPathEndsUsable()
    {
        QFETCH(QString, action);
        QFETCH(QString, panel);
        QFETCH(QString, password);
        QFETCH(QString, message);
        // Any other value, such as "fine", matches no branch and keeps the default answers from
        // init().
        if (panel == u"no base"_s)
            m_fake->withoutBase();
        else if (panel == u"html error"_s)
            m_fake->answer(kRegisterPath, Reply::text(502, "<html>Bad Gateway</html>", "text/html"));
        else if (panel == u"refuses"_s)
            m_fake->answer(test::kLoginPath, Reply::json(401, {{"message", "邮箱或密码错误"}}));
        LoginPageState page;
        QSignalSpy busy(&page, &LoginPageState::busyChanged);
        std::optional<QString> answer;
        if (action == u"signin"_s) {
            answer = signIn(page, u"user@b.co"_s, password);
        } else if (action == u"signup"_s) {
            answer = signUp(page, u"new@b.co"_s, password);
        } else {
            QSignalSpy done(&page, &LoginPageState::recoverFinished);
            page.recoverPassword(u"user@b.co"_s);
            answer = heard(done);
            // Told once, in a toast of its own.
            QCOMPARE(ToastCenter::instance().text(), message);
            QCOMPARE(ToastCenter::instance().pending(), 0);
        }
        // Comparing optionals makes a handler that never answered fail here, since nullopt differs
        // from every expected text.
        QCOMPARE(answer, std::optional<QString>(message));
        QVERIFY(!page.busy());
    }
    // The card needs a token, a cached subscription and a failed probe together. Only the fourth
    // row has all three; each of the others lacks at least one of them.
    void offlineCard_data()
    {
        QTest::addColumn<bool>("token");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<bool>("network");
        QTest::addColumn<bool>("shown");
        QTest::newRow("no token, no network") << false << true << false << false;
        QTest::newRow("no token, network") << false << true << true << false;
        QTest::newRow("token, nothing cached, no network") << true << false << false << false;
        QTest::newRow("token, cache, no network") << true << true << false << true;
        QTest::newRow("token, cache, network") << true << true << true << false;
    }
    void offlineCard()
    {
        QFETCH(bool, token);
        QFETCH(bool, cached);
        QFETCH(bool, network);
        QFETCH(bool, shown);
        // Token and cache are stored before the page exists, so its probe finds them as it would
        // after an earlier run.
        if (token)
            m_users->setToken(u"tok-offline"_s);
        if (cached) {
            Subscribe subscribe;
            subscribe.subscribe_url = u"https://sub.example/s?token=1"_s;
            awaitTask(m_cache->cacheSubscribeInfo(subscribe));
        }
        test::TestHttpServer site;
        site.route(u"/connectivity"_s, Reply::text(200, "ok"));
        // For "no network" the address points at port 1 on the local machine, where a connection
        // should be refused at once, so the row does not depend on the real network.
        environment().connectivityUrl = network ? site.url(u"/connectivity"_s).toString()
                                              : u"http://127.0.0.1:1/connectivity"_s;
        LoginPageState page;
        QSignalSpy probed(&page, &LoginPageState::offlineProbeFinished);
        // The QML engine normally calls this after creating the item; here it is called by hand to
        // start the probe. The finished signal has to come in every row, even where no token makes
        // the card impossible.
        page.componentComplete();
        QVERIFY(QTest::qWaitFor([&] { return !probed.isEmpty(); }, 20000));
        QCOMPARE(page.offlineOption(), shown);
    }

    // Any answer other than 200 counts as no network: the offline card shows.
    void connectivityNeedsStatus200()
    {
        // With token and cached subscription in place, the status of the probe's answer alone
        // decides whether the card shows.
        m_users->setToken(u"tok-offline"_s);
        Subscribe subscribe;
        subscribe.subscribe_url = u"https://sub.example/s?token=1"_s;
        awaitTask(m_cache->cacheSubscribeInfo(subscribe));
        test::TestHttpServer site;
        site.route(u"/connectivity"_s, Reply::text(204, ""));
        environment().connectivityUrl = site.url(u"/connectivity"_s).toString();
        LoginPageState page;
        QSignalSpy probed(&page, &LoginPageState::offlineProbeFinished);
        page.componentComplete();
        QVERIFY(QTest::qWaitFor([&] { return !probed.isEmpty(); }, 20000));
        QVERIFY(page.offlineOption());
        const auto sent = site.requests(u"/connectivity"_s);
        // One request arrived, so the card appears because of the 204 and not because the server
        // could not be reached.
        QCOMPARE(sent.size(), 1);
    }

    void recoveryOpensTheWebSite()
    {
        // Replaces the whole discovery answer, so cli_api has to be given again beside the web
        // address to keep the panel reachable.
        m_fake->discovery.route(u"/api/pro_info"_s,
                                Reply::json(200, {{"cli_api", m_fake->panel.baseUrl().toStdString()},
                                                  {"url", "https://www.example.org"}}));
        LoginPageState page;
        QSignalSpy done(&page, &LoginPageState::recoverFinished);
        page.recoverPassword(u"user@b.co"_s);
        QCOMPARE(heard(done), std::optional<QString>(QString()));
        QCOMPARE(m_opened, QList<QUrl>{QUrl(u"https://www.example.org"_s)});
    }

    void failedCoreStartShowsADialogInsteadOfTheMainScreen()
    {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
        // exception is then kept in the task and surfaces where the task is awaited, not at the
        // call.
        environment().startServices = []() -> QCoro::Task<> {
            throw std::runtime_error("libclash cannot be loaded");
            co_return;
        };
        LoginPageState page;
        QSignalSpy handedOver(&page, &LoginPageState::handedOver);
        page.retryHandOver();
        QVERIFY(QTest::qWaitFor([&] { return !page.handOverError().isEmpty(); }, 20000));
        QVERIFY(page.handOverError().contains(u"libclash cannot be loaded"_s));
        QVERIFY(!page.busy());
        // Checked after the error text has appeared: the failure has taken its course and the main
        // screen was never asked for.
        QCOMPARE(handedOver.size(), 0);
        environment().startServices = {};
    }
};

TAVREN_PRIVATE_SESSION_TEST_MAIN(TestLoginPage)
#include "test_login_page.moc"
