/*
 * Drives the subscription cache service against a settings file in a temporary folder and a local
 * HTTP server, then checks three things: the returned result, the keys left in the store and the
 * lines logged. Each test starts from a deleted settings file with a new store, service and
 * server. A test first sets the server's answer with route() or writes cache keys straight into
 * the store, then runs the service's coroutine to its end with awaitTask. The service works on the
 * store it was given, so it has to be destroyed before that store.
 */
#include "bean/json_text.h"
#include "runtime/settings_store.h"
#include "service/subscription_cache_service.h"
#include "support/coro_test.h"
#include "support/hostile_input.h"
#include "support/test_http_server.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using tavren::SettingsStore;
using tavren::SubscriptionCacheService;
using tavren::SubscriptionResult;
using tavren::test::awaitTask;
using tavren::test::Reply;
using tavren::test::TestHttpServer;

namespace {
// Collects the cache store's log lines while it lives.
class LogCapture {
public:
    struct Line {
        QtMsgType type;
        QString text;
    };
    LogCapture()
    {
        // The list is static and outlives each instance, so lines from an earlier capture must be
        // dropped here.
        s_lines.clear();
        // The lambda captures nothing because Qt takes a plain function pointer, which is why the
        // lines and the previous handler are static. Only one capture may live at a time: a second
        // would save this same lambda as the previous handler, and a line of another category
        // would then call itself without end.
        s_previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &context, const QString &text) {
                // Lines of the cache category are kept here and not printed. Other categories go
                // on to the earlier handler, so the test framework still sees them.
                if (qstrcmp(context.category, "tavren.cache") == 0)
                    s_lines.append({type, text});
                else if (s_previous)
                    s_previous(type, context, text);
            });
    }
    ~LogCapture() { qInstallMessageHandler(s_previous); }
    // Matches the start of a line only, so a test can name the fixed part and leave out details
    // that follow, such as an address or a parser message. The level must match as well.
    bool has(const QString &start, QtMsgType type) const
    {
        return std::any_of(s_lines.cbegin(), s_lines.cend(),
                           [&](const Line &l) { return l.type == type && l.text.startsWith(start); });
    }
    int count(QtMsgType type) const
    {
        return int(
            std::count_if(s_lines.cbegin(), s_lines.cend(), [&](const Line &l) { return l.type == type; }));
    }
    // Joins the captured texts for failure output and for searches over the whole log.
    QString all() const
    {
        QStringList texts;
        for (const auto &line : s_lines)
            texts.append(line.text);
        return texts.join(u'\n');
    }

private:
    static inline QList<Line> s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

// Passes as a usable profile because it has a non-empty proxies list. The non-ASCII node name also
// shows that the content survives the way through UTF-8 bytes, the service and the settings file.
const QString kBody = u"mixed-port: 7890\nproxies:\n  - {name: 香港 01, type: ss}\n"_s;
} // namespace

class SubscriptionCacheTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Members are destroyed in reverse order, so the service goes before the store it refers to,
    // and the temporary folder goes last.
    std::unique_ptr<SettingsStore> m_store;
    std::unique_ptr<SubscriptionCacheService> m_service;
    std::unique_ptr<TestHttpServer> m_server;

    QString settingsPath() const { return m_dir.path() + u"/settings.json"_s; }

