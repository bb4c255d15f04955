/*
 * Runs the HTTP client against local servers whose routes are scripted to answer, redirect, stall,
 * trickle or drop the connection, and checks both what the client returns and what the server
 * received. A test sets up its routes, starts a request, and lets awaitTask wait for it. The get,
 * send and postJson calls report failure by throwing HttpError, while trySend hands back a result
 * holding either a response or an error. Tests with time limits choose delays well apart from the
 * limits, so changing one number usually means checking the others in the same test.
 */
#include "runtime/http_client.h"
#include "support/coro_test.h"
#include "support/test_http_server.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using tavren::HttpClient;
using tavren::HttpClientOptions;
using tavren::HttpError;
using tavren::HttpResponse;
using tavren::test::awaitTask;
using tavren::test::Reply;
using tavren::test::TestHttpServer;

// Lets QVariant carry the kind, which the data table of transportFailures needs for its column. It
// has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(HttpError::Kind)

namespace {
// Turns a failed GET into its kind so that a test can compare it in one line. Only HttpError is
// caught; another exception passes through to the caller.
HttpError::Kind errorOf(HttpClient &client, const QUrl &url)
{
    try {
        // The 20 s is a guard for the test itself, far above the client limits used with this
        // helper.
        awaitTask(client.get(url), 20s);
    } catch (const HttpError &error) {
        return error.kind();
    }
    qWarning() << "request succeeded unexpectedly:" << url;
    return HttpError::Kind::unknown;
}
} // namespace

// QTest runs each private slot as one test. A slot ending in _data fills a table, and the slot
// with the same name before the suffix runs once per row. Servers and clients are locals, so no
// state passes from one test to the next.
class HttpClientTest : public QObject {
    Q_OBJECT

private slots:
    void defaultHeadersAndAnswer()
    {
        TestHttpServer server;
        QVERIFY(server.isListening());
        server.route(u"/sub"_s, Reply::text(200, "proxies: []\n", "text/yaml").withHeader("X-Extra", "1"));

        // The first member holds the default headers; the three empty ones after it leave the
        // time-outs unset.
        HttpClient client({{{"User-Agent", "clash"}, {"X-Default", "a"}}, {}, {}, {}});
        const HttpResponse response =
            awaitTask(client.get(server.url(u"/sub?token=t"_s), {{"X-Default", "b"}}));

        QCOMPARE(response.status, 200);
        QCOMPARE(response.text(), u"proxies: []\n"_s);
        // The server sent X-Extra, so this also checks that header lookup ignores case.
        QCOMPARE(response.header("x-extra"), QByteArray("1"));
        QVERIFY(!response.json());
        // Exactly one request: the client neither repeats it nor sends another ahead of it. It
        // also guards the first() below.
        QCOMPARE(server.requests().size(), 1);
        const auto &request = server.requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/sub?token=t"));
        // The client's own User-Agent replaces Qt's, and a request header overrides a default.
        QCOMPARE(request.header("User-Agent"), QByteArray("clash"));
        QCOMPARE(request.header("X-Default"), QByteArray("b"));
        QVERIFY(!request.hasHeader("Cookie"));
        QVERIFY(request.body.isEmpty());
    }

    void postJsonKeepsKeyOrder()
    {
        TestHttpServer server;
        server.route("POST", u"/login"_s, Reply::json(200, {{"data", {{"auth_data", "x"}}}}));
        HttpClient client;
        nlohmann::ordered_json body;
        body["email"] = "a@b.c";
        body["password"] = "p\u00e4ss";
        const HttpResponse response = awaitTask(client.postJson(server.url(u"/login"_s), body));

        QCOMPARE(response.json().value()["data"]["auth_data"], "x");
        const auto &request = server.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
        QCOMPARE(request.body, QByteArray("{\"email\":\"a@b.c\",\"password\":\"p\xc3\xa4ss\"}"));
    }

