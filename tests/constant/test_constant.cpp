/*
 * Checks how the application finds its base addresses, version table and subscription address,
 * with local HTTP servers in place of the discovery hosts. init() starts fresh servers and hands
 * their addresses to Constant; a test then sets routes, asks Constant and compares both the answer
 * and the number of requests each server saw. Those counts tell a remembered answer from a new
 * walk over the addresses. In the tables, placeholders such as {good} stand for ports known only
 * at run time, and fill() replaces them. Constant keeps its state for the whole process, so
 * cleanup() empties the bases and removes the subscription source.
 */
#include "bean/subscribe.h"
#include "constant/constant.h"
#include "support/coro_test.h"
#include "support/test_http_server.h"
#include "panel/log_capture.h"

#include <QRegularExpression>
#include <QtTest>

#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using tavren::Constant;
using tavren::Subscribe;
using tavren::test::awaitTask;
using tavren::test::Reply;
using tavren::test::TestHttpServer;

namespace {
// Routes and counts go by the path alone; the query that urls() appends is not part of it.
const QString kDiscoveryPath = u"/api/pro_info"_s;
const QString kVersionPath = u"/api/pro_version_info"_s;

// A discovery answer written as "<status> <content kind> <body>": "200 json {...}", "404",
// "200 text {...}" (a JSON-looking body that does not declare JSON).
Reply replyFrom(const QString &answer)
{
    // Example: "200 json {...}" gives the parts "200", "json" and the body; "404" gives one part.
    const QStringList parts = answer.split(u' ');
    const int status = parts.value(0).toInt();
    // Without a body the answer is a bare status, as for "404" or "500".
    if (parts.size() < 3)
        return Reply::empty(status);
    // Taken from the original text, not from the parts, so spaces inside the body survive.
    const QByteArray body = answer.section(u' ', 2).toUtf8();
    if (parts[1] == u"json"_s)
        return Reply::text(status, body, "application/json");
    // Any kind other than "json" ends here, declared as plain text even if the body would parse as
    // JSON.
    return Reply::text(status, body, "text/plain");
}
// A candidate that drops every new connection without a word, as a filtering firewall does: a
// loopback listener that never accepts, its queue already full, so the system ignores further
// connection requests and a client waits for its own time limit.
class DroppingListener {
public:
    // Binds to port 0 so the system picks a free one, then fills the accept queue. When a step
    // fails the constructor returns early and port() stays 0.
    DroppingListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The order matters: getsockname() can report the chosen port only after bind(), and the
        // backlog of 0 keeps the queue as short as the system allows, so a few connections fill
        // it.
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // Fill the queue: the first connections complete and are never accepted.
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, because a connect() that meets the full queue would otherwise hang
            // this constructor.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
            // Kept open until the destructor, so the queue stays occupied.
            m_fillers.append(fd);
        }
        // The connects above return before their handshakes are done; this gives them time to take
        // their places.
        QThread::msleep(200);
    }
    ~DroppingListener()
    {
        for (int fd : std::as_const(m_fillers))
            ::close(fd);
        // Still -1 when the socket could not be created.
        if (m_listener >= 0)
            ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    QList<int> m_fillers;
    quint16 m_port = 0;
};
} // namespace

class ConstantTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test and every data row, so each one starts with request counts of zero.
    void init()
    {
        for (auto &server : m_discovery)
            server = std::make_unique<TestHttpServer>();
        for (auto &server : m_version)
            server = std::make_unique<TestHttpServer>();
        // Passes validation with 200, whereas m_bad is reachable but turned down for its 503. Both
        // count their requests, which is how a test sees who was validated.
        m_good = std::make_unique<TestHttpServer>();
        m_good->route(u"/"_s, Reply::text(200, "panel"));
        m_bad = std::make_unique<TestHttpServer>();
        m_bad->route(u"/"_s, Reply::text(503, "down"));
        m_closedPort = tavren::test::closedPort();
        // Rows expect a walk that starts at the first address, so what the previous row made
        // Constant remember must not carry over these calls.
        Constant::setBases({m_discovery[0]->baseUrl(), m_discovery[1]->baseUrl(), m_discovery[2]->baseUrl()},
                           {m_version[0]->baseUrl(), m_version[1]->baseUrl(), m_version[2]->baseUrl()});
    }
    void cleanup()
    {
        Constant::setBases({}, {});
        // The source installed by getSubUrl() reads a local variable of that test and must not be
        // called after it.
        Constant::clearSubscribeSource(this);
    }

    // Fixes the exact form of the addresses: base, path, token, platform, in that order, and one
    // address for each base in the order given to setBases().
    void discoveryAddressesCarryTokenAndPlatform()
    {
        const QStringList urls = Constant::urls();
        QCOMPARE(urls.size(), 3);
        QCOMPARE(urls[0], m_discovery[0]->baseUrl() + u"/api/pro_info?skt="_s + Constant::discoveryToken() +
                              u"&platform="_s + Constant::platformName());
        QCOMPARE(Constant::versionUrls()[2], m_version[2]->baseUrl() + u"/api/pro_version_info?skt="_s +
                                                 Constant::discoveryToken() + u"&platform=linux"_s);
        QCOMPARE(Constant::discoveryToken().size(), 30);
        QCOMPARE(Constant::clientKey().size(), 30);
    }

    // Each row lists the discovery answers, the expected base and who was asked. "110" reads:
    // first and second address once, third not at all. Addresses without an answer in the row
    // reply 404.
    void getApiUrl_data()
    {
        QTest::addColumn<QStringList>("answers"); // one per discovery address
        QTest::addColumn<QString>("expected");    // "" for absent
        QTest::addColumn<QString>("asked");       // requests per discovery address
        QTest::addColumn<int>("validations");     // requests that reached {good} and {bad}

        // A lone text is taken as it is: the closed port would fail validation, yet it is the
        // expected result and nobody is asked.
        QTest::newRow("single text used without validation")
            << QStringList{u"200 json {\"cli_api\":\"{closed}\"}"_s} << u"{closed}"_s << u"100"_s << 0;
        // Candidates are tried in order: {bad} answers 503, then {good} answers 200, which makes 2
        // validation requests.
        QTest::newRow("list: first invalid, second valid")
            << QStringList{u"200 json {\"cli_api\":[\"{bad}\",\"{good}\"]}"_s} << u"{good}"_s << u"100"_s
            << 2;
        // A refused connection reaches neither counting server, so just the request to {good}
        // counts.
        QTest::newRow("list: unreachable first")
            << QStringList{u"200 json {\"cli_api\":[\"{closed}\",\"{good}\"]}"_s} << u"{good}"_s << u"100"_s
            << 1;
        // Here the client has to give up by its own time limit before it tries {good}.
        QTest::newRow("list: silently dropping first")
            << QStringList{u"200 json {\"cli_api\":[\"{dropping}\",\"{good}\"]}"_s} << u"{good}"_s << u"100"_s
            << 1;
        // The four unusable entries are passed over without a request; the fifth is validated.
        QTest::newRow("list: non-texts and empty skipped")
            << QStringList{u"200 json {\"cli_api\":[1,\"\",null,{},\"{good}\"]}"_s} << u"{good}"_s << u"100"_s
            << 1;
        // {bad} is counted and {closed} is not, hence 1. The second address gives a lone text,
        // which needs no validation.
        QTest::newRow("list: none valid moves on")
            << QStringList{u"200 json {\"cli_api\":[\"{bad}\",\"{closed}\"]}"_s,
                           u"200 json {\"cli_api\":\"https://second.example\"}"_s}
            << u"https://second.example"_s << u"110"_s << 1;
        QTest::newRow("404 counts for that address only")
            << QStringList{u"404"_s, u"200 json {\"cli_api\":\"https://second.example\"}"_s}
            << u"https://second.example"_s << u"110"_s << 0;
        // The content type decides: the same body declared as JSON would have ended the walk at
        // the first address.
        QTest::newRow("body not declared JSON")
            << QStringList{u"200 text {\"cli_api\":\"https://first.example\"}"_s,
                           u"200 json {\"cli_api\":\"https://second.example\"}"_s}
            << u"https://second.example"_s << u"110"_s << 0;
        // A valid JSON body still has to be an object with the wanted member.
        QTest::newRow("JSON list body") << QStringList{u"200 json [\"https://first.example\"]"_s,
                                                       u"200 json {\"cli_api\":\"https://second.example\"}"_s}
                                        << u"https://second.example"_s << u"110"_s << 0;
        // Three unusable shapes of the member, one for each address, so all three are asked and
        // nothing is found.
        QTest::newRow("empty text, number, object, missing")
            << QStringList{u"200 json {\"cli_api\":\"\"}"_s, u"200 json {\"cli_api\":7}"_s,
                           u"200 json {\"cli_api\":{\"a\":\"b\"}}"_s}
            << QString() << u"111"_s << 0;
        // An empty list has no candidate to validate and counts as no answer, like the missing
        // member and the 500 after it.
        QTest::newRow("empty list") << QStringList{u"200 json {\"cli_api\":[]}"_s, u"200 json {}"_s, u"500"_s}
                                    << QString() << u"111"_s << 0;
        // {good} is expected with 0 validations because it comes as a lone text and not in a list.
        QTest::newRow("third address")
            << QStringList{u"500"_s, u"502"_s, u"200 json {\"cli_api\":\"{good}\"}"_s} << u"{good}"_s
            << u"111"_s << 0;
    }
    void getApiUrl()
    {
        QFETCH(QStringList, answers);
        QFETCH(QString, expected);
        QFETCH(QString, asked);
        QFETCH(int, validations);
        // fill() runs on the answers and on the expected value alike, so both name the same ports.
        for (int i = 0; i < 3; ++i)
            m_discovery[i]->route(kDiscoveryPath, replyFrom(fill(answers.value(i, u"404"_s))));

        const auto found = awaitTask(Constant::getApiUrl());
        QCOMPARE(found.value_or(QString()), fill(expected));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(m_discovery[i]->count(kDiscoveryPath), asked[i].digitValue());
        // The sum for both servers; it cannot tell which of them was asked, the expected base does
        // that.
        QCOMPARE(m_good->requests().size() + m_bad->requests().size(), validations);

        // A found base is remembered: no second walk. An absent one is looked for again.
        awaitTask(Constant::getApiUrl());
        // The first address is asked in every row. After the second call it stands at 1 if the
        // base was remembered, and at 2 if the first walk found nothing.
        const int again = m_discovery[0]->count(kDiscoveryPath);
        QCOMPARE(again, expected.isEmpty() ? 2 : 1);
    }

    void requestsCarryTheClientKey()
    {
        // The inner braces make a list of one entry, which forces the validation request examined
        // below.
        m_discovery[0]->route(kDiscoveryPath,
                              Reply::json(200, {{"cli_api", {fill(u"{good}"_s).toStdString()}}}));
        QCOMPARE(awaitTask(Constant::getApiUrl()), fill(u"{good}"_s));

        const auto &discovery = m_discovery[0]->requests().constFirst();
        QCOMPARE(discovery.method, "GET");
        QCOMPARE(discovery.header("X-CLI"), Constant::clientKey().toUtf8());
        // The request line carries path and query without scheme and host, so the expected address
        // is cut down the same way.
        QCOMPARE(discovery.target,
                 QUrl(Constant::urls()[0]).toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority));
        QVERIFY(discovery.body.isEmpty());
        // Validation asks the base itself, with the key as the user agent.
        const auto &validation = m_good->requests().constFirst();
        QCOMPARE(validation.target, "/");
        QCOMPARE(validation.header("User-Agent"), Constant::clientKey().toUtf8());
    }

    // The two bases come from different members and are remembered separately: knowing cli_api
    // neither answers nor blocks the search for inner_api.
    void innerApiIsDiscoveredOnItsOwn()
    {
        m_discovery[0]->route(kDiscoveryPath, Reply::json(200, {{"cli_api", "https://api.example"}}));
        m_discovery[1]->route(kDiscoveryPath,
                              Reply::json(200, {{"inner_api", {fill(u"{good}"_s).toStdString()}}}));
        QCOMPARE(awaitTask(Constant::getApiUrl()), u"https://api.example"_s);
        QCOMPARE(awaitTask(Constant::getInnerApiUrl()), fill(u"{good}"_s));
        QCOMPARE(m_discovery[1]->count(kDiscoveryPath), 1);
        awaitTask(Constant::getInnerApiUrl());
        // Traced: getApiUrl() asks the first address (1); getInnerApiUrl() asks the first, which
        // lacks the member, then the second (3); the repeated call is answered from memory and
        // adds nothing.
        QCOMPARE(m_discovery[0]->count(kDiscoveryPath) + m_discovery[1]->count(kDiscoveryPath), 3);
    }

    // Several callers at start-up, nothing remembered yet: one walk, and every caller gets its
    // answer; a walk that finds nothing is still tried again by the next caller.
    void startUpCallersShareOneWalk_data()
    {
        QTest::addColumn<bool>("inner");
        QTest::addColumn<bool>("found");
        QTest::newRow("api base") << false << true;
        QTest::newRow("inner api base") << true << true;
        QTest::newRow("nothing found") << false << false;
    }
    void startUpCallersShareOneWalk()
    {
        QFETCH(bool, inner);
        QFETCH(bool, found);
        const char *key = inner ? "inner_api" : "cli_api";
        // The delay keeps the first walk open while the other callers arrive.
        m_discovery[0]->route(kDiscoveryPath,
                              found ? Reply::json(200, {{key, "https://api.example"}}).after(150ms)
                                    : Reply::empty(500).after(150ms));
        // A QCoro task starts running when it is created, so all five calls are under way before
        // the first one is awaited.
        std::vector<QCoro::Task<std::optional<QString>>> callers;
        for (int i = 0; i < 5; ++i)
            callers.push_back(inner ? Constant::getInnerApiUrl() : Constant::getApiUrl());
        for (auto &caller : callers) {
            const auto answer = awaitTask(std::move(caller));
            QCOMPARE(answer, found ? std::optional<QString>(u"https://api.example"_s) : std::nullopt);
        }
        QCOMPARE(m_discovery[0]->count(kDiscoveryPath), 1);
        awaitTask(inner ? Constant::getInnerApiUrl() : Constant::getApiUrl());
        // A remembered base leaves the count at 1; after a fruitless walk the new caller starts
        // another, which makes 2.
        QCOMPARE(m_discovery[0]->count(kDiscoveryPath), found ? 1 : 2);
    }

    void getWebUrlAsksEveryTime()
    {
        // Unlike the api bases, a list is not accepted for "url": the first address is passed over
        // and the second one's plain text is used.
        m_discovery[0]->route(kDiscoveryPath, Reply::json(200, {{"url", {"https://list.example"}}}));
        m_discovery[1]->route(kDiscoveryPath, Reply::json(200, {{"url", "https://www.example"}}));
        QCOMPARE(awaitTask(Constant::getWebUrl()), u"https://www.example"_s);
        QCOMPARE(awaitTask(Constant::getWebUrl()), u"https://www.example"_s);
        // Two calls, two full walks: nothing is remembered here, so each server is asked twice.
        QCOMPARE(m_discovery[0]->count(kDiscoveryPath), 2);
        QCOMPARE(m_discovery[1]->count(kDiscoveryPath), 2);
    }

    void pageAddresses()
    {
        // A failed search is not remembered, so the route added next is found by the following
        // call.
        QVERIFY(!awaitTask(Constant::getOrderUrl())); // no discovery answer at all
        // The page addresses are built on the base from cli_api, not on the one from "url".
        m_discovery[2]->route(kDiscoveryPath, Reply::json(200, {{"cli_api", "https://panel.example"}}));
        QCOMPARE(awaitTask(Constant::getTrafficUrl()), u"https://panel.example/#/traffic"_s);
        QCOMPARE(awaitTask(Constant::getInviteUrl()), u"https://panel.example/#/invite"_s);
        // The wallet page lives under "profile", so the route does not follow the method's name.
        QCOMPARE(awaitTask(Constant::getWalletUrl()), u"https://panel.example/#/profile"_s);
        QCOMPARE(awaitTask(Constant::getTicketUrl()), u"https://panel.example/#/ticket"_s);
        QCOMPARE(awaitTask(Constant::getOrderUrl()), u"https://panel.example/#/order"_s);
        QCOMPARE(awaitTask(Constant::getPlanUrl(7)), u"https://panel.example/#/plan/7"_s);
    }

    void versionInfo_data()
    {
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QString>("newest"); // "" for absent
        QTest::addColumn<QString>("download");
        QTest::addColumn<QString>("asked");

        // The newest version is the first member of this system's table; the higher number under
        // "windows" plays no part.
        QTest::newRow("first in document order")
            << QStringList{u"200 json "
                           u"{\"windows\":{\"9.9.9\":\"w\"},\"linux\":{\"1.4.2\":\"https://d.example/1.4.2\","
                           "\"1.4.1\":\"https://d.example/1.4.1\"}}"_s}
            << u"1.4.2"_s << u"https://d.example/1.4.2"_s << u"100"_s;
        QTest::newRow("address with a query keeps it")
            << QStringList{u"200 json {\"linux\":{\"2.0.0\":\"https://d.example/get?f=1\"}}"_s} << u"2.0.0"_s
            << u"https://d.example/get?f=1"_s << u"100"_s;
        // A number is accepted as the address and turned into the text "15".
        QTest::newRow("number value as text")
            << QStringList{u"200 json {\"linux\":{\"2.0.0\":15}}"_s} << u"2.0.0"_s << u"15"_s << u"100"_s;
        // An empty table is a valid answer, "no update", and ends the walk at the first address.
        QTest::newRow("empty object: no update")
            << QStringList{u"200 json {\"linux\":{}}"_s} << QString() << QString() << u"100"_s;
        // A null address and a table that is a plain text are both failures, so the walk goes on
        // to the third server.
        QTest::newRow("failures move on")
            << QStringList{u"200 json {\"linux\":{\"1.0.0\":null}}"_s, u"200 json {\"linux\":\"1.0.0\"}"_s,
                           u"200 json {\"linux\":{\"3.0.0\":\"https://d.example/3\"}}"_s}
            << u"3.0.0"_s << u"https://d.example/3"_s << u"111"_s;
        // Three different reasons to move on: no table for this system, a 404, and a body not
        // declared JSON, although its empty table would otherwise end the walk.
        QTest::newRow("no member for this system")
            << QStringList{u"200 json {\"windows\":{\"1.0.0\":\"w\"}}"_s, u"404"_s,
                           u"200 text {\"linux\":{}}"_s}
            << QString() << QString() << u"111"_s;
    }
    void versionInfo()
    {
        QFETCH(QStringList, answers);
        QFETCH(QString, newest);
        QFETCH(QString, download);
        QFETCH(QString, asked);
        for (int i = 0; i < 3; ++i)
            m_version[i]->route(kVersionPath, replyFrom(answers.value(i, u"404"_s)));

        QCOMPARE(awaitTask(Constant::getNewestVersion()).value_or(QString()), newest);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(m_version[i]->count(kVersionPath), asked[i].digitValue());
        const auto address = awaitTask(Constant::getDownloadUrl());
        // No version means no download address either.
        if (download.isEmpty()) {
            QVERIFY(!address);
            return;
        }
        QVERIFY(address);
        // The address ends in a number drawn for each call, so it is matched by form. escape()
        // keeps the dots and the question mark of the address from acting as pattern signs.
        const QRegularExpression form(u"^"_s + QRegularExpression::escape(download) + u"\\?v=(\\d+)$"_s);
        const auto match = form.match(*address);
        QVERIFY2(match.hasMatch(), qPrintable(*address));
        QVERIFY(match.captured(1).toInt() <= 65534);
        // The table is remembered: later checks ask nobody, even when a newer version appears.
        m_version[0]->route(kVersionPath, Reply::json(200, {{"linux", {{"9.0.0", "x"}}}}));
        QCOMPARE(awaitTask(Constant::getNewestVersion()), newest);
        // Still the count from the first walk, which shows that getDownloadUrl() and the second
        // version check asked nobody.
        QCOMPARE(m_version[0]->count(kVersionPath), asked[0].digitValue());
        QCOMPARE(m_version[0]->requests().constFirst().header("X-CLI"), Constant::clientKey().toUtf8());
    }

    // The address is the same each time, so differing results can come from the number alone.
    // Repeats among the eight are allowed; at least two must differ.
    void downloadAddressDrawsAFreshNumber()
    {
        m_version[0]->route(kVersionPath, Reply::json(200, {{"linux", {{"1.0.0", "https://d.example/a"}}}}));
        QSet<QString> seen;
        for (int i = 0; i < 8; ++i)
            seen.insert(awaitTask(Constant::getDownloadUrl()).value_or(QString()));
        QVERIFY(seen.size() > 1);
    }

    void getSubUrl()
    {
        // No account service yet: absent, nothing remembered.
        QVERIFY(!Constant::getSubUrl());

        // The source captures this variable by reference, so every later change to it is what the
        // account service would report at that moment.
        std::optional<Subscribe> record;
        Constant::setSubscribeSource(this, [&record] { return record; });
        QVERIFY(!Constant::getSubUrl()); // no record
        record = Subscribe{};
        QVERIFY(!Constant::getSubUrl()); // record without an address

        // An empty address is given as it is, and not remembered.
        record->subscribe_url = QString(u""_s);
        // An empty text is a present value, distinct from the absent results above. The next
        // address is picked up at once because this one was not kept.
        QCOMPARE(Constant::getSubUrl(), QString(u""_s));
        record->subscribe_url = u"https://sub.example/a"_s;
        QCOMPARE(Constant::getSubUrl(), u"https://sub.example/a"_s);

        // Once seen, kept even when the record changes, until forgotten.
        record->subscribe_url = u"https://sub.example/b"_s;
        QCOMPARE(Constant::getSubUrl(), u"https://sub.example/a"_s);
        record.reset();
        QCOMPARE(Constant::getSubUrl(), u"https://sub.example/a"_s);
        Constant::forgetSubUrl();
        // With the record gone as well, forgetting leaves nothing to fall back on.
        QVERIFY(!Constant::getSubUrl());
        record = Subscribe{};
        record->subscribe_url = u"https://sub.example/b"_s;
        QCOMPARE(Constant::getSubUrl(), u"https://sub.example/b"_s);

        // The address carries the subscription's token: the log shows it masked.
        {
            tavren::test::LogCapture logs;
            // The address without a token is still remembered from the check above and would be
            // returned instead of the new one.
            Constant::forgetSubUrl();
            record->subscribe_url = u"https://sub.example/b?token=s3cr3t&flag=1"_s;
            QCOMPARE(Constant::getSubUrl(), record->subscribe_url);
            QCOMPARE(Constant::getSubUrl(), record->subscribe_url); // the remembered one
            QVERIFY(logs.linesWith(u"s3cr3t"_s).isEmpty());
            // Two lines, since the fresh and the remembered answer are both logged, and both
            // masked.
            QCOMPARE(logs.linesWith(u"sub url: https://sub.example/b?token=***"_s).size(), 2);
            record->subscribe_url = u"https://sub.example/b"_s;
        }

        // Only the installer removes its source.
        int other = 0;
        // The source was installed under `this`; another address as the key must leave it in
        // place.
        Constant::clearSubscribeSource(&other);
        // Forces the next call to go to the source, so its answer proves the source is still
        // there.
        Constant::forgetSubUrl();
        QCOMPARE(Constant::getSubUrl(), u"https://sub.example/b"_s);
    }

