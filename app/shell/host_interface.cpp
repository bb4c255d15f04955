// The module's side of the Windows host's C interface: the "engine" is this module with its
// application object; the view is a native window the host embeds as its only child, and the
// root window is placed inside it once the entry has built it.
#include "shell/host_interface.h"

#include "platform/system_proxy_backend.h"
#include "runtime/app_environment.h"
#include "shell/host_window_manager.h"
#include "shell/main.h"
#include "runtime/async.h"
#include "runtime/logging.h"

#ifdef Q_OS_LINUX
#include <QGuiApplication>
using Application = QGuiApplication; // the tray needs no widgets there
#else
#include <QApplication>
using Application = QApplication;
#endif
#include <QPointer>
#include <QFontDatabase>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using namespace Qt::StringLiterals;

struct TavrenPluginRegistrar {
    std::string name;
};

struct TavrenEngine {
    QStringList arguments;
    // Kept alive for the application object, which holds on to argc and argv.
    std::vector<std::string> argvStorage;
    std::vector<char *> argv;
    int argc = 0;
    std::unique_ptr<Application> application;
    std::map<std::string, TavrenPluginRegistrar> registrars;
    std::optional<TavrenHostServices> host;
};

struct TavrenView {
    std::unique_ptr<QWindow> window;
};

struct TavrenViewController {
    std::unique_ptr<TavrenEngine> engine;
    TavrenView view;
    QTimer rootWatch;
    // The window facility over the host's window, when the host gave its services.
    std::unique_ptr<tavren::HostWindowManager> windows;
};

namespace {

// The host opens no window for these; the module's own names must be the same.
static_assert(std::string_view(tavren::kSystemProxyGuardianArgument) == TAVREN_HELPER_ARGUMENT_GUARDIAN);
static_assert(std::string_view(tavren::kWebViewArgument) == TAVREN_HELPER_ARGUMENT_WEB_VIEW);
constexpr unsigned int kCloseMessage = 0x0010; // WM_CLOSE

bool completeServices(const TavrenHostServices *s)
{
    return s && s->size >= sizeof(TavrenHostServices) && s->set_prevent_close && s->show_window &&
           s->focus_window && s->is_window_visible && s->set_window_size && s->set_minimum_size &&
           s->center_window && s->exit_process;
}

// The window facility and the exits act on the host: its window, its message loop.
void useHost(TavrenViewController *controller)
{
    controller->windows = std::make_unique<tavren::HostWindowManager>(*controller->engine->host);
    tavren::WindowManager::setInstance(controller->windows.get());
    tavren::HostWindowManager *windows = controller->windows.get();
    tavren::AppEnvironment::registered().exit = [windows](int code) { windows->exitProcess(code); };
}

// The entry builds the root window when its first waits are over; move it into the view then.
void embedRootWhenShown(TavrenViewController *controller)
{
    controller->rootWatch.setInterval(20);
    QObject::connect(&controller->rootWatch, &QTimer::timeout, [controller] {
        QQmlApplicationEngine *engine = tavren::rootEngine();
        if (!engine || engine->rootObjects().isEmpty())
            return;
        controller->rootWatch.stop();
        if (auto *root = qobject_cast<QQuickWindow *>(engine->rootObjects().constFirst())) {
            QWindow *view = controller->view.window.get();
            root->setParent(view);
            root->setPosition(0, 0);
            root->resize(view->size());
            // The host sizes the view with its window; the root follows.
            QPointer<QQuickWindow> guarded(root);
            auto follow = [guarded, view] {
                if (guarded)
                    guarded->resize(view->size());
            };
            QObject::connect(view, &QWindow::widthChanged, root, follow);
            QObject::connect(view, &QWindow::heightChanged, root, follow);
        }
    });
    controller->rootWatch.start();
}

// Arguments by value: the task outlives the caller.
QCoro::Task<> runEntry(QStringList arguments)
{
    try {
        const bool handedOver = co_await tavren::appMain(arguments);
        Q_UNUSED(handedOver);
    } catch (...) {
        tavren::consoleLine(u"start-up failed: "_s + tavren::describeException(std::current_exception()));
    }
}

} // namespace