    // A response reads as JSON only if its content type says so and its body parses within the
    // depth cap. The rows vary one of these conditions at a time.
    void jsonOnlyWhenDeclared_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("readsAsJson");
        QTest::newRow("json utf-8") << QByteArray("application/json; charset=utf-8")
                                    << QByteArray("{\"a\":1}") << true;
        QTest::newRow("json upper case") << QByteArray("Application/JSON") << QByteArray("[1]") << true;
        // Types with a +json suffix count as JSON too.
        QTest::newRow("problem+json") << QByteArray("application/problem+json") << QByteArray("{}") << true;
        QTest::newRow("text/json") << QByteArray("text/json") << QByteArray("{}") << true;
        // The same body as in the first row, so the content type alone makes the difference.
        QTest::newRow("plain text") << QByteArray("text/plain") << QByteArray("{\"a\":1}") << false;
        QTest::newRow("html") << QByteArray("text/html") << QByteArray("{}") << false;
        QTest::newRow("no type") << QByteArray() << QByteArray("{}") << false;
        // A body that does not parse gives an empty optional; the request itself still succeeds.
        QTest::newRow("declared, broken") << QByteArray("application/json") << QByteArray("{\"a\":") << false;
        // A hundred nested arrays, properly closed, so it is the depth that rules this body out
        // and not its syntax.
        QTest::newRow("declared, too deep")
            << QByteArray("application/json") << QByteArray(100, '[') + QByteArray(100, ']') << false;
    }
    void jsonOnlyWhenDeclared()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(bool, readsAsJson);
        TestHttpServer server;
        // Starts from an empty reply so that the test decides about the content type itself; for
        // the "no type" row the header is left out, not sent empty.
        Reply reply = Reply::empty(200);
        reply.body = body;
        if (!contentType.isEmpty())
            reply.withHeader("Content-Type", contentType);
        server.route(u"/x"_s, reply);
        HttpClient client;
        const HttpResponse response = awaitTask(client.get(server.url(u"/x"_s)));
        QCOMPARE(response.json().has_value(), readsAsJson);
        // The raw body stays available even when json() gives nothing.
        QCOMPARE(response.body, body);
    }

    // The rows reach from 200 to 299, both ends of the success range. A status treated as a
    // failure would make get throw, so returning at all is part of the check.
    void successStatuses_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("200") << 200;
        QTest::newRow("201") << 201;
        QTest::newRow("204") << 204;
        QTest::newRow("299") << 299;
    }
    void successStatuses()
    {
        QFETCH(int, status);
        TestHttpServer server;
        server.route(u"/s"_s, Reply::empty(status));
        HttpClient client;
        QCOMPARE(awaitTask(client.get(server.url(u"/s"_s))).status, status);
    }

    // Statuses outside 2xx raise badResponse, yet the answer stays attached so that callers can
    // read the server's message. 304 belongs here too: it is no redirect to follow, and it is not
    // a success.
    void badResponseCarriesTheAnswer_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("304") << 304;
        QTest::newRow("401") << 401;
        QTest::newRow("404") << 404;
        QTest::newRow("422") << 422;
        QTest::newRow("500") << 500;
        QTest::newRow("502") << 502;
    }
    void badResponseCarriesTheAnswer()
    {
        QFETCH(int, status);
        TestHttpServer server;
        server.route(u"/e"_s, Reply::json(status, {{"message", "nope"}}).withHeader("X-Why", "test"));
        HttpClient client;
        try {
            awaitTask(client.get(server.url(u"/e"_s)));
            QFAIL("no error");
        } catch (const HttpError &error) {
            QCOMPARE(error.kind(), HttpError::Kind::badResponse);
            // Must come before the lines below, which dereference the response.
            QVERIFY(error.response());
            QCOMPARE(error.response()->status, status);
            QCOMPARE(error.response()->header("X-Why"), QByteArray("test"));
            // HTTP gives a 304 answer no body, so there is no message to look for.
            if (status != 304)
                QCOMPARE(error.response()->json().value()["message"], "nope");
        }
    }

    void followsRedirects()
    {
        TestHttpServer server;
        server.route(u"/old"_s, Reply::empty(302).withHeader("Location", server.url(u"/new"_s).toEncoded()));
        server.route(u"/new"_s, Reply::text(200, "here"));
        HttpClient client;
        const HttpResponse response = awaitTask(client.get(server.url(u"/old"_s)));
        QCOMPARE(response.text(), u"here"_s);
        // The response carries the address it finally came from, not the one that was asked for.
        QCOMPARE(response.url, server.url(u"/new"_s));
    }

    // Same-origin redirects go as they were; to another origin, credentials and bodies never follow.
    void redirectsByOrigin_data()
    {
        QTest::addColumn<bool>("refuse");     // the client's cross-origin policy
        QTest::addColumn<bool>("crossOrigin");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("follows");
        QTest::addColumn<QByteArray>("methodThere"); // as the target received it
        QTest::addColumn<bool>("authorizationThere");
        QTest::addColumn<bool>("bodyThere");

        QTest::newRow("same origin GET 302") << false << false << QByteArray("GET") << 302 << true
                                             << QByteArray("GET") << true << false;
        QTest::newRow("same origin POST 307") << false << false << QByteArray("POST") << 307 << true
                                              << QByteArray("POST") << true << true;
        // 303 turns the POST into a GET, so the body is dropped even within one origin, while the
        // Authorization header stays.
        QTest::newRow("same origin POST 303") << false << false << QByteArray("POST") << 303 << true
                                              << QByteArray("GET") << true << false;
        // The refusing policy concerns other origins only; within the same origin a 308 still
        // repeats method, body and credentials.
        QTest::newRow("refusing, same origin POST 308") << true << false << QByteArray("POST") << 308 << true
                                                        << QByteArray("POST") << true << true;
        QTest::newRow("other origin GET 302") << false << true << QByteArray("GET") << 302 << true
                                              << QByteArray("GET") << false << false;
        QTest::newRow("other origin GET 308") << false << true << QByteArray("GET") << 308 << true
                                              << QByteArray("GET") << false << false;
        // Following a 307 would mean sending the body to the other origin, so the redirect is not
        // followed even under the milder policy. The three columns after "follows" are not read in
        // such rows.
        QTest::newRow("other origin POST 307") << false << true << QByteArray("POST") << 307 << false
                                               << QByteArray() << false << false;
        // A 302 could be followed as a GET without the body, but a POST is stopped here as well.
        QTest::newRow("other origin POST 302") << false << true << QByteArray("POST") << 302 << false
                                               << QByteArray() << false << false;
        QTest::newRow("refusing, other origin GET 302") << true << true << QByteArray("GET") << 302 << false
                                                        << QByteArray() << false << false;
        QTest::newRow("refusing, other origin POST 307") << true << true << QByteArray("POST") << 307 << false
                                                         << QByteArray() << false << false;
    }
    void redirectsByOrigin()
    {
        QFETCH(bool, refuse);
        QFETCH(bool, crossOrigin);
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        QFETCH(bool, follows);
        QFETCH(QByteArray, methodThere);
        QFETCH(bool, authorizationThere);
        QFETCH(bool, bodyThere);

        TestHttpServer server;
        TestHttpServer other; // another port: another origin
        // For same-origin rows both routes live on one server; otherwise /new lives on the second
        // one, which differs from the first by its port alone.
        TestHttpServer &target = crossOrigin ? other : server;
        server.route(u"/old"_s, Reply::empty(status).withHeader("Location", target.url(u"/new"_s).toEncoded()));
        target.route(u"/new"_s, Reply::text(200, "here"));

        HttpClientOptions options;
        options.headers = {{"Authorization", "token-1"}};
        options.crossOriginRedirect =
            refuse ? tavren::CrossOriginRedirect::refuse : tavren::CrossOriginRedirect::dropCredentials;
        HttpClient client(options);
        tavren::HttpRequest request{method, server.url(u"/old"_s), {}, std::nullopt};
        // The JSON body replaces the plain request. Its value "secret" is the marker searched for
        // in what the target received.
        if (method == "POST")
            request = HttpClient::jsonRequest("POST", server.url(u"/old"_s), {{"password", "secret"}});
        // trySend is used because both outcomes are expected here, and the error is then read like
        // any other value.
        const tavren::HttpResult result = awaitTask(client.trySend(request), 20s);

        QCOMPARE(result.response.has_value(), follows);
        if (!follows) {
            // A redirect that is not followed comes back as badResponse with the original 3xx
            // answer attached.
            QCOMPARE(result.error->kind(), HttpError::Kind::badResponse);
            QCOMPARE(result.error->response()->status, status);
            // Zero requests at the target: a refused redirect must not reach the other origin even
            // without credentials.
            QCOMPARE(target.count(u"/new"_s), 0);
            return;
        }
        QCOMPARE(result.response->text(), u"here"_s);
        QCOMPARE(result.response->url, target.url(u"/new"_s));
        const auto received = target.requests(u"/new"_s);
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().method, methodThere);
        QCOMPARE(received.first().hasHeader("Authorization"), authorizationThere);
        QCOMPARE(received.first().body.contains("secret"), bodyThere);
    }

    void redirectLoopsEnd()
    {
        TestHttpServer server;
        // The relative location is resolved against the current address, so each answer leads back
        // to the same route.
        server.route(u"/loop"_s, Reply::empty(302).withHeader("Location", "/loop"));
        HttpClient client;
        const tavren::HttpResult result = awaitTask(client.trySend({"GET", server.url(u"/loop"_s), {}, {}}), 20s);
        QVERIFY(result.error);
        QCOMPARE(result.error->kind(), HttpError::Kind::badResponse);
        QVERIFY(result.error->message().contains(u"too many redirects"_s));
        // Eleven is the first request plus ten followed redirects.
        QVERIFY(server.count(u"/loop"_s) <= 11);
    }

    // A body over the limit fails before the rest is read, declared or not.
    void bodyLimit_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("declared");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("at the limit") << 64 * 1024 << true << true;
        QTest::newRow("declared over") << 64 * 1024 + 1 << true << false;
        QTest::newRow("undeclared at the limit") << 64 * 1024 << false << true;
        QTest::newRow("undeclared over") << 64 * 1024 + 1 << false << false;
        QTest::newRow("undeclared, far over") << 8 * 1024 * 1024 << false << false;
    }
    void bodyLimit()
    {
        QFETCH(int, size);
        QFETCH(bool, declared);
        QFETCH(bool, accepted);
        TestHttpServer server;
        Reply reply = Reply::text(200, QByteArray(size, 'a'));
        // Without a declared length the client cannot refuse by the header and has to count the
        // bytes as they arrive.
        if (!declared)
            reply.withoutLength();
        server.route(u"/big"_s, reply);
        HttpClientOptions options;
        options.maxBodyBytes = 64 * 1024;
        HttpClient client(options);
        const tavren::HttpResult result = awaitTask(client.trySend({"GET", server.url(u"/big"_s), {}, {}}), 20s);
        // A result converts to true when it holds a response.
        QCOMPARE(bool(result), accepted);
        if (accepted) {
            QCOMPARE(result.response->body.size(), size);
        } else {
            // Going over the limit has no kind of its own, so the message has to tell it from
            // other unknown errors; 65536 there is 64 * 1024.
            QCOMPARE(result.error->kind(), HttpError::Kind::unknown);
            QVERIFY(result.error->message().contains(u"larger than 65536 bytes"_s));
        }
    }

    // A server that trickles (each byte restarting the receive clock) still meets the whole-request limit.
    void totalTimeoutBoundsATrickle()
    {
        TestHttpServer server;
        // Forty single bytes 250 ms apart take about 10 s. Each pause is far below the 5 s receive
        // limit, so only the total of 1 s can end the request.
        server.route(u"/trickle"_s, Reply::text(200, QByteArray(40, 'a')).trickled(40, 250ms));
        HttpClientOptions options;
        options.receiveTimeout = 5s;
        options.totalTimeout = 1s;
        HttpClient client(options);
        const tavren::HttpResult result =
            awaitTask(client.trySend({"GET", server.url(u"/trickle"_s), {}, {}}), 20s);
        QVERIFY(result.error);
        QCOMPARE(result.error->kind(), HttpError::Kind::receiveTimeout);
        // Both limits report receiveTimeout; the message shows that the total one fired.
        QVERIFY(result.error->message().contains(u"whole request"_s));
        // Without the limit the same answer arrives whole.
        server.route(u"/quick-trickle"_s, Reply::text(200, QByteArray(4, 'a')).trickled(4, 100ms));
        // The same client is used, its 1 s total still set: four bytes 100 ms apart need about 0.4
        // s and fit within it.
        QCOMPARE(awaitTask(client.get(server.url(u"/quick-trickle"_s)), 20s).body.size(), 4);
    }

    void bodyForLogIsCapped()
    {
        QCOMPARE(tavren::bodyForLog(u"short"_s), u"short"_s);
        const QString cut = tavren::bodyForLog(QString(100000, u'x'));
        // The bound leaves room for the shortened text and the note at its end, which gives the
        // original length.
        QVERIFY(cut.size() < 2100);
        QVERIFY(cut.endsWith(u"(100000 characters)"_s));
    }

    // Every failure without an answer, with its kind.
    void transportFailures_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<HttpError::Kind>("kind");
        QTest::newRow("refused") << u"refused"_s << HttpError::Kind::connectionError;
        QTest::newRow("dropped before answering") << u"drop"_s << HttpError::Kind::connectionError;
        QTest::newRow("dropped mid-body") << u"cut-drop"_s << HttpError::Kind::connectionError;
        // The TCP connection is made here, but the handshake counts as part of connecting, hence
        // connectionTimeout.
        QTest::newRow("TLS handshake never answered") << u"tls-plain"_s << HttpError::Kind::connectionTimeout;
        QTest::newRow("answer later than receive time-out") << u"late"_s << HttpError::Kind::receiveTimeout;
        QTest::newRow("never answers") << u"hang"_s << HttpError::Kind::receiveTimeout;
        // Once the body has gone out, waiting for the answer is receiving, so the kind must not be
        // sendTimeout.
        QTest::newRow("JSON posted, answer late") << u"late-post"_s << HttpError::Kind::receiveTimeout;
        QTest::newRow("stalls mid-body") << u"cut-stall"_s << HttpError::Kind::receiveTimeout;
        QTest::newRow("connection never made") << u"stalled-listener"_s << HttpError::Kind::connectionTimeout;
    }
    void transportFailures()
    {
        QFETCH(QString, scenario);
        QFETCH(HttpError::Kind, kind);

        TestHttpServer server;
        tavren::test::StalledListener stalled;
        QVERIFY(stalled.isValid());
        QUrl url = server.url(u"/r"_s);
        // The 64 KiB length is what the cut scenarios fall short of: they stop after 1000 bytes,
        // and the client can tell that the body is incomplete.
        Reply body = Reply::text(200, QByteArray(64 * 1024, 'x'));
        bool post = false;
        if (scenario == u"refused"_s) {
            url = QUrl(u"http://127.0.0.1:"_s + QString::number(tavren::test::closedPort()) + u"/r"_s);
        } else if (scenario == u"drop"_s) {
            server.route(u"/r"_s, Reply::dropped());
        } else if (scenario == u"cut-drop"_s) {
            body.cutBodyAt = 1000;
            // This flag is the whole difference between the two cut scenarios: a closed connection
            // gives connectionError, an open but silent one gives receiveTimeout.
            body.dropAfterCut = true;
            server.route(u"/r"_s, body);
        } else if (scenario == u"cut-stall"_s) {
            body.cutBodyAt = 1000;
            server.route(u"/r"_s, body);
        } else if (scenario == u"tls-plain"_s) {
            // The test server speaks plain HTTP, so the client's TLS handshake gets no usable
            // reply.
            url.setScheme(u"https"_s);
        } else if (scenario == u"late"_s) {
            // Two seconds is well past the 400 ms receive limit set below.
            server.route(u"/r"_s, Reply::text(200, "late").after(2s));
        } else if (scenario == u"late-post"_s) {
            server.route(u"/r"_s, Reply::text(200, "late").after(2s));
            post = true;
        } else if (scenario == u"hang"_s) {
            server.route(u"/r"_s, Reply::never());
        } else if (scenario == u"stalled-listener"_s) {
            url = stalled.url(u"/r"_s);
        }

        // The limits are for connecting, sending and receiving, in that order.
        HttpClient client({{}, 300ms, 300ms, 400ms});
        QElapsedTimer clock;
        clock.start();
        // errorOf can only send a GET, so the posted scenario goes through trySend.
        if (post) {
            const auto result =
                awaitTask(client.trySend(HttpClient::jsonRequest("POST", url, {{"a", 1}})), 20s);
            QVERIFY(result.error);
            QCOMPARE(result.error->kind(), kind);
        } else {
            QCOMPARE(errorOf(client, url), kind);
        }
        // The limits are below half a second, so 5 s leaves slack for a slow machine and still
        // notices a limit that did not fire by itself.
        QVERIFY2(clock.elapsed() < 5000, "a time-out fired far too late");
    }

    // A pause of the answer is limited, the whole transfer is not.
    void receiveTimeoutLimitsPausesOnly()
    {
        TestHttpServer server;
        // Five pieces 250 ms apart: over a second in all, never a pause of 600 ms.
        server.route(u"/slow"_s, Reply::text(200, "0123456789").after(250ms).trickled(5, 250ms));
        HttpClient client({{}, {}, {}, 600ms});
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(awaitTask(client.get(server.url(u"/slow"_s))).text(), u"0123456789"_s);
        // The first delay and the four gaps between pieces add up to about 1250 ms, so the
        // transfer outlasted the 600 ms limit without tripping it.
        QVERIFY(clock.elapsed() >= 1000);
        // Without any time-outs nothing fires on its own.
        HttpClient patient;
        QCOMPARE(awaitTask(patient.get(server.url(u"/slow"_s))).text(), u"0123456789"_s);
    }

    void sendTimeoutWhenTheBodyCannotGoOut()
    {
        TestHttpServer server;
        // With the server not reading, the connection's buffers fill up and the client's writing
        // comes to a halt.
        server.setReadPaused(true);
        // The send limit of 500 ms is well below the 5 s for receiving, so it is the one to fire
        // first.
        HttpClient client({{}, 2s, 500ms, 5s});
        // 48 << 20 is 48 MiB, meant to exceed what the socket buffers on both sides can take in; a
        // small body would vanish into them and count as sent.
        tavren::HttpRequest request{"POST", server.url(u"/upload"_s), {}, QByteArray(48 << 20, 'u')};
        try {
            awaitTask(client.send(request), 20s);
            QFAIL("no error");
        } catch (const HttpError &error) {
            QCOMPARE(error.kind(), HttpError::Kind::sendTimeout);
        }
    }

    void certificatesAreChecked()
    {
        const QString dir = QFINDTESTDATA("data");
        QFile certFile(dir + u"/self_signed.crt"_s);
        QFile keyFile(dir + u"/self_signed.key"_s);
        QVERIFY(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(QSslCertificate(&certFile));
        config.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa));
        // This is the server's side: it asks the client for no certificate. The client's own
        // checking is untouched.
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        QSslServer server;
        server.setSslConfiguration(config);
        // Port 0 lets the system pick a free one, read back through serverPort() below.
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        bool served = false;
        connect(&server, &QSslServer::pendingConnectionAvailable, &server, [&] {
            // One signal may stand for several waiting connections, so the queue is emptied.
            while (auto *socket = server.nextPendingConnection()) {
                connect(socket, &QIODevice::readyRead, socket, [socket, &served] {
                    // On a TLS socket readyRead means decrypted data, so this records that the
                    // request itself got through, not merely handshake bytes.
                    served = true;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                    socket->disconnectFromHost();
                });
            }
        });

        HttpClient client({{}, 3s, 3s, 3s});
        const QUrl url(u"https://127.0.0.1:"_s + QString::number(server.serverPort()) + u"/"_s);
        // An untrusted certificate is a connection failure, not a badResponse, since no HTTP
        // answer exists yet.
        QCOMPARE(errorOf(client, url), HttpError::Kind::connectionError);
        QVERIFY2(!served, "the request went to a peer whose certificate is not trusted");
    }

    // Addresses come from peers: nothing but http and https may be fetched.
    void onlyHttpSchemes_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("file") << u"file:///etc/hostname"_s;
        QTest::newRow("data") << u"data:text/plain,hello"_s;
        QTest::newRow("qrc") << u"qrc:/qt-project.org/qmessagebox/images/qtlogo-64.png"_s;
        QTest::newRow("ftp") << u"ftp://127.0.0.1/x"_s;
        // Without a scheme the address is a relative URL, which must not be taken for a local
        // path.
        QTest::newRow("no scheme") << u"/etc/hostname"_s;
    }
    void onlyHttpSchemes()
    {
        QFETCH(QString, address);
        HttpClient client;
        QCOMPARE(errorOf(client, QUrl(address)), HttpError::Kind::unknown);
    }

    void cancelAllEndsRequestsInFlight()
    {
        TestHttpServer server;
        server.route(u"/wait"_s, Reply::never());
        server.route(u"/quick"_s, Reply::text(200, "quick"));
        HttpClient client;
        // The request starts running here, before anything awaits it; the next line relies on
        // that.
        auto pending = client.trySend({"GET", server.url(u"/wait"_s), {}, std::nullopt});
        // Waits until the server has the request, so that cancelAll meets one truly in flight.
        QTRY_COMPARE(server.count(u"/wait"_s), 1);
        client.cancelAll();
        const tavren::HttpResult result = awaitTask(std::move(pending), 5s);
        QVERIFY(!result);
        // Cancelling finishes the task with its own kind, so callers can tell it from a network
        // failure.
        QCOMPARE(result.error->kind(), HttpError::Kind::cancel);
        // The client stays usable.
        QCOMPARE(awaitTask(client.get(server.url(u"/quick"_s))).text(), u"quick"_s);
    }

    void requestsRunSideBySide()
    {
        TestHttpServer server;
        server.route(u"/slow"_s, Reply::text(200, "slow").after(500ms));
        server.route(u"/fast"_s, Reply::text(200, "fast"));
        HttpClient client;
        auto slow = client.get(server.url(u"/slow"_s));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(awaitTask(client.get(server.url(u"/fast"_s))).text(), u"fast"_s);
        // The slow answer takes 500 ms, so finishing under 400 ms shows that the second request
        // did not queue behind the first.
        QVERIFY(clock.elapsed() < 400);
        QCOMPARE(awaitTask(std::move(slow)).text(), u"slow"_s);
    }

    void clientMayGoAwayWhileRequestsRun()
    {
        TestHttpServer server;
        server.route(u"/slow"_s, Reply::text(200, "done").after(200ms));
        auto client = std::make_unique<HttpClient>(HttpClientOptions{{}, {}, {}, 2s});
        auto pending = client->get(server.url(u"/slow"_s));
        // The request must hold on to whatever it needs by itself: destroying the client neither
        // cancels it nor leaves it using freed state.
        client.reset();
        QCOMPARE(awaitTask(std::move(pending), 5s).text(), u"done"_s);
    }

    void errorTextNamesKindWithoutSecrets()
    {
        TestHttpServer server;
        server.route(u"/e"_s, Reply::empty(401));
        HttpClient client({{{"Authorization", "secret-token"}}, {}, {}, {}});
        try {
            // The secrets sit in two places, a default header and the query, and neither may show
            // up in the error text.
            awaitTask(client.get(server.url(u"/e?token=sub-secret&flag=1"_s)));
            QFAIL("no error");
        } catch (const HttpError &error) {
            QVERIFY(error.toString().startsWith(u"HttpError(badResponse): HTTP 401"_s));
            QVERIFY(!error.toString().contains(u"secret-token"_s));
            QVERIFY2(!error.toString().contains(u"sub-secret"_s), qPrintable(error.toString()));
            // Parameter names stay readable for diagnosis, while each value is masked, even the
            // harmless flag=1.
            QVERIFY(error.toString().contains(u"/e?token=***&flag=***"_s));
            // what() gives the same masked text in UTF-8, so code that logs a plain std::exception
            // shows no more.
            QCOMPARE(QString::fromUtf8(error.what()), error.toString());
        }
    }
};

// Runs the tests under a QCoreApplication, which supplies the event loop the network code needs
// without a display. The moc file is included afterwards because the Q_OBJECT class is defined in
// this source file.
QTEST_GUILESS_MAIN(HttpClientTest)
#include "test_http_client.moc"
