/*
 * Drives a QML page in a small harness window against a local demo panel and checks the result
 * code it reports once closed. Each test gets a fresh window from init(), opens an address through
 * the harness's openPage, polls the page's properties and log until the event of interest shows,
 * then closes the page and compares the harness's results array. The panel runs for the whole
 * class, but its request log is cleared before each test. The codes checked are 0 after a seen
 * success, 1 after a load error alone and 2 when neither happened.
 */
#include "../../demo/panel/demo_panel.h"

#include <QGuiApplication>
#include <QJSValue>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <memory>

using namespace Qt::StringLiterals;

// The page's QML comes with the web engine's library.
extern "C" const char *tavren_webview_qml_folder();

namespace {

// Holds one MobileWebView page and records what it reports.
const char *kHarness = R"QML(
import QtQuick
import QtQuick.Window
Window {
    width: 400; height: 600; visible: true
    property string folder
    property var results: []
    property var launched: []
    property alias page: holder.item
    Loader { id: holder; anchors.fill: parent }
    function openPage(address, token) {
        holder.setSource(folder + "MobileWebView.qml",
            { "url": address, "token": token, "userAgent": "TestClientKey",
              "onResult": function(result) { results.push(result) },
              "openExternally": function(address) { launched.push(address); return true } })
    }
    function closePage() { holder.source = "" }
}
)QML";

} // namespace

class TestMobileWebView : public QObject {
    Q_OBJECT
    tavren::demo::DemoPanel m_demo;
    // Declared before m_window, so the engine outlives the window created from it when the members
    // are destroyed in reverse order.
    QQmlEngine m_engine;
    std::unique_ptr<QObject> m_window;
    QString m_api;

    // Reads a JavaScript array property as a plain list. "lines" stands for the page's own "log";
    // other names are looked up on the harness window. The arrays are read again on each call, so
    // the QTRY macros see entries added later.
    QVariantList list(const char *name) const
    {
        QObject *holder = qstrcmp(name, "lines") == 0 ? page() : m_window.get();
        if (!holder)
            return {};
        // A QML var property holding an array arrives as a QJSValue inside the QVariant, so it
        // must be unwrapped before toList() can give the elements.
        return holder->property(qstrcmp(name, "lines") == 0 ? "log" : name).value<QJSValue>().toVariant().toList();
    }
    QObject *page() const { return m_window->property("page").value<QObject *>(); }
    // Returns false if the Loader has no item after the call, for example because the QML did not
    // load. A default-constructed token reaches QML as undefined.
    [[nodiscard]] bool open(const QString &address, const QVariant &token = QVariant())
    {
        // Untyped parameters of a QML function have the type QVariant, so both arguments must be
        // passed as such for invokeMethod to find the function.
        QMetaObject::invokeMethod(m_window.get(), "openPage", Q_ARG(QVariant, address), Q_ARG(QVariant, token));
        return page() != nullptr;
    }
    // Emptying the Loader's source destroys the page item. Afterwards page() is null and
    // list("lines") is empty, so page state has to be checked before this call, and results after
    // it.
    void closePage() { QMetaObject::invokeMethod(m_window.get(), "closePage"); }
    QString probe(const QString &query) const { return m_api + u"/__demo/storage-probe?"_s + query; }
    static QString encoded(const QString &text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips the whole class, so no test goes on without a started
        // panel.
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs a display (run under Xvfb)");
        QVERIFY2(m_demo.start(tavren::demo::DemoPanelOptions::ephemeral()), m_demo.lastError().c_str());
        m_api = QString::fromStdString(m_demo.apiBase());
    }
    void init()
    {
        // orderRequestGetsThePagesDomain searches this log and must not find requests from an
        // earlier test.
        m_demo.clearRequests();
        QQmlComponent component(&m_engine);
        component.setData(kHarness, QUrl(u"qrc:/harness.qml"_s));
        m_window.reset(component.createWithInitialProperties(
            {{u"folder"_s, QString::fromLatin1(tavren_webview_qml_folder())}}));
        QVERIFY2(m_window, qPrintable(component.errorString()));
    }
    void cleanup() { m_window.reset(); }