extern "C" {

TAVREN_HOST_API TavrenEngine *tavren_engine_create(const TavrenEngineProject *project)
{
    if (!project)
        return nullptr;
    auto engine = std::make_unique<TavrenEngine>();
    engine->argvStorage.emplace_back("tavren pro");
    for (int i = 0; i < project->entry_argc; ++i) {
        const char *argument = project->entry_argv[i] ? project->entry_argv[i] : "";
        engine->arguments.append(QString::fromUtf8(argument));
        engine->argvStorage.emplace_back(argument);
    }
    for (auto &argument : engine->argvStorage)
        engine->argv.push_back(argument.data());
    engine->argv.push_back(nullptr);
    engine->argc = static_cast<int>(engine->argvStorage.size());
    if (!QCoreApplication::instance()) {
        QCoreApplication::setOrganizationName(u"com.morvent"_s);
        QCoreApplication::setApplicationName(u"tavrenpro"_s);
        Application::setQuitOnLastWindowClosed(false);
        engine->application = std::make_unique<Application>(engine->argc, engine->argv.data());
    }
    return engine.release();
}

TAVREN_HOST_API TavrenViewController *tavren_view_controller_create(int width, int height,
                                                                    TavrenEngine *engine)
{
    std::unique_ptr<TavrenEngine> owned(engine);
    if (!owned || width <= 0 || height <= 0)
        return nullptr;
    auto controller = std::make_unique<TavrenViewController>();
    controller->engine = std::move(owned);
    controller->view.window = std::make_unique<QWindow>();
    controller->view.window->setFlag(Qt::FramelessWindowHint);
    // The host gives physical pixels.
    const qreal ratio = controller->view.window->devicePixelRatio();
    controller->view.window->resize(qRound(width / ratio), qRound(height / ratio));
    controller->view.window->create();

    tavren::registerPlugins(tavren::platformPlugins());
    if (controller->engine->host)
        useHost(controller.get());
    tavren::startDetached(runEntry(controller->engine->arguments), "main");
    embedRootWhenShown(controller.get());
    return controller.release();
}

TAVREN_HOST_API TavrenEngine *tavren_view_controller_get_engine(TavrenViewController *controller)
{
    return controller ? controller->engine.get() : nullptr;
}

TAVREN_HOST_API TavrenView *tavren_view_controller_get_view(TavrenViewController *controller)
{
    return controller && controller->view.window ? &controller->view : nullptr;
}

TAVREN_HOST_API TavrenWindowHandle tavren_view_get_window(TavrenView *view)
{
    return view && view->window ? static_cast<TavrenWindowHandle>(view->window->winId()) : 0;
}

TAVREN_HOST_API TavrenPluginRegistrar *tavren_engine_get_registrar(TavrenEngine *engine,
                                                                   const char *plugin_name)
{
    if (!engine || !plugin_name)
        return nullptr;
    auto &registrar = engine->registrars[plugin_name];
    registrar.name = plugin_name;
    return &registrar;
}

TAVREN_HOST_API int tavren_view_controller_handle_message(TavrenViewController *controller,
                                                          TavrenWindowHandle, unsigned int message, uintptr_t,
                                                          intptr_t, intptr_t *result)
{
    // Qt receives its own windows' messages; of the top-level window's only the close button
    // matters here: with prevent-close on it is refused and reported to the window's listeners.
    if (message == kCloseMessage && controller && controller->windows && controller->windows->closeRequested()) {
        if (result)
            *result = 0;
        return 1;
    }
    return 0;
}

TAVREN_HOST_API void tavren_engine_set_host(TavrenEngine *engine, const TavrenHostServices *services)
{
    if (engine && completeServices(services))
        engine->host = *services;
}

TAVREN_HOST_API int tavren_engine_run_helper(TavrenEngine *engine)
{
    std::unique_ptr<TavrenEngine> owned(engine);
    if (!owned || !qApp)
        return 1;
    // The guardian and the web view window run as on the other desktops, in their own loop.
    return tavren::runModule(owned->arguments);
}

TAVREN_HOST_API void tavren_engine_reload_system_fonts(TavrenEngine *engine)
{
    if (engine && qApp)
        Application::setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
}

TAVREN_HOST_API unsigned int tavren_get_dpi_for_monitor(intptr_t monitor)
{
#ifdef Q_OS_WIN
    using Fn = HRESULT(WINAPI *)(HMONITOR, int, UINT *, UINT *);
    UINT x = 96;
    UINT y = 96;
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
        if (auto fn =
                reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(shcore, "GetDpiForMonitor"))))
            fn(reinterpret_cast<HMONITOR>(monitor), 0, &x, &y);
    }
    return x;
#else
    Q_UNUSED(monitor);
    const QScreen *screen = qApp ? QGuiApplication::primaryScreen() : nullptr;
    return screen ? static_cast<unsigned int>(qRound(screen->logicalDotsPerInch())) : 96u;
#endif
}

TAVREN_HOST_API void tavren_resync_output_streams(void)
{
    std::ios::sync_with_stdio(true);
    std::fflush(stdout);
    std::fflush(stderr);
}

TAVREN_HOST_API void tavren_view_controller_destroy(TavrenViewController *controller)
{
    if (!controller)
        return;
    controller->rootWatch.stop();
    tavren::shutdownRoot();
    if (controller->windows) {
        if (&tavren::WindowManager::instance() == controller->windows.get())
            tavren::WindowManager::setInstance(nullptr);
        tavren::AppEnvironment::registered().exit = nullptr;
    }
    controller->view.window.reset();
    delete controller;
}

// The plug-ins' native sides are the module's own facilities, which its registration hook has
// already set up; their entries only have to exist for the host.
#define TAVREN_MODULE_PLUGIN(name, entry)                                                                    \
    TAVREN_HOST_API void entry(TavrenPluginRegistrar *registrar)                                             \
    {                                                                                                        \
        Q_UNUSED(registrar);                                                                                 \
    }
TAVREN_PLUGINS(TAVREN_MODULE_PLUGIN)
#undef TAVREN_MODULE_PLUGIN
}
