/*
 * Tests how web view windows are opened, fed a token and closed, from the script text up to a real
 * child process. The first tests run the generated JavaScript in a plain QJSEngine; the later ones
 * go through the shared WebViewWindows instance with a failing program, a shell script or the real
 * client. That instance keeps its program and engine library between tests, so init() resets both
 * together with the list of addresses handed to the browser. Signals are watched by spies created
 * before open(), and child processes are inspected through /proc.
 */
#include "build_values.h"
#include "platform/webview_window.h"

#include "../../demo/panel/demo_panel.h"

#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QJSEngine>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace tavren;
using namespace Qt::StringLiterals;

namespace {

QString sourceDir()
{
    return qEnvironmentVariable("TAVREN_SOURCE_DIR");
}
QString binaryDir()
{
    return qEnvironmentVariable("TAVREN_BINARY_DIR");
}

// Returns an empty array if the process is gone or the file can't be opened. A check that
// something is absent would then pass as well, so callers pair it with one that expects some
// content.
QByteArray readProcFile(qint64 pid, const char *name)
{
    QFile file(u"/proc/%1/%2"_s.arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What the token script does in a document of `documentOrigin`, run by a plain JS engine with
// the few browser objects it touches.
struct ScriptRun {
    QJSValue stored; // undefined when nothing was stored
    QStringList console;
};
// An error in the script is only logged, not returned. Callers notice it through the stored value
// or the console lines they compare.
ScriptRun runTokenScript(const QString &script, const QString &documentOrigin)
{
    QJSEngine engine;
    engine.evaluate(uR"JS(
        var stored = undefined; var lines = [];
        var window = { location: { origin: %1 },
                       localStorage: { setItem: function (k, v) { if (k === 'authorization') stored = v; } } };
        var console = { log: function (m) { lines.push(m); } };
        function URL(address) { this.origin = /^[a-z]+:\/\/[^\/?#]+/.exec(address)[0]; }
    )JS"_s.arg(javaScriptStringLiteral(documentOrigin)));
    const QJSValue result = engine.evaluate(script);
    if (result.isError())
        qWarning() << "script error:" << result.toString();
    ScriptRun run;
    run.stored = engine.globalObject().property(u"stored"_s);
    // The engine is destroyed on return. A QJSValue built from a QString belongs to no engine, so
    // the text stays readable in the caller, while undefined is kept to mean that nothing was
    // stored.
    if (!run.stored.isUndefined())
        run.stored = QJSValue(run.stored.toString());
    run.console = engine.globalObject().property(u"lines"_s).toVariant().toStringList();
    return run;
}

const QString kAwkward = QString::fromUtf8(demo::DemoPanel::awkwardToken);

// Sets only the address, token and profile folder. The other options keep their defaults, which
// severalWindowsEachReportTheirClose compares with what the child receives.
WebViewWindowOptions windowFor(const QUrl &url, const QString &token, const QString &profile = {})
{
    WebViewWindowOptions options;
    options.url = url;
    options.token = token;
    options.profileFolder = profile;
    return options;
}

} // namespace

class TestWebViewWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Addresses passed to the browser opener, in order. The opener set in initTestCase records
    // them, so no real browser starts during the tests.
    QList<QUrl> m_browser;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Child processes inherit this variable. The description-<id> files read in
        // severalWindowsEachReportTheirClose are expected in this folder.
        qputenv("FAKE_WEBVIEW_DIR", m_dir.path().toUtf8());
        WebViewWindows::instance().setBrowserOpener([this](const QUrl &url) { m_browser << url; });
    }

    // Runs before each data row too, so every row of unavailableWebViewOpensTheBrowser can expect
    // exactly one recorded address.
    void init()
    {
        m_browser.clear();
        WebViewWindows::instance().setProgram({});
        WebViewWindows::instance().setEngineLibrary({});
    }

    void stringLiteralReadsBackExactly_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << u"abc123"_s;
        // A null QString compares equal to the empty string that the evaluated literal gives back.
        QTest::newRow("empty") << QString();
        QTest::newRow("quotes") << u"a\"b'c"_s;
        QTest::newRow("backslash") << u"a\\b\\\\"_s;
        QTest::newRow("line and paragraph separators") << u"a\u2028b\u2029c"_s;
        QTest::newRow("script end") << u"</script><script>alert(1)</script>"_s;
        // The explicit length of 8 UTF-16 units keeps the NUL and the "d" after it; without a
        // length the text would end at the NUL.
        QTest::newRow("controls") << QString::fromUtf16(u"a\nb\r\tc\0d", 8);
        QTest::newRow("non-ASCII") << u"令牌🔑"_s;
        // Half of a surrogate pair is not valid Unicode text but is a legal JavaScript string
        // unit, so it has to come back unchanged too.
        QTest::newRow("lone surrogate") << QString(QChar(0xd800)) + u"x"_s;
        QTest::newRow("demo's awkward token") << kAwkward;
    }
    void stringLiteralReadsBackExactly()
    {
        QFETCH(QString, text);
        const QString literal = javaScriptStringLiteral(text);
        // Only 0x20 to 0x7e may appear, so line breaks, U+2028 and all non-ASCII characters must
        // be written as escapes.
        for (const QChar c : literal)
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() < 0x7f, "the literal is plain printable ASCII");
        // A literal containing this pair could end an inline script element early when placed in
        // HTML.
        QVERIFY(!literal.contains(u"</"_s));
        QJSEngine engine;
        const QJSValue value = engine.evaluate(literal);
        QVERIFY(!value.isError());
        QCOMPARE(value.toString(), text);
    }