    void successAddressReportsPaymentSuccess()
    {
        QVERIFY(open(m_api + u"/payment_success#/order"_s));
        QTRY_VERIFY_WITH_TIMEOUT(page()->property("paymentSuccessSeen").toBool(), 60000);
        QVERIFY(list("lines").contains(u"WebView created successfully"_s));
        QVERIFY(list("lines").contains(u"Started loading: "_s + m_api + u"/payment_success#/order"_s));
        closePage();
        QTRY_COMPARE(list("results"), QVariantList{0});
    }

    void alipayGoesOutsideAndThePageStays()
    {
        const QString alipay = u"alipay://platformapi/startapp?id=1"_s;
        const QString start = probe(u"next="_s + encoded(alipay));
        QVERIFY(open(start));
        QTRY_VERIFY_WITH_TIMEOUT(list("launched").contains(alipay), 60000);
        // The engine reports such a navigation as a load that starts; either hook hands it over.
        QVERIFY(list("lines").contains(u"Navigating to: "_s + alipay) ||
                list("lines").contains(u"Started loading: "_s + alipay));
        QTest::qWait(500); // let a failing load of the outside address come in, if any
        QCOMPARE(page()->property("currentUrl").toUrl().toString(), start);
        QVERIFY(!page()->property("loadErrorSeen").toBool());
        closePage();
        QTRY_COMPARE(list("results"), QVariantList{2});
    }

    // The probe is asked for a success first and then for an address expected to fail, so both
    // flags end up set. The final 0 shows that success wins over the error.
    void lateErrorAfterSuccessStillReportsSuccess()
    {
        QVERIFY(open(probe(u"success=1&next="_s + encoded(u"http://127.0.0.1:9/"_s))));
        QTRY_VERIFY_WITH_TIMEOUT(page()->property("loadErrorSeen").toBool(), 60000);
        QVERIFY(page()->property("paymentSuccessSeen").toBool());
        closePage();
        QTRY_COMPARE(list("results"), QVariantList{0});
    }

    void loadErrorReportsNetworkError()
    {
        QVERIFY(open(u"http://127.0.0.1:9/"_s));
        QTRY_VERIFY_WITH_TIMEOUT(page()->property("loadErrorSeen").toBool(), 60000);
        bool logged = false;
        for (const QVariant &line : list("lines"))
            logged = logged || line.toString().startsWith(u"Load error: "_s);
        QVERIFY(logged);
        closePage();
        QTRY_COMPARE(list("results"), QVariantList{1});
    }

    void orderRequestGetsThePagesDomain()
    {
        QVERIFY(open(probe(u"xhr=1"_s), QString::fromUtf8(tavren::demo::DemoPanel::awkwardToken)));
        // Gives the body of the first order request, or an empty object while none has arrived,
        // which lets the wait below poll it.
        auto orderBody = [this] {
            for (const auto &entry : m_demo.requests())
                if (entry.path == "/__demo/get_order")
                    return QJsonDocument::fromJson(QByteArray::fromStdString(entry.body)).object();
            return QJsonObject();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!orderBody().isEmpty(), 60000);
        // The expected domain is scheme and host only, without a port.
        QCOMPARE(orderBody().value(u"domain"_s).toString(), u"http://127.0.0.1"_s);
        QCOMPARE(orderBody().value(u"trade_no"_s).toString(), u"T1"_s);
        // The whole user agent is the client key.
        bool keyed = false;
        for (const auto &entry : m_demo.requests())
            if (entry.path == "/__demo/get_order") {
                auto it = entry.headers.find("User-Agent");
                keyed = it != entry.headers.end() && it->second == "TestClientKey";
            }
        QVERIFY(keyed);
        closePage();
    }
};

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    // Qt requires the shared-context attribute and the web engine's initialization to come before
    // the application object is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    TestMobileWebView test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_mobile_webview.moc"