private slots:
    void init()
    {
        m_store.reset(); // the last test's pending writes land before the file goes
        // The folder is shared by all tests of the class, so the file itself has to go or one data
        // row would find the keys of the row before.
        QFile::remove(settingsPath());
        m_store = std::make_unique<SettingsStore>();
        m_store->open(settingsPath());
        // The limits are short to keep the failing rows quick, but they depend on the trickle row:
        // its 250 ms gaps must stay below the 400 ms receive limit, and its 20 pieces, about 5 s
        // in all, must run past the 2 s limit on the whole download.
        m_service = std::make_unique<SubscriptionCacheService>(
            *m_store, SubscriptionCacheService::DownloadTimeouts{1s, 400ms, 2s});
        m_server = std::make_unique<TestHttpServer>();
        QVERIFY(m_server->isListening());
    }
    void cleanup()
    {
        // The service refers to the store, so it must be gone before the store is.
        m_service.reset();
        m_store.reset();
        m_server.reset();
    }

    void fetchWithFallback_data()
    {
        QTest::addColumn<QString>("cachedFrom"); // "" nothing cached, "same" this address, "other" another
        QTest::addColumn<QString>("server");     // what the subscription server does
        QTest::addColumn<bool>("isSuccess");
        QTest::addColumn<bool>("isFromCache");
        QTest::addColumn<QString>("message"); // error message, or the content on success
        QTest::addColumn<QString>("logged");  // a line the log must hold

        // Start of the error message when both the download and the cache fail; the reason for the
        // network failure follows it.
        const QString noCache = u"网络获取失败且无可用缓存: "_s;
        // With no address stored, the cache check reports an address mismatch, not missing
        // content, so the address is compared before the content is looked at.
        QTest::newRow("first run, no network")
            << u""_s << u"refused"_s << false << false << noCache + u"网络连接失败"_s
            << u"缓存也不可用: 缓存URL不匹配"_s;
        // A good download wins although a copy from another address is stored.
        QTest::newRow("network ok") << u"other"_s << u"ok"_s << true << false << kBody
                                    << u"网络获取订阅成功，已缓存"_s;
        QTest::newRow("404, same address cached") << u"same"_s << u"404"_s << true << true << u"cached copy"_s
                                                  << u"网络获取失败: 网络请求错误，尝试使用缓存"_s;
        // A cached copy serves only the address it was fetched from. With another address the
        // fetch fails and does not hand out a foreign profile.
        QTest::newRow("404, other address cached")
            << u"other"_s << u"404"_s << false << false << noCache + u"网络请求错误"_s
            << u"缓存也不可用: 缓存URL不匹配"_s;
        // A 204 is a 2xx status but still counts as a failure, and its message carries the status
        // number, unlike the 404 and 500 rows.
        QTest::newRow("204, nothing cached")
            << u""_s << u"204"_s << false << false << noCache + u"网络请求失败: HTTP 204"_s
            << u"网络获取失败: 网络请求失败: HTTP 204，尝试使用缓存"_s;
        QTest::newRow("204, same address cached")
            << u"same"_s << u"204"_s << true << true << u"cached copy"_s << u"使用缓存订阅成功"_s;
        QTest::newRow("500, same address cached")
            << u"same"_s << u"500"_s << true << true << u"cached copy"_s << u"使用缓存订阅成功"_s;
        QTest::newRow("never answers, nothing cached")
            << u""_s << u"hang"_s << false << false << noCache + u"接收超时"_s << u"缓存也不可用"_s;
        QTest::newRow("dropped, same address cached")
            << u"same"_s << u"drop"_s << true << true << u"cached copy"_s
            << u"网络获取失败: 网络连接失败，尝试使用缓存"_s;
        // The address matches here, so the refusal comes from the content check that follows it.
        QTest::newRow("same address, empty cached copy")
            << u"same-empty"_s << u"500"_s << false << false << noCache + u"网络请求错误"_s
            << u"缓存也不可用: 缓存内容为空"_s;
        // More than the core accepts: refused before it is all read, never cached.
        QTest::newRow("17 MiB, nothing cached")
            << u""_s << u"huge"_s << false << false << noCache + u"网络请求错误"_s
            << u"网络获取失败: 网络请求错误，尝试使用缓存"_s;
        QTest::newRow("17 MiB, same address cached")
            << u"same"_s << u"huge"_s << true << true << u"cached copy"_s << u"使用缓存订阅成功"_s;
        // Each byte within the receive time-out, the whole past its limit.
        QTest::newRow("trickled past the whole limit")
            << u""_s << u"trickle"_s << false << false << noCache + u"接收超时"_s << u"缓存也不可用"_s;
        QTest::newRow("not an http address")
            << u""_s << u"file"_s << false << false << noCache + u"网络请求错误"_s
            << u"网络获取失败: 网络请求错误"_s;
    }
    // Turns the row's words into a server route and stored keys, runs one fetch and compares the
    // result and the log. The route has to be set before the fetch starts.
    void fetchWithFallback()
    {
        QFETCH(QString, cachedFrom);
        QFETCH(QString, server);
        QFETCH(bool, isSuccess);
        QFETCH(bool, isFromCache);
        QFETCH(QString, message);
        QFETCH(QString, logged);

        // The rows that need no server replace this address below; the others keep it and only
        // choose the reply for its path.
        QString url = m_server->url(u"/api/v1/client/subscribe?token=abc"_s).toString();
        if (server == u"refused"_s)
            url = u"http://127.0.0.1:"_s + QString::number(tavren::test::closedPort()) + u"/sub"_s;
        else if (server == u"file"_s)
            url = u"file://"_s + settingsPath();
        else if (server == u"ok"_s)
            m_server->route(u"/api/v1/client/subscribe"_s, Reply::text(200, kBody.toUtf8(), "text/yaml"));
        else if (server == u"404"_s)
            m_server->route(u"/api/v1/client/subscribe"_s, Reply::json(404, {{"message", "not found"}}));
        else if (server == u"204"_s)
            m_server->route(u"/api/v1/client/subscribe"_s, Reply::empty(204));
        else if (server == u"500"_s)
            m_server->route(u"/api/v1/client/subscribe"_s, Reply::text(500, "oops"));
        else if (server == u"hang"_s)
            m_server->route(u"/api/v1/client/subscribe"_s, Reply::never());
        else if (server == u"drop"_s)
            m_server->route(u"/api/v1/client/subscribe"_s, Reply::dropped());
        else if (server == u"huge"_s)
            m_server->route(u"/api/v1/client/subscribe"_s,
                            Reply::text(200, QByteArray(17 * 1024 * 1024, 'a'), "text/yaml").withoutLength());
        else if (server == u"trickle"_s)
            m_server->route(u"/api/v1/client/subscribe"_s,
                            Reply::text(200, QByteArray(20, 'a'), "text/yaml").trickled(20, 250ms));

        if (!cachedFrom.isEmpty()) {
            const bool same = cachedFrom.startsWith(u"same"_s);
            // The other address differs only by a suffix in the query, so a comparison that
            // ignored the query or looked only at the start would wrongly accept the cached copy.
            m_store->setString(u"cached_subscribe_url"_s, same ? url : url + u"&old=1"_s);
            m_store->setString(u"cached_config_content"_s,
                               cachedFrom == u"same-empty"_s ? QString() : u"cached copy"_s);
        }

        // Starts after the set-up, so the log holds only what the fetch itself writes.
        LogCapture log;
        // The 10 s allowance lies well above the service's own 2 s limit, so a hanging server ends
        // in the service's time-out and not in the test's.
        const SubscriptionResult result = awaitTask(m_service->getSubscriptionConfig(url), 10s);
        QCOMPARE(result.isSuccess, isSuccess);
        QCOMPARE(result.isFromCache, isFromCache);
        // Exactly one of content and error message is set: content on success, including success
        // from the cache, and the message on failure.
        if (isSuccess) {
            QCOMPARE(result.content, message);
            QVERIFY(!result.errorMessage);
        } else {
            QCOMPARE(result.errorMessage, message);
            QVERIFY(!result.content);
        }
        // The rows do not name a level, so the expected line may be info, warning or critical; on
        // failure the whole log is printed.
        QVERIFY2(log.has(logged, QtInfoMsg) || log.has(logged, QtWarningMsg) ||
                     log.has(logged, QtCriticalMsg),
                 qPrintable(log.all()));
        QVERIFY(log.has(u"开始获取订阅配置: "_s, QtInfoMsg));
        // The subscription token never reaches a log line.
        QVERIFY2(!log.all().contains(u"token=abc"_s), qPrintable(log.all()));
    }

    // One good download fills the cache, then three kinds of failure on the same address must each
    // return that copy and leave content and time stamp as they were.
    void successWritesThreeKeysAndFailuresNeverOverwrite()
    {
        m_server->route(u"/sub"_s, Reply::text(200, kBody.toUtf8()));
        const QString url = m_server->url(u"/sub?token=abc&flag=1"_s).toString();
        // The clock is read on both sides of the fetch, so the stored time can be checked as a
        // range in milliseconds since the epoch.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const SubscriptionResult result = awaitTask(m_service->getSubscriptionConfig(url));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(result.isSuccess && !result.isFromCache);

        // The request: a plain GET of the address unchanged, as "clash".
        QCOMPARE(m_server->requests().size(), 1);
        const auto &request = m_server->requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/sub?token=abc&flag=1"));
        QCOMPARE(request.header("User-Agent"), QByteArray("clash"));
        QVERIFY(!request.hasHeader("Authorization"));

        // Saved to disk, not just in memory: a second store on the same file sees all three keys.
        QVERIFY(m_store->flush());
        SettingsStore reopened;
        reopened.open(settingsPath());
        QCOMPARE(reopened.getString(u"cached_config_content"_s), kBody);
        QCOMPARE(reopened.getString(u"cached_subscribe_url"_s), url);
        // A missing stamp becomes -1, which lies below the start time and so fails the range
        // check.
        const qint64 stamp = reopened.getInt(u"cached_last_update"_s).value_or(-1);
        QVERIFY(stamp >= before && stamp <= after);

        // Later failures of the same address (error status, 2xx other than 200, no answer) leave it.
        for (const Reply &reply : {Reply::text(500, "down"), Reply::text(206, "partial"), Reply::never()}) {
            m_server->route(u"/sub"_s, reply);
            const SubscriptionResult again = awaitTask(m_service->getSubscriptionConfig(url), 10s);
            QVERIFY(again.isSuccess && again.isFromCache);
            QCOMPARE(again.content, kBody);
            QCOMPARE(m_store->getString(u"cached_config_content"_s), kBody);
            // The stamp tells when the content was last downloaded, so serving the copy must not
            // renew it.
            QCOMPARE(m_store->getInt(u"cached_last_update"_s), stamp);
        }

    }

    // A 200 answer that cannot serve as a profile is a failed update: the cached copy of the same
    // address keeps serving, untouched; without one the update fails.
    void anUnusableAnswerNeverReplacesTheCache_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        // Each row is sent with status 200, so only the check of the body can refuse it.
        QTest::newRow("empty") << QByteArray() << QByteArray("text/plain");
        QTest::newRow("blank") << QByteArray("  \n\n") << QByteArray("text/plain");
        QTest::newRow("captive portal page")
            << QByteArray("<!DOCTYPE html><html><body><form action=/login>Sign in</form></body></html>")
            << QByteArray("text/html");
        // Valid YAML is not enough. This row and the two after it show that proxies must be
        // present, must be a list and must have at least one entry.
        QTest::newRow("yaml without proxies") << QByteArray("mixed-port: 7890\nmode: rule\n") << QByteArray("text/yaml");
        QTest::newRow("empty proxies list") << QByteArray("proxies: []\n") << QByteArray("text/yaml");
        QTest::newRow("proxies not a list") << QByteArray("proxies: 12\n") << QByteArray("text/yaml");
        QTest::newRow("broken yaml") << QByteArray("proxies: [a, {b\n") << QByteArray("text/yaml");
        QTest::newRow("plain text") << QByteArray("Service temporarily unavailable") << QByteArray("text/plain");
    }
    // Runs each body twice: first over a cache filled by a good download, where the old copy must
    // be returned, then over a cleared store, where the update must fail.
    void anUnusableAnswerNeverReplacesTheCache()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        const QString url = m_server->url(u"/sub?token=abc"_s).toString();
        m_server->route(u"/sub"_s, Reply::text(200, kBody.toUtf8()));
        QVERIFY(awaitTask(m_service->getSubscriptionConfig(url)).isSuccess);
        const auto stamp = m_store->getInt(u"cached_last_update"_s);

        m_server->route(u"/sub"_s, Reply::text(200, body, contentType));
        const SubscriptionResult again = awaitTask(m_service->getSubscriptionConfig(url), 10s);
        QVERIFY(again.isSuccess && again.isFromCache);
        QCOMPARE(again.content, kBody);
        QCOMPARE(m_service->getCachedConfigContent(), kBody);
        QCOMPARE(m_store->getInt(u"cached_last_update"_s), stamp);

        // Nothing cached: a failed update, nothing written.
        m_store->clear();
        const SubscriptionResult first = awaitTask(m_service->getSubscriptionConfig(url), 10s);
        QVERIFY(!first.isSuccess);
        QVERIFY(!m_service->getCachedConfigContent());
    }

    // The current proxy differs from the other reads: with nothing stored it gives a present but
    // empty string, while the others give no value.
    void nothingCachedReadsAsEmpty()
    {
        LogCapture log;
        QVERIFY(!m_service->getCachedConfigContent());
        const auto current = m_service->getCachedCurrentProxy();
        QVERIFY(current.has_value());
        QCOMPARE(*current, QString());
        QVERIFY(!awaitTask(m_service->getCachedProxiesData()));
        QVERIFY(!awaitTask(m_service->getCachedUserInfo()));
        QVERIFY(!awaitTask(m_service->getCachedSubscribeInfo()));
        QVERIFY(!m_service->isUserInfoCacheValid());
        // Missing data is a normal state and must not be logged as an error, unlike stored text
        // that cannot be read.
        QCOMPARE(log.count(QtCriticalMsg), 0);
    }

    void recordsRoundTrip()
    {
        tavren::UserInfo user;
        user.email = u"a@b.c"_s;
        user.plan_id = 3;
        user.expired_at = 1735689600;
        LogCapture log;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        awaitTask(m_service->cacheUserInfo(user));
        QVERIFY(log.has(u"用户信息已缓存"_s, QtInfoMsg));
        QVERIFY(m_service->isUserInfoCacheValid());
        QCOMPARE(awaitTask(m_service->getCachedUserInfo()), user);
        QVERIFY(m_store->getInt(u"cached_user_info_update"_s).value_or(0) >= before);
        // The stored text is exactly the compact JSON of the record, so a change to its
        // serialisation also changes what is found in existing settings files.
        QCOMPARE(m_store->getString(u"cached_user_info"_s)->toStdString(), user.toJson().dump());

        tavren::Subscribe subscribe;
        subscribe.plan = json::parse(R"({"name":"Pro","id":2})");
        subscribe.subscribe_url = u"https://s.example/sub?token=t"_s;
        // 2^40 is 1099511627776; cut to 32 bits it would read back as 0, so a narrowing on the way
        // shows up in the comparison.
        subscribe.transfer_enable = 1LL << 40;
        awaitTask(m_service->cacheSubscribeInfo(subscribe));
        QVERIFY(log.has(u"订阅信息已缓存"_s, QtInfoMsg));
        QCOMPARE(awaitTask(m_service->getCachedSubscribeInfo()), subscribe);
        // Subscription info is stored without an update time, unlike user info and proxy data.
        QVERIFY(!m_store->contains(u"cached_subscribe_update"_s));

        awaitTask(m_service->cacheCurrentProxy(u"香港 01"_s));
        QVERIFY(log.has(u"当前代理已缓存: 香港 01"_s, QtInfoMsg));
        QCOMPARE(m_service->getCachedCurrentProxy(), u"香港 01"_s);
    }

    void proxiesData()
    {
        json proxies = json::parse(R"({"proxies":{"GLOBAL":{"type":"Selector","now":"b","all":["b","a"]},
                                                  "a":{"type":"Shadowsocks","history":[]}}})");
        LogCapture log;
        awaitTask(m_service->cacheProxiesData(proxies));
        QVERIFY(log.has(u"代理节点数据已缓存"_s, QtInfoMsg));
        QVERIFY(m_store->getInt(u"cached_proxies_update"_s));
        auto back = awaitTask(m_service->getCachedProxiesData());
        QVERIFY(back);
        QCOMPARE(back->dump(), proxies.dump()); // member order kept
        (*back)["proxies"].erase("a");          // a fresh copy: changing it changes nothing stored
        QCOMPARE(awaitTask(m_service->getCachedProxiesData())->dump(), proxies.dump());

        // The root must be an object. An array is refused with a critical line and no exception to
        // the caller, and the data stored before stays readable.
        awaitTask(m_service->cacheProxiesData(json::array({1, 2})));
        QVERIFY(log.has(u"缓存代理节点数据失败: "_s, QtCriticalMsg));
        QCOMPARE(awaitTask(m_service->getCachedProxiesData())->dump(), proxies.dump());
    }

    // Whatever is found under the record keys (an old version's data, a hand-edited file), reads
    // fail cleanly with one error line, or succeed where the text is valid after all.
    void hostileStoredValues_data()
    {
        // A row carries only the index of its input, which keeps the texts, one of them about 50
        // MB, out of the data table.
        QTest::addColumn<int>("index");
        const auto &inputs = tavren::test::hostileJsonInputs();
        for (int i = 0; i < inputs.size(); ++i)
            QTest::newRow(inputs[i].name) << i;
    }
    // Puts the same text under all three record keys and works out from the input's kind which
    // reads may succeed. Proxy data accepts any JSON object, while the user and subscription
    // records read only the huge input and the repaired ones.
    void hostileStoredValues()
    {
        QFETCH(int, index);
        const auto &input = tavren::test::hostileJsonInputs().at(index);
        // The length is passed explicitly, so text after an embedded null byte is kept. Invalid
        // UTF-8 turns into replacement characters here.
        const QString text = QString::fromUtf8(input.text.data(), qsizetype(input.text.size()));
        QVERIFY(m_store->apply({{u"cached_user_info"_s, QJsonValue(text)},
                                {u"cached_subscribe"_s, QJsonValue(text)},
                                {u"cached_proxies_data"_s, QJsonValue(text)}}));

        // Bad UTF-8 is repaired on its way into text, after which the value may well be valid.
        const bool huge = QByteArray(input.name).startsWith("50 MB");
        const bool objectAfterAll = input.kind == tavren::test::HostileInput::Kind::object || input.badUtf8;
        const bool recordReads = huge || input.badUtf8;

        LogCapture log;
        const auto user = awaitTask(m_service->getCachedUserInfo());
        const auto subscribe = awaitTask(m_service->getCachedSubscribeInfo());
        const auto proxies = awaitTask(m_service->getCachedProxiesData());
        QCOMPARE(user.has_value(), recordReads && !text.isEmpty());
        QCOMPARE(subscribe.has_value(), recordReads && !text.isEmpty());
        QCOMPARE(proxies.has_value(), objectAfterAll);
        // Validity depends only on whether text is stored, not on whether it parses, so broken
        // user info still counts as valid.
        QCOMPARE(m_service->isUserInfoCacheValid(), !text.isEmpty());
        // The record was shown to be present just above, so it can be dereferenced; 50 << 20 is
        // 52428800 characters.
        if (huge)
            QCOMPARE(user->email->size(), qsizetype(50 << 20));
        // Each failed read logs one critical line. An ordinary object that fits neither record
        // gives 1 + 1 + 0 = 2, while empty text counts as nothing cached and gives 0.
        const int failures = (user ? 0 : 1) + (subscribe ? 0 : 1) + (proxies ? 0 : 1);
        QCOMPARE(log.count(QtCriticalMsg), text.isEmpty() ? 0 : failures);
    }

    // The settings file cannot be written: the operations say so in the log and the download
    // still hands its content to the caller.
    void unwritableStore()
    {
        SettingsStore broken;
        // /dev/null is a device and not a folder, so no file can be created below it, whatever
        // rights the test runs with.
        broken.open(u"/dev/null/settings.json"_s);
        SubscriptionCacheService service(broken, {1s, 1s});
        m_server->route(u"/sub"_s, Reply::text(200, kBody.toUtf8()));

        LogCapture log;
        const auto result = awaitTask(service.getSubscriptionConfig(m_server->url(u"/sub"_s).toString()));
        QVERIFY(result.isSuccess && !result.isFromCache);
        QCOMPARE(result.content, kBody);
        QVERIFY(!log.has(u"订阅内容已缓存"_s, QtInfoMsg));
        // The failed write is reported as a warning in place of the usual success line, while the
        // result above still counts as a fresh download.
        QVERIFY(log.has(u"网络获取订阅成功，但缓存未能写入磁盘"_s, QtWarningMsg));

        // A failed write ends in the log and not in an exception, so awaiting the task returns
        // normally.
        awaitTask(service.cacheUserInfo(tavren::UserInfo{}));
        QVERIFY(log.has(u"缓存用户信息失败: "_s, QtCriticalMsg));
        QVERIFY(!log.has(u"用户信息已缓存"_s, QtInfoMsg));
    }
};

// Runs with a core application only, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(SubscriptionCacheTest)
#include "test_subscription_cache.moc"
