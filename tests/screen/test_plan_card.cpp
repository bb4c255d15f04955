/*
 * Exercises the plan cards against a demo panel started once for the whole run, with a shell
 * script in place of the web view program. The price, content and result cases call PlanCards
 * directly and compare texts. The press cases follow a plan id through the lookup of the API
 * address to a web view window, the browser or an in-app page, and watch the signals on the way.
 * The window manager, the environment and the address list are shared by the process, so init()
 * restores some of that state before each case and a case that changes the rest puts it back
 * itself.
 */
#include "support/test_environment.h"
#include "constant/constant.h"
#include "platform/desktop.h"
#include "platform/webview_window.h"
#include "screen/component/plan_card.h"
#include "support/coro_test.h"

#include "../../demo/panel/demo_panel.h"

#include <QJSEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tavren;
using tavren::test::environment;
using namespace Qt::StringLiterals;

class TestPlanCard : public QObject {
    Q_OBJECT
    demo::DemoPanel m_demo;
    QTemporaryDir m_dir;
    QList<QUrl> m_browser;

    // Gives the address list three entries either way: the demo's discovery bases 1 to 3, or the
    // same closed local port three times, so that every lookup fails.
    void pointAtDemo(bool up)
    {
        QStringList discovery;
        for (int i = 1; i <= 3; ++i)
            discovery << (up ? QString::fromStdString(m_demo.discoveryBase(i)) : u"http://127.0.0.1:9"_s);
        Constant::setBases(discovery, discovery);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(m_demo.start(demo::DemoPanelOptions::ephemeral()), m_demo.lastError().c_str());
        // Set before any window opens, since a child process inherits the environment as it is
        // when it starts.
        qputenv("FAKE_WEBVIEW_DIR", m_dir.path().toUtf8());
        const QString fake = qEnvironmentVariable("TAVREN_SOURCE_DIR") + u"/tests/webview/fake_webview.sh"_s;
        WebViewWindows::instance().setProgram(fake);
        // The script's path also serves as the engine library.
        // withoutWebViewTheBrowserOpensAndNoHintFollows swaps in a path that does not exist to
        // force the browser.
        WebViewWindows::instance().setEngineLibrary(fake);
        WebViewWindows::instance().setBrowserOpener([this](const QUrl &url) { m_browser << url; });
    }
    void init()
    {
        m_browser.clear();
        // Repeated for each case because elsewhereTheInAppPageOpens turns the desktop off and
        // noApiAddressTellsTheUser points the addresses away from the demo.
        environment().desktop = true;
        pointAtDemo(true);
    }
    void cleanupTestCase() { Constant::setBases({}, {}); }

    void price_data()
    {
        QTest::addColumn<QVariantMap>("plan");
        QTest::addColumn<QString>("price");
        QTest::addColumn<QString>("label");
        // Prices arrive in hundredths: 3000 becomes "30.0" and 999 becomes "9.99". A whole amount
        // keeps one decimal and is not padded to two.
        QTest::newRow("one-time only") << QVariantMap{{u"onetime_price"_s, 3000}} << u"30.0"_s << u"一次性"_s;
        QTest::newRow("monthly only") << QVariantMap{{u"month_price"_s, 1000}} << u"10.0"_s << u"月付"_s;
        QTest::newRow("both: monthly wins") << QVariantMap{{u"month_price"_s, 1500}, {u"onetime_price"_s, 9000}}
                                            << u"15.0"_s << u"月付"_s;
        QTest::newRow("cents") << QVariantMap{{u"month_price"_s, 999}} << u"9.99"_s << u"月付"_s;
        // A key that is present but null counts as no monthly price, so the one-time price of 1 is
        // used and gives "0.01".
        QTest::newRow("null monthly") << QVariantMap{{u"month_price"_s, QVariant()}, {u"onetime_price"_s, 1}}
                                      << u"0.01"_s << u"一次性"_s;
        // No price at all: the card shows none rather than "null".
        QTest::newRow("no price") << QVariantMap{{u"name"_s, u"x"_s}} << QString() << QString();
    }
    void price()
    {
        QFETCH(QVariantMap, plan);
        QFETCH(QString, price);
        QFETCH(QString, label);
        PlanCards cards;
        QCOMPARE(cards.priceText(plan), price);
        QCOMPARE(cards.periodLabel(plan), label);
        // From QML the map can arrive as a QJSValue wrapped in a QVariant instead of a
        // QVariantMap. priceText has to unwrap it and reach the same text.
        QJSEngine engine; // as QML hands the map over
        QCOMPARE(cards.priceText(QVariant::fromValue(engine.toScriptValue(plan))), price);
    }