private:
    // Replaces the placeholders by the addresses of this run and leaves texts without any
    // unchanged. Const although it may create the dropping listener, which is why that member is
    // mutable.
    QString fill(QString text) const
    {
        text.replace(u"{good}"_s, m_good->baseUrl());
        text.replace(u"{bad}"_s, m_bad->baseUrl());
        text.replace(u"{closed}"_s, u"http://127.0.0.1:"_s + QString::number(m_closedPort));
        // Created on first use, because its constructor waits 200 ms, and then kept: init() does
        // not renew it, so later uses share the same port.
        if (text.contains(u"{dropping}"_s)) {
            if (!m_dropping)
                m_dropping = std::make_unique<DroppingListener>();
            text.replace(u"{dropping}"_s, u"http://127.0.0.1:"_s + QString::number(m_dropping->port()));
        }
        return text;
    }

    std::unique_ptr<TestHttpServer> m_discovery[3];
    std::unique_ptr<TestHttpServer> m_version[3];
    std::unique_ptr<TestHttpServer> m_good;
    std::unique_ptr<TestHttpServer> m_bad;
    // A port from closedPort(), drawn anew for each test, for candidates that refuse the
    // connection.
    quint16 m_closedPort = 0;
    mutable std::unique_ptr<DroppingListener> m_dropping; // made when a case names it
};

// Runs with a core application alone, so no display is needed.
QTEST_GUILESS_MAIN(ConstantTest)
#include "test_constant.moc"