    // The origin is scheme, host and port together. The rows change one part at a time or the
    // whole host, and only the exact match may store the token.
    void tokenScriptStoresOnlyForTheOpenedOrigin_data()
    {
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("documentOrigin");
        QTest::addColumn<bool>("stores");
        QTest::newRow("panel page") << u"http://127.0.0.1:17820/#/plan/2"_s << u"http://127.0.0.1:17820"_s << true;
        QTest::newRow("other port") << u"http://127.0.0.1:17820/#/order"_s << u"http://127.0.0.1:17821"_s << false;
        QTest::newRow("payment provider") << u"https://panel.example/#/plan/1"_s << u"https://pay.example"_s << false;
        QTest::newRow("other scheme") << u"https://panel.example/"_s << u"http://panel.example"_s << false;
        // Browsers give the text "null" as the origin of an opaque document, such as a sandboxed
        // frame.
        QTest::newRow("opaque document") << u"https://panel.example/"_s << u"null"_s << false;
    }
    void tokenScriptStoresOnlyForTheOpenedOrigin()
    {
        QFETCH(QString, opened);
        QFETCH(QString, documentOrigin);
        QFETCH(bool, stores);
        const ScriptRun run = runTokenScript(webViewTokenScript(QUrl(opened), kAwkward), documentOrigin);
        if (stores)
            QCOMPARE(run.stored.toString(), kAwkward);
        else
            QVERIFY(run.stored.isUndefined());
        // The line is logged exactly once whether or not the token is stored, which also shows
        // that the script ran in the refused cases.
        QCOMPARE(run.console, QStringList{u"TavrenPro client initialized"_s});
    }

    void tokenScriptWithoutTokenStoresNothing()
    {
        // Address and document share one origin here, so the missing token is the only reason for
        // storing nothing.
        const ScriptRun run =
            runTokenScript(webViewTokenScript(QUrl(u"http://127.0.0.1:1/"_s), std::nullopt), u"http://127.0.0.1:1"_s);
        QVERIFY(run.stored.isUndefined());
        QCOMPARE(run.console, QStringList{u"TavrenPro client initialized"_s});
    }