    // Only the exact spelling <br/> is removed, with nothing put in its place, so
    // "fast<br/>stable" becomes "faststable" without a space.
    void content_data()
    {
        QTest::addColumn<QVariant>("content");
        QTest::addColumn<QString>("text");
        QTest::newRow("break between words") << QVariant(u"fast<br/>stable"_s) << u"faststable"_s;
        QTest::newRow("only breaks") << QVariant(u"<br/><br/>"_s) << QString();
        QTest::newRow("other tags stay text") << QVariant(u"a<br>b<br />c"_s) << u"a<br>b<br />c"_s;
        QTest::newRow("absent") << QVariant() << QString();
    }
    void content()
    {
        QFETCH(QVariant, content);
        QFETCH(QString, text);
        PlanCards cards;
        QCOMPARE(cards.contentText(QVariantMap{{u"content"_s, content}}), text);
    }

    void planUrlUsesTheApiBase()
    {
        const auto url = test::awaitTask(PlanCards::getPlanUrl(7));
        QCOMPARE(url, std::optional<QString>(QString::fromStdString(m_demo.apiBase()) + u"/#/plan/7"_s));
    }

    void noApiAddressTellsTheUser()
    {
        pointAtDemo(false);
        PlanCards cards;
        QSignalSpy unreachable(&cards, &PlanCards::shopUnreachable);
        QSignalSpy shown(&WebViewWindows::instance(), &WebViewWindows::shown);
        cards.press(QVariantMap{{u"id"_s, 2}});
        // press() returns before the address lookup has ended, so the result has to be awaited.
        // The two checks below then show that neither a window nor the browser was opened.
        QTRY_COMPARE_WITH_TIMEOUT(unreachable.size(), 1, 20000);
        QCOMPARE(shown.size(), 0);
        QVERIFY(m_browser.isEmpty());
    }

    // Each closed window brings the hint once, unless a dialog is open then.
    void closedWindowsBringOneHintEach()
    {
        PlanCards cards;
        cards.setTokenSource([] { return std::optional<QString>(u"tok"_s); });
        QSignalSpy dialogs(&cards, &PlanCards::dialogRequested);
        QSignalSpy shown(&WebViewWindows::instance(), &WebViewWindows::shown);
        QSignalSpy closed(&WebViewWindows::instance(), &WebViewWindows::closed);
        cards.press(QVariantMap{{u"id"_s, 1}});
        cards.press(QVariantMap{{u"id"_s, 2}});
        cards.press(QVariantMap{{u"id"_s, 3}});
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 3, 20000);
        // The ids are read in the order the windows appeared, which need not be the order of the
        // presses. The test only needs three different windows.
        const int a = shown.at(0).at(0).toInt(), b = shown.at(1).at(0).toInt(), c = shown.at(2).at(0).toInt();

