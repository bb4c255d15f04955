#include "shell/main.h"

#include "shell/my_app.h"
#include "shell/navigator.h"
#include "platform/desktop.h"
#include "platform/package_info.h"
#ifdef Q_OS_LINUX
#include "platform/sni_tray.h"
#else
#include "platform/qt_tray.h"
#endif
#include "platform/qt_window_manager.h"
#include "platform/single_instance.h"
#include "platform/system_proxy.h"
#include "platform/tray.h"
#include "platform/webview_window.h"
#include "platform/window_manager.h"
#include "runtime/app_environment.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "screen/app_services.h"
#include "screen/app_tray.h"
#include "screen/controller/theme_controller.h"
#include "screen/toast_center.h"
#include "screen/window_rest.h"
#include "service/clash_service.h"
#include "translation/clash_translation.h"

#include <QGuiApplication>
#include <QCoroQml>
#include <QDesktopServices>
#include <QFont>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace Qt::StringLiterals;

void qml_register_types_Tavren();

namespace tavren {

namespace {
QQmlApplicationEngine *g_engine = nullptr;
WebViewWindowHandler g_webViewHandler;
std::unique_ptr<QtWindowManager> g_windowManager;
std::unique_ptr<Tray> g_tray;

// The screens' lookup. A binding that calls Translations.tr() reads MyApp.localeName on the way,
// so every such text is drawn again when the language changes; a C++ call would be invisible
// to the binding.
QJSValue translationsForQml(QQmlEngine *, QJSEngine *js)
{
    static TranslationBridge lookup;
    QJSEngine::setObjectOwnership(&lookup, QJSEngine::CppOwnership);
    QJSEngine::setObjectOwnership(&MyApp::instance(), QJSEngine::CppOwnership);
    const QJSValue make = js->evaluate(uR"((function (lookup, app) {
        return {
            tr: function (key) { return app.localeName !== undefined ? lookup.tr(key) : key },
            trParams: function (key, params) {
                return app.localeName !== undefined ? lookup.trParams(key, params) : key
            },
            // A text made elsewhere (a C++ helper) with the current language: drawn again when it changes.
            follow: function (text) { return app.localeName !== undefined ? text : text }
        }
    }))"_s);
    return make.call({js->newQObject(&lookup), js->newQObject(&MyApp::instance())});
}

// False when the root could not be built.
bool showRoot()
{
    // A test's environment may show something else, or load another root document.
    const AppEnvironment &environment = AppEnvironment::current();
    if (environment.rootShower) {
        environment.rootShower();
        return true;
    }
    const QUrl rootUrl = environment.rootUrl.value_or(QUrl(u"qrc:/qt/qml/Tavren/shell/AppRoot.qml"_s));
    MyApp::instance().build();
    QQuickStyle::setStyle(u"Material"_s);
    // A few flat pages need no GPU: the software scene graph keeps the resident size small.
    // QT_QUICK_BACKEND still picks another one.
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    g_engine = new QQmlApplicationEngine;
    g_engine->addImportPath(u"qrc:/qt/qml"_s);
    // Registering one more type by hand would stop the module's own types from being registered
    // on import, so register those first.
    qml_register_types_Tavren();
    QCoro::Qml::registerTypes();
    // The types themselves are declared where they are (QML_ELEMENT, QML_UNCREATABLE and
    // screen/qml_types.h); the objects that exist from the start are handed over as instances:
    // the screens share the process's one instance of each of these.
    qmlRegisterSingletonType("Tavren", 1, 0, "Translations", translationsForQml);
    qmlRegisterSingletonInstance("Tavren", 1, 0, "Navigator", &Navigator::instance());
    qmlRegisterSingletonInstance("Tavren", 1, 0, "MyApp", &MyApp::instance());
    qmlRegisterSingletonInstance("Tavren", 1, 0, "ThemeController",
                                 &ServiceRegistry::instance().find<ThemeController>());
    qmlRegisterSingletonInstance("Tavren", 1, 0, "Services", &AppServices::instance());
    qmlRegisterSingletonInstance("Tavren", 1, 0, "Toast", &ToastCenter::instance());
    QObject::connect(
        g_engine, &QQmlApplicationEngine::objectCreationFailed, qApp,
        [] { consoleLine(u"failed to build the application root"_s); }, Qt::QueuedConnection);
    g_engine->load(rootUrl);
    if (g_engine->rootObjects().isEmpty())
        return false;
    auto *window = qobject_cast<QQuickWindow *>(g_engine->rootObjects().constFirst());
    if (g_windowManager)
        g_windowManager->attach(window);
    if (window)
        restWhileHidden(window);
    return true;
}
} // namespace

bool isWebViewWindowArguments(const QStringList &arguments)
{
    return arguments.size() >= 2 && arguments.constFirst() == QLatin1String(kWebViewArgument);
}

void setWebViewWindowHandler(WebViewWindowHandler handler)
{
    g_webViewHandler = std::move(handler);
}

bool webViewTitleBarCheck(const QStringList &arguments)
{
    if (!isWebViewWindowArguments(arguments))
        return false;
    if (g_webViewHandler)
        g_webViewHandler(arguments);
    else
        consoleLine(u"web view windows are not available in this build"_s);
    return true;
}