    // Each row breaks one stage: the library file is missing, the program can't be started, or it
    // starts and exits at once. The fake script also serves as the engine library path where that
    // file merely has to exist.
    void unavailableWebViewOpensTheBrowser_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("engine");
        const QString fake = sourceDir() + u"/tests/webview/fake_webview.sh"_s;
        QTest::newRow("no engine library") << fake << m_dir.filePath(u"missing.so"_s);
        QTest::newRow("process fails to start") << m_dir.filePath(u"no-such-program"_s) << fake;
        // The real client without a display or engine ends before it shows anything.
        QTest::newRow("process ends before showing") << u"/bin/false"_s << fake;
    }
    void unavailableWebViewOpensTheBrowser()
    {
        QFETCH(QString, program);
        QFETCH(QString, engine);
        auto &windows = WebViewWindows::instance();
        windows.setProgram(program);
        windows.setEngineLibrary(engine);
        QSignalSpy browser(&windows, &WebViewWindows::openedInBrowser);
        QSignalSpy closed(&windows, &WebViewWindows::closed);
        const QUrl url(u"http://127.0.0.1:9/#/plan/3"_s);
        const int id = windows.open(windowFor(url, u"secret"_s));
        // The failure of a process may be known only after open() has returned, so the signal is
        // waited for.
        QTRY_COMPARE_WITH_TIMEOUT(browser.size(), 1, 20000);
        QCOMPARE(browser.first().at(0).toInt(), id);
        // The browser gets the address unchanged, fragment included, and without the token.
        QCOMPARE(m_browser, QList<QUrl>{url});
        // A window that fell back to the browser doesn't count as closed and must not stay in the
        // open count.
        QCOMPARE(closed.size(), 0);
        QCOMPARE(windows.openWindows(), 0);
    }

    // The protocol with a stand-in process: several windows, each closing on its own, the token
    // only on standard input.
    void severalWindowsEachReportTheirClose()
    {
        auto &windows = WebViewWindows::instance();
        const QString fake = sourceDir() + u"/tests/webview/fake_webview.sh"_s;
        windows.setProgram(fake);
        windows.setEngineLibrary(fake);
        QSignalSpy shown(&windows, &WebViewWindows::shown);
        QSignalSpy closed(&windows, &WebViewWindows::closed);
        const int first = windows.open(windowFor(QUrl(u"http://127.0.0.1:9/#/order"_s), kAwkward));
        const int second = windows.open(windowFor(QUrl(u"http://127.0.0.1:9/#/ticket"_s), kAwkward));
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 2, 20000);
        QCOMPARE(windows.openWindows(), 2);

        for (int id : {first, second}) {
            // Linux lists the arguments here separated by NUL bytes. The process must still be
            // running, which is why this comes before the windows are closed.
            const QByteArray commandLine = readProcFile(windows.processId(id), "cmdline");
            QVERIFY(commandLine.contains("--webview-window"));
            QVERIFY(!commandLine.contains("token"));
            QVERIFY(!commandLine.contains("awk"));
            QFile description(m_dir.filePath(u"description-%1"_s.arg(id)));
            // Another process writes this file, so it may appear a little after the window is
            // reported as shown.
            QTRY_VERIFY(description.exists());
            QVERIFY(description.open(QIODevice::ReadOnly));
            const QJsonObject object = QJsonDocument::fromJson(description.readAll()).object();
            QCOMPARE(object.value(u"token"_s).toString(), kAwkward);
            // This and the following values were not set by windowFor, so they are the defaults
            // sent to the child.
            QCOMPARE(object.value(u"width"_s).toInt(), 800);
            QCOMPARE(object.value(u"height"_s).toInt(), 500);
            QCOMPARE(object.value(u"title"_s).toString(), QString());
            QCOMPARE(object.value(u"titleBarHeight"_s).toInt(), WebViewWindows::defaultTitleBarHeight());
            QCOMPARE(object.value(u"userAgentName"_s).toString(), QString::fromLatin1(build::clientKey));
            QCOMPARE(object.value(u"profileFolder"_s).toString(), WebViewWindows::defaultProfileFolder());
        }

        // The window opened last is closed first, so the id in each signal shows which window
        // ended rather than just the opening order.
        windows.close(second);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 20000);
        QCOMPARE(closed.first().at(0).toInt(), second);
        windows.close(first);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 2, 20000);
        QCOMPARE(closed.at(1).at(0).toInt(), first);
        QCOMPARE(windows.openWindows(), 0);
        QVERIFY(m_browser.isEmpty());
    }

    // A real web view process against the demo panel.
    void realWindowStoresTheTokenOnlyForThePanel()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs a display (run under Xvfb)");
        auto &windows = WebViewWindows::instance();
        windows.setProgram(binaryDir() + u"/bin/tavren-pro"_s);
        // Only the program was set; init() has reset the engine library, so availability depends
        // on the instance's own lookup.
        if (!windows.isAvailable())
            QSKIP("the web engine library is not built");
        // The child draws on the X display; this test process itself stays offscreen.
        qputenv("QT_QPA_PLATFORM", "xcb");

        demo::DemoPanel panel;
        QVERIFY2(panel.start(demo::DemoPanelOptions::ephemeral()), panel.lastError().c_str());
        const QString apiBase = QString::fromStdString(panel.apiBase());
        const QString innerBase = QString::fromStdString(panel.innerApiBase());

        // Sign in with the account whose token needs escaping.
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(innerBase + u"/api/v1/passport/auth/login"_s));
        request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
        request.setRawHeader("User-Agent", build::clientKey);
        QNetworkReply *reply = network.post(
            request, QJsonDocument(QJsonObject{{u"email"_s, QLatin1String(demo::DemoPanel::awkwardTokenEmail)},
                                               {u"password"_s, QLatin1String(demo::DemoPanel::demoPassword)}})
                         .toJson());
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
        // Missing keys give empty objects and strings, so a failed login ends as an empty token
        // and is caught by the comparison below.
        const QString token = QJsonDocument::fromJson(reply->readAll())
                                  .object()
                                  .value(u"data"_s)
                                  .toObject()
                                  .value(u"auth_data"_s)
                                  .toString();
        reply->deleteLater();
        QCOMPARE(token, kAwkward);

        QStringList output;
        // The lambda writes into the local list above, so the connection has to be cut before the
        // function returns.
        auto collect = connect(&windows, &WebViewWindows::processOutput,
                               [&output](int, const QString &line) { output << line; });
        QSignalSpy shown(&windows, &WebViewWindows::shown);
        QSignalSpy closed(&windows, &WebViewWindows::closed);
        // The first probe page is on apiBase and leads on to the same page on innerBase. One
        // window thus visits two origins, and only the first is the one it was opened for.
        QUrl start(apiBase + u"/__demo/storage-probe"_s);
        start.setQuery(u"next="_s + QString::fromLatin1(QUrl::toPercentEncoding(innerBase + u"/__demo/storage-probe"_s)));
        const int id = windows.open(windowFor(start, token, m_dir.filePath(u"profile"_s)));

        // Collects the parsed storage reports in the order they arrived. It reads the panel's log
        // afresh on each call so that it can be polled.
        auto reports = [&panel] {
            QList<QJsonObject> found;
            for (const auto &entry : panel.requests())
                if (entry.path == "/__demo/storage-report")
                    found << QJsonDocument::fromJson(QByteArray::fromStdString(entry.body)).object();
            return found;
        };
        QTRY_COMPARE_WITH_TIMEOUT(reports().size(), 2, 60000);
        QCOMPARE(shown.size(), 1);
        const auto found = reports();
        QCOMPARE(found.at(0).value(u"origin"_s).toString(), apiBase);
        QCOMPARE(found.at(0).value(u"authorization"_s).toString(), token);
        QCOMPARE(found.at(1).value(u"origin"_s).toString(), innerBase);
        // isNull() is true only for an explicit JSON null. A missing key would be undefined and
        // fail, so the page must have looked and found nothing.
        QVERIFY(found.at(1).value(u"authorization"_s).isNull());

        // The token is on no command line and in no output line; this process never mapped
        // the web engine.
        const qint64 pid = windows.processId(id);
        QVERIFY(pid > 0);
        // Finding the engine in the child's memory map shows that the real one is in use and gives
        // meaning to its absence from this process below.
        QVERIFY(readProcFile(pid, "maps").contains("WebEngine"));
        QVERIFY(!readProcFile(pid, "cmdline").contains(token.toUtf8()));
        QVERIFY(!readProcFile(QCoreApplication::applicationPid(), "maps").contains("WebEngine"));
        // Console messages of the page come back as output lines with the prefix "js: ". That
        // makes this output a place where a token could show up, hence the search after closing.
        QTRY_VERIFY(output.contains(u"js: TavrenPro client initialized"_s));

        windows.close(id);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 20000);
        // Cutting the connection first also keeps the list from growing while it is being
        // searched.
        disconnect(collect);
        for (const QString &line : std::as_const(output)) {
            QVERIFY2(!line.contains(token), qPrintable(line));
            QVERIFY2(!line.contains(u"awk"_s), qPrintable(line));
        }
        QVERIFY(m_browser.isEmpty());
        // Puts back the offscreen platform for whatever is started later from this process.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
};

QTEST_MAIN(TestWebViewWindow)
#include "test_webview_window.moc"
