/*
 * Runs PanelProxy against local HTTP servers and checks what it sends, returns and logs. One
 * server plays discovery and hands out two base addresses; the other two stand behind them, inner
 * for login and get_sub, api for the other endpoints. A test sets replies on the server where a
 * call should land, awaits the call, then reads the recorded requests. init builds fresh servers
 * and sets the bases, which Constant holds process-wide, and cleanup clears them. A LogCapture has
 * to exist before the call whose log lines are checked.
 */
#include "constant/constant.h"
#include "log_capture.h"
#include "runtime/http_client.h"
#include "runtime/logging.h"
#include "service/panel/panel_proxy.h"
#include "support/coro_test.h"
#include "support/test_http_server.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using tavren::Constant;
using tavren::HttpError;
using tavren::LoginErrorType;
using tavren::LoginResult;
using tavren::PanelProxy;
using tavren::PanelUrlError;
using tavren::test::awaitTask;
using tavren::test::LogCapture;
using tavren::test::Reply;
using tavren::test::TestHttpServer;

namespace {
const QString kLogin = u"/api/v1/passport/auth/login"_s;
const QString kRegister = u"/api/v1/passport/auth/register"_s;
const QString kUserInfo = u"/api/v1/user/info"_s;
const QString kGetSub = u"/api/v1/user/getSubscribe"_s;
const QString kPlans = u"/api/v1/user/plan/fetch"_s;
// Sent as the stored token by the read tests and then searched for in the captured log lines, so
// it has to be a text that no ordinary line would contain.
const QString kToken = u"tok-3f9a1c0e5b7d2468"_s;

// Takes the body as ready-made text, so a test fixes the exact bytes the client receives.
Reply jsonText(int status, const char *body)
{
    return Reply::text(status, body, "application/json");
}

// The price is a Json value, not an integer, so a row can pass 19.9 and get a plan that the parser
// refuses.
Json planJson(qint64 id, const Json &monthPrice = 1990)
{
    return {{"id", id}, {"name", "Plan " + std::to_string(id)}, {"month_price", monthPrice}};
}
} // namespace

class PanelProxyTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this before each test function and again before each data row, so routes and
    // recorded requests start empty. The servers must exist before useBases asks for their
    // addresses.
    void init()
    {
        m_discovery = std::make_unique<TestHttpServer>();
        m_api = std::make_unique<TestHttpServer>();
        m_inner = std::make_unique<TestHttpServer>();
        useBases(m_api->baseUrl(), m_inner->baseUrl());
    }
    // The bases are set through a static call and would otherwise outlive the servers they point
    // at, which the next init replaces.
    void cleanup() { Constant::setBases({}, {}); }

    void endpointTable()
    {
        // Adding or removing an endpoint means changing this count as well as the table.
        QCOMPARE(PanelProxy::endpoints().size(), 10);
        QStringList inner;
        for (const auto &[name, path] : PanelProxy::endpoints()) {
            QVERIFY(path.startsWith(u"/api/v1/"_s));
            if (PanelProxy::usesInnerApi(name))
                inner.append(name);
        }
        // The lists are compared in order, so this also fixes that login comes before get_sub when
        // the table is walked.
        QCOMPARE(inner, (QStringList{u"login"_s, u"get_sub"_s}));
        PanelProxy proxy;
        QCOMPARE(awaitTask(proxy.getFullUrl(u"login"_s)), m_inner->baseUrl() + kLogin);
        QCOMPARE(awaitTask(proxy.getFullUrl(u"get_sub"_s)), m_inner->baseUrl() + kGetSub);
        // One endpoint outside the inner list stands for those that take the api base.
        QCOMPARE(awaitTask(proxy.getFullUrl(u"get_orders"_s)),
                 m_api->baseUrl() + u"/api/v1/user/order/fetch"_s);
    }

    void noBaseRaisesToTheCaller()
    {
        // Replaces the answer set in init with one that lacks inner_api, so the two inner
        // endpoints have no address to go to.
        m_discovery->route(u"/api/pro_info"_s,
                           Reply::json(200, {{"cli_api", m_api->baseUrl().toStdString()}}));
        PanelProxy proxy;
        try {
            awaitTask(proxy.login(u"a@b.c"_s, u"pw"_s));
            // Reached only if login returned normally; QFAIL records the failure and leaves the
            // function.
            QFAIL("login without an inner base must raise");
        } catch (const PanelUrlError &error) {
            QCOMPARE(QString::fromUtf8(error.what()), u"Unable to get API URL for endpoint: login"_s);
        }
        QVERIFY_THROWS_EXCEPTION(PanelUrlError, awaitTask(proxy.getSubscribe(kToken)));
        // A missing inner base must not fall back to the api base: neither call may have sent a
        // request there.
        QCOMPARE(m_api->requests().size(), 0);
    }

    void login_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message"); // the token on success
        // Checked only for failures, because LoginResult::success takes no kind; the unknown in
        // the accepted row is a filler.
        QTest::addColumn<LoginErrorType>("kind");

        // The general text, expected when the status is 200 without a usable auth_data, and for
        // 201 and 404 without a message.
        const auto failed = u"登录失败，请稍后重试"_s;
        // The token is handed on exactly as the panel wrote it, the word Bearer included.
        QTest::newRow("accepted") << 200 << QByteArray("{\"data\":{\"auth_data\":\"Bearer abc\"}}") << true
                                  << u"Bearer abc"_s << LoginErrorType::unknown;
        // A token member does not stand in for auth_data, the one member that sign-in reads.
        QTest::newRow("200 without auth_data") << 200 << QByteArray("{\"data\":{\"token\":\"x\"}}") << false
                                               << failed << LoginErrorType::unknown;
        QTest::newRow("200 with empty auth_data") << 200 << QByteArray("{\"data\":{\"auth_data\":\"\"}}")
                                                  << false << failed << LoginErrorType::unknown;
        // A wrong JSON type must end as an ordinary failure, not as an exception from the JSON
        // library.
        QTest::newRow("200 auth_data not text") << 200 << QByteArray("{\"data\":{\"auth_data\":5}}") << false
                                                << failed << LoginErrorType::unknown;
        QTest::newRow("200 data a list")
            << 200 << QByteArray("{\"data\":[]}") << false << failed << LoginErrorType::unknown;
        // The body would be good enough with status 200, so this row shows that other 2xx codes
        // are not taken as a sign-in.
        QTest::newRow("201") << 201 << QByteArray("{\"data\":{\"auth_data\":\"abc\"}}") << false << failed
                             << LoginErrorType::unknown;
        // The text comes from the panel when it sends a non-empty message, while the kind comes
        // from the status code alone.
        QTest::newRow("401 with message") << 401 << QByteArray("{\"message\":\"邮箱或密码错误\"}") << false
                                          << u"邮箱或密码错误"_s << LoginErrorType::invalidCredentials;
        QTest::newRow("401 without message")
            << 401 << QByteArray("{}") << false << u"用户名或密码错误，请检查后重试"_s
            << LoginErrorType::invalidCredentials;
        // An empty message counts as none, so the user sees the default text for 401 and not a
        // blank one. The next row asks the same for a message that is a list.
        QTest::newRow("401 empty message")
            << 401 << QByteArray("{\"message\":\"\"}") << false << u"用户名或密码错误，请检查后重试"_s
            << LoginErrorType::invalidCredentials;
        QTest::newRow("401 message not text")
            << 401 << QByteArray("{\"message\":[\"x\"]}") << false << u"用户名或密码错误，请检查后重试"_s
            << LoginErrorType::invalidCredentials;
        QTest::newRow("403") << 403 << QByteArray("{}") << false << u"账户已被禁用，请联系客服"_s
                             << LoginErrorType::accountDisabled;
        QTest::newRow("403 with message") << 403 << QByteArray("{\"message\":\"banned\"}") << false
                                          << u"banned"_s << LoginErrorType::accountDisabled;
        // The panel's message is passed on for a status without a kind of its own, which stays
        // unknown.
        QTest::newRow("422 with message") << 422 << QByteArray("{\"message\":\"邮箱格式不正确\"}") << false
                                          << u"邮箱格式不正确"_s << LoginErrorType::unknown;
        QTest::newRow("404") << 404 << QByteArray("{}") << false << failed << LoginErrorType::unknown;
        QTest::newRow("500 with message") << 500 << QByteArray("{\"message\":\"boom\"}") << false << u"boom"_s
                                          << LoginErrorType::serverError;
        // A 5xx answer with a JSON body but no message gets the server text. A 5xx body that is
        // not JSON takes another way out, see loginErrorBodyNotJsonRaises.
        QTest::newRow("502 empty object") << 502 << QByteArray("{}") << false
                                          << u"服务器暂时不可用，请稍后重试"_s << LoginErrorType::serverError;
    }
    void login()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, success);
        QFETCH(QString, message);
        QFETCH(LoginErrorType, kind);
        // Set on the inner server only: a login sent to the api server would find no route, and
        // the request lookup below would come up empty.
        m_inner->route(kLogin, Reply::text(status, body, "application/json"));

        LogCapture logs;
        // The temporary PanelProxy lives until the end of the full expression, so it is still
        // there while awaitTask runs the coroutine to its end.
        const LoginResult result = awaitTask(PanelProxy().login(u"user@example.com"_s, u"s3cret-pass"_s));
        if (success) {
            QCOMPARE(result, LoginResult::success(message));
        } else {
            QCOMPARE(result, LoginResult::failure(message, kind));
        }

        // constFirst needs a non-empty list, so this relies on login having reached the inner
        // server in every row.
        const auto request = m_inner->requests(kLogin).constFirst();
        QCOMPARE(request.method, "POST");
        // Compared byte by byte, which fixes the member order and the compact form as well as the
        // values.
        QCOMPARE(request.body, "{\"email\":\"user@example.com\",\"password\":\"s3cret-pass\"}");
        QCOMPARE(request.header("Content-Type"), "application/json; charset=utf-8");
        QCOMPARE(request.header("User-Agent"), Constant::clientKey().toUtf8());
        // There is no token yet at sign-in, and no empty header may be sent in its place.
        QVERIFY(!request.hasHeader("Authorization"));
        QCOMPARE(logs.linesWith(u"s3cret-pass"_s), QStringList());
        // Only the accepted row has this token in its answer; in the other rows the check holds by
        // itself.
        QCOMPARE(logs.linesWith(u"Bearer abc"_s), QStringList());
    }

    // Compare the 502 row of login_data: there the body is JSON and becomes a LoginResult, here it
    // is HTML and the HttpError passes through login to the caller.
    void loginErrorBodyNotJsonRaises()
    {
        m_inner->route(kLogin, Reply::text(502, "<html>Bad Gateway</html>", "text/html"));
        try {
            awaitTask(PanelProxy().login(u"a@b.c"_s, u"pw"_s));
            QFAIL("a non-JSON error body must reach the caller");
        } catch (const HttpError &error) {
            QCOMPARE(error.kind(), HttpError::Kind::badResponse);
        }
    }

    void loginWithoutAnswer_data()
    {
        // "closed" means that nothing listens on the port, "dropped" that the server takes the
        // connection and ends it without a reply. Both must look the same to the user.
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("message");
        QTest::addColumn<LoginErrorType>("kind");
        QTest::newRow("refused") << u"closed"_s << u"网络连接失败，请检查网络设置"_s
                                 << LoginErrorType::networkError;
        QTest::newRow("dropped") << u"dropped"_s << u"网络连接失败，请检查网络设置"_s
                                 << LoginErrorType::networkError;
    }
    void loginWithoutAnswer()
    {
        QFETCH(QString, peer);
        QFETCH(QString, message);
        QFETCH(LoginErrorType, kind);
        QString inner = m_inner->baseUrl();
        // The closed row leaves m_inner running but unused, as the base now names another port.
        // The dropped row keeps the address and changes the reply.
        if (peer == u"closed"_s)
            inner = u"http://127.0.0.1:"_s + QString::number(tavren::test::closedPort());
        else
            m_inner->route(kLogin, Reply::dropped());
        // init has already announced the bases, so they are announced again with the changed inner
        // address.
        useBases(m_api->baseUrl(), inner);
        QCOMPARE(awaitTask(PanelProxy().login(u"a@b.c"_s, u"pw"_s)), LoginResult::failure(message, kind));
    }

    // The panel client gives up connecting after 8 s.
    void loginConnectTimeout()
    {
        tavren::test::StalledListener stalled;
        // Whether a connection can be held in this state depends on the system, so the test is
        // skipped where it cannot be set up.
        if (!stalled.isValid())
            QSKIP("cannot make a stalled listener here");
        useBases(m_api->baseUrl(), u"http://127.0.0.1:"_s + QString::number(stalled.port()));
        QElapsedTimer clock;
        clock.start();
        // The 20 s given to awaitTask must stay well above the client's 8 s, or the wait would end
        // before the timeout result arrives.
        const LoginResult result = awaitTask(PanelProxy().login(u"a@b.c"_s, u"pw"_s), 20s);
        QCOMPARE(result, LoginResult::failure(u"请求超时，请检查网络连接"_s, LoginErrorType::timeout));
        // Coarse timers may fire up to 5% early.
        QVERIFY2(clock.elapsed() >= 7500 && clock.elapsed() < 12000,
                 qPrintable(QString::number(clock.elapsed())));
    }

    // registerUser answers the other way round from login: an absent value is success and a text
    // is the error to show.
    void registerUser_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected"); // "" for absent (success)
        QTest::newRow("accepted") << 200 << QByteArray("{\"data\":{\"token\":\"T\",\"auth_data\":\"A\"}}")
                                  << QString();
        // As with login, 201 is no success, and without a message the default text is given.
        QTest::newRow("other success") << 201 << QByteArray("{}") << u"注册失败"_s;
        QTest::newRow("422 with message")
            << 422 << QByteArray("{\"message\":\"邀请码无效\"}") << u"邀请码无效"_s;
        QTest::newRow("422 without message") << 422 << QByteArray("{}") << u"注册失败"_s;
        QTest::newRow("422 empty message") << 422 << QByteArray("{\"message\":\"\"}") << u"注册失败"_s;
        // A number as message is ignored just like an empty one.
        QTest::newRow("500 message not text") << 500 << QByteArray("{\"message\":3}") << u"注册失败"_s;
    }
    void registerUser()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        m_api->route(kRegister, Reply::text(status, body, "application/json"));
        const auto result =
            awaitTask(PanelProxy().registerUser(u"new@example.com"_s, u"pw-123456"_s, QString()));
        QCOMPARE(result.value_or(QString()), expected);
        // value_or maps both an absent result and an empty text to "". This second check tells
        // them apart: an empty text returned on success would pass the line above and fail here.
        QCOMPARE(result.has_value(), !expected.isEmpty());
        const auto request = m_api->requests(kRegister).constFirst();
        // "email_code" is always sent, always empty; no invitation code is sent as "".
        QCOMPARE(request.body, "{\"email\":\"new@example.com\",\"password\":\"pw-123456\",\"invite_code\":"
                               "\"\",\"email_code\":\"\"}");
        // A new user has no token, so registration goes out without the header, like sign-in.
        QVERIFY(!request.hasHeader("Authorization"));
    }

    void registerUnreachable()
    {
        // Registration uses the api base, so that is the one pointed at a closed port here. The
        // failure comes back as a text, not as an exception.
        useBases(u"http://127.0.0.1:"_s + QString::number(tavren::test::closedPort()), m_inner->baseUrl());
        LogCapture logs;
        QCOMPARE(awaitTask(PanelProxy().registerUser(u"n@e.c"_s, u"pw-secret-1"_s, u"INV"_s)), u"注册失败"_s);
        // Shows that the request was logged at all; without it the password check below could pass
        // on an empty log.
        QVERIFY(!logs.linesWith(u"request options: "_s).isEmpty());
        QCOMPARE(logs.linesWith(u"pw-secret-1"_s), QStringList());
    }

    void registerLogsNoSecrets()
    {
        LogCapture logs;
        // Secrets at two depths: directly in data, and in an object inside a list.
        m_api->route(kRegister, jsonText(200, "{\"data\":{\"token\":\"tok-AAA\",\"auth_data\":\"Bearer "
                                              "BBB\",\"n\":[{\"token\":\"tok-CCC\"}]}}"));
        QVERIFY(!awaitTask(PanelProxy().registerUser(u"n@e.c"_s, u"pw-secret-2"_s, u"INV"_s)));
        // The second answer takes the error path, whose body is logged too and carries a token at
        // the top level.
        m_api->route(kRegister, jsonText(422, "{\"message\":\"bad\",\"token\":\"tok-DDD\"}"));
        QCOMPARE(awaitTask(PanelProxy().registerUser(u"n@e.c"_s, u"pw-secret-2"_s, u"INV"_s)), u"bad"_s);
        const QString all = logs.lines().join(u'\n');
        // BBB is looked for without the word Bearer, so a masking that removes only the first part
        // of the value is caught.
        for (const auto &secret : {u"tok-AAA"_s, u"BBB"_s, u"tok-CCC"_s, u"tok-DDD"_s, u"pw-secret-2"_s})
            QVERIFY2(!all.contains(secret), qPrintable(secret));
        // Proves that the response line was written and masked, not just left out.
        QVERIFY(all.contains(u"register response: 200, "_s));
        QVERIFY(all.contains(u"\"token\":\"***\""_s));
    }

    void registerErrorBodyNotJsonRaises()
    {
        // A 422 or 500 with a JSON body gives a text; plain text cannot be parsed and raises, as
        // it does for login.
        m_api->route(kRegister, Reply::text(500, "oops", "text/plain"));
        QVERIFY_THROWS_EXCEPTION(HttpError,
                                 awaitTask(PanelProxy().registerUser(u"n@e.c"_s, u"pw"_s, QString())));
    }

    void maskedBody_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        // Only the values change: member order, spacing and harmless members such as x stay as
        // they were.
        QTest::newRow("nested") << QByteArray("{\"data\":{\"token\":\"a\",\"auth_data\":\"b\",\"x\":1}}")
                                << QString::fromUtf8(
                                       "{\"data\":{\"token\":\"***\",\"auth_data\":\"***\",\"x\":1}}");
        // The value of a secret key is replaced whole even when it is an object, so the nested "c"
        // does not get through.
        QTest::newRow("in lists") << QByteArray("[{\"token\":{\"deep\":\"c\"}}]")
                                  << QString::fromUtf8("[{\"token\":\"***\"}]");
        // A cut body cannot be parsed as JSON, yet its secrets must go. The escaped quote in
        // abc\"def does not end the value, and the unfinished "ghi becomes "***" with a closing
        // quote, while the missing braces are not added.
        QTest::newRow("cut short") << QByteArray("{\"data\":{\"auth_data\":\"abc\\\"def\",\"token\": \"ghi")
                                   << QString::fromUtf8(
                                          "{\"data\":{\"auth_data\":\"***\",\"token\": \"***\"");
        QTest::newRow("plain text") << QByteArray("no secrets here") << u"no secrets here"_s;
    }
    void maskedBody()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QCOMPARE(PanelProxy::maskedBody(body), expected);
    }

    void reads_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Whether the returned optional holds a record. The rows with false get there by a bad
        // member, missing or null data, or a status other than 200.
        QTest::addColumn<bool>("present");
        QTest::newRow("user record") << kUserInfo << 200
                                     << QByteArray(
                                            "{\"data\":{\"email\":\"u@e.c\",\"plan_id\":2,\"extra\":true}}")
                                     << true;
        // One member of the wrong type makes the whole record absent; it is not returned with a
        // gap.
        QTest::newRow("user record bad member")
            << kUserInfo << 200 << QByteArray("{\"data\":{\"email\":5}}") << false;
        QTest::newRow("user record without data")
            << kUserInfo << 200 << QByteArray("{\"email\":\"u@e.c\"}") << false;
        QTest::newRow("user record 401") << kUserInfo << 401 << QByteArray("{\"message\":\"x\"}") << false;
        // An empty data object with 201 is refused because of the status.
        QTest::newRow("user record 201") << kUserInfo << 201 << QByteArray("{\"data\":{}}") << false;
        QTest::newRow("subscription")
            << kGetSub << 200
            << QByteArray("{\"data\":{\"subscribe_url\":\"https://s/x\",\"plan\":{\"name\":\"P\"}}}") << true;
        QTest::newRow("subscription data null") << kGetSub << 200 << QByteArray("{\"data\":null}") << false;
        QTest::newRow("subscription 500") << kGetSub << 500 << QByteArray("{}") << false;
    }
    void reads()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, present);
        // getSubscribe is an inner endpoint and getUserInfo is not, so the reply goes to the
        // server that the call will ask.
        TestHttpServer &server = path == kGetSub ? *m_inner : *m_api;
        server.route(path, Reply::text(status, body, "application/json"));
        LogCapture logs;
        PanelProxy proxy;
        // The two calls return different optional types, so both are reduced to a bool before the
        // conditional joins them.
        const bool found = path == kGetSub ? awaitTask(proxy.getSubscribe(kToken)).has_value()
                                           : awaitTask(proxy.getUserInfo(kToken)).has_value();
        QCOMPARE(found, present);
        const auto request = server.requests(path).constFirst();
        QCOMPARE(request.method, "GET");
        QCOMPARE(request.header("Authorization"), kToken.toUtf8()); // as stored, no scheme word
        QCOMPARE(request.header("User-Agent"), Constant::clientKey().toUtf8());
        QCOMPARE(logs.linesWith(kToken), QStringList());
        // Only the subscription row with a body contains this address; the other rows pass by
        // themselves.
        if (path == kGetSub) // its body holds the subscription address: never logged
            QCOMPARE(logs.linesWith(u"https://s/x"_s), QStringList());
    }

    // A hostile panel: a redirect elsewhere takes no token and no password along, a huge body is
    // refused before it is read, and log lines stay short and masked.
    void hostilePanel_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("user record redirected to another origin") << u"redirect-info"_s;
        QTest::newRow("sign-in redirected to another origin (307)") << u"redirect-login"_s;
        QTest::newRow("user record of 3 MiB") << u"huge-info"_s;
        QTest::newRow("plans of 3 MiB without a length") << u"huge-plans"_s;
    }
    void hostilePanel()
    {
        QFETCH(QString, what);
        TestHttpServer elsewhere;
        // Answers whatever path is asked with 200, so a followed redirect would succeed and leave
        // a recorded request for the count below to find.
        elsewhere.setFallback([](const tavren::test::RecordedRequest &) { return Reply::json(200, {{"data", {}}}); });
        LogCapture logs;
        if (what == u"redirect-info"_s) {
            m_api->route(kUserInfo, Reply::empty(302).withHeader("Location", elsewhere.url(kUserInfo).toEncoded()));
            QVERIFY(!awaitTask(PanelProxy().getUserInfo(kToken)));
        } else if (what == u"redirect-login"_s) {
            // A 307 keeps the method and the body, so a client that followed it would post the
            // password to the other server.
            m_inner->route(kLogin, Reply::json(307, {{"message", "moved"}}).withHeader("Location", elsewhere.url(kLogin).toEncoded()));
            const LoginResult result = awaitTask(PanelProxy().login(u"u@e.c"_s, u"pw-secret-9"_s));
            QVERIFY(!result.isSuccess);
        } else if (what == u"huge-info"_s) {
            // 3 MiB is 3145728 bytes, above the limit of 2097152 named in the expected log line.
            // The JSON itself is well formed, so the size is what makes the record absent.
            const QByteArray big = "{\"data\":{\"email\":\"" + QByteArray(3 * 1024 * 1024, 'a') + "\"}}";
            m_api->route(kUserInfo, Reply::text(200, big, "application/json"));
            QVERIFY(!awaitTask(PanelProxy().getUserInfo(kToken)));
            QVERIFY(logs.linesWith(u"larger than 2097152 bytes"_s).size() > 0);
        } else {
            // Sent without a length, so the size is not announced and the limit has to take effect
            // while the bytes arrive. The empty data list would otherwise count as a valid answer.
            const QByteArray big = "{\"data\":[], \"pad\":\"" + QByteArray(3 * 1024 * 1024, 'a') + "\"}";
            m_api->route(kPlans, Reply::text(200, big, "application/json").withoutLength());
            QVERIFY(!awaitTask(PanelProxy().getPlans(kToken)));
        }
        // Counts on the redirect rows; in the two size rows nothing points to this server.
        QCOMPARE(elsewhere.requests().size(), 0);
        for (const QString &line : logs.lines())
            QVERIFY2(line.size() < 8192, "a log line carries a whole body");
        QCOMPARE(logs.linesWith(kToken), QStringList());
        QCOMPARE(logs.linesWith(u"pw-secret-9"_s), QStringList());
    }

    // The bodies that are logged are capped and masked.
    void readLogsAreCappedAndMasked()
    {
        LogCapture logs;
        // The 100000-character member lies between the two secrets, uuid before it and token after
        // it, so the capped line is checked for both.
        const Json info = {{"data",
                            {{"email", "u@e.c"},
                             {"uuid", "uuid-secret-1"},
                             {"avatar_url", std::string(100000, 'x')},
                             {"token", "tok-secret-2"}}}};
        m_api->route(kUserInfo, Reply::text(200, QByteArray::fromStdString(info.dump()), "application/json"));
        awaitTask(PanelProxy().getUserInfo(kToken));
        m_api->route(kPlans, Reply::text(200, QByteArray::fromStdString(Json{{"data", Json::array()},
                                                                            {"pad", std::string(100000, 'y')}}.dump()),
                                         "application/json"));
        awaitTask(PanelProxy().getPlans(kToken));
        const QStringList info_lines = logs.linesWith(u"getInfo response: "_s);
        const QStringList plan_lines = logs.linesWith(u"getPlans response: "_s);
        // Exactly one line for the call, so the length check below cannot pass on an empty list.
        QCOMPARE(info_lines.size(), 1);
        QCOMPARE(plan_lines.size(), 1);
        for (const QString &line : info_lines + plan_lines)
            QVERIFY2(line.size() < 8192, "a log line carries a whole body");
        const QString all = logs.lines().join(u'\n');
        QVERIFY(!all.contains(u"uuid-secret-1"_s));
        QVERIFY(!all.contains(u"tok-secret-2"_s));
    }

    // A secret is masked wherever it shows up in a logged text, not only under its own key: the
    // UUID inside the avatar address, the token in a later line of another module.
    void secretsInsideOtherValuesAreMasked()
    {
        LogCapture logs;
        tavren::installLogFilter(true); // as the entry does; its lines pass through the masking
        const std::string uuid = "5f0c1e7a-93b2-4d6e-8a1f-2c3b4d5e6f70";
        const Json info = {{"data",
                            {{"email", "u@e.c"},
                             {"uuid", uuid},
                             {"avatar_url", "https://avatars.example/avatar/" + uuid + ".png?s=64"}}}};
        // The test does not register the uuid itself, so the masking has to come from the code it
        // calls.
        m_api->route(kUserInfo, Reply::text(200, QByteArray::fromStdString(info.dump()), "application/json"));
        const auto user = awaitTask(PanelProxy().getUserInfo(kToken));
        // The member is tested after the record, since the next line dereferences both.
        QVERIFY(user && user->avatar_url);
        qCInfo(lcUserService).noquote() << u"avatar: "_s + *user->avatar_url;
        const QString all = logs.lines().join(u'\n');
        // The uuid alone is replaced; the address around it stays readable.
        QVERIFY(all.contains(u"avatars.example/avatar/***.png"_s));
        QVERIFY2(!all.contains(QString::fromStdString(uuid)), qPrintable(all));
    }

    void rememberedValuesAreMasked()
    {
        LogCapture logs;
        tavren::installLogFilter(true);
        // A remembered text is masked in later log lines whatever category writes them and
        // whatever surrounds it.
        tavren::rememberLogSecret(u"tok-remembered-77"_s);
        tavren::rememberLogSecret(u"a b/c"_s); // too short: not masked
        qCWarning(lcRuntime).noquote() << u"request with token tok-remembered-77 failed"_s;
        qCWarning(lcRuntime).noquote() << u"to https://x.example/?t=tok-remembered-77&u=a b/c"_s;
        QCOMPARE(logs.linesWith(u"tok-remembered-77"_s), QStringList());
        // Makes sure the line was kept with *** in place of the token, not dropped altogether.
        QCOMPARE(logs.linesWith(u"request with token *** failed"_s).size(), 1);
        QCOMPARE(tavren::maskLogSecrets(u"short a b/c"_s), u"short a b/c"_s);
        // Ten characters are long enough to be masked, unlike the five of "a b/c". The
        // percent-encoded form with%20space is recognised too, as it would appear in an address.
        tavren::rememberLogSecret(u"with space"_s);
        QCOMPARE(tavren::maskLogSecrets(u"q=with%20space"_s), u"q=***"_s);
    }

    void getPlans_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("count"); // -1 for absent
        // The ids are out of order on purpose, so a sorted result would show. nlohmann reads a
        // braced list of two objects as an array, because its elements are not pairs that start
        // with a string.
        QTest::newRow("two in order")
            << QByteArray(Json{{"data", {planJson(3), planJson(1)}}}.dump().c_str()) << 2;
        QTest::newRow("empty list stays empty") << QByteArray("{\"data\":[]}") << 0;
        // A price of 19.9 is no whole number, and the good plan beside it goes too: the caller
        // gets no list rather than a partial one.
        QTest::newRow("one bad plan drops all")
            << QByteArray(Json{{"data", {planJson(3), planJson(1, 19.9)}}}.dump().c_str()) << -1;
        QTest::newRow("element not an object") << QByteArray("{\"data\":[1]}") << -1;
        QTest::newRow("data an object") << QByteArray("{\"data\":{}}") << -1;
    }
    void getPlans()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, count);
        m_api->route(kPlans, Reply::text(200, body, "application/json"));
        const auto plans = awaitTask(PanelProxy().getPlans(kToken));
        // Keeps an absent list (-1) apart from an empty one (0), which PanelService treats
        // differently.
        QCOMPARE(plans ? int(plans->size()) : -1, count);
        if (count == 2) {
            QCOMPARE(plans->at(0).id, 3);
            QCOMPARE(plans->at(1).id, 1);
        }
        QCOMPARE(m_api->requests(kPlans).constFirst().header("Authorization"), kToken.toUtf8());
    }

private:
    // Discovery gives the two bases as single texts: used without validation.
    void useBases(const QString &api, const QString &inner)
    {
        m_discovery->route(u"/api/pro_info"_s, Reply::json(200, {{"cli_api", api.toStdString()},
                                                                 {"inner_api", inner.toStdString()}}));
        // The same discovery server fills the three places, so it does not matter which of them is
        // asked. Tests call this again when a base has to change after init.
        Constant::setBases({m_discovery->baseUrl(), m_discovery->baseUrl(), m_discovery->baseUrl()}, {});
    }

    // Kept alive until the next init replaces them, so a test can still read the recorded requests
    // after its call has ended.
    std::unique_ptr<TestHttpServer> m_discovery;
    std::unique_ptr<TestHttpServer> m_api;
    std::unique_ptr<TestHttpServer> m_inner;
};

QTEST_GUILESS_MAIN(PanelProxyTest)
#include "test_panel_proxy.moc"
