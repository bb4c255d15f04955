// The web engine side of a desktop web view window. Only a web view window's process loads this
// library; the client itself never does.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

using ReportFunction = void (*)(const char *status);

// What the window's QML reports back; forwarded to the client as status lines.
class Reporter : public QObject {
    Q_OBJECT
public:
    explicit Reporter(ReportFunction report) : m_report(report) {}

    Q_INVOKABLE void status(const QString &text) { m_report(text.toUtf8().constData()); }
    // The page's console, as the engine's own message would show it.
    Q_INVOKABLE void console(const QString &message)
    {
        std::fprintf(stderr, "js: %s\n", message.toUtf8().constData());
        std::fflush(stderr);
    }

private:
    ReportFunction m_report;
};

QQmlApplicationEngine *g_engine = nullptr;
QPointer<QQuickWindow> g_window;

} // namespace

extern "C" Q_DECL_EXPORT int tavren_webview_open(const char *descriptionText, ReportFunction report)
{
    const QJsonObject description = QJsonDocument::fromJson(QByteArray(descriptionText)).object();
    QtWebEngineQuick::initialize();

    auto *reporter = new Reporter(report);
    g_engine = new QQmlApplicationEngine;
    reporter->setParent(g_engine);
    g_engine->setInitialProperties({
        {u"startUrl"_s, QUrl(description.value(u"url"_s).toString())},
        {u"injectedScript"_s, description.value(u"script"_s).toString()},
        {u"windowTitle"_s, description.value(u"title"_s).toString()},
        {u"width"_s, description.value(u"width"_s).toInt(800)},
        {u"height"_s, description.value(u"height"_s).toInt(500)},
        {u"titleBarHeight"_s, description.value(u"titleBarHeight"_s).toInt(40)},
        {u"userAgentName"_s, description.value(u"userAgentName"_s).toString()},
        {u"profileFolder"_s, description.value(u"profileFolder"_s).toString()},
        {u"reporter"_s, QVariant::fromValue<QObject *>(reporter)},
    });
    g_engine->load(QUrl(u"qrc:/tavren/webview/WebViewWindow.qml"_s));
    if (g_engine->rootObjects().isEmpty())
        return 1;
    g_window = qobject_cast<QQuickWindow *>(g_engine->rootObjects().constFirst());
    if (!g_window)
        return 1;

    auto shownOnce = std::make_shared<bool>(false);
    QObject::connect(g_window, &QQuickWindow::frameSwapped, g_window, [report, shownOnce] {
        if (*shownOnce)
            return;
        *shownOnce = true;
        report("shown");
    });
    // Closing the window ends the process: the client learns of it from the process's end.
    QObject::connect(g_window, &QQuickWindow::visibleChanged, g_window, [](bool visible) {
        if (!visible)
            QCoreApplication::exit(0);
    });
    g_window->show();
    return 0;
}

// Where the library's QML pages are (the in-app page MobileWebView among them).
extern "C" Q_DECL_EXPORT const char *tavren_webview_qml_folder()
{
    return "qrc:/tavren/webview/";
}

extern "C" Q_DECL_EXPORT void tavren_webview_close()
{
    if (g_window)
        g_window->close();
    else
        QCoreApplication::exit(0);
}

#include "webview_engine.moc"