std::vector<PluginRegistration> platformPlugins()
{
    std::vector<PluginRegistration> plugins;
    // In the order each platform lists them; facilities without a backend here register nothing.
    plugins.push_back({"file selector", [] {}});
    plugins.push_back({"image picker", [] {}});
    plugins.push_back({"package information", [] { (void)PackageInfo::current(); }});
    plugins.push_back({"path provider", [] {
                           if (QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).isEmpty())
                               throw std::runtime_error("no application data folder");
                       }});
    plugins.push_back({"settings store", [] {}});
    plugins.push_back({"URL launcher", [] {}});
    if (isDesktop()) {
        plugins.push_back({"window manager", [] {
                               g_windowManager = std::make_unique<QtWindowManager>();
                               WindowManager::setInstance(g_windowManager.get());
                           }});
        plugins.push_back({"tray", [] {
#ifdef Q_OS_LINUX
                               g_tray = std::make_unique<SniTray>();
#else
                               g_tray = std::make_unique<QtTray>();
#endif
                               Tray::setInstance(g_tray.get());
                           }});
        // A handler installed before (by an embedder or a test) stays in charge.
        plugins.push_back({"web view window", [] {
                               if (!g_webViewHandler)
                                   setWebViewWindowHandler(runWebViewWindowProcess);
                           }});
    }
    return plugins;
}

void registerPlugins(const std::vector<PluginRegistration> &plugins)
{
    for (const auto &plugin : plugins) {
        try {
            plugin.registerWith();
        } catch (...) {
            consoleLine(u"plugin "_s + QString::fromUtf8(plugin.name) + u" failed to register: "_s +
                        describeException(std::current_exception()));
        }
    }
}

QQmlApplicationEngine *rootEngine()
{
    return g_engine;
}

void shutdownRoot()
{
    delete g_engine;
    g_engine = nullptr;
    g_tray.reset();
    // Services go before the process's statics do (their destructors still use them), newest
    // first; then every pending setting reaches the disk.
    ServiceRegistry::instance().reset();
    SettingsStore::instance().close();
}

QCoro::Task<bool> appMain(QStringList arguments)
{
    if (webViewTitleBarCheck(arguments))
        co_return true;
    systemProxyGuardianCheck(arguments); // ends the process when it is the guardian

    installLogFilter();
    restoreSystemProxyAtStart();
    if (isDesktop()) {
        co_await WindowManager::instance().ensureInitialized();
        co_await WindowManager::instance().setPreventClose(true);
    }
    co_await initBasicServices();
    if (!showRoot()) {
        // Without a root there is nothing to show: no window, no tray icon.
        throw std::runtime_error("the application root failed to load");
    }
    if (isDesktop()) {
        startDetached(initWindow(), "initWindow");
        startDetached(initAppTray(), "initAppTray");
    }
    co_return false;
}

QCoro::Task<> initBasicServices()
{
    SettingsStore::instance().open();
    ServiceRegistry::instance().put(std::make_unique<ThemeController>());
    co_return;
}

QCoro::Task<> initWindow()
{
    WindowOptions options;
    options.size = QSize(400, 600);
    options.center = true;
    options.minimumSize = QSize(400, 600);
    options.backgroundColor = QColor(0, 0, 0, 0);
    WindowManager::instance().waitUntilReadyToShow(options, []() -> QCoro::Task<> {
        co_await WindowManager::instance().show();
        co_await WindowManager::instance().focus();
    });
    co_return;
}

QCoro::Task<> initAppTray()
{
    if (!isDesktop())
        co_return;
    // The icon (app_tray.ico on Windows, app_tray.png elsewhere) and the menu; they follow the
    // core service and the screen shown from here on.
    co_await AppTray::instance().start();
}

namespace {
// Each thread that allocates gets a heap arena of its own (up to eight per core): the workers
// that read and build a large node list leave their freed pages spread over several arenas, and
// a 20,000-node list left about 4 MB more behind than with two. A user's own setting wins.
void fewerHeapArenas()
{
#if defined(__GLIBC__)
    if (qEnvironmentVariableIsEmpty("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, 2);
#endif
}
} // namespace

int runModule(const QStringList &arguments)
{
    fewerHeapArenas();
    // One instance per user session: a second start shows the first one's window and ends here,
    // before it reads or writes any state.
    if (SingleInstance::handOverToRunning(arguments))
        return 0;
    // Chinese texts need a CJK face; "nssc" names it wherever the screens ask for it.
    QFont::insertSubstitutions(u"nssc"_s, {u"Noto Sans CJK SC"_s, u"Noto Sans SC"_s, u"WenQuanYi Micro Hei"_s,
                                           u"Microsoft YaHei"_s, u"PingFang SC"_s});
    registerPlugins(platformPlugins());

    bool handedOver = false;
    bool failed = false;
    auto entry = [&]() -> QCoro::Task<> {
        try {
            handedOver = co_await appMain(arguments);
        } catch (...) {
            failed = true;
            consoleLine(u"start-up failed: "_s + describeException(std::current_exception()));
            QCoreApplication::exit(1); // when it failed after a wait, the loop is already running
        }
    };
    startDetached(entry(), "main");
    if (failed) {
        shutdownRoot();
        return 1;
    }
    if (handedOver && !g_webViewHandler)
        return 0;
    const int code = QGuiApplication::exec();
    shutdownRoot();
    Q_UNUSED(handedOver);
    return code;
}

} // namespace tavren