        WebViewWindows::instance().close(a);
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.size(), 1, 20000);
        QCOMPARE(dialogs.first().at(0).toString(), u"提示"_s);
        QCOMPARE(dialogs.first().at(1).toString(), PlanCards::kHintText);
        QVERIFY(cards.dialogOpen());

        // The hint is still open: the next close shows no second one.
        WebViewWindows::instance().close(b);
        // Waiting for the second closed signal first makes the check below meaningful: without it,
        // no hint could simply mean that the window was still open.
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 2, 20000);
        QTest::qWait(300); // past the 100 ms after which a hint would come
        QCOMPARE(dialogs.size(), 1);

        // Plays the part of the screen reporting that the dialog was dismissed; until then the
        // card object holds back further hints.
        cards.setDialogOpen(false);
        WebViewWindows::instance().close(c);
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.size(), 2, 20000);
        QVERIFY(m_browser.isEmpty());
    }

    // With no screen to show it, the hint is not marked open: later hints still come.
    void hintWithoutAScreenDoesNotSilenceLaterOnes()
    {
        // No spy on dialogRequested yet, on purpose: a spy counts as a connected receiver, and
        // this part needs a signal that nobody listens to. The spy created further down is the
        // first screen these cards get.
        PlanCards cards;
        QSignalSpy shown(&WebViewWindows::instance(), &WebViewWindows::shown);
        QSignalSpy closed(&WebViewWindows::instance(), &WebViewWindows::closed);
        cards.press(QVariantMap{{u"id"_s, 6}});
        cards.press(QVariantMap{{u"id"_s, 7}});
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 2, 20000);
        WebViewWindows::instance().close(shown.at(0).at(0).toInt());
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 20000);
        QTest::qWait(300); // past the 100 ms after which a hint would come
        QVERIFY(!cards.dialogOpen());

        QSignalSpy dialogs(&cards, &PlanCards::dialogRequested);
        WebViewWindows::instance().close(shown.at(1).at(0).toInt());
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.size(), 1, 20000);
        QVERIFY(cards.dialogOpen());
    }

    void withoutWebViewTheBrowserOpensAndNoHintFollows()
    {
        PlanCards cards;
        // A path inside the temporary folder that is never created, so the engine counts as absent
        // and press() falls back to the browser.
        WebViewWindows::instance().setEngineLibrary(m_dir.filePath(u"missing.so"_s));
        QSignalSpy dialogs(&cards, &PlanCards::dialogRequested);
        QSignalSpy browser(&WebViewWindows::instance(), &WebViewWindows::openedInBrowser);
        cards.press(QVariantMap{{u"id"_s, 4}});
        QTRY_COMPARE_WITH_TIMEOUT(browser.size(), 1, 20000);
        QCOMPARE(m_browser, QList<QUrl>{QUrl(QString::fromStdString(m_demo.apiBase()) + u"/#/plan/4"_s)});
        QTest::qWait(300);
        QCOMPARE(dialogs.size(), 0);
        // The window manager outlives this case and init() does not set the library again, so
        // later cases would otherwise open the browser too.
        WebViewWindows::instance().setEngineLibrary(qEnvironmentVariable("TAVREN_SOURCE_DIR") +
                                                    u"/tests/webview/fake_webview.sh"_s);
    }

    void elsewhereTheInAppPageOpens()
    {
        environment().desktop = false;
        PlanCards cards;
        QSignalSpy pages(&cards, &PlanCards::mobilePageRequested);
        cards.press(QVariantMap{{u"id"_s, 5}});
        QTRY_COMPARE_WITH_TIMEOUT(pages.size(), 1, 20000);
        QCOMPARE(pages.first().at(0).toString(), QString::fromStdString(m_demo.apiBase()) + u"/#/plan/5"_s);
        environment().desktop = std::nullopt;
    }

    void resultDialogs_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("payment success") << int(PlanCards::PaymentSuccess) << u"支付成功"_s
                                         << u"Payment success, please logout and login again"_s;
        QTest::newRow("network error") << int(PlanCards::NetworkError) << u"网络问题"_s
                                       << u"Network connection issue, please try again after toggling proxy"_s;
        // The empty title marks a result without a dialog; resultDialogs then expects no signal
        // and returns early.
        QTest::newRow("unknown") << int(PlanCards::Unknown) << QString() << QString();
    }
    void resultDialogs()
    {
        QFETCH(int, result);
        QFETCH(QString, title);
        QFETCH(QString, text);
        PlanCards cards;
        QSignalSpy dialogs(&cards, &PlanCards::dialogRequested);
        cards._handleWebViewResult(result);
        if (title.isEmpty()) {
            QCOMPARE(dialogs.size(), 0);
            return;
        }
        QCOMPARE(dialogs.size(), 1);
        QCOMPARE(dialogs.first().at(0).toString(), title);
        // Through the translation lookup: the English key or its Chinese entry.
        const QString shown = dialogs.first().at(1).toString();
        // The locale is not fixed here, so either the English key or a text with the matching
        // Chinese beginning is accepted. The title is compared exactly above.
        QVERIFY2(shown == text || shown.startsWith(result == int(PlanCards::PaymentSuccess) ? u"支付成功"_s : u"网络连接问题"_s),
                 qPrintable(shown));
    }
};

QTEST_MAIN(TestPlanCard)
#include "test_plan_card.moc"
